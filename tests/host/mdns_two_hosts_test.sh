#!/usr/bin/env bash
# Two hosts on a link of their own: this script re-runs itself in new user, network, mount and
# UTS namespaces (host A, which starts with nothing but lo), adds a veth pair, moves one end into
# a second network namespace (host B) and addresses both from 198.51.100.0/24. The mDNS side of
# each host runs as the test program mdns_peer; Debian's avahi-daemon and its tools run in B as an
# independent peer, on a private message bus. Nothing reaches the machine's own network.
#
#   mdns_two_hosts_test.sh TOOL_DIR      (the directory that holds the built mdns_peer)
#
# Exits 77 (a skip) when user namespaces are unavailable.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  if ! reason=$(unshare -rnm true 2>&1); then
    echo "user namespaces unavailable: ${reason:-unshare -rnm failed}"
    exit 77
  fi
  exec unshare -rnmu bash "$0" --inside "$@"
fi
shift
PEER=$(realpath "$1/mdns_peer")
HERE=$(dirname "$(realpath "$0")")
PY=/usr/bin/python3
DEADLINE=${PAVLET_NS_DEADLINE:-40}  # seconds any awaited state may take on a busy machine

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$WORK"/*.out "$WORK"/*.log; do
    [ -e "$f" ] || continue
    echo "--- $(basename "$f")"
    tail -n 30 "$f"
  done
  exit 1
}
step() { echo "== $*"; }

# wait_for WHAT COMMAND...: runs COMMAND until it succeeds, failing after $DEADLINE seconds.
wait_for() {
  local what=$1
  shift
  local end=$((SECONDS + DEADLINE))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || fail "no $what within ${DEADLINE}s"
    sleep 0.2
  done
}

expect_eq() {
  [ "$2" == "$3" ] || fail "$1: expected [$3], got [$2]"
}

# --- The link ----------------------------------------------------------------------------------

