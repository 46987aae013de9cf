#!/usr/bin/env bash
# Makes the data folder of a new game from the template in tools/new_game:
# the context file, the renderer settings, the scene configuration, a model,
# a font, a GUI movie and a start script that draws the model and a line of
# text and quits when Escape is pressed (docs/scripting.md explains it).
#   tools/new-game.sh <folder>
set -euo pipefail
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: tools/new-game.sh <folder>" >&2
  exit 2
fi
folder=$1
template="$(cd "$(dirname "$0")" && pwd)/new_game"
if [ -e "$folder" ] && [ -n "$(ls -A "$folder" 2>/dev/null)" ]; then
  echo "new-game.sh: $folder exists and is not empty; nothing was written" >&2
  exit 1
fi
mkdir -p "$folder"
cp -R "$template/." "$folder/"
echo "made $folder:"
(cd "$folder" && find . -type f | sort | sed 's|^\./|  |')
# The command works from where this script was run: the executable and the
# folder are given relative to here when they lie below it, else in full.
root="$(cd "$(dirname "$0")/.." && pwd)"
here="$(pwd)"
from_here() {
  case "$1" in
    "$here"/*) printf '%s\n' "${1#"$here"/}" ;;
    *) printf '%s\n' "$1" ;;
  esac
}
pelm="$(from_here "$root/build/pelm")"
case "$pelm" in
  /*) ;;
  *) pelm="./$pelm" ;;
esac
echo "run it with: \"$pelm\" -d \"$(from_here "$(cd "$folder" && pwd)")\""
# In a window Escape ends the game; without a display pelm runs headless,
# where no key reaches it, and Ctrl+C (or kill) ends it as a quit does.
echo "Escape ends it in its window; run headless (no display), it runs until Ctrl+C ends it"
