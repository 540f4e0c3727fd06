#!/usr/bin/env bash
# Runs host_launcher as the web client's browser tests do (python/run_host_launcher.py says what
# it checks).
#
#   host_launcher_test.sh TOOL_DIR      (the directory that holds the built host_launcher)
set -euo pipefail
HERE=$(dirname "$(realpath "$0")")
exec /usr/bin/python3 "$HERE/python/run_host_launcher.py" "$1/host_launcher"
