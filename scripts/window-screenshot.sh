#!/usr/bin/env bash
# Takes a picture of the desktop program's window as it shows the web client: the program of
# the build directory runs on a virtual display, in a network namespace of its own (only its
# loopback: nothing is announced or served on the machine's network), with HOME and the XDG
# directories in a temporary directory; after SECONDS the screen is written as a PNG.
#   scripts/window-screenshot.sh OUT.png [SECONDS] [BUILD_DIR]     (default 30 s, build)
set -euo pipefail
out=$(realpath -m "$1")
seconds=${2:-30}
cd "$(dirname "$0")/.."
program=$(realpath "${3:-build}/src/pavlet")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/fb"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_STATE_HOME=$tmp/state XDG_CACHE_HOME=$tmp/cache \
  XDG_CONFIG_HOME=$tmp/config NO_AT_BRIDGE=1
unshare -rn sh -c 'ip link set lo up; exec "$@"' sh \
  xvfb-run -a -s "-screen 0 1920x1080x24 -fbdir $tmp/fb" dbus-run-session -- \
  sh -c '"$1" >"$2/program.log" 2>&1 & sleep "$3"; cp "$2/fb/Xvfb_screen0" "$2/screen.xwd"; kill $!' \
  sh "$program" "$tmp" "$seconds"
python3 - "$tmp/screen.xwd" "$out" <<'PY'
# The screen file of Xvfb (XWD, 32 bits a pixel) as an RGB PNG.
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", data[:100])
header, width, height, order, stride, colours = h[0], h[4], h[5], h[7], h[12], h[19]
start = header + colours * 12
rows = bytearray()
for y in range(height):
    line = data[start + y * stride:start + y * stride + width * 4]
    rows.append(0)
    if order == 0:  # B G R X
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
    else:  # X R G B
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[1::4], line[2::4], line[3::4]
    rows += rgb
def chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body +
            struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
with open(sys.argv[2], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
PY
echo "window picture: $out"
