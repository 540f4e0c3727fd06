#!/usr/bin/env bash
# Static files over HTTP: the host's server (bench/http_static_server.cpp) against Debian's nginx,
# both serving the same directory on loopback with the same number of worker threads/processes,
# each measured with wrk for a bounded time per file size (1 KiB, 100 KiB, 1 MiB).
#
#   bench/http_static.sh                      # 10 s per run, wrk -t2 -c64, 4 workers each
#   DURATION=5s WORKERS=2 bench/http_static.sh
#
# nginx and wrk come from the optional "bench" group of scripts/install-deps.sh; both servers
# are started here on 127.0.0.1 and stopped when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
WORKERS=${WORKERS:-4}
BUILD=${BUILD:-build}

. bench/loopback.sh
bench_prepare http_static_server

mkdir -p "$work/root"
echo '<!doctype html><title>bench</title>' >"$work/root/index.html"
head -c 1024 /dev/urandom >"$work/root/1k.bin"
head -c 102400 /dev/urandom >"$work/root/100k.bin"
head -c 1048576 /dev/urandom >"$work/root/1m.bin"

start_servers "$work/root" "
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  types { application/octet-stream bin; text/html html; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
  }"

wait_for "$ours_port" /1k.bin
wait_for "$nginx_port" /1k.bin

# wrk's "Requests/sec" and "Transfer/sec" (in MiB/s).
measure() {
  local out rps tps
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$1/$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  tps=$(awk '/^Transfer\/sec:/ {
    v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[A-Za-z]+/, "", v);
    if (u=="GB") v*=1024; else if (u=="KB") v/=1024; else if (u=="B") v/=1048576;
    printf "%.1f", v}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "warning: $(grep 'Non-2xx\|Socket errors' <<<"$out")" >&2
  fi
  echo "$rps $tps"
}

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION; $WORKERS workers each; $(nproc) cores"
printf '%-9s %14s %14s %12s %12s %8s %8s\n' file ours_req/s nginx_req/s ours_MiB/s nginx_MiB/s req% MiB%
for f in 1k.bin 100k.bin 1m.bin; do
  read -r o_rps o_tps < <(measure "$ours_port" "$f")
  read -r n_rps n_tps < <(measure "$nginx_port" "$f")
  awk -v f="$f" -v orps="$o_rps" -v nrps="$n_rps" -v otps="$o_tps" -v ntps="$n_tps" 'BEGIN {
    printf "%-9s %14.0f %14.0f %12.1f %12.1f %7.0f%% %7.0f%%\n", f, orps, nrps, otps, ntps,
      100*orps/nrps, 100*otps/ntps }'
done
