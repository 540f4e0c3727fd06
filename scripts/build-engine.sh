#!/usr/bin/env bash
# Builds the engine for the page: the WebAssembly module (crdt/wasm/, in build-wasm/) copied into
# web/src/engine/wasm/ (git-ignored, beside the committed pavlet-crdt.d.mts). The web client's
# build and the web test stage run this first; before `npm test` in web/ by hand, run it and build
# the native cross-check tool the unit tests run (`cmake --build build --target crdt_crosscheck`).
# Nothing is redone when nothing changed: the build directory is configured once (ninja
# configures it again when a CMake file changes) and the module is copied only when it differs.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/pavlet-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

if [ ! -f build-wasm/build.ninja ]; then
  emcmake cmake -S . -B build-wasm -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build-wasm -j "$JOBS" --target pavlet_crdt_wasm | { grep -v -e '^ninja: no work to do' -e 'Re-checking globbed directories' || true; }
for f in pavlet-crdt.mjs pavlet-crdt.wasm; do
  cmp -s "build-wasm/crdt/wasm/$f" "web/src/engine/wasm/$f" || cp "build-wasm/crdt/wasm/$f" web/src/engine/wasm/
done
