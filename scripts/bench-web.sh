#!/usr/bin/env bash
# The web client's benchmarks (`make bench-web`), in Debian's chromium against the real host on
# loopback: the time to interactive of the cabinet, a board and a chapter, cold and with the
# offline worker warm (web/bench/first-page.mjs), and the board view's frame times on a board of
# 1,000 records, dragging fifty among them (web/bench/board-frames.mjs). Each prints JSON lines on
# standard output; what they log goes to $BUILD/bench-logs/. Figures on a busy machine are no
# measure: run it on an idle one.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD:-build}

# the production bundle (and the engine, the packages) as `make run` builds them, the e2e build
# the benchmarks fill boards through, and the launcher of the real host servers
JOBS=$JOBS BUILD=$BUILD scripts/build-web.sh >/dev/null || { echo "bench-web: the web client did not build" >&2; exit 1; }
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target host_launcher >/dev/null || { echo "bench-web: the launcher did not build" >&2; exit 1; }
(cd web && npx vite build --mode e2e --outDir dist-e2e --logLevel error >/dev/null) || { echo "bench-web: the e2e build failed" >&2; exit 1; }

logs="$BUILD/bench-logs"
mkdir -p "$logs"
export PAVLET_HOST_LAUNCHER="$PWD/$BUILD/tests/host_launcher"
status=0
run() {
  local name=$1
  shift
  if ! (cd web && "$@") >"$logs/$name.log" 2>&1; then
    echo "bench-web: $name failed (its log: $logs/$name.log)" >&2
    status=1
  fi
  # every line names its benchmark
  grep '^{' "$logs/$name.log" | sed "/^{\"bench\":/! s/^{/{\"bench\":\"$name\",/"
}
run first-page node bench/first-page.mjs 5
run board-frames node bench/board-frames.mjs 1000
exit $status
