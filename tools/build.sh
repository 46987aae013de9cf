#!/usr/bin/env bash
# Configures and builds one build tree.
#   tools/build.sh [build-dir] [--configure-only] [extra cmake arguments...]
# The tree is configured when it is new or when cmake arguments are given;
# --configure-only stops there.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
configure_only=0
if [ "${1:-}" = --configure-only ]; then
  configure_only=1
  shift
fi
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.ccache}
export CCACHE_BASEDIR=$PWD
export CCACHE_NOHASHDIR=1
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
elif [ $# -gt 0 ]; then
  cmake "$dir" "$@" >/dev/null
fi
if [ "$configure_only" = 0 ]; then
  cmake --build "$dir"
fi
