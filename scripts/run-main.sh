#!/usr/bin/env bash
# Installs what is missing, builds the release program and runs its main job on the embedded
# default: a hand-off of working context between two sample agents, saving the context packet,
# then the saved packet handed to a third agent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" release
parlanx="$here/build/release/src/cli/parlanx"
agent="python3 $here/examples/stdio_agent.py"
packet="$(mktemp -d)/handoff-packet.json"
cd "$here"
"$parlanx" handoff --from "generic-stdio:$agent --name alpha" --to "generic-stdio:$agent --name beta" \
  --save "$packet"
"$parlanx" handoff --from unused --from-file "$packet" --to "generic-stdio:$agent --name gamma"
