#!/usr/bin/env bash
# The quick benchmarks (`make bench`): each prints one JSON line per figure on standard output;
# what they log goes to $BUILD/bench-logs/. About two minutes on a 2-core machine. The longer and
# the comparative ones (nginx, wrk, the browser benchmarks in web/) are run by hand as the README
# says.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD:-build}
TRACES=${PAVLET_TRACES_DIR:-../shared/data/editing-traces}

[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target text_trace concurrent_trace ws_hostile folder_stats \
  backup_export shell_commands >/dev/null || { echo "bench: the benchmarks did not build" >&2; exit 1; }

logs="$BUILD/bench-logs"
mkdir -p "$logs"
status=0
run() {
  local name=$1
  shift
  if ! "$@" >"$logs/$name.log" 2>&1; then
    echo "bench: $name failed (its log: $logs/$name.log)" >&2
    status=1
  fi
  # every line names its benchmark
  grep '^{' "$logs/$name.log" | sed "/^{\"bench\":/! s/^{/{\"bench\":\"$name\",/"
}

for trace in automerge-paper rustcode sveltecomponent; do
  if [ -f "$TRACES/$trace.json.gz" ]; then
    run "text_trace-$trace" "$BUILD/bench/text_trace" "$TRACES/$trace.json.gz"
  else
    echo "bench: $TRACES/$trace.json.gz is missing; text_trace skipped for it" >&2
  fi
done
if [ -f "$TRACES/clownschool.json.gz" ]; then
  run concurrent_trace "$BUILD/bench/concurrent_trace" "$TRACES/clownschool.json.gz"
fi
run ws_hostile "$BUILD/bench/ws_hostile"
run folder_stats "$BUILD/bench/folder_stats"
run backup_export "$BUILD/bench/backup_export"
run shell_commands "$BUILD/bench/shell_commands"
exit $status
