// The A2A channel: admission by the access policy, the destination-DID metadata, connect by
// binding, and the JSON-RPC and HTTP+JSON transports against a scripted loopback peer.
#include "korvo_a2a/channel.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "a2a/proto/a2a.pb.h"
#include "net/grpc/server.h"
#include "net/http/message.h"
#include "net/tcp.h"
#include "support/a2a_peer.h"

namespace parlanx::korvo_a2a {
namespace {

namespace asio = boost::asio;
using peer_testing::ScriptedPeer;

// Blocks the test on one awaitable: a fresh io_context runs until the coroutine has stored its
// result in out and no work is left. The optional lets T go without a default constructor. Each
// call has an io_context of its own that is gone on return, so anything an operation leaves tied
// to that executor cannot serve a later call.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io(1);
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.run();
  return std::move(*out);
}

// A context that RequireDidPolicy admits: the DID is there and not empty, and the last member, the
// authenticated flag, is true. The refusal cases below spoil one of the two at a time.
A2aCallContext good_context() {
  return {"alice", "mas-task-session-t1", "did:key:z6Mkabc", true};
}

// A transport that counts its calls and answers with an empty response.
class CountingTransport final : public A2aTransport {
 public:
  explicit CountingTransport(int* calls) : calls_(calls) {}
  asio::awaitable<A2aResult<void>> call(a2a::A2aMethod, const google::protobuf::Message&,
                                        google::protobuf::Message&, const CallParams&) override {
    // An asio awaitable starts only when it is awaited, so this counts calls that were really run,
    // not merely created.
    ++*calls_;
    co_return A2aResult<void>{};
  }
  // Shares the counter with call(), so that a close that slips past the policy shows up just as a
  // send does.
  asio::awaitable<A2aResult<void>> close() override {
    ++*calls_;
    co_return A2aResult<void>{};
  }

