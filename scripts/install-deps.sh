#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang-format
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # host libraries (Boost 1.81: Asio channels; the 1.74 default lacks them)
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  librocksdb-dev rocksdb-tools libcurl4-openssl-dev
  # the engine's WebAssembly target and its node test
  emscripten node-acorn nodejs
  # independent protocol peers and load tools for tests and benchmarks
  python3 python3-websockets zlib1g-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
