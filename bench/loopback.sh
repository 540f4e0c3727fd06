# Sourced by the benchmark scripts that race the host's HTTP server against Debian's nginx on
# loopback: the packages and the build, a free port, waiting for a server to answer, and
# stopping both servers and removing the work directory when the script ends.
#
#   BUILD=build WORKERS=4; . bench/loopback.sh; bench_prepare http_static_server
#   start_servers "$work/root" "server { listen 127.0.0.1:$nginx_port; root $work/root; }"
#   wait_for "$ours_port" /index.html

scripts/install-deps.sh bench

# Builds `target` of the host in $BUILD (configured first when it is not).
bench_prepare() {
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD" --target "$1" >/dev/null
}

work=$(mktemp -d)
ours_pid=""
nginx_pid=""
bench_cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap bench_cleanup EXIT
# nginx workers drop to an unprivileged user when started as root: let them in.
chmod 755 "$work"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
ours_port=$(free_port)
nginx_port=$(free_port)

# Starts the host's HTTP server (bench/http_static_server: the office API's routes and the web
# root) on `dir` at $ours_port, and nginx at $nginx_port with `http_lines` inside its http
# block; both with $WORKERS workers. Both stop when the script ends.
start_servers() {
  local dir=$1 http_lines=$2
  "$BUILD/bench/http_static_server" "$dir" "$ours_port" "$WORKERS" >"$work/ours.log" 2>&1 &
  ours_pid=$!
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $WORKERS;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
$http_lines
}
CONF
  nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
}

# Waits until the server on `port` answers a request for `path` (any status), for 10 s at most.
wait_for() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1$2" && return 0
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}
