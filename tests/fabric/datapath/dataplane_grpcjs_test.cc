// A @grpc/grpc-js client (interop/dataplane/client.mjs) against our OpenChannel server: the
// echo of one message, status 12 for another method, status 13 for an undecodable message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fabric/datapath/dataplane_service.h"
#include "net/tcp.h"
#include "support/process.h"

namespace parlanx::fabric::datapath {
namespace {

namespace asio = boost::asio;
using namespace proto;
using net::grpc::Status;

// Echoes every message back with metadata "x-echo" added, and forwards a status item.
class EchoProcessor : public DataPlaneService {
 public:
  asio::awaitable<std::expected<rt::Receiver<ChannelItem>, Status>> open_channel(
      OpenChannelRequest request) override {
    auto [tx, rx] = rt::bounded_channel<ChannelItem>(kChannelSlots);
    // The echo runs detached and outlives this call, so both channel ends are moved into it; the
    // response stream is returned at once, before any message is read.
    asio::co_spawn(co_await asio::this_coro::executor,
                   echo(std::move(request.incoming), std::move(tx)), asio::detached);
    co_return std::move(rx);
  }

 private:
  // Static, with its parameters by value, so the detached coroutine depends on neither the
  // processor object nor the request.
  static asio::awaitable<void> echo(rt::Receiver<ChannelItem> in, rt::Sender<ChannelItem> out) {
    for (;;) {
      auto item = co_await in.recv();
      // Returning destroys `out`, which ends the response stream once the client has finished
      // sending.
      if (!item) co_return;
      // Only a message can take metadata. A status item passes through unchanged, which is how the
      // undecodable case ends with code 13 after its first reply.
      if (item->has_value()) (*item)->insert_metadata("x-echo", "1");
      ChannelItem answer = std::move(*item);
      if (!co_await out.send(std::move(answer))) co_return;
    }
  }
};

// The output line of `name`'s case ("" when missing).
std::string case_line(const std::string& out, const std::string& name) {
  // The closing quote is part of the key, so a case whose name merely begins with `name` does not
  // match.
  const std::string key = "{\"case\":\"" + name + "\"";
  auto at = out.find(key);
  if (at == std::string::npos) return "";
  // If the last line has no newline, find gives npos; the length is then larger than what is left,
  // and substr stops at the end of the text.
  return out.substr(at, out.find('\n', at) - at);
}

TEST(DataPlaneGrpcJs, GrpcJsClientAgainstOurServer) {
  asio::io_context io;
  // Without the guard, io.run() could return on its thread before the server had given it any
  // work.
  auto guard = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });

  auto router = std::make_shared<net::grpc::Router>();
  DataPlaneServiceServer(std::make_shared<EchoProcessor>()).add_to(*router);
  net::grpc::Server server(router, net::grpc::ServerOptions{}, io.get_executor());
  auto listener = net::bind_listener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  const auto port = listener->local_endpoint().port();
  auto serving =
      asio::co_spawn(io, server.serve(*listener, net::AcceptOptions{}), asio::use_future);

  const std::string src = PARLANX_SOURCE_DIR;
  // The single quotes keep a source path with spaces in one piece, and 2>&1 puts the client's
  // error output into the text that failed checks print.
  const std::string cmd = "node '" + src + "/interop/dataplane/client.mjs' '" + src +
                          "/proto/dataplane.proto' 127.0.0.1:" + std::to_string(port) + " 2>&1";
  // Blocks this thread until the client exits; the server keeps answering on the io thread.
  const auto client = test_support::run_shell(cmd);
  const std::string& out = client.output;
  EXPECT_EQ(client.status, 0) << out;

  // The echo, decoded by grpc-js from the schema: our metadata added, the message intact.
  const std::string echo = case_line(out, "echo");
  EXPECT_NE(echo.find("\"code\":0,"), std::string::npos) << out;
  // A plain text match, so it depends on the order in which the client script writes the fields.
  EXPECT_NE(echo.find("\"replies\":[{\"type\":\"publish\",\"message_id\":7,\"source\":\"a\","
                      "\"blob\":[1,2,3]"),
            std::string::npos)
      << out;
  EXPECT_NE(echo.find("\"x-echo\":\"1\""), std::string::npos) << out;
  EXPECT_NE(echo.find("\"x-client\":\"grpc-js\""), std::string::npos) << out;

  const std::string unknown = case_line(out, "unknown");
  EXPECT_NE(unknown.find("\"code\":12,"), std::string::npos) << out;
  EXPECT_NE(unknown.find("\"replies\":[]"), std::string::npos) << out;

  const std::string bad = case_line(out, "undecodable");
  // The reply with id 7 shows that the good message was echoed before the bad one ended the call.
  EXPECT_NE(bad.find("\"code\":13,\"details\":\"failed to decode Protobuf message: invalid wire "
                     "type value: 7\",\"replies\":[{\"type\":\"publish\",\"message_id\":7"),
            std::string::npos)
      << out;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        // Closed on the io thread because the accept loop is using the acceptor there, and asio
        // objects must not be used from two threads at once.
        listener->close(ec);
        co_return;
      },
      asio::use_future)
      .wait();
  // The closed listener ends the accept loop; only then is the server shut down, with 5 s for open
  // calls.
  serving.wait();
  asio::co_spawn(io, server.shutdown(std::chrono::seconds(5)), asio::use_future).wait();
  guard.reset();
  io.stop();
  // The thread has to be joined before its object is destroyed, or the program terminates.
  thread.join();
}

}  // namespace
}  // namespace parlanx::fabric::datapath