 private:
  // Points at a local of the test, which must outlive the channel that owns this transport.
  int* calls_;
};

// Each case sends and then closes through a channel of its own. Both operations must ask the
// policy: a refused close fails with the same text as a refused send, and the counter stays at
// zero.
TEST(A2aChannel, PolicyRefusalNeverReachesTheTransport) {
  struct Case {
    const char* name;
    A2aCallContext context;
    bool admitted;
  };
  const Case cases[] = {
      {"full", good_context(), true},
      {"no did", {"alice", "s", std::nullopt, true}, false},
      {"empty did", {"alice", "s", std::string(), true}, false},
      {"not authenticated", {"alice", "s", "did:key:z6Mkabc", false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    A2AChannel channel(c.context, std::make_unique<CountingTransport>(&calls),
                       std::make_shared<RequireDidPolicy>());
    lf::a2a::v1::SendMessageRequest request;
    auto sent = run(channel.send_message(request, {}));
    auto closed = run(channel.close());
    if (c.admitted) {
      EXPECT_TRUE(sent.has_value());
      EXPECT_TRUE(closed.has_value());
      // One call for the send and one for the close, so the channel adds none of its own.
      EXPECT_EQ(calls, 2);
    } else {
      ASSERT_FALSE(sent.has_value());
      // The refusal uses JSON-RPC's general internal error code, so only the text tells it apart
      // from other failures with -32603.
      EXPECT_EQ(sent.error().code(), -32603);
      EXPECT_EQ(sent.error().text(), "KORVO auth error: not authorized");
      ASSERT_FALSE(closed.has_value());
      EXPECT_EQ(closed.error().text(), "KORVO auth error: not authorized");
      EXPECT_EQ(calls, 0);
    }
  }
}

// The destination DID is a string under the metadata key a2a-dst-did. Setting it replaces the
// entry: after first and then second there is still one field, and it reads second. Reading gives
// nullopt for a missing key, for a value of another kind (the number 7) and for an empty string
// alike.
TEST(A2aChannel, DestinationDidMetadata) {
  lf::a2a::v1::Message message;
  EXPECT_EQ(destination_did(message), std::nullopt);
  message = with_destination_did(std::move(message), "did:key:first");
  EXPECT_EQ(message.metadata().fields_size(), 1);
  message = with_destination_did(std::move(message), "did:key:second");
  EXPECT_EQ(message.metadata().fields_size(), 1);
  EXPECT_EQ(destination_did(message), "did:key:second");

  (*message.mutable_metadata()->mutable_fields())["a2a-dst-did"].set_number_value(7);
  EXPECT_EQ(destination_did(message), std::nullopt);
  (*message.mutable_metadata()->mutable_fields())["a2a-dst-did"].set_string_value("");
  EXPECT_EQ(destination_did(message), std::nullopt);
}

TEST(A2aChannel, ConnectFailuresByBinding) {
  auto policy = std::make_shared<RequireDidPolicy>();
  // A KOVA locator is a wrong argument to connect, hence -32602 (invalid params) where the gRPC
  // failures below give -32603.
  auto kova = run(A2AChannel::connect(A2aLocator::make(A2aBinding::Kova, "node:47357"),
                                      good_context(), policy));
  ASSERT_FALSE(kova.has_value());
  EXPECT_EQ(kova.error().code(), -32602);
  EXPECT_EQ(kova.error().text(),
            "KOVA locators use A2AChannelBuilder (local node + KOVA name), not "
            "A2AChannel::connect");

  // The text must speak of origin TLS and A2A_TLS_CA and not begin with the gRPC connect error
  // prefix used below, so that the caller learns what to set up.
  auto https = run(A2AChannel::connect(A2aLocator::make(A2aBinding::Grpc, "https://127.0.0.1:1"),
                                       good_context(), policy));
  ASSERT_FALSE(https.has_value());
  EXPECT_EQ(https.error().code(), -32603);
  EXPECT_TRUE(https.error().text().starts_with("https:// A2A gRPC needs origin TLS"));
  EXPECT_NE(https.error().text().find("A2A_TLS_CA"), std::string::npos);

  // A port nobody listens on: gRPC fails in connect, the HTTP bindings on the first call.
  std::string dead;
  // Port 0 lets the system pick a free port. The listener closes when the lambda returns, which
  // leaves a number that was just free and now has no listener.
  auto listener = [] {
    asio::io_context io;
    auto l = net::bind_listener(io.get_executor(), "127.0.0.1:0");
    return l->local_endpoint().port();
  }();
  dead = "http://127.0.0.1:" + std::to_string(listener);
  auto grpc =
      run(A2AChannel::connect(A2aLocator::make(A2aBinding::Grpc, dead), good_context(), policy));
  ASSERT_FALSE(grpc.has_value());
  EXPECT_TRUE(grpc.error().text().starts_with("gRPC connect error: ")) << grpc.error().text();
  EXPECT_EQ(grpc.error().code(), -32603);
  // The transport's failure is kept as the cause of the A2A error.
  ASSERT_FALSE(grpc.error().cause_chain().empty());
  // For a cause X the text is "gRPC connect error: X": the chain holds the bare transport text,
  // without the prefix.
  EXPECT_EQ("gRPC connect error: " + grpc.error().cause_chain().front(), grpc.error().text());

  // Connect must succeed here although nobody listens. If it began to probe the peer, the
  // ASSERT_TRUE would fail before the send is tried.
  for (auto binding : {A2aBinding::JsonRpc, A2aBinding::HttpJson}) {
    SCOPED_TRACE(std::string(binding_lower_name(binding)));
    auto channel =
        run(A2AChannel::connect(A2aLocator::make(binding, dead), good_context(), policy));
    ASSERT_TRUE(channel.has_value()) << channel.error().text();
    lf::a2a::v1::SendMessageRequest request;
    auto sent = run(channel->send_message(request, {}));
    EXPECT_FALSE(sent.has_value());
  }
}

// The request shared by the three round trips. The JSON-RPC test looks for the id and role in the
// body it receives, and the gRPC service echoes the text.
lf::a2a::v1::SendMessageRequest hello_request() {
  lf::a2a::v1::SendMessageRequest request;
  auto* message = request.mutable_message();
  message->set_message_id("m1");
  message->set_role(lf::a2a::v1::ROLE_USER);
  message->add_parts()->set_text("hello");
  return request;
}

// One channel is used for the whole test, because its request ids run on from call to call: the
// scripted replies 1 and 2 match the first two sends. Connect and the sends run on different
// io_contexts, so this binding must keep nothing bound to the one that connected it.
TEST(A2aChannel, JsonRpcRoundTrip) {
  ScriptedPeer peer;
  // The additional key "extra" inside the message must not stop the reply from being read.
  peer.answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"message":{"messageId":"r1",)"
                   R"("role":"ROLE_AGENT","parts":[{"text":"hi back"}],"extra":1}}})");
  auto channel = run(A2AChannel::connect(A2aLocator::make(A2aBinding::JsonRpc, peer.url("/rpc")),
                                         good_context(), std::make_shared<RequireDidPolicy>()));
  ASSERT_TRUE(channel.has_value());
  auto sent = run(channel->send_message(hello_request(), {{"A2A-Version", "1.0"}}));
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_TRUE(sent->has_message());
  EXPECT_EQ(sent->message().parts(0).text(), "hi back");

  auto requests = peer.requests();
  // Exactly one request: connect sends nothing, and the send is not repeated.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/rpc");
  // Sent as A2A-Version and looked up in lower case; the HTTP+JSON test looks it up in the sent
  // spelling, so the lookup ignores case.
  EXPECT_EQ(net::http::header(requests[0].headers, "a2a-version"), "1.0");
  // Read into a generic Struct rather than the request type, so that the JSON spelling itself is
  // checked: messageId in camel case and the role as its enum name, not a number.
  google::protobuf::Struct body;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(requests[0].body, &body).ok());
  EXPECT_EQ(body.fields().at("method").string_value(), "SendMessage");
  EXPECT_EQ(body.fields().at("jsonrpc").string_value(), "2.0");
  const auto& params = body.fields().at("params").struct_value().fields();
  const auto& message = params.at("message").struct_value().fields();
  EXPECT_EQ(message.at("role").string_value(), "ROLE_USER");
  EXPECT_EQ(message.at("messageId").string_value(), "m1");

  // A JSON-RPC error keeps the peer's code and message.
  peer.answer(200, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"no such task"}})");
  auto failed = run(channel->send_message(hello_request(), {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), -32001);
  EXPECT_EQ(failed.error().text(), "no such task");

  // A reply to another request id is not taken, be it a result or an error; an error with a
  // null id (the server could not read the request's) is.
  const struct {
    std::string_view reply;
    std::string_view error;
  } kReplies[] = {
      {R"({"jsonrpc":"2.0","id":99,"result":{"message":{}}})",
       "invalid JSON-RPC response: id mismatch"},
      {R"({"jsonrpc":"2.0","id":99,"error":{"code":-32001,"message":"no such task"}})",
       "invalid JSON-RPC response: id mismatch"},
      {R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"no such task"}})",
       "invalid JSON-RPC response: id mismatch"},
      {R"({"jsonrpc":"2.0","id":"5","error":{"code":-32001,"message":"no such task"}})",
       "invalid JSON-RPC response: id mismatch"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
       "Parse error"},
  };
  // Four mismatches in a row must leave the channel usable, since the last case still has to bring
  // back the peer's own "Parse error" through it.
  for (const auto& k : kReplies) {
    SCOPED_TRACE(k.reply);
    peer.answer(200, std::string(k.reply));
    auto r = run(channel->send_message(hello_request(), {}));
    ASSERT_FALSE(r.has_value());
    // The text decides: a foreign error with "no such task" must come out as the id mismatch, not
    // as an answer to this request.
    EXPECT_EQ(r.error().text(), k.error);
  }
}

