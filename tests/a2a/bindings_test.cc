// Every method of the table reaches its operation of the one request handler through every
// binding that serves it: gRPC (a server on 127.0.0.1), JSON-RPC and HTTP+JSON (the routers
// called in process), and KOVARPC (the typed client over two applications on two message
// processors).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/use_future.hpp>

#include "a2a/methods.h"
#include "a2a/proto/a2a.pb.h"
#include "fabric/a2a_rpc/client.h"
#include "fabric/a2a_rpc/server.h"
#include "korvo_a2a/grpc_service.h"
#include "korvo_a2a/http_routes.h"
#include "net/connector.h"
#include "net/grpc/client.h"
#include "net/grpc/server.h"
#include "net/tcp.h"
#include "net_test_util.h"
#include "support/a2a_handler.h"
#include "support/rpc_two_apps.h"

namespace parlanx::a2a {
namespace {

namespace asio = boost::asio;
namespace http = net::http;

// Answers every operation (a task, or a stream of one task event, followed by the error
// TaskNotFound "task t1 is gone" when `streams_fail` is set) and records which operation was
// called over which binding.
class RecordingHandler final : public A2aRequestHandler {
  template <class T>
  using Answer = asio::awaitable<A2aServerResult<T>>;
  using Events = std::unique_ptr<A2aEventStream>;

 public:
  // Atomic because the test's thread sets it while handler calls run on other threads, such as the
  // gRPC one.
  std::atomic<bool> streams_fail = false;

  // Hands over the calls recorded so far and leaves the list empty, so each check sees just the
  // calls made since the previous one.
  std::vector<std::pair<A2aMethod, std::string>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  // Like the other overrides, this drops the request and passes its own method as the template
  // argument of record, which is how the log tells the operations apart.
  Answer<pb::SendMessageResponse> send_message(pb::SendMessageRequest, A2aCallInfo c) override {
    return record<A2aMethod::SendMessage>(std::move(c));
  }
  Answer<Events> send_streaming_message(pb::SendMessageRequest, A2aCallInfo c) override {
    return record<A2aMethod::SendStreamingMessage>(std::move(c));
  }
  Answer<pb::Task> get_task(pb::GetTaskRequest, A2aCallInfo c) override {
    return record<A2aMethod::GetTask>(std::move(c));
  }
  Answer<pb::ListTasksResponse> list_tasks(pb::ListTasksRequest, A2aCallInfo c) override {
    return record<A2aMethod::ListTasks>(std::move(c));
  }
  Answer<pb::Task> cancel_task(pb::CancelTaskRequest, A2aCallInfo c) override {
    return record<A2aMethod::CancelTask>(std::move(c));
  }
  Answer<Events> subscribe_to_task(pb::SubscribeToTaskRequest, A2aCallInfo c) override {
    return record<A2aMethod::SubscribeToTask>(std::move(c));
  }
  Answer<pb::TaskPushNotificationConfig> create_task_push_notification_config(
      pb::TaskPushNotificationConfig, A2aCallInfo c) override {
    return record<A2aMethod::CreateTaskPushNotificationConfig>(std::move(c));
  }
  Answer<pb::TaskPushNotificationConfig> get_task_push_notification_config(
      pb::GetTaskPushNotificationConfigRequest, A2aCallInfo c) override {
    return record<A2aMethod::GetTaskPushNotificationConfig>(std::move(c));
  }
  Answer<pb::ListTaskPushNotificationConfigsResponse> list_task_push_notification_configs(
      pb::ListTaskPushNotificationConfigsRequest, A2aCallInfo c) override {
    return record<A2aMethod::ListTaskPushNotificationConfigs>(std::move(c));
  }
  Answer<pb::AgentCard> get_extended_agent_card(pb::GetExtendedAgentCardRequest,
                                                A2aCallInfo c) override {
    return record<A2aMethod::GetExtendedAgentCard>(std::move(c));
  }
  Answer<void> delete_task_push_notification_config(pb::DeleteTaskPushNotificationConfigRequest,
                                                    A2aCallInfo c) override {
    return record<A2aMethod::DeleteTaskPushNotificationConfig>(std::move(c));
  }

