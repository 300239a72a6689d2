// Interop with @grpc/grpc-js: the node peer as server for our client, and as client of our
// server, in clear text and over TLS with a CA made for the test.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "echo_service.h"
#include "net/acceptor.h"
#include "net/connector.h"
#include "net/grpc/client.h"
#include "net/grpc/server.h"
#include "net/tls/context.h"
#include "net_test_util.h"
#include "rt/clock.h"

namespace parlanx::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using grpc::Code;
using testing::decode;
using testing::encode;
using testing::Msg;

// Working directory of the node peer, so its argv can name "server.mjs" and "client.mjs" without a
// path.
const std::filesystem::path kPeerDir =
    std::filesystem::path(PARLANX_SOURCE_DIR) / "interop" / "grpc";

// Members are destroyed in reverse order, so io_ goes first, while the clock and the directory
// that its work may refer to still exist. Keep io_ declared last.
class NetGrpcInteropTest : public ::testing::Test {
 protected:
  // Our TLS contexts and the node peer's --tls argument are all given this directory, so the files
  // must exist before a test body runs.
  void SetUp() override { testing::make_test_pki(dir_.path()); }

  tls::TlsContext client_tls() { return testing::test_client_tls(dir_.path(), {"h2"}); }
  tls::TlsContext server_tls() { return testing::test_server_tls(dir_.path(), {"h2"}); }

  testing::TempDir dir_;
  rt::VirtualClock clock_;
  testing::IoThread io_;
};

// Our client against the grpc-js server.
void exercise_node_server(testing::IoThread& io, rt::VirtualClock& clock, grpc::Channel& ch) {
  auto unary = io.run(ch.unary("/parlanx.test.Echo/Unary", encode({"hi", 41})));
  ASSERT_TRUE(unary.has_value()) << unary.error().message;
  EXPECT_EQ(decode(unary->message), (Msg{"echo:hi", 42}));

  auto failed = io.run(ch.unary("/parlanx.test.Echo/Unary", encode({"fail", 0})));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, Code::NotFound);
  // The text mixes non-ASCII letters with a literal percent sign. gRPC percent-encodes status
  // messages on the wire, so a missing or doubled decoding step would show here.
  EXPECT_EQ(failed.error().message, "no such thing: ünïcode 100%");

  grpc::CallOptions with_md;
  with_md.metadata = {{"x-test", "value-1"}};
  auto meta = io.run(ch.unary("/parlanx.test.Echo/Unary", encode({"meta", 0}), with_md));
  ASSERT_TRUE(meta.has_value()) << meta.error().message;
  // One value is looked up in the headers and the other in the trailers, so a client that mixed
  // the two blocks up would fail.
  EXPECT_EQ(grpc::metadata_get(meta->headers, "x-initial"), "hello");
  EXPECT_EQ(grpc::metadata_get(meta->trailers, "x-echo"), "value-1");

  auto unknown = io.run(ch.unary("/parlanx.test.Echo/Nope", ""));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, Code::Unimplemented);

  for (const char* text : {"item", "abort"}) {
    SCOPED_TRACE(text);
    // The captures live in the closure, not in the coroutine frame, so the closure has to outlive
    // the run. It is a named local, and io.run() returns only with the result.
    auto body = [&]() -> asio::awaitable<std::pair<std::vector<std::string>, grpc::Status>> {
      auto call = co_await ch.start("/parlanx.test.Echo/ServerStream");
      const std::string request = encode(Msg{text, 5});
      co_await call->write(request);
      co_await call->writes_done();
      std::vector<std::string> got;
      for (;;) {
        // An empty read means only that no more messages come. Both cases leave the loop this way,
        // and finish() tells success from abort.
        std::optional<std::string> m = co_await call->read();
        if (!m) break;
        got.push_back(decode(*m).value_or(Msg{}).text);
      }
      grpc::Status status = co_await call->finish();
      co_return std::pair{got, status};
    };
    auto [got, status] = io.run(body());
    if (std::string(text) == "item") {
      EXPECT_EQ(got, (std::vector<std::string>{"item-0", "item-1", "item-2", "item-3", "item-4"}));
      EXPECT_TRUE(status.ok()) << status.message;
    } else {
      // The error status must not cost any message sent before it: all five arrive, then Aborted.
      EXPECT_EQ(got.size(), 5u);
      EXPECT_EQ(status.code, Code::Aborted);
      EXPECT_EQ(status.message, "stopped after 5");
    }
  }

  auto bidi = [&]() -> asio::awaitable<std::pair<std::vector<Msg>, grpc::Status>> {
    auto call = co_await ch.start("/parlanx.test.Echo/Bidi");
    std::vector<Msg> got;
    for (int i = 0; i < 20; ++i) {
      const std::string m = encode(Msg{"m" + std::to_string(i), i});
      co_await call->write(m);
      std::optional<std::string> reply = co_await call->read();  // one answer per message
      // A call that ends early leaves got short, and the size check below then stops the test
      // before echoed[19] is read.
      if (!reply) break;
      got.push_back(decode(*reply).value_or(Msg{}));
    }
    co_await call->writes_done();
    grpc::Status status = co_await call->finish();
    co_return std::pair{got, status};
  };
  auto [echoed, bidi_status] = io.run(bidi());
  ASSERT_EQ(echoed.size(), 20u);
  // The last round sends {"m19", 19}; the service answers in upper case with n doubled, hence 38.
  EXPECT_EQ(echoed[19], (Msg{"M19", 38}));
  EXPECT_TRUE(bidi_status.ok()) << bidi_status.message;

  // The deadline runs on our (virtual) clock; the peer never answers "slow".
  grpc::CallOptions deadline;
  deadline.timeout = 60s;
  // Spawned with a future instead of io.run(), because this thread must move the clock while the
  // call is pending.
  auto slow =
      asio::co_spawn(io.io(), ch.unary("/parlanx.test.Echo/Unary", encode({"slow", 0}), deadline),
                     asio::use_future);
  // Waits up to 5 s of real time (1000 times 5 ms) for the deadline timer to be asleep on the
  // clock. Advancing earlier would let the timer start from the moved time, and nothing would move
  // the clock again to reach it.
  for (int i = 0; i < 1000 && clock.num_sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
  clock.advance(60s);
  // A bound in real time, so that a deadline that never fires fails the test instead of blocking
  // in get().
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  auto timed_out = slow.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().code, Code::DeadlineExceeded);
}

