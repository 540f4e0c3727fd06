#!/usr/bin/env bash
# The desktop window's start and its page bridge, under a virtual display with a private session
# bus: three starts of the window's test program, each one JSON line with the time from exec to
# the page's first script and the bridge's round trip (p50, p99, max over 1,000 calls).
#   bench/shell_window.sh [BUILD_DIR]     (default: build; needs the target shell_probe)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  python3 tests/shell/gui/window_test.py "$BUILD/tests/shell/gui/shell_probe" bench
