#!/usr/bin/env bash
# Installs what is needed, builds the engine and runs every test:
# first the normal build (engine heap on), then a build with AddressSanitizer
# and UndefinedBehaviorSanitizer (engine heap hook off). The last line printed
# is CTest's summary. Each build folder is configured with every option the
# tests need, whatever an earlier command (tools/run-demo.sh turns the tests
# off in "build") left in its cache; CTest fails when it finds no tests.
# PELM_JOBS sets how many tests run at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

export PELM_NO_DIALOGS=1
export SDL_VIDEODRIVER=offscreen
export MESA_SHADER_CACHE_DISABLE=true
export ALSOFT_DRIVERS=null

jobs=${PELM_JOBS:-$(nproc)}
tools/check_layers.py

echo "== build (engine heap on)"
tools/build.sh build -DPELM_BUILD_TESTS=ON -DPELM_BUILD_BENCH=ON \
  -DPELM_SANITIZE=OFF -DPELM_HEAP_HOOK=ON -DPELM_LIBFUZZER=OFF
echo "== build (AddressSanitizer, UndefinedBehaviorSanitizer)"
tools/build.sh build-asan -DPELM_SANITIZE=ON -DPELM_BUILD_TESTS=ON -DPELM_BUILD_BENCH=OFF \
  -DPELM_LIBFUZZER=OFF

echo "== tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --no-tests=error --output-on-failure --timeout 300
echo "== tests"
ctest --test-dir build -j "$jobs" --no-tests=error --output-on-failure --timeout 300
