// Our processor against an independent link peer (interop/datapath/link_peer.mjs: X25519 from
// @noble/curves, ML-KEM-768 from @noble/post-quantum, HKDF and HMAC from @noble/hashes, the
// messages from protobufjs), over a test-only bridge (the peer's standard input and output
// carry length-prefixed Message frames) and over @grpc/grpc-js to the processor's data-plane
// server on 127.0.0.1. In both directions of link opening, classical and hybrid: the
// negotiation completes, both sides hold one key, each side's header MACs check on the other,
// and a flipped tag is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "common/json/document.h"
#include "fabric/datapath/transport_link.h"
#include "fabric/proto/codec.h"
#include "log/capture.h"
#include "support/datapath_fakes.h"
#include "support/process.h"

// Runs a child process as the far end of a link and turns the node's event loop by hand until both
// ends are finished. The bridge has two halves: read_frames turns the child's output into inbound
// queue items, and write_frames turns outbound channel items into bytes on its input. PeerDialer
// starts both halves when the node dials, the test starts them itself when the peer dials over the
// bridge, and over gRPC neither is used. All the coroutines are spawned on the World's io_context,
// so they advance only while it is run, and the test looks at the state they share between slices
// of drive.
extern char** environ;

namespace parlanx::fabric::datapath::testing {
namespace {

// Frames from the peer's standard output into an inbound queue.
asio::awaitable<void> read_frames(asio::posix::stream_descriptor out, InboundWriter writer) {
  for (;;) {
    // The length is four bytes, most significant first: 00 00 01 2C announces a body of 300 bytes.
    std::uint8_t len_bytes[4];
    boost::system::error_code ec;
    co_await asio::async_read(out, asio::buffer(len_bytes),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::uint32_t len = (std::uint32_t{len_bytes[0]} << 24) | (len_bytes[1] << 16) |
                              (len_bytes[2] << 8) | len_bytes[3];
    proto::Bytes body(len);
    co_await asio::async_read(out, asio::buffer(body),
                              asio::redirect_error(asio::use_awaitable, ec));
    // A stream that ends inside a body is an error here too, so a partial frame is never decoded.
    if (ec) co_return;
    auto msg = proto::decode_message(body);
    if (!msg) co_return;
    // Awaiting the queue before reading on leaves further frames in the pipe while it is full; len
    // goes with the item as its encoded size.
    if (!co_await writer.send(InboundItem(std::move(*msg)), len)) co_return;
  }
}

// Messages of an outbound channel onto the peer's standard input; the input closes with it.
template <class Item>
asio::awaitable<void> write_frames(asio::posix::stream_descriptor in, rt::Receiver<Item> rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
    const proto::Message* m = nullptr;
    // A dialled link's channel carries plain messages, while the one from accept_open_channel
    // carries a message or a status. The choice is made at compile time because the double
    // dereference below does not compile for a plain message.
    if constexpr (std::is_same_v<Item, proto::Message>) {
      m = &*item;
    } else {
      if (!*item) co_return;  // a status ends the stream
      m = &**item;
    }
    // Four bytes are reserved for the length and encode appends after them, so prefix and body go
    // out in one write.
    proto::Bytes frame(4);
    proto::encode(*m, frame);
    const std::uint32_t len = static_cast<std::uint32_t>(frame.size() - 4);
    // Shifts of 24, 16, 8 and 0 write the most significant byte first, as read_frames expects: 300
    // becomes 00 00 01 2C.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    boost::system::error_code ec;
    co_await asio::async_write(in, asio::buffer(frame),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Hands the peer a name as text with its three numeric components, taken from the same name()
// helper the test uses, so that both sides work with the same numbers.
std::string name_arg(std::string_view agent) {
  auto n = name(agent);
  return "org/ns/" + std::string(agent) + "/" + std::to_string(n.name->component_0) + "/" +
         std::to_string(n.name->component_1) + "/" + std::to_string(n.name->component_2);
}

// Gives the processor link ends that run over the child's pipes; the client configuration and the
// cancellation token are ignored. It holds references only, so the io_context and the process must
// outlive it.
class PeerDialer final : public LinkDialer {
 public:
  PeerDialer(asio::io_context& io, test_support::Process& p) : io_(io), p_(p) {}
  asio::awaitable<DataPathResult<LinkEnds>> dial(const config::ClientConfig&,
                                                 rt::CancellationToken) override {
    auto [writer, inbound] = make_inbound_queue(kLinkChannelCapacity, LinkLimits{});
    auto [tx, rx] = rt::bounded_channel<proto::Message>(kLinkChannelCapacity);
    // The stream descriptor closes what it holds when the coroutine ends, so it gets a duplicate
    // and the Process keeps its own descriptor open.
    asio::co_spawn(io_,
                   read_frames(asio::posix::stream_descriptor(io_, ::dup(p_.stdout_fd())), writer),
                   rt::log_failure("read frames"));
    asio::co_spawn(
        io_, write_frames(asio::posix::stream_descriptor(io_, ::dup(p_.stdin_fd())), std::move(rx)),
        rt::log_failure("write frames"));
    co_return LinkEnds{std::move(inbound), ClientChannel{std::move(tx)}, {}, {}};
  }

 private:
  asio::io_context& io_;
  test_support::Process& p_;
};

// Checks done before each slice of at most 5 ms, in real time because the child runs in real time.
// Reaching the limit is not reported, so callers must check the outcome themselves.
void drive(World& w, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // A context that has run out of work stays stopped, and run_for would then return at once
    // without doing anything.
    w.io.restart();
    w.io.run_for(std::chrono::milliseconds(5));
  }
}

TEST(LinkPeerInterop, NegotiationKeysAndMacsAgreeBothWays) {
  const std::string src = PARLANX_SOURCE_DIR;
  const struct {
    bool peer_dials;
    bool pqc;
    bool grpc;  // the peer dials our data-plane server over grpc-js
  } kCases[] = {{false, false, false}, {false, true, false}, {true, false, false},
                {true, true, false},   {true, false, true},  {true, true, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.peer_dials ? "peer dials" : "we dial") +
                 (c.pqc ? ", hybrid" : ", classical") +
                 (c.grpc ? ", over grpc-js" : ", over the bridge"));
    World w;
    auto node = w.add("node");
    auto local = w.app(node);
    local.send(subscribe("local", 1));
    ASSERT_EQ(local.acks().size(), 1u);
    // Empty until the setup coroutine finishes, then either the server or its error.
    std::optional<std::expected<transport::ServerHandle, transport::ConfigError>> server;
    if (c.grpc) {
      transport::ServerConfig config;
      // Port 0 lets the system pick a free port; the peer is given the real one through
      // local_address().
      config.endpoint = "127.0.0.1:0";
      config.tls_setting.insecure = true;
      transport::ServerSetupOptions options;
      options.shutdown_grace = std::chrono::milliseconds(100);
      asio::co_spawn(
          w.io,
          [&]() -> asio::awaitable<void> {
            auto setting_up = setup_dataplane_server(node, config, rt::DrainSignal{}, options);
            server = co_await std::move(setting_up);
          },
          rt::log_failure("server"));
      drive(
          w, [&] { return server.has_value(); }, std::chrono::seconds(20));
      ASSERT_TRUE(server && *server) << (server ? server->error().text() : "no server");
    }

    // The peer speaks frames on its standard input and output; its result is on standard error.
    test_support::Process peer(
        {.argv = {"node", src + "/interop/datapath/link_peer.mjs", src + "/proto/dataplane.proto",
                  src + "/src/fabric/datapath/link_labels.h",
                  c.peer_dials ? "initiator" : "responder", c.pqc ? "1" : "0", name_arg("peer"),
                  name_arg("local"), c.grpc ? (*server)->local_address() : ""},
         .keep_stdin_open = true,
         .raw_stdout = true});
    ASSERT_TRUE(peer.started());
    log::ScopedCapture cap;
    std::optional<std::uint64_t> link;
    PeerDialer dialer(w.io, peer);
    if (c.grpc) {
      // The call reaches the processor through its server.
    } else if (c.peer_dials) {
      auto [writer, inbound] = make_inbound_queue(kLinkChannelCapacity, LinkLimits{});
      asio::co_spawn(
          w.io, read_frames(asio::posix::stream_descriptor(w.io, ::dup(peer.stdout_fd())), writer),
          rt::log_failure("read frames"));
      auto response = node->accept_open_channel(std::move(inbound), std::nullopt, std::nullopt);
      ASSERT_TRUE(response);
      asio::co_spawn(w.io,
                     write_frames(asio::posix::stream_descriptor(w.io, ::dup(peer.stdin_fd())),
                                  std::move(*response)),
                     rt::log_failure("write frames"));
    } else {
      config::ClientConfig cfg;
      cfg.connection_type = ConnType::Edge;
      // Set only when the node dials. In the other cases the peer's own argument is all that
      // differs between classical and hybrid.
      cfg.tls_setting.config.enforce_pqc = c.pqc;
      // cfg is copied because the coroutine first runs inside drive, after this block has ended.
      asio::co_spawn(
          w.io,
          [&, cfg]() -> asio::awaitable<void> {
            auto id = co_await node->connect_dataplane_client(dialer, cfg);
            if (id) link = *id;
          },
          rt::log_failure("connect"));
    }
    // Keep our key's check value while the link lives; publish once the peer subscribed.
    std::optional<std::string> our_check;
    bool published = false;
    drive(
        w,
        [&] {
          // When the peer opens the link no call here returns its id, so it is looked up by link
          // id on each pass until it is there.
          if (!link) link = node->connection_id_by_link_id("interop-link");
          if (link && !our_check) {
            auto rec = node->forwarder().get_connection(*link);
            if (rec && rec->link_mac_key()) {
              // Equal tags over the same text show equal keys without either side printing its
              // key.
              const std::string_view challenge = "key-check";
              auto tag = rec->link_mac_key()->mac(std::span(
                  reinterpret_cast<const std::uint8_t*>(challenge.data()), challenge.size()));
              our_check.emplace();
              for (auto b : tag) {
                char hex[3];
                // Two digits and the terminator; the padding keeps a byte such as 0x0a as "0a".
                std::snprintf(hex, sizeof hex, "%02x", b);
                *our_check += hex;
              }
            }
          }
          // The match appears once the peer's subscription is recorded; a publication sent earlier
          // would have no route. The flag keeps later passes from sending it again.
          if (!published &&
              node->forwarder().subscriptions().match_all(name("peer"), kNoConnection, kAllKinds)) {
            published = true;
            asio::co_spawn(
                w.io,
                [w2 = local.conn->to_datapath]() mutable -> asio::awaitable<void> {
                  co_await w2.send_message(publish("peer", "to-peer"));
                },
                rt::log_failure("publish"));
          }
          // The one connection left is the local application's. The count alone could also hold
          // before the link is up, hence the check of published.
          return published && node->forwarder().connections().snapshot()->len() == 1;
        },
        std::chrono::seconds(30));
    // The peer's last messages and its result: the node keeps serving until the peer is done.
    drive(
        w, [&] { return peer.transcript().find('\n') != std::string::npos; },
        std::chrono::seconds(60));
    peer.wait_exit(std::chrono::seconds(60));
    const std::string result_text = peer.transcript();
    // Parsing without exceptions turns empty or broken output into a discarded value, so the
    // assertion can show the text.
    auto result = nlohmann::json::parse(result_text, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << result_text;
    ASSERT_TRUE(result["ok"].get<bool>()) << result_text;
    EXPECT_EQ(result["hybrid"].get<bool>(), c.pqc);
    EXPECT_TRUE(result["ack_ok"].get<bool>()) << "the peer's signed subscription was accepted";
    EXPECT_TRUE(result["publish_mac_ok"].get<bool>()) << "our tag checked on the peer";
    EXPECT_EQ(result["payload"], "to-peer");
    EXPECT_EQ(result["remote_node"], "node");
    ASSERT_TRUE(our_check);
    EXPECT_EQ(result["key_check"].get<std::string>(), *our_check) << "one key on both sides";

    std::vector<std::string> got;
    for (auto& m : local.messages()) got.push_back(payload_of(m));
    // "end" arriving after the refused message shows that the refusal did not close the link.
    EXPECT_EQ(got, (std::vector<std::string>{"good", "end"})) << "the flipped tag was refused";
    auto refused = cap.find("KOVA header integrity verification failed");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->field("error"),
              "KOVA header integrity: KOVA header integrity verification failed");
    if (c.grpc) {
      EXPECT_EQ(result["grpc_status"], 0) << "the node ended the call once the peer half-closed";
      (*server)->token().cancel();
      // The cancellation takes effect only as the loop runs, so it is turned until the server
      // reports its end.
      drive(
          w, [&] { return (*server)->end().has_value(); }, std::chrono::seconds(20));
    }
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
