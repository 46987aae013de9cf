#!/usr/bin/env bash
# Builds the fuzz targets for libFuzzer in build-fuzz (clang; the whole engine
# with coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer)
# and fuzzes one target, or every target in turn, for a given time.
#   tools/fuzz.sh <target>|all [seconds per target (60)] [libFuzzer options...]
# A target is named as its seed folder in fuzz/corpus (xml_parse, archive, ...).
#
# Each run fuzzes from a fresh copy of the target's seeds
# (build-fuzz/fuzzing/<target>/seeds). Seeds that take longer than
# PELM_FUZZ_SEED_MS milliseconds (default 1000) each under the sanitizers
# are left out of that copy: they stay in fuzz/corpus, which CTest replays,
# but would leave the fuzzer almost no time to explore. Inputs the fuzzer
# finds go to build-fuzz/fuzzing/<target>/found and are fuzzed again by later
# runs (remove the folder to start over); crashes and timeouts are written to
# build-fuzz/fuzzing/<target>/artifacts/. The exit code is non-zero when a
# target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: tools/fuzz.sh <target>|all [seconds per target] [libFuzzer options...]" >&2
  echo "targets: $(all_targets | tr '\n' ' ')" >&2
  exit 2
}

all_targets() {
  for src in fuzz/*_fuzz.cpp; do
    basename "$src" _fuzz.cpp
  done
}

[ $# -ge 1 ] || usage
what=${1%_fuzz}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
case "$seconds" in '' | *[!0-9]*) usage ;; esac
seed_limit_ms=${PELM_FUZZ_SEED_MS:-1000}
case "$seed_limit_ms" in '' | *[!0-9]*) usage ;; esac

if [ "$what" = all ]; then
  mapfile -t targets < <(all_targets)
elif [ -f "fuzz/${what}_fuzz.cpp" ]; then
  targets=("$what")
else
  echo "no fuzz target named '$1'" >&2
  usage
fi

tools/install-deps.sh

export CCACHE_DIR=${CCACHE_DIR:-$PWD/.ccache}
export CCACHE_BASEDIR=$PWD
export CCACHE_NOHASHDIR=1
dir=build-fuzz
# The options are passed every time, so the folder is right whatever it held.
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPELM_LIBFUZZER=ON -DPELM_SANITIZE=OFF -DPELM_BUILD_TESTS=OFF -DPELM_BUILD_BENCH=OFF >/dev/null
build_targets=()
for t in "${targets[@]}"; do
  build_targets+=("${t}_fuzz")
done
cmake --build "$dir" --target "${build_targets[@]}"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Copies the seeds of target $1 that run within the time limit to folder $2.
# Each seed runs alone: libFuzzer given a file runs that one input, reports
# "Executed <file> in <n> ms" and ends (exit code 70 when it overruns
# -timeout).
copy_fast_seeds() {
  local target=$1 to=$2 seed status log ms
  mkdir -p "$to"
  [ -d "fuzz/corpus/$target" ] || return 0
  log=$(mktemp)
  while IFS= read -r -d '' seed; do
    status=0
    "$dir/fuzz/${target}_fuzz" -timeout=$(( seed_limit_ms / 1000 + 1 )) "$seed" >"$log" 2>&1 || status=$?
    ms=$(sed -n 's/^Executed .* in \([0-9]*\) ms$/\1/p' "$log" | tail -n 1)
    if [ "$status" -eq 0 ] && [ -n "$ms" ] && [ "$ms" -le "$seed_limit_ms" ]; then
      cp "$seed" "$to/"
    elif [ "$status" -eq 0 ] || [ "$status" -eq 70 ]; then
      echo "   slow seed left out (${ms:-over $(( seed_limit_ms / 1000 + 1 ))000} ms): $seed"
    else
      # A seed that fails is kept: the fuzzer reports it at once.
      echo "   seed fails (exit code $status): $seed"
      cp "$seed" "$to/"
    fi
  done < <(find "fuzz/corpus/$target" -type f -print0 | sort -z)
  rm -f "$log"
}

failed=()
for t in "${targets[@]}"; do
  work=$dir/fuzzing/$t
  echo "== $t: ${seconds} s"
  rm -rf "$work/seeds"
  mkdir -p "$work/found" "$work/artifacts"
  copy_fast_seeds "$t" "$work/seeds"
  status=0
  "$dir/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$@" "$work/found" "$work/seeds" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "== $t failed (exit code $status); inputs in $work/artifacts/" >&2
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing finished: ${targets[*]}"
