#!/usr/bin/env bash
# Installs what is missing, builds the release program and runs its main job on the embedded default.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" release
"$here/build/release/src/parlanx_cli/parlanx" --help
