#!/usr/bin/env bash
# Builds and runs the test stages: native (the build and the tests of the folders the sanitizers
# do not see), startup (the program that build made, started as `make run` starts it: it must
# serve and stop; scripts/startup-check.sh), asan (the engine's and the lower host
# layers' tests under AddressSanitizer + UndefinedBehaviorSanitizer, see SANITIZED_TESTS), tsan
# (the runtime's and the board server's tests under ThreadSanitizer), wasm (the engine built with
# emscripten, tested under node), web (the web client's layout check, the engine built for the
# page, the web client's type check, unit tests (some cross-check the native engine) and build,
# then its browser tests in Debian's chromium against the real host servers, which the native
# build's host_launcher starts), fuzz (each libFuzzer target, the engine's and the host parsers', for a short while;
# they are built by the asan stage's build)
# and format (every C++ file as clang-format leaves it). asan_all (every test binary under the
# address and undefined-behaviour checks) runs only when named. With arguments, only those
# stages.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
# A short run per fuzzer in every test run; longer ones by hand: FUZZ_SECONDS=600 scripts/test.sh fuzz
FUZZ_SECONDS=${FUZZ_SECONDS:-10}
export NODE_PATH=/usr/share/nodejs
# The compiler cache lives outside the clone, so a later clone on the same machine reuses it;
# paths below the clone are hashed relative to it, and the build directory's own path is left
# out of the hash, so another clone or worktree gets hits even with debug information.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/pavlet-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# A miss is hashed from the dependency file the compiler writes instead of preprocessing every
# file once more first (a second or two per file that includes Boost).
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}

# The project's own checks treat every warning as an error; `make run` and `make build` do not
# ask for it, so a newer compiler's new warning never stops a user's build.
WERROR=-DPAVLET_WERROR=ON

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(format native startup asan tsan wasm web fuzz)

# The tests of the folders the sanitizers see run in the asan stage only: building them twice
# would take a 2-core machine past its hour, and their code's optimised build still runs under
# the native tests of the layers above (api, export, host, shell), the web stage's browser tests
# against the real host and its cross-check of the engine.
run_native() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$WERROR" \
    -DPAVLET_TEST_SKIP="$SANITIZED_TESTS" -DPAVLET_TEST_WARNINGS_ONLY="$GCC_WARNINGS_ONLY" \
    >/dev/null &&
    cmake --build build -j "$JOBS" &&
    ctest --test-dir build --output-on-failure -j "$JOBS"
}

# The sanitizers see the code that takes in what peers, requests and files bring (the engine,
# the HTTP frame, the board server, the office's files, images) and the runtime whose lifetimes
# all of it rests on; the layers above (api, export, host, shell) reach outside input only
# through them. Over every test binary, asan_all (by name only) takes a 2-core machine past its
# hour.
SANITIZED_TESTS="crdt;base;async;http;board;office;media"
# clang builds those tests, and it does not warn where GCC does (a dangling else inside a test
# macro, say), which a user's `make build` with GCC would meet: the native stage has GCC check
# them for warnings without building them (the tsan stage builds async's and board's with GCC).
GCC_WARNINGS_ONLY="crdt;base;http;office;media"
# Line tables are all a sanitizer's report needs. asan_build <dir> <cmake options...>
asan_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAVLET_SANITIZE=ON "$WERROR" \
    -DPAVLET_ENGINE_ONLY=OFF -DPAVLET_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "$@" >/dev/null &&
    cmake --build "$dir" -j "$JOBS"
}
asan_tests() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$1" --output-on-failure -j "$JOBS"
}
# clang builds the asan stage: it compiles this code base's coroutine-heavy files about a third
# faster than GCC, and its build carries the fuzzers' coverage hooks, so the same build gives the
# fuzz stage its fuzzers.
asan_stage_build() {
  # a directory an older tree configured for GCC starts afresh
  if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build-asan/CMakeCache.txt; then
    rm -rf build-asan
  fi
  asan_build build-asan -DPAVLET_TEST_ONLY="$SANITIZED_TESTS" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
}
run_asan() { asan_stage_build && asan_tests build-asan; }
run_asan_all() { asan_build build-asan-all -DPAVLET_TEST_ONLY= && asan_tests build-asan-all; }

