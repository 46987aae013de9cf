#!/usr/bin/env bash
# Bakes the demo's lightmaps with the engine itself: runs data/demo with its
# bake context (bake_context.xml, the script data/bake.tsf) headless, which
# writes data/demo/lightmaps/ (0_bake_floor.tga, 1_bake_lamp.tga and
# lightmap_positions.xml: the lightmaps the stage's floor draws with) and
# data/demo/bake_report.txt.
#   tools/bake-demo.sh            (builds pelm first if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f build/build.ninja ]; then
  cmake --build build --target pelm
else
  tools/build.sh build -DPELM_BUILD_TESTS=OFF -DPELM_BUILD_BENCH=OFF
fi
export SDL_VIDEODRIVER=offscreen PELM_NO_DIALOGS=1
rm -f crashlog.txt data/demo/bake_report.txt
# pelm ends a run that gets past its options with exit code 255 (-1).
status=0
./build/pelm -s -d "$PWD/data/demo" -o bake_context.xml || status=$?
if [ "$status" -ne 255 ]; then
  echo "the bake failed (pelm exit code $status)" >&2
  [ -f crashlog.txt ] && cat crashlog.txt >&2
  exit 1
fi
if [ ! -f data/demo/bake_report.txt ]; then
  echo "the bake wrote no report (data/demo/bake_report.txt)" >&2
  exit 1
fi
cat data/demo/bake_report.txt
echo "lightmaps written to data/demo/lightmaps/:"
ls -l data/demo/lightmaps/