// Here the method is carried by the path instead of the body. The base URL ends in a slash, and
// the targets show that it is joined without doubling it: /a2a/ gives /a2a/message:send.
TEST(A2aChannel, HttpJsonRoundTrip) {
  ScriptedPeer peer;
  peer.answer(200, R"({"task":{"id":"t9","status":{"state":"TASK_STATE_COMPLETED"}}})");
  auto channel = run(A2AChannel::connect(A2aLocator::make(A2aBinding::HttpJson, peer.url("/a2a/")),
                                         good_context(), std::make_shared<RequireDidPolicy>()));
  ASSERT_TRUE(channel.has_value());
  auto sent = run(channel->send_message(hello_request(), {{"A2A-Version", "1.0"}}));
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_TRUE(sent->has_task());
  EXPECT_EQ(sent->task().id(), "t9");
  EXPECT_EQ(sent->task().status().state(), lf::a2a::v1::TASK_STATE_COMPLETED);

  lf::a2a::v1::GetTaskRequest get;
  // The space must be escaped in the path, so "t 9" becomes t%209, while the history length of 2
  // moves to the query string.
  get.set_id("t 9");
  get.set_history_length(2);
  auto got = run(channel->get_task(get, {}));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/a2a/message:send");
  EXPECT_EQ(net::http::header(requests[0].headers, "A2A-Version"), "1.0");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/a2a/tasks/t%209?historyLength=2");

  // With an HTTP error status the message inside the error object becomes the error text.
  peer.answer(400, R"({"error":{"code":400,"message":"bad message"}})");
  auto failed = run(channel->send_message(hello_request(), {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "bad message");
}

// A gRPC A2A service on 127.0.0.1 whose SendMessage echoes the request's text and version.
TEST(A2aChannel, GrpcRoundTrip) {
  // The server has an io_context and thread of its own, because run() below blocks the test's
  // thread on the client's.
  asio::io_context io;
  // Without the guard io.run() could return in a quiet moment, and the shutdown spawned at the end
  // would never run.
  auto work = asio::make_work_guard(io);
  auto router = std::make_shared<net::grpc::Router>();
  router->add(
      "/lf.a2a.v1.A2AService/SendMessage",
      net::grpc::unary_handler(
          [](std::string body, net::grpc::ServerCall& call)
              -> asio::awaitable<std::expected<std::string, net::grpc::Status>> {
            lf::a2a::v1::SendMessageRequest request;
            if (!request.ParseFromString(body)) {
              co_return std::unexpected(
                  net::grpc::Status::with(net::grpc::Code::InvalidArgument, "bad request"));
            }
            // gRPC metadata keys are lower case, so the caller's A2A-Version is looked up as
            // a2a-version.
            auto version = net::grpc::metadata_get(call.head().metadata, "a2a-version");
            lf::a2a::v1::SendMessageResponse response;
            // "hello" with version 1.0 comes back as "hello/1.0"; a lost header would give
            // "hello/-", so one string checks both the body and the metadata.
            response.mutable_message()->add_parts()->set_text(
                request.message().parts(0).text() + "/" + std::string(version.value_or("-")));
            co_return response.SerializeAsString();
          }));
  net::grpc::Server server(router, net::grpc::ServerOptions{}, io.get_executor());
  auto listener = net::bind_listener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const auto port = listener->local_endpoint().port();
  auto serving =
      asio::co_spawn(io, server.serve(*listener, net::AcceptOptions{}), asio::use_future);
  std::thread thread([&] { io.run(); });

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // The connection lives on the executor that connected it, so the whole conversation runs in
  // one coroutine.
  struct Outcome {
    // Results are carried out as plain strings and checked afterwards, since gtest's ASSERT macros
    // use a plain return, which a coroutine does not allow.
    std::string connect_error, reply, missing_error;
    bool closed = false;
  };
  auto outcome = run([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto channel =
        co_await A2AChannel::connect(A2aLocator::make(A2aBinding::Grpc, url), good_context(),
                                     std::make_shared<RequireDidPolicy>());
    if (!channel) {
      out.connect_error = channel.error().text();
      co_return out;
    }
    CallParams params{{"A2A-Version", "1.0"}};
    auto sent = co_await channel->send_message(hello_request(), params);
    // A failed send is stored under an "error: " prefix, so the later comparison prints the
    // reason.
    out.reply = sent ? sent->message().parts(0).text() : "error: " + sent.error().text();
    lf::a2a::v1::GetTaskRequest get;
    // The router has only SendMessage, so this call must fail, and the close after it must still
    // succeed on the same connection.
    auto missing = co_await channel->get_task(get, params);
    out.missing_error = missing ? "" : missing.error().text();
    out.closed = (co_await channel->close()).has_value();
    co_return out;
  }());
  EXPECT_EQ(outcome.connect_error, "");
  EXPECT_EQ(outcome.reply, "hello/1.0");
  // A method the peer does not serve fails with the peer's status.
  EXPECT_NE(outcome.missing_error, "");
  EXPECT_TRUE(outcome.closed);

  // Posted to io because its thread is using the listener; closing it from here would race with
  // the accept.
  asio::post(io, [&] {
    boost::system::error_code ec;
    listener->close(ec);
  });
  // The order matters: serve must have returned before the shutdown is spawned, and the shutdown
  // needs io still running to complete.
  serving.wait();
  asio::co_spawn(io, server.shutdown(std::chrono::seconds(5)), asio::use_future).wait();
  work.reset();
  io.stop();
  // The thread uses io, and io's work uses the server and listener, all locals here, so it must be
  // joined before they are destroyed.
  thread.join();
}

}  // namespace
}  // namespace parlanx::korvo_a2a
