#!/usr/bin/env bash
# Installs what is missing, builds the release program and runs its main job on the embedded
# default: a hand-off of working context between two sample agents, saving the context packet,
# then the saved packet handed to a third agent. Then the system as a user meets it: a KOVA
# fabric node on loopback with TLS material made for this run, one sample agent registered on
# the fabric and another on the official JSON-RPC binding (and on the fabric beside it), a task
# delegated to each, and a short coordination run among them and a local agent. Every step's
# output is printed; the processes started here are stopped at the end, whatever happens.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" release
parlanx="$here/build/release/src/cli/parlanx"
fabric_node="$here/build/release/tools/fabric-node"
agent="python3 $here/examples/stdio_agent.py"
packet="$(mktemp -d)/handoff-packet.json"
cd "$here"
"$parlanx" handoff --from "generic-stdio:$agent --name alpha" --to "generic-stdio:$agent --name beta" \
  --save "$packet"
"$parlanx" handoff --from unused --from-file "$packet" --to "generic-stdio:$agent --name gamma"

# Everything of the fabric lives in one private temporary directory: the TLS material, the
# node's configuration, the listeners' records and every log.
demo="$(mktemp -d)"
chmod 700 "$demo"
pids=()
stop_all() {
  # The last started first: the listeners on Ctrl-C, then the node (started first) on SIGTERM,
  # each waited for.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    if ((i == 0)); then kill -TERM "${pids[i]}" 2>/dev/null || true; else kill -INT "${pids[i]}" 2>/dev/null || true; fi
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}
trap 'stop_all; rm -rf "$demo" "$(dirname "$packet")"' EXIT

# wait_for FILE TEXT: waits (up to a minute) until FILE holds TEXT; shows FILE and fails if not.
wait_for() {
  for _ in $(seq 600); do
    grep -qF "$2" "$1" && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

# TLS material, made with the openssl tool: a CA, the node's server certificate for 127.0.0.1,
# and the client certificate parlanx shows to the node, where parlanx looks for it
# ($KORVO_TMP_DIR/korvo-kova-mtls: ca.crt, client.crt, client.key; keys private to the user).
pki="$demo/pki"
mtls="$demo/korvo-kova-mtls"
mkdir -p "$pki" "$mtls"
chmod 700 "$pki" "$mtls"
(
  umask 077
  cd "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj /CN=parlanx-demo-ca -keyout ca.key -out ca.crt 2>/dev/null
  certify() {  # certify NAME COMMON-NAME EXTENSION
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" \
      -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf '%s\n' "$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
      -extfile "$1.ext" -out "$1.crt" 2>/dev/null
  }
  certify server localhost "subjectAltName=IP:127.0.0.1,DNS:localhost"
  certify client parlanx-demo "extendedKeyUsage=clientAuth"
  cp ca.crt client.crt client.key "$mtls/"
)

# The node: a TLS data-plane server on a port the system picks, requiring client certificates
# from the CA.
cat >"$demo/node.json" <<EOF
{
  "name": "demo-node",
  "node_id": "demo-node",
  "servers": [ { "endpoint": "127.0.0.1:0",
                 "cert_file": "$pki/server.crt", "key_file": "$pki/server.key",
                 "client_ca_file": "$pki/ca.crt" } ]
}
EOF
echo
echo "== fabric node"
"$fabric_node" "$demo/node.json" >"$demo/node.log" 2>&1 &
pids+=($!)
wait_for "$demo/node.log" "@@ ready"
cat "$demo/node.log"
node="$(sed -n 's/^@@ listening [^ ]* //p' "$demo/node.log")"

# DID authentication: every agent's key comes from the user's seed and the agent's name, and
# each side of a fabric call admits only the DIDs listed in KOVA_MEMBER_DIDS. did_of prints the
# DID parlanx derives for a name (HKDF-SHA256 of the seed with the agent name, Ed25519,
# did:key); the callers here are `delegate` ("avatar") and `coordinate` ("coordinator").
export KORVO_TMP_DIR="$demo"
export KORVO_SANDBOX_ACTIVE=1 KORVO_SANDBOX_NET_BLOCKED=1
export KORVO_KOVA_AUTH=did KOVA_HUMAN_SEED="$(head -c 32 /dev/urandom | base64)"
export PARLANX_PROFILES_DIR="$here/examples/profiles"
did_of() {
  python3 - "$KOVA_HUMAN_SEED" "$1" <<'PY'
import hashlib, hmac, subprocess, sys
seed, name = sys.argv[1].encode(), sys.argv[2].encode()
prk = hmac.new(b"parlanx-agent-key1", seed, hashlib.sha256).digest()
okm = hmac.new(prk, name + b"\x01", hashlib.sha256).digest()
der = bytes.fromhex("302e020100300506032b657004220420") + okm
public = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"],
                        input=der, capture_output=True, check=True).stdout[-32:]
digits = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
n, text = int.from_bytes(b"\xed\x01" + public, "big"), ""
while n:
    n, r = divmod(n, 58)
    text = digits[r] + text
print("did:key:z" + text)
PY
}
members=""
for name in avatar coordinator generic-stdio echo-agent; do
  members="$members${members:+,}$(did_of "$name")"
done
export KOVA_MEMBER_DIDS="$members"

# A sample agent on the fabric (vexmar/korvo/generic-stdio-a2a), and the echo agent of
# examples/profiles on the official JSON-RPC binding on loopback, served on the fabric too.
# The sample agents only answer text, so the listeners run here without the network sandbox
# that real agents need.
"$parlanx" register --tool generic-stdio --command python3 --arg "$here/examples/stdio_agent.py" \
  --arg=--name --arg=delta --kova-endpoint "$node" >"$demo/fabric-listener.log" 2>&1 &
pids+=($!)
"$parlanx" register --tool echo-agent --a2a-listen 127.0.0.1:0 --a2a-binding jsonrpc \
  --kova-endpoint "$node" >"$demo/jsonrpc-listener.log" 2>&1 &
pids+=($!)
wait_for "$demo/fabric-listener.log" "[parlanx] ready"
wait_for "$demo/jsonrpc-listener.log" "[parlanx] ready — A2A JSONRPC"
wait_for "$demo/jsonrpc-listener.log" "[parlanx] ready — listening"
echo
echo "== the agents registered here"
"$parlanx" list --local

echo
echo "== delegate to the agent on the fabric"
"$parlanx" delegate --to generic-stdio "write one line about handing work between agents"
echo
echo "== delegate to the agent on the JSON-RPC binding, at the address its listener announced"
jsonrpc="$(sed -n 's/^\[parlanx\] ready — A2A JSONRPC on http:\/\///p' "$demo/jsonrpc-listener.log")"
"$parlanx" delegate --to echo-agent --a2a-url "jsonrpc://$jsonrpc" "write one line about messaging fabrics"
echo
echo "== coordinate: both agents over the fabric and a local one"
"$parlanx" coordinate --goal "write one line about agents working together" --max-rounds 1 \
  --kova-endpoint "$node" --agents "kova:generic-stdio,kova:echo-agent,generic-stdio:$agent --name epsilon"

stop_all
echo
echo "== register on the fabric (the listener's side)"
cat "$demo/fabric-listener.log"
echo
echo "== register on JSON-RPC and the fabric (the listener's side)"
cat "$demo/jsonrpc-listener.log"
echo
echo "== fabric node"
cat "$demo/node.log"