# Two WebSocket tests stream 12 to 15 MB documents to one peer: they check the bytes, not how
# threads meet (the other WebSocket tests do), and under ThreadSanitizer's slowdown a busy
# machine takes longer than the server's 50 s silence limit and the one-minute test watchdog.
run_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAVLET_TSAN=ON "$WERROR" \
    -DPAVLET_BENCH=OFF -DPAVLET_TEST_ONLY="async;board" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    >/dev/null &&
    cmake --build build-tsan -j "$JOBS" &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
      ctest --test-dir build-tsan --output-on-failure -j "$JOBS" \
      -E 'WsServerTest\.(LaggingPeerIsSentTheWholeDocument|PongsAnsweredDuringBigWritesLeaveTheStreamWhole)'
}

# The README's first command: the program the native stage built, started as `make run` starts
# it, must serve its address's /api/health and web root and stop on SIGTERM with status 0.
run_startup() {
  cmake --build build -j "$JOBS" --target pavlet && scripts/startup-check.sh build/src/pavlet
}

run_wasm() {
  emcmake cmake -S . -B build-wasm -G Ninja -DCMAKE_BUILD_TYPE=Release "$WERROR" >/dev/null &&
    cmake --build build-wasm -j "$JOBS" &&
    ctest --test-dir build-wasm --output-on-failure -j "$JOBS"
}

run_web() {
  # the client's folders in their layers first (the check tries itself on trees that break them)
  python3 scripts/check_web_layout.py &&
    # the unit tests cross-check the native engine and the browser tests start the real host,
    # through these two programs of the native build
    scripts/build-engine.sh &&
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$WERROR" >/dev/null &&
    cmake --build build -j "$JOBS" --target host_launcher crdt_crosscheck &&
    (cd web && npm ci --no-audit --no-fund --loglevel=error &&
      npm run typecheck && npm test && npx vite build --logLevel warn &&
      npx vite build --mode e2e --outDir dist-e2e --logLevel warn &&
      PAVLET_HOST_LAUNCHER="$PWD/../build/tests/host_launcher" npx playwright test)
}

# One fuzzer per core at a time: each runs for FUZZ_SECONDS whatever the machine, so running them
# side by side keeps what each one tries and takes the stage's wall time down by the core count.
fuzz_one() {
  local fuzzer=$1 name corpus status=0
  name=$(basename "$fuzzer")
  corpus=$(mktemp -d)
  [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$corpus/"
  echo "fuzz: $name for ${FUZZ_SECONDS}s"
  if ! "$fuzzer" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 \
    -artifact_prefix="build-asan/fuzz-logs/$name-" "$corpus" \
    >"build-asan/fuzz-logs/$name.log" 2>&1; then
    echo "fuzz: $name failed:"
    tail -n 60 "build-asan/fuzz-logs/$name.log"
    status=1
  fi
  rm -rf "$corpus"
  return $status
}

# The fuzzers are the asan stage's build's (after that stage, nothing is left to build).
run_fuzz() {
  asan_stage_build || return 1
  mkdir -p build-asan/fuzz-logs
  export -f fuzz_one
  export FUZZ_SECONDS
  # xargs answers 123 when any fuzzer failed; each failure is shown by fuzz_one
  if find build-asan/tests/fuzz -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -print0 | sort -z |
    xargs -0 -P "$JOBS" -n 1 bash -c 'fuzz_one "$1"' fuzz_one; then
    echo "fuzz: every target ran without a crash"
  else
    return 1
  fi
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
  began=$SECONDS
  if ! "run_$stage"; then failed+=("$stage"); fi
  # each stage's time in the log, to keep a 2-core machine's whole run within its hour
  echo "=== $stage: $((SECONDS - began)) s ==="
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed: ${stages[*]}"
