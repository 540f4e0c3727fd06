#!/usr/bin/env bash
# Builds the web client: the document engine for the browser (WebAssembly), then the client's
# packages (npm ci) and its bundle (web/dist), and stages the bundle as build/pavlet-web, where a
# development build's program (build/src/pavlet) finds its web root ("pavlet-web" beside the
# directory of the executable).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/pavlet-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

scripts/build-engine.sh
(cd web && npm ci --no-audit --no-fund --loglevel=error && npx vite build --logLevel warn)
mkdir -p "$BUILD"
rm -rf "$BUILD/pavlet-web"
cp -a web/dist "$BUILD/pavlet-web"
echo "web client built: web/dist, staged as $BUILD/pavlet-web"