TEST_F(NetGrpcInteropTest, OurClientAgainstGrpcJsServer) {
  for (bool use_tls : {false, true}) {
    SCOPED_TRACE(use_tls ? "tls" : "h2c");
    std::vector<std::string> argv{"node", "server.mjs"};
    if (use_tls) {
      argv.push_back("--tls");
      argv.push_back(dir_.path().string());
    }
    test_support::Process peer(argv, kPeerDir);
    auto line = peer.next_line();
    ASSERT_TRUE(line && line->starts_with("LISTENING ")) << line.value_or("no output");
    // Skips the ten characters of "LISTENING ", so "LISTENING 5000" gives "5000".
    std::string port = line->substr(10);

    grpc::ChannelOptions o;
    o.clock = &clock_;
    std::shared_ptr<Connector> connector = make_tcp_connector(io_.executor());
    std::string uri = "http://127.0.0.1:" + port;
    if (use_tls) {
      // The URI holds an address, so the name "localhost" is passed separately. With ByScheme the
      // https URI set below is needed as well.
      connector = make_tls_connector(connector, client_tls(), "localhost", TlsWhen::ByScheme);
      uri = "https://127.0.0.1:" + port;
    }
    auto ch = io_.run(grpc::Channel::connect(connector, uri, o));
    ASSERT_TRUE(ch.has_value()) << ch.error().text();
    // A failed ASSERT in the helper returns only from the helper, so the channel is still closed
    // and the peer's exit code still checked.
    exercise_node_server(io_, clock_, *ch);
    ch->close();
    EXPECT_EQ(peer.finish(), 0);
  }
}

TEST_F(NetGrpcInteropTest, GrpcJsClientAgainstOurServer) {
  for (bool use_tls : {false, true}) {
    SCOPED_TRACE(use_tls ? "tls" : "h2c");
    // The node client's deadline case runs on real time (300 ms), so this server does too.
    grpc::Server server(testing::echo_service(), {}, io_.executor());
    auto listener = bind_listener(io_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    // Port 0 lets the OS choose, so the real port is read back for the peer's target.
    auto port = listener->local_endpoint().port();
    AcceptOptions accept;
    if (use_tls) accept.tls = server_tls();
    // The task uses server and listener, both locals of this round, so it must end before the
    // round does.
    auto serving = asio::co_spawn(io_.io(), server.serve(*listener, accept), asio::use_future);

    std::vector<std::string> argv{"node", "client.mjs", "--target",
                                  (use_tls ? "localhost:" : "127.0.0.1:") + std::to_string(port)};
    if (use_tls) {
      argv.push_back("--tls");
      argv.push_back(dir_.path().string());
    }
    test_support::Process peer(argv, kPeerDir);
    // Collected first, since both the exit-code message and the check by case name need the whole
    // output.
    std::string out = peer.rest();
    int rc = peer.finish();
    EXPECT_EQ(rc, 0) << out;
    // The cases are checked by name because an exit code of 0 alone would not show that one was
    // never run.
    testing::expect_passed(
        out, {"unary", "status", "metadata", "deadline", "unimplemented", "serverStream",
              "serverStreamError", "bidi", "unauthenticated", "permissionDenied"});
    // Order matters: closing the listener is what ends serve(), so waiting first would block. Only
    // then does shutdown() deal with the connections already accepted, with 2 s of grace.
    testing::close_listener(io_, *listener);
    serving.wait();
    io_.run(server.shutdown(2s));
    EXPECT_EQ(server.num_connections(), 0u);
  }
}

}  // namespace
}  // namespace parlanx::net