step "a fresh network namespace holds only lo"
links=$(ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
expect_eq "links" "$links" "lo "

unshare -nu sleep infinity &
HOLDER=$!
PIDS+=("$HOLDER")
own_namespace() { [ "$(readlink /proc/$HOLDER/ns/net)" != "$(readlink /proc/$$/ns/net)" ]; }
wait_for "second namespace" own_namespace
# A command prefix, not a function: "$!" of a background job must be the program itself.
IN_B=(nsenter "--net=/proc/$HOLDER/ns/net" "--uts=/proc/$HOLDER/ns/uts")
inB() { "${IN_B[@]}" "$@"; }

hostname desk-a
inB hostname desk-b.local
ip link add va type veth peer name vb
ip link set vb netns "/proc/$HOLDER/ns/net"
ip addr add 198.51.100.1/24 dev va
ip link set va up
inB ip addr add 198.51.100.2/24 dev vb
inB ip link set vb up
wait_for "link up" sh -c 'ip -o link show va | grep -q "state UP"'
# An address of A outside the link's subnet, which B can still reach.
ip link set lo up
ip addr add 203.0.113.1/32 dev lo
inB ip route add 203.0.113.1/32 dev vb

# start NAME [in B] ARGS...: runs mdns_peer in the background, its output in $WORK/NAME.out.
start() {
  local name=$1
  shift
  if [ "$1" == "B" ]; then
    shift
    "${IN_B[@]}" "$PEER" "$@" >"$WORK/$name.out" 2>"$WORK/$name.log" &
  else
    "$PEER" "$@" >"$WORK/$name.out" 2>"$WORK/$name.log" &
  fi
  PIDS+=("$!")
  eval "PID_$name=$!"
}
has_line() { grep -q -- "$2" "$WORK/$1.out"; }
stop() {
  local pid
  eval "pid=\$PID_$1"
  kill -TERM "$pid"
  wait "$pid" || fail "$1 ended with status $?"
}

# The hosts of the last "discovered" line of a peer's output, one per line, sorted:
# fullName|name|ips|port|wsPort|version
discovered() {
  $PY - "$WORK/$1.out" <<'PY'
import json, sys
last = None
for line in open(sys.argv[1]):
    if line.startswith("{"):
        v = json.loads(line)
        if "discovered" in v:
            last = v["discovered"]
if last is None:
    sys.exit(1)
for h in sorted(last, key=lambda h: h["fullName"]):
    print("|".join(str(x) for x in (h["fullName"], h["name"], ",".join(sorted(h["ips"])),
                                     h["port"], h["wsPort"], h["version"])))
PY
}

A1="pavlet-a1._pavlet._tcp.local.|desk-a|198.51.100.1|3883|8080|1.6.5"
B2="pavlet-b2._pavlet._tcp.local.|desk-b|198.51.100.2|3884|8081|1.6.5"

# --- Our hosts ---------------------------------------------------------------------------------

step "B finds A with its TXT entries and address (a responder made for the discovery)"
start a --announce a1 --http 3883 --ws 8080 --hold 600
wait_for "announcement of A" has_line a '"announced":"pavlet-a1._pavlet._tcp.local."'
start find B --discover
wait "$PID_find" || fail "discovery in B failed"
expect_eq "B's discovery" "$(discovered find)" "$A1"

step "A's goodbye removes it from a watching browser in B, and a later discovery"
start watch B --watch --hold 600
wait_for "A resolved in B's watch" has_line watch '"resolved":{"name":"desk-a"'
stop a
has_line a '"withdrawn":true' || fail "A did not withdraw"
# Without the goodbye A's records would live on for minutes.
wait_for "A removed in B's watch" has_line watch '"removed":"pavlet-a1._pavlet._tcp.local."'
stop watch
start none B --discover
wait "$PID_none" || fail "discovery in B failed"
expect_eq "B's discovery after the goodbye" "$(discovered none)" ""

step "both announce; each lists only the other (through its own responder)"
start a --announce a1 --http 3883 --ws 8080 --hold 600
start b B --announce b2 --http 3884 --ws 8081 --hold 600
wait_for "announcement of A" has_line a '"announced"'
wait_for "announcement of B" has_line b '"announced"'
kill -USR1 "$PID_a" "$PID_b"
wait_for "A's discovery" has_line a '"discovered"'
wait_for "B's discovery" has_line b '"discovered"'
expect_eq "A's list" "$(discovered a)" "$B2"
expect_eq "B's list" "$(discovered b)" "$A1"

step "a legacy query is answered by unicast; one from outside the link's subnet is not"
$PY "$HERE/python/legacy_query.py" va 198.51.100.1 pavlet-b2._pavlet._tcp.local. \
  --off-link 203.0.113.1 --seconds "$DEADLINE" >"$WORK/legacy.log" 2>&1 ||
  fail "legacy query"

step "a discovery beside A's responder, on a responder of its own, lists both hosts"
start both --discover
wait "$PID_both" || fail "second discovery in A failed"
expect_eq "discovery beside A" "$(discovered both)" "$A1
$B2"
stop a
stop b

# --- An independent responder: avahi-daemon in B -------------------------------------------------

step "avahi-daemon in B on a private message bus"
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus "$WORK/etc"
cat >"$WORK/bus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
# avahi-daemon insists on owning its runtime directory as user avahi: here that user is root.
sed -E 's/^avahi:([^:]*):[0-9]+:[0-9]+:/avahi:\1:0:0:/' /etc/passwd >"$WORK/etc/passwd"
sed -E 's/^avahi:([^:]*):[0-9]+:/avahi:\1:0:/' /etc/group >"$WORK/etc/group"
mount --bind "$WORK/etc/passwd" /etc/passwd
mount --bind "$WORK/etc/group" /etc/group
cat >"$WORK/avahi.conf" <<'EOF'
[server]
host-name=avahi-b
use-ipv4=yes
use-ipv6=no
allow-interfaces=vb
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
dbus-daemon --config-file="$WORK/bus.conf" --nofork --nopidfile >"$WORK/dbus.log" 2>&1 &
PIDS+=("$!")
wait_for "message bus" test -S /run/dbus/system_bus_socket
"${IN_B[@]}" avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$WORK/avahi.conf" \
  >"$WORK/avahi.log" 2>&1 &
PIDS+=("$!")
wait_for "avahi-daemon" grep -q "Server startup complete" "$WORK/avahi.log"

# Our service as avahi-browse shows it: name;host;address;port;TXT entries sorted.
avahi_view() {
  inB avahi-browse -r -p -t _pavlet._tcp 2>/dev/null | $PY -c '
import sys, shlex
for line in sys.stdin:
    f = line.rstrip("\n").split(";")
    if f[0] == "=" and f[2] == "IPv4":
        print(";".join([f[3], f[6], f[7], f[8], " ".join(sorted(shlex.split(f[9])))]))
' | sort -u
}
OURS="pavlet-b2;pavlet.local;198.51.100.2;3884;host=desk-b oid=b2 ver=1.6.5 ws=8081"
avahi_shows_ours() { [ "$(avahi_view)" == "$OURS" ]; }
avahi_shows_none() { [ -z "$(avahi_view)" ]; }

step "announcing in B beside avahi-daemon: avahi-browse shows our TXT, A finds us"
start b B --announce b2 --http 3884 --ws 8081 --hold 600
wait_for "announcement of B" has_line b '"announced"'
wait_for "our service in avahi-browse" avahi_shows_ours
start find2 --discover
wait "$PID_find2" || fail "discovery in A failed"
expect_eq "A's discovery beside avahi" "$(discovered find2)" "$B2"

step "after our withdrawal avahi-browse shows nothing"
stop b
wait_for "our service gone from avahi-browse" avahi_shows_none

step "our discovery finds a service avahi-publish announces"
"${IN_B[@]}" avahi-publish -s "Avahi Peer" _pavlet._tcp 4000 "ver=9.9" "WS=+4001" "host=Avahi Box" \
  >"$WORK/publish.log" 2>&1 &
PIDS+=("$!")
wait_for "avahi-publish" grep -q "Established under name" "$WORK/publish.log"
start find3 --discover
wait "$PID_find3" || fail "discovery in A failed"
expect_eq "A's discovery of avahi's service" "$(discovered find3)" \
  "Avahi Peer._pavlet._tcp.local.|Avahi Box|198.51.100.2|4000|4001|9.9"

echo "PASS"
