// The server half of A2A on its own: the task store keeps a final state whatever an executor
// publishes after it, and each binding answers errors in its own form (JSON-RPC codes with the
// ErrorInfo reason, HTTP+JSON statuses and bodies, gRPC status details).
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <boost/asio/co_spawn.hpp>

#include "a2a/proto/a2a.pb.h"
#include "crypto/encoding/base64.h"
#include "korvo_a2a/http_routes.h"
#include "korvo_a2a/server_error.h"
#include "korvo_a2a/task_handler.h"
#include "net_test_util.h"
#include "rt/select.h"

namespace parlanx::korvo_a2a {
namespace {

namespace asio = boost::asio;
using a2a::A2aErrorKind;

// Publishes a status update, then a completed task, then (after the task was final) a working
// status and another task: the last two must change nothing.
class StubbornExecutor final : public A2aAgentExecutor {
 public:
  asio::awaitable<void> execute(A2aExecution e, A2aEventPublisher& events) override {
    // Sends a whole task, not a status update, carrying the ids the handler gave this run.
    auto publish = [&](pb::TaskState state) {
      pb::StreamResponse ev;
      ev.mutable_task()->set_id(e.task_id);
      ev.mutable_task()->set_context_id(e.context_id);
      ev.mutable_task()->mutable_status()->set_state(state);
      events.publish(std::move(ev));
    };
    // Passed by lvalue and never moved from, because the same event is published again after the
    // task is final.
    pb::StreamResponse working;
    working.mutable_status_update()->set_task_id(e.task_id);
    working.mutable_status_update()->mutable_status()->set_state(pb::TASK_STATE_WORKING);
    events.publish(working);
    publish(pb::TASK_STATE_COMPLETED);
    events.publish(working);
    // FAILED is a different final state from COMPLETED, so a store that let the last event win
    // would be caught by the test.
    publish(pb::TASK_STATE_FAILED);
    co_return;
  }
  // The co_return is what makes this empty body a coroutine; without it the function would have no
  // awaitable to return.
  asio::awaitable<void> cancel(A2aExecution, A2aEventPublisher&) override { co_return; }
};

// The message names no task, so the tests learn the task's id from the answer or from the stream's
// first event.
pb::SendMessageRequest request() {
  pb::SendMessageRequest r;
  r.mutable_message()->set_message_id("m1");
  r.mutable_message()->add_parts()->set_text("hi");
  return r;
}

TEST(TaskRequestHandler, AFinalStateIsKept) {
  net::testing::IoThread io;
  auto handler =
      std::make_shared<TaskRequestHandler>(io.executor(), std::make_shared<StubbornExecutor>());
  auto answer = io.run(handler->send_message(request(), {}));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->task().status().state(), pb::TASK_STATE_COMPLETED);
  ASSERT_EQ(answer->task().history_size(), 0);  // the executor's own snapshot replaced it
  // The stored task is read back as well as the answer, since a late event could spoil one and
  // leave the other right.
  pb::GetTaskRequest get;
  get.set_id(answer->task().id());
  EXPECT_EQ(io.run(handler->get_task(get, {}))->status().state(), pb::TASK_STATE_COMPLETED);
  io.run(handler->shutdown(rt::system_clock(), std::chrono::seconds(1)));
}

// Publishes a state that is not final, so the task is visibly at work before the executor starts
// to wait.
void publish_working(const A2aExecution& e, A2aEventPublisher& events) {
  pb::StreamResponse working;
  working.mutable_status_update()->set_task_id(e.task_id);
  working.mutable_status_update()->mutable_status()->set_state(pb::TASK_STATE_WORKING);
  events.publish(working);
}

// Says it is at work, then works for an hour unless stopped.
class EndlessExecutor final : public A2aAgentExecutor {
 public:
  asio::awaitable<void> execute(A2aExecution e, A2aEventPublisher& events) override {
    publish_working(e, events);
    // Nothing here looks at e.cancelled, so the run ends before the hour only if it is stopped
    // from outside.
    co_await rt::system_clock().sleep_for(std::chrono::hours(1));
  }
  asio::awaitable<void> cancel(A2aExecution, A2aEventPublisher&) override { co_return; }
};

// A server that stops with a run unfinished answers its waiting caller with an error, not with
// the task as it stood, still at work, which a caller takes for the task's end.
TEST(TaskRequestHandler, ARunStoppedUnfinishedIsAnErrorToItsCaller) {
  net::testing::IoThread io;
  auto handler =
      std::make_shared<TaskRequestHandler>(io.executor(), std::make_shared<EndlessExecutor>());
  // Carries the answer from the completion handler to the test thread. Waiting with io.run would
  // block here, and the shutdown that brings the answer about could never be called.
  std::promise<a2a::A2aServerResult<pb::SendMessageResponse>> answered;
  asio::co_spawn(io.executor(), handler->send_message(request(), {}),
                 [&](std::exception_ptr, a2a::A2aServerResult<pb::SendMessageResponse> r) {
                   answered.set_value(std::move(r));
                 });
  // The run starts on another thread, so the test polls for about two seconds at most (2000 waits
  // of 1 ms). A shutdown before the run began would not exercise an unfinished run.
  for (int i = 0; i < 2000 && handler->num_running() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(handler->num_running(), 1u);
  // With a zero duration the sleeping run is stopped instead of being waited for.
  io.run(handler->shutdown(rt::system_clock(), rt::Duration::zero()));
  auto answer = answered.get_future().get();
  ASSERT_FALSE(answer.has_value())
      << "answered with a task in state " << answer->task().status().state();
  EXPECT_EQ(answer.error().kind, A2aErrorKind::Internal);
  // The caller knows the task by its own id: the text names none.
  EXPECT_NE(answer.error().text().find("the agent stopped before its task finished"),
            std::string::npos)
      << answer.error().text();
}

// A stream whose run the shutdown stops reads, after "working", the cancelled status with the
// reason as its last event; the store keeps the task cancelled.
TEST(TaskRequestHandler, AStreamStoppedByTheShutdownEndsWithTheCancelledStatus) {
  net::testing::IoThread io;
  auto handler =
      std::make_shared<TaskRequestHandler>(io.executor(), std::make_shared<EndlessExecutor>());
  auto stream = io.run(handler->send_streaming_message(request(), {}));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  auto working = io.run((*stream)->next());
  // next() has two layers: an empty outer value is the end of the stream, and the inner result is
  // an event or an error. Both are checked before the event is read.
  ASSERT_TRUE(working && working->has_value());
  ASSERT_EQ((*working)->status_update().status().state(), pb::TASK_STATE_WORKING);
  // Kept for later, to check that the last event and the stored task belong to this same run.
  const std::string id = (*working)->status_update().task_id();
  // The last event is read only after the shutdown has returned, so the stream must hold it for a
  // slow reader.
  io.run(handler->shutdown(rt::system_clock(), rt::Duration::zero()));
  auto last = io.run((*stream)->next());
  ASSERT_TRUE(last && last->has_value());
  ASSERT_TRUE((*last)->has_status_update()) << (*last)->DebugString();
  const auto& status = (*last)->status_update().status();
  EXPECT_EQ((*last)->status_update().task_id(), id);
  EXPECT_EQ(status.state(), pb::TASK_STATE_CANCELED);
  ASSERT_EQ(status.message().parts_size(), 1);
  EXPECT_EQ(status.message().parts(0).text(), "the agent is shutting down");
  // An empty outer value: the stream ends after the cancelled status, with no further event or
  // error.
  EXPECT_FALSE(io.run((*stream)->next()).has_value());
  // A handler that has been shut down must still answer lookups from its store.
  pb::GetTaskRequest get;
  get.set_id(id);
  EXPECT_EQ(io.run(handler->get_task(get, {}))->status().state(), pb::TASK_STATE_CANCELED);
}

// Works until its task is cancelled, and says whether it was.
class CancellableExecutor final : public A2aAgentExecutor {
 public:
  asio::awaitable<void> execute(A2aExecution e, A2aEventPublisher& events) override {
    publish_working(e, events);
    // Waits for whichever comes first, the cancellation or the hour. The variant tells which one
    // it was, so the flag is true only when the executor itself saw the signal.
    auto ev = co_await rt::select(e.cancelled.cancelled(),
                                  rt::system_clock().sleep(std::chrono::hours(1)));
    cancelled = std::holds_alternative<rt::Cancelled>(ev);
  }
  asio::awaitable<void> cancel(A2aExecution, A2aEventPublisher&) override { co_return; }
  // Written by the run on the io thread and read by the test thread, hence atomic.
  std::atomic<bool> cancelled{false};
};

// A gRPC caller whose deadline passes has gone: its task is cancelled, not left running.
TEST(TaskRequestHandler, ACallerPastItsDeadlineCancelsItsTask) {
  net::testing::IoThread io;
  // Time on this clock moves only through advance(), so a deadline of five seconds is tested
  // without waiting for it. The executor sleeps on the system clock, so advancing this one never
  // ends its hour.
  rt::VirtualClock clock;
  // Held in a variable of its own because the test reads the cancelled flag after the run.
  auto executor = std::make_shared<CancellableExecutor>();
  auto handler = std::make_shared<TaskRequestHandler>(io.executor(), executor,
                                                      TaskHandlerOptions{.clock = &clock});
  a2a::A2aCallInfo call;
  call.binding = "GRPC";
  // In gRPC's timeout format this is five seconds. It is passed as a call parameter, so no gRPC
  // transport is needed.
  call.params = {{"grpc-timeout", "5S"}};
  std::promise<a2a::A2aServerResult<pb::SendMessageResponse>> answered;
  asio::co_spawn(io.executor(), handler->send_message(request(), call),
                 [&](std::exception_ptr, a2a::A2aServerResult<pb::SendMessageResponse> r) {
                   answered.set_value(std::move(r));
                 });
  // Waits until the handler itself sleeps on the virtual clock. If the clock moved before that,
  // the five seconds would be counted from a later start and the two steps below would not reach
  // the deadline.
  for (int i = 0; i < 2000 && clock.num_sleepers() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(handler->num_running(), 1u);
  // Four of the five seconds have passed, so the run must still be there. The next step brings the
  // total to exactly five, which already counts as past the deadline.
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(handler->num_running(), 1u);
  clock.advance(std::chrono::seconds(1));
  auto answering = answered.get_future();
  // Limits the wait in real time, so an answer that never comes fails the test instead of hanging
  // it.
  ASSERT_EQ(answering.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = answering.get();
  ASSERT_FALSE(answer.has_value());
  // The test does not assume that the run has wound down by the time the answer arrives, so it
  // polls for the count to reach zero.
  for (int i = 0; i < 2000 && handler->num_running() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(handler->num_running(), 0u);
  EXPECT_TRUE(executor->cancelled);
  io.run(handler->shutdown(rt::system_clock(), std::chrono::seconds(1)));
}

// Captures the one answer of a handler.
class CapturingResponder final : public net::http::Responder {
 public:
  asio::awaitable<bool> respond(net::http::Response r) override {
    response = std::move(r);
    co_return true;
  }
  // Refuses to open an event stream. These tests look only at single answers, which arrive through
  // respond().
  asio::awaitable<bool> start_events(net::http::Headers) override { co_return false; }
  asio::awaitable<bool> send_event(const net::http::SseEvent&) override { co_return false; }
  asio::awaitable<void> end_events() override { co_return; }
  // Returns a reference, so the text has to live in a member and not in a local.
  const std::string& peer() const override { return peer_; }

  net::http::Response response;

 private:
  std::string peer_ = "127.0.0.1:1";
};

// Sends one request straight to a handler, with no socket, and returns what it answered.
net::http::Response call(net::http::Handler& h, net::testing::IoThread& io, std::string method,
                         std::string target, std::string body, net::http::Headers headers = {}) {
  net::http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.body = std::move(body);
  req.headers = std::move(headers);
  CapturingResponder res;
  // The coroutine reaches h, req and res through the lambda's reference captures. That holds
  // because run() finishes it before this statement ends, while the closure and the locals are
  // still alive.
  io.run([&]() -> asio::awaitable<void> { co_await h(req, res); }());
  return res.response;
}

TEST(A2aHttpRoutes, ErrorsInEachBindingsForm) {
  net::testing::IoThread io;
  auto handler =
      std::make_shared<TaskRequestHandler>(io.executor(), std::make_shared<StubbornExecutor>());
  // A card with no field set is written as "{}", which is what the agent-card.json row below
  // expects.
  auto card = std::make_shared<const pb::AgentCard>();
  auto rpc = make_a2a_http_handler(A2aBinding::JsonRpc, handler, card);
  // Each want is a part of the body. Rows that spell out the whole object also fix the id, which
  // must come back with its type: "a" as a string, 7 as a number.
  const struct {
    std::string body;
    // GetTask for the unknown task x gives -32001 when no headers are sent. The same call gives
    // -32009 with A2A-Version 0.3 and -32005 with a text/plain body, so these header errors take
    // precedence over the missing task.
    net::http::Headers headers;
    std::string want;
  } kRpc[] = {
      {"{not json", {}, R"("error":{"code":-32700,"message":"Invalid JSON payload."})"},
      {R"({"jsonrpc":"1.0","method":"GetTask","id":1})", {}, R"("code":-32600)"},
      {R"({"jsonrpc":"2.0","method":"Nope","params":{},"id":"a"})",
       {},
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Invalid method."}})"},
      {R"({"jsonrpc":"2.0","method":"GetTask","params":{"id":"x"},"id":7})",
       {},
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32001,"message":"Task not found: x","data":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"TASK_NOT_FOUND","domain":"a2a-protocol.org"}]}})"},
      {R"({"jsonrpc":"2.0","method":"ListTasks","params":{},"id":2})",
       {},
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"GetTask","params":{"id":"x"},"id":3})",
       {{"A2A-Version", "0.3"}},
       R"("code":-32009)"},
      {R"({"jsonrpc":"2.0","method":"GetTask","params":{"id":"x"},"id":4})",
       {{"Content-Type", "text/plain"}},
       R"("code":-32005)"},
  };
  for (const auto& c : kRpc) {
    SCOPED_TRACE(c.body);
    auto r = call(rpc, io, "POST", "/", c.body, c.headers);
    // JSON-RPC reports the failure inside the body, so the HTTP status is 200 even for unreadable
    // JSON.
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
  }

  // Built on the same task handler and card as the JSON-RPC one, so only the form of the answers
  // differs.
  auto rest = make_a2a_http_handler(A2aBinding::HttpJson, handler, card);
  // A leading segment such as /tenant-a is accepted: its row gets TASK_NOT_FOUND, so the task
  // route was matched. The push configuration row answers 400 although task x does not exist, so
  // the unsupported feature is reported ahead of the missing task.
  const struct {
    std::string method, target;
    int status;
    std::string want;
  } kRest[] = {
      {"GET", "/tasks/x", 404, R"("status":"NOT_FOUND","message":"Task not found: x")"},
      {"GET", "/tenant-a/tasks/x", 404, R"("reason":"TASK_NOT_FOUND")"},
      {"POST", "/tasks/x:cancel", 404, R"("code":404)"},
      {"POST", "/tasks/x/pushNotificationConfigs", 400,
       R"("status":"FAILED_PRECONDITION","message":"Push Notification is not supported")"},
      {"GET", "/tasks?pageSize=0", 400, R"("status":"INVALID_ARGUMENT")"},
      {"GET", "/nowhere", 404, R"("status":"NOT_FOUND")"},
      {"GET", "/.well-known/agent-card.json", 200, "{}"},
  };
  for (const auto& c : kRest) {
    SCOPED_TRACE(c.target);
    auto r = call(rest, io, c.method, c.target, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
  }
  io.run(handler->shutdown(rt::system_clock(), std::chrono::seconds(1)));
}

