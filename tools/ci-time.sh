#!/usr/bin/env bash
# Times a cold run of the test command as CI runs it: a fresh clone of a
# commit, pinned to a few cores, with nothing built or cached beforehand.
# Prints the time of each phase that tools/test.sh announces ("== ..."
# lines) and the total, and keeps the full log.
#
#   tools/ci-time.sh [--cores LIST] [--keep] [commit]
#
#   --cores LIST  the cores to pin to, as taskset takes them (default 0,1)
#   --keep        keep the clone and its build trees (default: removed)
#   commit        what to clone (default HEAD; uncommitted changes are not
#                 part of the run)
#
# The log goes to out/ci-time-<commit>.log beside this checkout. The exit
# code is the test command's.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

cores=0,1
keep=0
commit=HEAD
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "ci-time: unknown option '$1'" >&2; exit 2 ;;
    *) commit=$1; shift ;;
  esac
done

sha=$(git -C "$repo" rev-parse --verify --short "$commit^{commit}") || {
  echo "ci-time: '$commit' names no commit" >&2; exit 2; }
work=$(mktemp -d /tmp/pelm-ci-time.XXXXXX)
mkdir -p "$repo/out"
log=$repo/out/ci-time-$sha.log
if [ "$keep" = 0 ]; then trap 'rm -rf "$work"' EXIT; fi

git clone -q --no-local "$repo" "$work/pelm" && git -C "$work/pelm" checkout -q "$sha" || {
  echo "ci-time: could not clone $sha" >&2; exit 2; }
(cd "$repo" && [ -d ../shared ]) && cp -r "$repo/../shared" "$work/shared" 2>/dev/null

# Each line is stamped with the seconds since the start; a phase runs from
# its "== " line to the next one.
start=$EPOCHREALTIME
# The clone's own compiler cache starts empty, whatever the caller uses.
# The processor time of the run, all processes together: divided by the
# number of cores it is what the run would take on those cores with nothing
# else running on the machine, whatever else shares it now.
(cd "$work/pelm" && CI=true taskset -c "$cores" env -u CCACHE_DIR \
  /usr/bin/time -f "%U %S" -o "$work/cpu-seconds" bash .ci/run) 2>&1 |
  while IFS= read -r line; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line"
  done > "$log"
status=${PIPESTATUS[0]}
end=$EPOCHREALTIME

echo "commit $sha, cores $cores ($(taskset -c "$cores" nproc) jobs), log $log"
if [ -s "$work/cpu-seconds" ]; then
  awk -v n="$(taskset -c "$cores" nproc)" '{ cpu = $1 + $2 }
    END { printf "processor time %.0f s: %.1f min on %d otherwise idle cores\n", cpu, cpu / n / 60, n }' \
    "$work/cpu-seconds"
fi
awk -v start="$start" -v end="$end" '
  function flush(t) { if (name != "") printf "%-48s %8.0f s\n", name, t - at }
  NR == 1 { name = "install and layer check"; at = start }
  /^[0-9.]+ == / { t = $1; sub(/^[^ ]+ == /, ""); flush(t); name = $0; at = t }
  END { flush(end); printf "%-48s %8.0f s  (%.1f min)\n", "total", end - start, (end - start) / 60 }
' "$log"
tail -n 3 "$log" | sed 's/^[^ ]* //'
exit "$status"
