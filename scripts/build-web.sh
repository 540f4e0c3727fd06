#!/usr/bin/env bash
# Builds the web client: the document engine for the browser (WebAssembly), then the client's
# packages (npm ci) and its bundle (web/dist), and stages the bundle as build/pavlet-web, where a
# development build's program (build/src/pavlet) finds its web root ("pavlet-web" beside the
# directory of the executable).
#
# Each step runs only when what it is made from changed, so `make run` on an unchanged tree
# starts at once: `npm ci` when web/package-lock.json differs from the one node_modules was
# installed from (a stamp inside node_modules, gone with it), the engine through ninja, the bundle
# when a file under web/ it is built from changed (a digest of their names and contents, kept
# beside the packages' stamp) or web/dist is missing, the staged copy when the bundle differs.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/pavlet-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

scripts/build-engine.sh

packages_stamp=web/node_modules/.pavlet-packages
lock_digest=$( (node --version; cat web/package-lock.json) | sha1sum | cut -d' ' -f1)
if [ "$(cat "$packages_stamp" 2>/dev/null)" != "$lock_digest" ]; then
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_digest" >"$packages_stamp"
fi

# Everything under web/ but the packages, the builds and the tests (the engine's module copied
# above is in web/src/engine/wasm/, so a changed engine counts).
bundle_inputs() {
  (cd web && find . \( -path ./node_modules -o -path './dist*' -o -path ./tests -o -path ./bench \
    -o -path ./test-results -o -path ./playwright-report \) -prune -o -type f -print0 |
    LC_ALL=C sort -z | xargs -0 sha1sum) | sha1sum | cut -d' ' -f1
}
bundle_stamp=web/node_modules/.pavlet-bundle
inputs_digest=$(bundle_inputs)
if [ ! -f web/dist/index.html ] || [ "$(cat "$bundle_stamp" 2>/dev/null)" != "$inputs_digest" ]; then
  rm -f "$bundle_stamp"
  (cd web && npx vite build --logLevel warn)
  echo "$inputs_digest" >"$bundle_stamp"
  echo "web client built: web/dist"
fi

mkdir -p "$BUILD"
if ! diff -rq web/dist "$BUILD/pavlet-web" >/dev/null 2>&1; then
  rm -rf "$BUILD/pavlet-web"
  cp -a web/dist "$BUILD/pavlet-web"
  echo "web client staged as $BUILD/pavlet-web"
fi
