#!/usr/bin/env bash
# Formats every C++ source of the project in place with clang-format and the project's
# .clang-format (the format test checks the same files).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
find src tests bench tools examples -name node_modules -prune -o -name build -prune -o \
  -type f \( -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.hpp' \) -print0 |
  xargs -0 -n 50 -P "$(nproc)" clang-format -i --style=file
