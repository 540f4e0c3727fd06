#!/usr/bin/env bash
# Starts the built program as `make run` does (the test stages' start-up check starts it through
# here too). Without a display (neither DISPLAY nor WAYLAND_DISPLAY) the window opens on a virtual
# one with a private session bus, so the host still serves browsers on the local network.
#   scripts/run-program.sh [PROGRAM [ARGUMENTS...]]     PROGRAM: build/src/pavlet
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM=${1:-build/src/pavlet}
[ $# -gt 0 ] && shift
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then exec "$PROGRAM" "$@"; fi
echo "make run: no display; the window opens on a virtual one"
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$PROGRAM" "$@"
