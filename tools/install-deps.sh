#!/usr/bin/env bash
# Installs every Debian package the engine, its tests, benchmarks and fuzz
# targets need. Idempotent: quiet and quick when everything is present.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build ccache pkgconf g++ python3 lld
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # window, OpenGL (Mesa's software renderer when there is no GPU)
  libsdl2-dev libasound2-dev libegl-dev libgl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  # shaders, sound, physics, video, convex hulls, HTTP
  libmojoshader-dev libopenal-dev libbullet-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libqhull-dev libcurl4-openssl-dev
  # the matchmaking client's TLS and its service's account store
  libssl-dev libsqlite3-dev
  # headless runs
  xvfb xauth
  # fuzz targets (libFuzzer and the sanitizer runtimes)
  clang libclang-rt-14-dev
  # peers that benchmarks compare against
  lua5.4 liblua5.4-dev libpugixml-dev libsdl2-image-dev libenet-dev libboost-graph-dev
  # bench only: heap_bench's jemalloc and mimalloc, image_bench's DXT decoder
  libjemalloc-dev libmimalloc-dev libsquish-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
