#!/usr/bin/env bash
# A 100 MiB upload over loopback: `curl -F` (multipart) to the host's media route against
# `curl -T` (PUT) to Debian's nginx with its WebDAV PUT, both servers started here with the same
# number of workers. The multipart body goes chunked: with a Content-Length its framing would
# put a file of the largest size over the host's declared-length limit. Prints the median MB/s
# of single uploads, the same for 4 uploads at once (their total bytes over the wall time), the
# ratio to nginx, and how far the host's peak resident memory grew over all of them.
#
#   bench/media_upload.sh                   # 3 rounds, 4 workers each
#   ROUNDS=5 WORKERS=2 bench/media_upload.sh
#
# nginx comes from the optional "bench" group of scripts/install-deps.sh; both servers listen
# on 127.0.0.1 and are stopped when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-3}
WORKERS=${WORKERS:-4}
BUILD=${BUILD:-build}
SIZE=$((100 * 1024 * 1024))

. bench/loopback.sh
bench_prepare http_static_server

mkdir -p "$work/office" "$work/dav"
chmod 777 "$work/dav"
head -c "$SIZE" /dev/urandom >"$work/upload.bin"

# The host keeps its office in $work/office; nginx takes PUTs into $work/dav.
start_servers "$work/office" "
  client_max_body_size 200m;
  client_body_temp_path $work/dav/.tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/dav;
    location / { dav_methods PUT; create_full_put_path on; }
  }"

wait_for "$ours_port" /
wait_for "$nginx_port" /

hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$ours_pid/status"; }

# Seconds for one upload; fails on any answer but a success.
ours_once() {
  local out
  out=$(curl -s -o "$work/reply.$1" -w '%{http_code} %{time_total}' -H 'Transfer-Encoding: chunked' \
    -F "file=@$work/upload.bin;type=application/octet-stream" \
    "http://127.0.0.1:$ours_port/api/index/media")
  [ "${out%% *}" = 200 ] || { echo "host answered ${out%% *}: $(cat "$work/reply.$1")" >&2; exit 1; }
  echo "${out#* }"
}
nginx_once() {
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -T "$work/upload.bin" \
    "http://127.0.0.1:$nginx_port/up/$1.bin")
  case "${out%% *}" in 201 | 204) ;; *) echo "nginx answered ${out%% *}" >&2; exit 1 ;; esac
  echo "${out#* }"
}
clean_stores() { rm -rf "$work/office/index" "$work/dav/up"; }

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1e6}'; }

# Warm both up (page cache of the source file, the servers' first allocations).
ours_once warm >/dev/null
nginx_once warm >/dev/null
clean_stores
hwm_before=$(hwm_kib)

single() {
  local side=$1 i
  for i in $(seq 1 "$ROUNDS"); do
    "${side}_once" "r$i"
    clean_stores
  done | median
}
# Wall seconds for 4 uploads started together.
parallel4() {
  local side=$1 i start end
  start=$(date +%s.%N)
  for i in 1 2 3 4; do "${side}_once" "p$i" >/dev/null & done
  wait
  end=$(date +%s.%N)
  clean_stores
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}
parallel4_median() {
  local side=$1 i
  for i in $(seq 1 "$ROUNDS"); do parallel4 "$side"; done | median
}

ours_s=$(single ours)
nginx_s=$(single nginx)
ours_p=$(parallel4_median ours)
nginx_p=$(parallel4_median nginx)
growth_kib=$(($(hwm_kib) - hwm_before))

ours_1=$(mbps "$SIZE" "$ours_s")
nginx_1=$(mbps "$SIZE" "$nginx_s")
ours_4=$(mbps $((4 * SIZE)) "$ours_p")
nginx_4=$(mbps $((4 * SIZE)) "$nginx_p")
echo "100 MiB upload on loopback; median of $ROUNDS; $WORKERS workers each; $(nproc) cores"
printf '%-12s %10s %10s %8s\n' uploads ours_MB/s nginx_MB/s ratio
awk -v o="$ours_1" -v n="$nginx_1" 'BEGIN {printf "%-12s %10.1f %10.1f %7.0f%%\n", "one", o, n, 100*o/n}'
awk -v o="$ours_4" -v n="$nginx_4" 'BEGIN {printf "%-12s %10.1f %10.1f %7.0f%%\n", "4 at once", o, n, 100*o/n}'
awk -v g="$growth_kib" 'BEGIN {printf "host peak RSS growth: %.1f MiB (target < 16 MiB)\n", g / 1024}'
