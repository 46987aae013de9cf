#!/usr/bin/env bash
# Installs what is needed, builds pelm and runs the demo game in data/demo.
# Without a display it runs headless (SDL's offscreen driver).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh build -DPELM_BUILD_TESTS=OFF -DPELM_BUILD_BENCH=OFF
# With a display the demo is played in a window through its context
# play_context.xml: it stays open until Escape or the window is closed.
# Without one it runs headless (SDL's offscreen driver) on its own context
# and quits by itself three seconds of game time after it starts.
context=()
if [ -z "${DISPLAY:-}" ]; then
  export SDL_VIDEODRIVER=offscreen
elif [ "${SDL_VIDEODRIVER:-}" != offscreen ]; then
  context=(-o play_context.xml)
fi
# pelm ends every run that gets past its options with exit code 255 (-1);
# a failure shows as a fresh crash report in the working directory.
rm -f crashlog.txt data/demo/report.txt
# The controls and what to look for are kept in one place, the first
# sections of data/demo/README.md, and printed from there.
awk '/^## /{show = ($0 == "## Controls" || $0 == "## What to look for")} show' data/demo/README.md
cat <<'HOSTING'
A second copy can join a first on this machine (data/demo/README.md,
"Hosting and joining"):
  cp -r data/demo /tmp/guest
  XDG_RUNTIME_DIR=$(mktemp -d) PELM_NETWORK_BIND=127.0.0.3 build/pelm -d /tmp/guest -s &  # joins
  PELM_NETWORK_BIND=127.0.0.2 build/pelm -d "$PWD/data/demo" -s                           # hosts
HOSTING
status=0
if [ ${#context[@]} -gt 0 ]; then
  echo "Playing in a window: Escape (or closing the window) ends the demo."
fi
./build/pelm -d "$PWD/data/demo" -s "${context[@]}" || status=$?
if [ "$status" -ne 255 ]; then
  echo "pelm failed (exit code $status)" >&2
  exit 1
fi
if [ -f crashlog.txt ]; then
  echo "pelm wrote a crash report:" >&2
  cat crashlog.txt >&2
  exit 1
fi
if [ ! -f data/demo/report.txt ]; then
  # Escape writes the report; closing the window ends the demo without one.
  if [ ${#context[@]} -gt 0 ]; then
    echo "the window was closed: no report"
    exit 0
  fi
  echo "the demo wrote no report (data/demo/report.txt)" >&2
  exit 1
fi
echo "demo report (data/demo/report.txt):"
cat data/demo/report.txt
echo "demo finished"
