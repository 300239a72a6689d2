// Messages per second for encoding and decoding a typical 1 KiB publication (names on both
// sides, an identity token, a session header, an application payload and two metadata
// entries), with our codec and with libprotobuf's generated classes on the same bytes.
//
//   fabric_proto_bench [seconds per measurement, default 1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dataplane.pb.h"
#include "fabric/proto/builder.h"
#include "fabric/proto/codec.h"

namespace proto = parlanx::fabric::proto;
using Clock = std::chrono::steady_clock;

namespace {

proto::Message typical_publish() {
  proto::Bytes blob(620);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 31 + 7);
  proto::MessageBuilder b;
  b.source(proto::Name::from_strings("acme", "research", "planner-agent"))
      .destination(proto::Name::from_strings("acme", "research", "coder-agent"))
      .identity(std::string(96, 't'))
      .session_type(proto::SessionType::PointToPoint)
      .session_message_type(proto::SessionMessageType::Msg)
      .session_id(1234567)
      .message_id(42)
      .application_payload("application/json", std::move(blob))
      .metadata({{"rpc-method", "SendMessage"}, {"trace-id", "4bf92f3577b34da6a3ce929d0e0e4736"}});
  auto m = b.build_publish();
  if (!m) std::abort();
  m->get_kova_header_mut().incoming_conn = 3;
  return *std::move(m);
}

// Runs `op` in batches until `seconds` have passed; returns operations per second.
template <class Op>
double rate(double seconds, Op op) {
  std::size_t n = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    for (int i = 0; i < 1000; ++i) op();
    n += 1000;
    now = Clock::now();
  } while (now < until);
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

volatile std::size_t sink;

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  proto::Message ours = typical_publish();
  proto::Bytes bytes = proto::encode_to_bytes(ours);
  dataplane::proto::v1::Message theirs;
  if (!theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return 1;

  double enc_ours = rate(seconds, [&] { sink = proto::encode_to_bytes(ours).size(); });
  double enc_theirs = rate(seconds, [&] { sink = theirs.SerializeAsString().size(); });
  double dec_ours = rate(seconds, [&] {
    auto m = proto::decode_message(bytes);
    sink = m ? m->metadata.size() : 0;
  });
  double dec_theirs = rate(seconds, [&] {
    dataplane::proto::v1::Message m;
    sink = m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) ? m.metadata_size() : 0;
  });

  std::printf("publication of %zu bytes\n", bytes.size());
  std::printf("%-8s %14s %14s %8s\n", "", "ours (msg/s)", "libprotobuf", "ratio");
  std::printf("%-8s %14.0f %14.0f %8.2f\n", "encode", enc_ours, enc_theirs, enc_ours / enc_theirs);
  std::printf("%-8s %14.0f %14.0f %8.2f\n", "decode", dec_ours, dec_theirs, dec_ours / dec_theirs);
  return 0;
}
