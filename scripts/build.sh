#!/usr/bin/env bash
# build.sh release|asan: configures and builds into build/<kind>.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"
# ccache keys ignore the checkout's folder, so a fresh clone reuses earlier objects.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DPARLANX_BUILD_TESTS=OFF) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DPARLANX_SANITIZE=ON) ;;
  bench) flags=(-DCMAKE_BUILD_TYPE=Release -DPARLANX_BUILD_TESTS=OFF -DPARLANX_BUILD_BENCH=ON) ;;
  *) echo "usage: build.sh release|asan|bench" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$here/build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$here/build/$kind"
