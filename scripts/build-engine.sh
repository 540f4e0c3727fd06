#!/usr/bin/env bash
# Builds the engine for the page: the WebAssembly module (crdt/wasm/, in build-wasm/) copied into
# web/src/engine/wasm/ (git-ignored, beside the committed pavlet-crdt.d.mts). The web client's
# build and the web test stage run this first; before `npm test` in web/ by hand, run it and build
# the native cross-check tool the unit tests run (`cmake --build build --target crdt_crosscheck`).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/pavlet-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

emcmake cmake -S . -B build-wasm -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-wasm -j "$JOBS" --target pavlet_crdt_wasm
cp build-wasm/crdt/wasm/pavlet-crdt.mjs build-wasm/crdt/wasm/pavlet-crdt.wasm web/src/engine/wasm/