// Error texts that quote what the caller sent (a header, a path, a query value) stay JSON when
// those bytes are not UTF-8: the bytes are shown as U+FFFD.
TEST(A2aHttpRoutes, ErrorsQuotingBytesThatAreNotUtf8StayJson) {
  net::testing::IoThread io;
  auto handler =
      std::make_shared<TaskRequestHandler>(io.executor(), std::make_shared<StubbornExecutor>());
  auto card = std::make_shared<const pb::AgentCard>();
  auto rpc = make_a2a_http_handler(A2aBinding::JsonRpc, handler, card);
  auto rest = make_a2a_http_handler(A2aBinding::HttpJson, handler, card);
  const struct {
    // Points at one of the two handlers above, which outlive the table.
    net::http::Handler* router;
    std::string method, target;
    net::http::Headers headers;
    // How many U+FFFD appear depends on the bytes. The cut-off sequence 0xC3 gives one, while
    // %C0%80 gives two, as 0xC0 can never start a character and 0x80 is then a stray continuation
    // byte.
    std::string want;
  } kCases[] = {
      {&rpc,
       "POST",
       "/",
       {{"Content-Type", "text/\xff"}},
       "Unsupported Content-Type \"text/\uFFFD\""},
      {&rest, "POST", "/message:send", {{"Content-Type", "a\xc3"}}, "\"a\uFFFD\""},
      {&rest, "GET", "/tasks/%FFx", {}, "Task not found: \uFFFDx"},
      {&rest, "GET", "/tasks?status=%C0%80", {}, "Invalid status filter: \uFFFD\uFFFD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto r = call(*c.router, io, c.method, c.target, "{}", c.headers);
    // Parsing proves that the body is JSON, and it also undoes the escaping, so want can be
    // compared with plain quotes and real characters.
    google::protobuf::Value parsed;
    ASSERT_TRUE(message_from_json(r.body, parsed).has_value()) << r.body;
    // Both bindings keep the text under error.message, so one lookup serves all the rows.
    const auto& error = parsed.struct_value().fields().at("error").struct_value();
    const std::string& message = error.fields().at("message").string_value();
    EXPECT_NE(message.find(c.want), std::string::npos) << message;
  }
  io.run(handler->shutdown(rt::system_clock(), std::chrono::seconds(1)));
}

TEST(A2aServerError, GrpcStatusCarriesTheReason) {
  auto status = to_grpc_status({A2aErrorKind::TaskNotFound, "Task not found: x"});
  EXPECT_EQ(status.code, net::grpc::Code::NotFound);
  // gRPC sends the values of keys ending in "-bin" as base64, so this one is decoded before its
  // bytes are examined.
  auto details = net::grpc::metadata_get(status.trailers, "grpc-status-details-bin");
  ASSERT_TRUE(details.has_value());
  auto bytes = crypto::encoding::base64::decode(*details);
  ASSERT_TRUE(bytes.has_value());
  // google.rpc.Status {code = 1, message = 2, details = 3}, the reason inside its ErrorInfo.
  std::string raw(bytes->begin(), bytes->end());
  // Protobuf stores strings as plain bytes after a length, so the reason and the type name can be
  // found without parsing the message.
  EXPECT_NE(raw.find("TASK_NOT_FOUND"), std::string::npos);
  EXPECT_NE(raw.find("type.googleapis.com/google.rpc.ErrorInfo"), std::string::npos);
  // A tag is the field number times 8 plus the wire type: 1 * 8 + 0 = 0x08. The code 5 is below
  // 128, so it takes the single byte that follows.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x08u);  // field 1, varint
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 5u);     // NOT_FOUND
  // An Internal error yields no details at all, unlike TaskNotFound above.
  EXPECT_TRUE(grpc_status_details({A2aErrorKind::Internal, "x"}).empty());
}

}  // namespace
}  // namespace parlanx::korvo_a2a
