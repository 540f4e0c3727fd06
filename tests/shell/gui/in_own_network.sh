#!/bin/sh
# Runs its arguments in a network namespace of their own with only the loopback link up, so a
# program that announces itself over mDNS says nothing on the machine's network. Exit status 77
# (a skip) where user namespaces are not available.
unshare -rn true 2>/dev/null || { echo "no user namespaces: skipped"; exit 77; }
exec unshare -rn sh -c 'ip link set lo up; exec "$@"' sh "$@"
