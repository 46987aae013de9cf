#!/usr/bin/env bash
# Installs what is needed, builds pelm and runs the demo game in data/demo.
# Without a display it runs headless (SDL's offscreen driver).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh build -DPELM_BUILD_TESTS=OFF -DPELM_BUILD_BENCH=OFF
if [ -z "${DISPLAY:-}" ]; then
  export SDL_VIDEODRIVER=offscreen
fi
./build/pelm -d "$PWD/data/demo" -s
