#!/usr/bin/env bash
# Installs what is missing (and, as comparison peers for the benchmarks only: Debian's grpc++ for
# the gRPC benchmark, nats-server and its C client libnats for the datapath and fabric service
# benchmarks), builds the release benchmarks and runs each of them once.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
peers=(libgrpc++-dev protobuf-compiler-grpc nats-server libnats-dev time)
missing=()
for p in "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
bash "$here/scripts/build.sh" bench
out="$here/build/bench/bench"
# Every benchmark's output is kept, so that its rows beside their peers (its "ratio" lines) are
# printed again together at the end.
ratios="$(mktemp)"
one="$(mktemp)"
trap 'rm -f "$ratios" "$one"' EXIT
run() {
  "$@" | tee "$one"
  grep -E '^ *ratio ' "$one" | sed "s|^ *|$(basename "$1"): |" >>"$ratios" || true
}
"$out/crypto_pq/crypto_pq_bench"
"$out/fabric_proto/fabric_proto_bench"
# Our gRPC client and server beside grpc++'s callback client and server and a raw frame echo,
# in clear text and over TLS, all threads on the same CPUs, at 2 and at 8 cores.
run "$out/net/grpc_net_bench"
"$out/net/tls_handshake_bench"
"$out/net/ws_net_bench"
"$out/policy_cel/policy_cel_bench"
# Two fabric-node processes over one loopback link with every publisher and subscriber a client
# process, then two routed nats-servers (started here on 127.0.0.1) with libnats clients, every
# process of both pinned to the same CPUs, at 2 and at 8 cores.
run "$out/fabric_datapath/datapath_bench"
# 2,000 clients (in four client processes) subscribing to 10 names each on one fabric-node
# process, then on one nats-server with libnats clients: the time until every subscription holds
# and the server's resident size, every process pinned to the same CPUs, at 2 and at 8 cores.
run "$out/fabric_datapath/subscribe_bench"
# Reliable session messages between two applications on two processors.
run "$out/fabric_session/session_bench"
# KOVARPC unary calls between two applications over one loopback link, beside our gRPC directly
# and grpc++'s callback client and server, at 2 and at 8 cores.
run "$out/fabric_rpc/rpc_bench"
# Two fabric services over a TLS link: session messages and a plain publish from one application
# to the other, beside two nats-servers with TLS on their clients and their route: a plain
# publish, and JetStream's acknowledged publish with an acknowledging consumer; every process on
# the same CPUs, at 2 and at 8 cores.
run "$out/fabric_service/fabric_service_bench"
# A2A SendMessage round trips through two fabric services (MLS session, KOVARPC), beside the
# official gRPC binding, one and eight in flight, at 2 and at 8 cores.
run "$out/fabric_delegate/fabric_delegate_bench"
# `parlanx --help`: the median wall time of 20 runs, and the largest peak resident size (GNU
# time's maximum resident set size of the child).
help_row() {
  local bin="$here/build/bench/src/cli/parlanx" ms=() kib=0 t0 t1 k
  for _ in $(seq 20); do
    t0="$EPOCHREALTIME"
    k="$(/usr/bin/time -f '%M' "$bin" --help 2>&1 >/dev/null | tail -1)"
    t1="$EPOCHREALTIME"
    ms+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
    ((k > kib)) && kib="$k"
  done
  echo "parlanx --help: $(printf '%s\n' "${ms[@]}" | sort -n | sed -n 10p) ms (median of 20)," \
    "peak resident $(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB" \
    "(goals: under 20 ms, under 12 MiB)"
}
help_row | tee -a "$ratios"
# The MLS engine, then ts-mls doing the same operations (side-by-side figures).
"$out/mls/mls_bench"
node "$here/interop/mls/mls_bench.mjs"
echo
echo "Each row beside its peer (ratio = ours / peer), and the help row:"
cat "$ratios"
