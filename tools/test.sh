#!/usr/bin/env bash
# Installs what is needed, builds the engine and runs every test:
# first the normal build (g++, engine heap on), then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (clang, engine heap hook
# off). tools/ci-time.sh times each phase of a cold run. The last line printed
# is CTest's summary. Each build folder is configured with every option the
# tests need, whatever an earlier command (tools/run-demo.sh turns the tests
# off in "build") left in its cache; CTest fails when it finds no tests.
# PELM_JOBS sets how many tests run at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

export PELM_NO_DIALOGS=1
export SDL_VIDEODRIVER=offscreen
# Mesa keeps no shader cache in the user's home; the tests give it a folder
# of their build tree instead (tests/CMakeLists.txt).
export MESA_SHADER_CACHE_DISABLE=true
export ALSOFT_DRIVERS=null

jobs=${PELM_JOBS:-$(nproc)}
tools/check_layers.py

# The normal tree is built with g++, the sanitizer tree with Debian's clang,
# so that every run also proves the tree compiles with both, and without a
# warning from either (PELM_WERROR). The fuzz corpora replay in the sanitizer
# tree only.
# The normal tree is optimised at -O1, which compiles a fifth quicker than
# the -O2 the game ships with, and builds no benchmarks: they are measured in
# a tree of their own (README, "Benchmarks").
echo "== configure (engine heap on)"
tools/build.sh build --configure-only -DPELM_BUILD_TESTS=ON -DPELM_BUILD_BENCH=OFF -DPELM_OPT_LEVEL=1 \
  -DPELM_SANITIZE=OFF -DPELM_HEAP_HOOK=ON -DPELM_LIBFUZZER=OFF -DPELM_FUZZ_REPLAY=OFF -DPELM_DEBUG_INFO=none -DPELM_WERROR=ON
echo "== build (engine heap on)"
tools/build.sh build
echo "== configure (AddressSanitizer, UndefinedBehaviorSanitizer; clang)"
tools/build.sh build-asan --configure-only -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPELM_SANITIZE=ON -DPELM_BUILD_TESTS=ON -DPELM_BUILD_BENCH=OFF -DPELM_LIBFUZZER=OFF -DPELM_FUZZ_REPLAY=ON -DPELM_WERROR=ON
echo "== build (AddressSanitizer, UndefinedBehaviorSanitizer; clang)"
tools/build.sh build-asan

echo "== tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --no-tests=error --output-on-failure --timeout 300
echo "== tests"
ctest --test-dir build -j "$jobs" --no-tests=error --output-on-failure --timeout 300
