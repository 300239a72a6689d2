#!/usr/bin/env bash
# Installs what is missing, builds the release program and runs its main job on the embedded
# default: a hand-off of working context between two sample agents, saving the context packet,
# then the saved packet handed to a third agent; then a sample agent registered on a loopback A2A
# listener, with a task delegated to it from a second process.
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

# Then a sample agent registered on a loopback A2A listener, and a task delegated to it from a
# second process; both sides are printed. The listener's records and keys live in a temporary
# directory; the identity seed is made for this run. The sample agent only answers text, so the
# listener is run here without the network sandbox that real agents need.
demo="$(mktemp -d)"
export KORVO_TMP_DIR="$demo"
export KORVO_SANDBOX_ACTIVE=1 KORVO_SANDBOX_NET_BLOCKED=1
export KORVO_KOVA_AUTH=did KOVA_HUMAN_SEED="$(head -c 32 /dev/urandom | base64)"
export KOVA_MEMBER_DIDS="did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"
listener_log="$demo/listener.log"
"$parlanx" register --tool generic-stdio --command python3 --arg "$here/examples/stdio_agent.py" \
  --arg=--name --arg=delta --a2a-listen 127.0.0.1:0 --a2a-binding jsonrpc >"$listener_log" 2>&1 &
listener=$!
for _ in $(seq 200); do grep -q "ready" "$listener_log" && break; sleep 0.05; done
echo "== delegate (second process)"
"$parlanx" delegate --to generic-stdio "write one line about handing work between agents"
kill -INT "$listener"
wait "$listener"
echo "== register (the listener's side)"
cat "$listener_log"
