#!/usr/bin/env bash
# Checks the README's first command end to end on the built program: starts it as `make run` does
# (scripts/run-program.sh, on a virtual display, with HOME and the XDG directories temporary),
# waits for the address it prints, asks that address for /api/health and the web root, then sends
# SIGTERM and wants exit status 0 within 10 seconds. A failure names its step (start, serve, stop)
# and prints the end of the program's output.
#   scripts/startup-check.sh [PROGRAM]     PROGRAM: build/src/pavlet
set -uo pipefail
cd "$(dirname "$0")/.."
PROGRAM=${1:-build/src/pavlet}
START_SECONDS=${START_SECONDS:-90}
STOP_SECONDS=10

scratch=$(mktemp -d)
out="$scratch/output.log"
runner=
cleanup() {
  if [ -n "$runner" ]; then
    kill -KILL -- "-$runner" 2>/dev/null
    wait "$runner" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "startup check: $1 failed: $2"
  echo "--- the program's output, last 40 lines ---"
  tail -n 40 "$out" 2>/dev/null
  exit 1
}

[ -x "$PROGRAM" ] || fail build "$PROGRAM was not built"

mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/state" "$scratch/cache" \
  "$scratch/runtime"
chmod 700 "$scratch/runtime"
# A session of its own, so the whole tree (xvfb-run, the bus, the program) can be stopped at the end.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" \
  XDG_CONFIG_HOME="$scratch/config" XDG_STATE_HOME="$scratch/state" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime" \
  setsid scripts/run-program.sh "$PROGRAM" >"$out" 2>&1 &
runner=$!

# start: the program prints one "Open http://<address>:<port>/ ..." line per address once its host
# serves.
address=
for _ in $(seq $((START_SECONDS * 10))); do
  address=$(grep -m1 -o 'Open http://[0-9.]*:[0-9]*/' "$out" 2>/dev/null | sed 's/^Open //')
  [ -n "$address" ] && break
  kill -0 "$runner" 2>/dev/null || fail start "the program ended before it printed its address"
  sleep 0.1
done
[ -n "$address" ] || fail start "no address printed within ${START_SECONDS} s"
# The newest process of the session naming the program: xvfb-run and dbus-run-session, which name
# it too, started before it.
program_pid=$(pgrep -n -s "$runner" -f -- "$PROGRAM")
[ -n "$program_pid" ] || fail start "the program's process was not found"

# serve
health=$(curl -fsS --max-time 10 "${address}api/health") ||
  fail serve "GET ${address}api/health answered no success"
grep -q '"ok":true' <<<"$health" || fail serve "GET ${address}api/health answered: $health"
root=$(curl -fsS --max-time 10 "$address") || fail serve "GET $address answered no success"
grep -qi '<html' <<<"$root" || fail serve "GET $address answered no HTML page"

# stop
kill -TERM "$program_pid"
for _ in $(seq $((STOP_SECONDS * 10))); do
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$runner" 2>/dev/null; then
  fail stop "the program did not end within ${STOP_SECONDS} s of SIGTERM"
fi
wait "$runner"
status=$?
runner=
[ "$status" -eq 0 ] || fail stop "the program ended with status $status after SIGTERM"
echo "startup check: started, served ${address}api/health and the web root, stopped with status 0"