 private:
  // Builds the answer for row M at compile time: a stream, an empty success or a message,
  // depending on the row's kStreaming and Response. The log entry is made first, when the
  // coroutine runs rather than when it is created.
  template <A2aMethod M>
  Answer<typename RowOf<M>::Answer> record(A2aCallInfo call) {
    {
      // The lock covers the append alone and is released before the answer is built.
      std::lock_guard lock(mu_);
      calls_.emplace_back(M, call.binding);
    }
    using Row = RowOf<M>;
    if constexpr (Row::kStreaming) {
      pb::StreamResponse event;
      event.mutable_task()->set_id("t1");
      // The stream has one good item, and with `streams_fail` a second one holding the error. The
      // tests count on this order: first the event, then the failure.
      std::vector<A2aServerResult<pb::StreamResponse>> items{event};
      if (streams_fail)
        items.push_back(
            std::unexpected(A2aServerError{A2aErrorKind::TaskNotFound, "task t1 is gone"}));
      co_return Events(std::make_unique<testing::EventList>(std::move(items)));
    } else if constexpr (std::is_void_v<typename Row::Response>) {
      co_return A2aServerResult<void>{};
    } else {
      typename Row::Response answer;
      // A send-message answer carries a task; the other messages stay at their defaults, because
      // the tests look at whether an answer arrives and not at its fields.
      if constexpr (std::is_same_v<typename Row::Response, pb::SendMessageResponse>)
        answer.mutable_task()->set_id("t1");
      co_return answer;
    }
  }

  std::mutex mu_;
  std::vector<std::pair<A2aMethod, std::string>> calls_;
};

// Captures the answer of an HTTP router: a whole response, or the events of a stream.
class CapturingResponder final : public http::Responder {
 public:
  // Keeps the status and drops the body, so `data` stays empty for a method that doesn't stream.
  asio::awaitable<bool> respond(http::Response r) override {
    status = r.status;
    co_return true;
  }
  // A stream is opened without a status argument, so 200 is recorded here. An error later in the
  // stream can no longer change it.
  asio::awaitable<bool> start_events(http::Headers) override {
    status = 200;
    co_return true;
  }
  asio::awaitable<bool> send_event(const http::SseEvent& event) override {
    data.push_back(event.data);
    co_return true;
  }
  asio::awaitable<void> end_events() override {
    ended = true;
    co_return;
  }
  const std::string& peer() const override { return peer_; }

  // Stays 0 until the router answers, so a router that never responds fails the status checks.
  int status = 0;
  std::vector<std::string> data;  // of each event
  bool ended = false;

