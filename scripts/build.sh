#!/usr/bin/env bash
# build.sh release|asan|bench|clang|fuzz: configures and builds into build/<kind>.
#   asan   g++, AddressSanitizer + UBSan: the build of the tests and of CI
#   clang  the same with clang-19, to keep the code standard C++ that both compilers take
#   fuzz   clang-19 + libFuzzer: only the fuzz harnesses, run by scripts/fuzz.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"
targets=()
# ccache keys ignore the checkout's folder, so a fresh clone reuses earlier objects.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DPARLANX_BUILD_TESTS=OFF) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DPARLANX_SANITIZE=ON) ;;
  bench) flags=(-DCMAKE_BUILD_TYPE=Release -DPARLANX_BUILD_TESTS=OFF -DPARLANX_BUILD_BENCH=ON
               "-DCMAKE_CXX_FLAGS=-fno-omit-frame-pointer") ;;  # frame pointers: perf -g
  clang) flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DPARLANX_SANITIZE=ON) ;;
  # -O1 runs the harnesses several times faster than -O0; asserts stay on.
  fuzz) flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DPARLANX_SANITIZE=ON
               -DPARLANX_FUZZ=ON)
        targets=(--target fuzzers) ;;
  *) echo "usage: build.sh release|asan|bench|clang|fuzz" >&2; exit 2 ;;
esac
case "$kind" in
  clang|fuzz)
    bash "$here/scripts/install-deps.sh" clang
    flags+=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19) ;;
esac
cmake -S "$here" -B "$here/build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$here/build/$kind" "${targets[@]}"
