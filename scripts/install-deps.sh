#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is already there.
#
# Optional groups, named as arguments, add what only some scripts need:
#   bench   nginx and wrk for bench/http_static.sh and bench/media_upload.sh (never needed
#           by `make test`)
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang-format curl
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # host libraries (Boost 1.81: Asio channels; the 1.74 default lacks them)
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  librocksdb-dev rocksdb-tools libcurl4-openssl-dev
  # images: decoding (libjpeg-turbo, libpng, stb_image for GIF, libwebp), resizing
  # (stb_image_resize), JPEG encoding
  libstb-dev libwebp-dev libjpeg62-turbo-dev libpng-dev
  # full Unicode lower-casing (the backup's order of the index of people)
  libicu-dev
  # the engine's WebAssembly target and its node test
  emscripten node-acorn nodejs
  # independent protocol peers and load tools for tests and benchmarks; openssl(1) makes the
  # certificates of the update check's loopback TLS server
  python3 python3-websockets zlib1g-dev openssl
  # mDNS: independent peers (a Python responder, a daemon with its tools and a private message
  # bus) and the network namespaces the two-host tests build
  python3-zeroconf avahi-daemon avahi-utils dbus-daemon iproute2 util-linux
  # the browser the web client's browser tests drive (never a browser build of the test tool's),
  # which also prints the field manual; cwebp for the manual's figures, pdfinfo and pdftotext
  # for the tests of its print file
  chromium webp poppler-utils
  # the desktop window: GTK 3 with WebKitGTK 4.1, brotli for the compiled-in web client, and the
  # Mesa drivers WebKit aborts without (only recommended by its package)
  libwebkit2gtk-4.1-dev libbrotli-dev libgl1-mesa-dri
  # the window's tests: a virtual display, a private session bus (dbus-daemon, above; never
  # dbus-x11, whose auto-started bus outlives the test), the X tools that read the window and
  # the one that clicks and types into it
  xvfb xauth x11-utils xdotool
  # the start-up check finds the started program among its session's processes
  procps
)

for group in "$@"; do
  case "$group" in
    bench) PACKAGES+=(nginx wrk) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

# One query for all of them: `make run` passes here every time, and a query per package took
# seconds.
declare -A installed=()
while read -r status name; do
  [ "$status" = "ii" ] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' "${PACKAGES[@]}" 2>/dev/null)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Packages such as nginx start their system service on install; the benchmarks start their own
# on loopback and want none running. Keep services from starting unless a policy already rules.
policy=/usr/sbin/policy-rc.d
added_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  added_policy=1
fi
trap '[ $added_policy -eq 1 ] && $SUDO rm -f "$policy"' EXIT
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
