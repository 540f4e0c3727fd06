#!/usr/bin/env bash
# Builds and runs every test stage: native (all tests), asan (the engine's tests under
# AddressSanitizer + UndefinedBehaviorSanitizer), wasm (the engine built with emscripten, tested
# under node), web (the web client's type check, unit tests and build), fuzz (each libFuzzer
# target for a short while) and format (every C++ file as clang-format leaves it). With
# arguments, only those stages.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
export NODE_PATH=/usr/share/nodejs
# The compiler cache lives outside the clone, so a later clone on the same machine reuses it;
# paths below the clone are hashed relative to it, and the build directory's own path is left
# out of the hash, so another clone or worktree gets hits even with debug information.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/pavlet-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(format native asan wasm web fuzz)

run_native() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build build -j "$JOBS" &&
    ctest --test-dir build --output-on-failure -j "$JOBS"
}

run_asan() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAVLET_ENGINE_ONLY=ON \
    -DPAVLET_SANITIZE=ON -DPAVLET_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null &&
    cmake --build build-asan -j "$JOBS" &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j "$JOBS"
}

run_wasm() {
  emcmake cmake -S . -B build-wasm -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build build-wasm -j "$JOBS" &&
    ctest --test-dir build-wasm --output-on-failure -j "$JOBS"
}

run_web() {
  (cd web && npm ci --no-audit --no-fund --loglevel=error &&
    npm run typecheck && npm test && npx vite build --logLevel warn)
}

run_fuzz() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPAVLET_FUZZ=ON >/dev/null &&
    cmake --build build-fuzz -j "$JOBS" || return 1
  local status=0
  for fuzzer in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    local name corpus
    name=$(basename "$fuzzer")
    corpus=$(mktemp -d)
    [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$corpus/"
    echo "fuzz: $name for ${FUZZ_SECONDS}s"
    if ! "$fuzzer" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$corpus" \
      >"build-fuzz/$name.log" 2>&1; then
      tail -n 60 "build-fuzz/$name.log"
      status=1
    fi
    rm -rf "$corpus"
  done
  [ $status -eq 0 ] && echo "fuzz: every target ran without a crash"
  return $status
}

run_format() {
  local unformatted
  unformatted=$(git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run 2>&1 | grep -o '^[^:]*' | sort -u)
  if [ -n "$unformatted" ]; then
    echo "not formatted (run make format):"
    echo "$unformatted"
    return 1
  fi
}

failed=()
for stage in "${stages[@]}"; do
  echo "=== $stage ==="
  if ! "run_$stage"; then failed+=("$stage"); fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed: ${stages[*]}"
