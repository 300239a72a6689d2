#!/usr/bin/env bash
# Installs what is missing (and Debian's grpc++ as a comparison peer for the gRPC benchmark only),
# builds the release benchmarks and runs each of them once.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
if ! dpkg-query -W -f='${Status}' libgrpc++-dev 2>/dev/null | grep -q "ok installed"; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    libgrpc++-dev protobuf-compiler-grpc >/dev/null
fi
bash "$here/scripts/build.sh" bench
out="$here/build/bench/bench"
"$out/crypto_pq/crypto_pq_bench"
"$out/fabric_proto/fabric_proto_bench"
"$out/net/grpc_net_bench"
"$out/net/tls_handshake_bench"
"$out/net/ws_net_bench"
"$out/policy_cel/policy_cel_bench"
# The MLS engine, then ts-mls doing the same operations (side-by-side figures).
"$out/mls/mls_bench"
node "$here/interop/mls/mls_bench.mjs"
