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
# pelm ends every run that gets past its options with exit code 255 (-1);
# a failure shows as a fresh crash report in the working directory.
rm -f crashlog.txt data/demo/report.txt
cat <<'CONTROLS'
The demo (data/demo/README.md tells more):
  - a window of 640 x 480 shows the figure of the scene "stage", turning once
    in four seconds, lit from the upper left, its lower half striped red and
    cream, its upper half a script render target that turns from green to
    gold; a chime plays at the start
  - Escape quits at once; otherwise the demo quits three seconds after the
    last key press, mouse click or mouse motion (pressing keys keeps it open)
  - W, A, S and D or the arrow keys (or a game pad's left stick) move the
    player's unit over the World's slab; the World's camera follows it and
    the report says where it started and ended; the mouse is captured while
    the window has the focus
  - at the end data/demo/report.txt (printed below) lists the frames, the
    keys and buttons pressed, the timers, the model and where the World's
    three crates came to rest after falling onto their ground slab and how
    many decals they left on it, where the World's walker unit started and
    ended and its state machine's state, and data/demo/screenshot.tga holds
    the last frame
  - the walker stands in its "idle" state until a key is pressed (headless:
    for one second), then switches to "walk" and walks to and fro along the
    slab, turning round before its ends
  - a second walker stands at the edge of the slab's step, its right foot
    lifted onto the step; the report gives both feet's heights above the
    ground under them
  - the top-left corner shows a GUI line of text in amber: "pelm demo" and
    the frames drawn in the last second, in the demo's own bitmap font; the
    report's "gui text" line repeats it
Headless (no display) it runs by itself for three seconds of game time.
A second copy can join a first on this machine (data/demo/README.md,
"Hosting and joining"):
  cp -r data/demo /tmp/guest
  XDG_RUNTIME_DIR=$(mktemp -d) PELM_NETWORK_BIND=127.0.0.3 build/pelm -d /tmp/guest -s &  # joins
  PELM_NETWORK_BIND=127.0.0.2 build/pelm -d "$PWD/data/demo" -s                           # hosts
CONTROLS
status=0
./build/pelm -d "$PWD/data/demo" -s || status=$?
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
  echo "the demo wrote no report (data/demo/report.txt)" >&2
  exit 1
fi
echo "demo report (data/demo/report.txt):"
cat data/demo/report.txt
echo "demo finished"