 private:
  std::string peer_ = "127.0.0.1:1";
};

// One route of each method over HTTP+JSON, with the status of its answer.
struct RestRoute {
  A2aMethod method;
  std::string_view verb, target;
  int status;
};
// The rows must stand in the order of A2aMethod's values, because over_rest uses the method's
// value as the index. Creating a config answers 201 and deleting one 204; the others answer 200.
constexpr RestRoute kRestRoutes[] = {
    {A2aMethod::SendMessage, "POST", "/message:send", 200},
    {A2aMethod::SendStreamingMessage, "POST", "/message:stream", 200},
    {A2aMethod::GetTask, "GET", "/tasks/t1", 200},
    {A2aMethod::ListTasks, "GET", "/tasks", 200},
    {A2aMethod::CancelTask, "POST", "/tasks/t1:cancel", 200},
    {A2aMethod::SubscribeToTask, "GET", "/tasks/t1:subscribe", 200},
    {A2aMethod::CreateTaskPushNotificationConfig, "POST", "/tasks/t1/pushNotificationConfigs", 201},
    {A2aMethod::GetTaskPushNotificationConfig, "GET", "/tasks/t1/pushNotificationConfigs/c1", 200},
    {A2aMethod::ListTaskPushNotificationConfigs, "GET", "/tasks/t1/pushNotificationConfigs", 200},
    {A2aMethod::GetExtendedAgentCard, "GET", "/extendedAgentCard", 200},
    {A2aMethod::DeleteTaskPushNotificationConfig, "DELETE", "/tasks/t1/pushNotificationConfigs/c1",
     204},
};
// Catches a method added to the table without a route here. A wrong order is caught at run time by
// the ASSERT_EQ in over_rest.
static_assert(std::size(kRestRoutes) == kNumMethods);

// Puts one RecordingHandler behind all four bindings. Each over_* helper calls a method through
// its binding, checks the form of the answer, then has expect_routed compare the handler's log
// with the single expected call.
class A2aBindings : public fabric::rpc::testing::TwoApps {
 protected:
  void SetUp() override {
    // The base goes first because the RPC server and channel below are built on its alice_ and
    // bob_.
    TwoApps::SetUp();
    handler_ = std::make_shared<RecordingHandler>();
    // KOVARPC: the service on bob, the typed client on alice.
    server_ =
        std::make_unique<fabric::rpc::RpcServer>(bob_, bob_name_, std::nullopt, bob_->source());
    fabric::a2a_rpc::register_a2a_service(handler_, *server_);
    spawn(server_->serve(), served_);
    settle();
    transport_.emplace(fabric::rpc::RpcChannel::create(alice_, bob_name_, std::nullopt));
    // gRPC: the service on a server of its own thread, one connection to it.
    auto router = std::make_shared<net::grpc::Router>();
    korvo_a2a::add_a2a_grpc_service(*router, handler_);
    grpc_server_.emplace(router, net::grpc::ServerOptions{}, grpc_io_.executor());
    // Port 0 lets the system choose a free port, so parallel runs don't collide. The chosen port
    // is read back below for the client's address.
    auto listener = net::bind_listener(grpc_io_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    listener_.emplace(std::move(*listener));
    const auto port = listener_->local_endpoint().port();
    // The accept loop runs on the gRPC thread, and its end is reported through the future, which
    // TearDown waits on.
    grpc_serving_ = asio::co_spawn(
        grpc_io_.io(), grpc_server_->serve(*listener_, net::AcceptOptions{}), asio::use_future);
    auto channel = grpc_io_.run(net::grpc::Channel::connect(
        net::make_tcp_connector(grpc_io_.executor()), "http://127.0.0.1:" + std::to_string(port),
        net::grpc::ChannelOptions{}));
    ASSERT_TRUE(channel.has_value());
    grpc_channel_.emplace(std::move(*channel));
    // HTTP: the two routers.
    auto card = std::make_shared<const pb::AgentCard>();
    jsonrpc_ = korvo_a2a::make_a2a_http_handler(korvo_a2a::A2aBinding::JsonRpc, handler_, card);
    rest_ = korvo_a2a::make_a2a_http_handler(korvo_a2a::A2aBinding::HttpJson, handler_, card);
  }

  // Takes things down from the client inwards: the channel, the listener, the accept loop, then
  // the server. The checks are needed because gtest runs TearDown even after a failed ASSERT in
  // SetUp, when some of these were never made. server_ is made before the first ASSERT, so it has
  // no check.
  void TearDown() override {
    if (grpc_channel_) grpc_io_.run(grpc_channel_->shutdown());
    if (listener_) net::testing::close_listener(grpc_io_, *listener_);
    // The future becomes ready when serve() returns, so the listener is closed before this wait.
    if (grpc_serving_.valid()) grpc_serving_.wait();
    if (grpc_server_) grpc_io_.run(grpc_server_->shutdown(std::chrono::seconds(5)));
    rt::block_on(io_, server_->shutdown());
    settle();
    TwoApps::TearDown();
  }

  // The method called over `binding` answers; the handler saw it, and only it.
  void expect_routed(A2aMethod method, std::string_view binding) {
    // Comparing the whole list also catches a second call, a call to another operation, or the
    // right operation reported under another binding's name.
    const std::vector<std::pair<A2aMethod, std::string>> once = {{method, std::string(binding)}};
    EXPECT_EQ(handler_->take(), once) << binding;
  }

  struct GrpcOutcome {
    int messages = 0;
    net::grpc::Status status;
  };

  // One gRPC call of the method with its default request: the messages of the answer, and how
  // the call ended.
  template <class Row>
  GrpcOutcome grpc_call() {
    // A gRPC path is "/<full service name>/<method>", so the table's names are tested here as they
    // appear on the wire.
    std::string path = "/" + std::string(kA2aServiceName) + "/" + std::string(Row::kName);
    const std::string request = typename Row::Request().SerializeAsString();
    // The lambda captures by reference, which holds because both it and the locals it uses outlive
    // run(), and run() returns with the finished outcome.
    return grpc_io_.run([&]() -> asio::awaitable<GrpcOutcome> {
      GrpcOutcome out;
      auto call = co_await grpc_channel_->start(path);
      if (!call) {
        // A call that can't be started is reported as its status with no messages, so the caller's
        // checks fail with a reason and not with a crash.
        out.status = call.error();
        co_return out;
      }
      co_await call->write(request);
      // Ends the request side after the one message. The loop then counts answers until read()
      // yields nothing, and the status is asked for last, since it tells how the whole stream
      // ended.
      co_await call->writes_done();
      while (co_await call->read()) ++out.messages;
      out.status = co_await call->finish();
      co_return out;
    }());
  }

  // gRPC: one answer, or one event for a streaming method.
  template <class Row>
  void over_grpc() {
    auto outcome = grpc_call<Row>();
    EXPECT_EQ(outcome.status.code, net::grpc::Code::Ok) << outcome.status.message;
    EXPECT_EQ(outcome.messages, 1);
    expect_routed(Row::kMethod, "GRPC");
  }

  // Calls a router directly, with no socket, and returns what it sent to the responder. The router
  // has finished by then, so the result can be read without a lock.
  CapturingResponder over_http(http::Handler& router, std::string_view method,
                               std::string_view target, std::string body) {
    http::Request req;
    req.method = std::string(method);
    req.target = std::string(target);
    req.body = std::move(body);
    // Requests without a body, such as the GET routes, carry no Content-Type.
    if (!req.body.empty()) req.headers = {{"Content-Type", "application/json"}};
    CapturingResponder res;
    grpc_io_.run([&]() -> asio::awaitable<void> { co_await router(req, res); }());
    return res;
  }

  template <class Row>
  void over_jsonrpc() {
    auto res = over_http(
        jsonrpc_, "POST", "/",
        R"({"jsonrpc":"2.0","id":1,"params":{},"method":")" + std::string(Row::kName) + R"("})");
    EXPECT_EQ(res.status, 200);
    // `data` counts events: one for a streaming method, none for the others, whose answer goes
    // through respond().
    EXPECT_EQ(res.data.size(), Row::kStreaming ? 1u : 0u);
    expect_routed(Row::kMethod, "JSONRPC");
  }

  template <class Row>
  void over_rest() {
    // ASSERT_EQ below confirms that the row really belongs to this method before its target is
    // used.
    const RestRoute& route = kRestRoutes[static_cast<std::size_t>(Row::kMethod)];
    ASSERT_EQ(route.method, Row::kMethod);
    // POST routes get an empty JSON object as their body; GET and DELETE send none, as their ids
    // are in the path.
    auto res = over_http(rest_, route.verb, route.target, route.verb == "POST" ? "{}" : "");
    EXPECT_EQ(res.status, route.status) << route.verb << " " << route.target;
    EXPECT_EQ(res.data.size(), Row::kStreaming ? 1u : 0u);
    expect_routed(Row::kMethod, "HTTP+JSON");
  }

  // The items of a streaming method over KOVARPC.
  template <class Row>
  std::vector<A2aServerResult<pb::StreamResponse>> kovarpc_stream() {
    // Gathers the whole stream before returning, so an error that ends it shows up as the last
    // item of the vector.
    return await(
        testing::collect_events(transport_->open<Row::kMethod>({}, typename Row::Request())));
  }

  template <class Row>
  void over_kovarpc() {
    const typename Row::Request request;
    if constexpr (Row::kStreaming) {
      auto items = kovarpc_stream<Row>();
      // Stops here on a wrong count, because items[0] would be out of range for an empty stream.
      ASSERT_EQ(items.size(), 1u);
      EXPECT_TRUE(items[0].has_value());
    } else {
      auto answer = await(transport_->call<Row::kMethod>({}, request));
      EXPECT_TRUE(answer.has_value()) << answer.error().text();
    }
    expect_routed(Row::kMethod, "KOVARPC");
  }

  std::shared_ptr<RecordingHandler> handler_;
  std::unique_ptr<fabric::rpc::RpcServer> server_;
  std::optional<fabric::rpc::RpcResult<void>> served_;
  std::optional<fabric::a2a_rpc::KovaRpcTransport> transport_;
  // Declared before the server, listener and channel that use its executor. Members are destroyed
  // in reverse order, so the thread outlives them; keep it above them.
  net::testing::IoThread grpc_io_;
  std::optional<net::grpc::Server> grpc_server_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  std::future<std::error_code> grpc_serving_;
  std::optional<net::grpc::Channel> grpc_channel_;
  http::Handler jsonrpc_, rest_;
};

TEST_F(A2aBindings, EveryMethodOfTheTableIsRoutedByEveryBinding) {
  // The row's value is unused; its type carries the method, and the helpers are instantiated from
  // it. The trace names the method in any failure, since all of them share the same check lines.
  for_each_method([&](auto row) {
    using Row = decltype(row);
    SCOPED_TRACE(std::string(Row::kName));
    over_grpc<Row>();
    over_jsonrpc<Row>();
    over_rest<Row>();
    over_kovarpc<Row>();
  });
}

// A stream that fails after its first event ends with the error, in each binding's form.
TEST_F(A2aBindings, AnErrorInAStreamEndsItInEachBindingsForm) {
  // Set before the first call, since the handler reads it each time it builds a stream. All four
  // calls below therefore get one task event and then the error.
  handler_->streams_fail = true;
  using Row = RowOf<A2aMethod::SubscribeToTask>;

  auto grpc = grpc_call<Row>();
  EXPECT_EQ(grpc.messages, 1);
  EXPECT_EQ(grpc.status.code, net::grpc::Code::NotFound);
  EXPECT_EQ(grpc.status.message, "task t1 is gone");

  // The same detail object appears in both HTTP forms: in the "data" list for JSON-RPC and in the
  // "details" list for HTTP+JSON.
  const std::string info =
      R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"TASK_NOT_FOUND",)"
      R"("domain":"a2a-protocol.org"})";
  auto rpc = over_http(jsonrpc_, "POST", "/",
                       R"({"jsonrpc":"2.0","id":1,"params":{},"method":"SubscribeToTask"})");
  // The error arrives as a second event on a stream that is already open. JSON-RPC wraps both
  // events in an envelope with the request's id, and the error has code -32001.
  ASSERT_EQ(rpc.data.size(), 2u);
  EXPECT_EQ(rpc.data[0], R"({"jsonrpc":"2.0","id":1,"result":{"task":{"id":"t1"}}})");
  EXPECT_EQ(rpc.data[1], R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,)"
                         R"("message":"task t1 is gone","data":[)" +
                             info + "]}}");
  EXPECT_TRUE(rpc.ended);

  // Over HTTP+JSON the first event is the bare result with no envelope, and the error event
  // carries 404 and NOT_FOUND in its body.
  auto rest = over_http(rest_, "GET", "/tasks/t1:subscribe", "");
  ASSERT_EQ(rest.data.size(), 2u);
  EXPECT_EQ(rest.data[0], R"({"task":{"id":"t1"}})");
  EXPECT_EQ(rest.data[1], R"({"error":{"code":404,"status":"NOT_FOUND",)"
                          R"("message":"task t1 is gone","details":[)" +
                              info + "]}}");
  EXPECT_TRUE(rest.ended);

  auto items = kovarpc_stream<Row>();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].has_value());
  // Must stop the test on failure, because error() may not be read from a result that holds a
  // value.
  ASSERT_FALSE(items[1].has_value());
  EXPECT_EQ(items[1].error().kind, A2aErrorKind::TaskNotFound);
  EXPECT_EQ(items[1].error().message, "task t1 is gone");
}

}  // namespace
}  // namespace parlanx::a2a
