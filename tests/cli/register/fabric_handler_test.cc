// The listener's A2A handler served over KOVARPC: what the official side sees of a fabric call,
// and how its answers, streams and errors come back in the fabric's form.
#include <gtest/gtest.h>

#include "cli/commands/register/fabric_handler.h"
#include "korvo_a2a/proto/a2a.pb.h"
#include "net_test_util.h"

namespace parlanx::cli {
namespace {

namespace asio = boost::asio;
namespace pb = ::lf::a2a::v1;
using korvo_a2a::A2aCallInfo;
using korvo_a2a::A2aErrorKind;
using korvo_a2a::A2aServerError;
using korvo_a2a::A2aServerResult;

// A stream of two tasks and then its end. The ids count down with left_, so a reader gets "t2",
// then "t1", then an empty optional, and an empty optional again for each later call.
class TwoEvents final : public korvo_a2a::A2aEventStream {
 public:
  asio::awaitable<std::optional<pb::StreamResponse>> next() override {
    if (left_ == 0) co_return std::nullopt;
    pb::StreamResponse event;
    // The id is built from the value before the decrement: left_ is 2 on the first call, giving
    // "t2", and 1 on the second, giving "t1".
    event.mutable_task()->set_id("t" + std::to_string(left_--));
    co_return event;
  }

 private:
  int left_ = 2;
};

// Answers every method with `fail` when set, else a task "t" (or two events for the streams);
// keeps the call information of the last call.
class RecordingHandler final : public korvo_a2a::A2aRequestHandler {
 public:
  // Checked on each call, so a test can set it between two calls on the same handler and turn the
  // answers into errors from then on.
  std::optional<A2aServerError> fail;
  A2aCallInfo last;

  // The shared tail of the methods that answer with one value. The call information is stored
  // before fail is looked at, so a refused call leaves its trace in last too.
  template <class T>
  A2aServerResult<T> answer(A2aCallInfo call, T value) {
    last = std::move(call);
    if (fail) return std::unexpected(*fail);
    return value;
  }
  // The same order as answer(): keep the call, then refuse or open. A refusal comes back instead
  // of a stream, not as an event inside one.
  A2aServerResult<std::unique_ptr<korvo_a2a::A2aEventStream>> stream(A2aCallInfo call) {
    last = std::move(call);
    if (fail) return std::unexpected(*fail);
    return std::make_unique<TwoEvents>();
  }
  static pb::Task task() {
    pb::Task t;
    t.set_id("t");
    return t;
  }

  asio::awaitable<A2aServerResult<pb::SendMessageResponse>> send_message(
      pb::SendMessageRequest r, A2aCallInfo call) override {
    pb::SendMessageResponse out;
    *out.mutable_task() = task();
    // The context id is copied from the request, which lets a test see that the request's content
    // came through the wrapping handler and not just that some answer did.
    out.mutable_task()->set_context_id(r.message().context_id());
    co_return answer(std::move(call), out);
  }
  asio::awaitable<A2aServerResult<std::unique_ptr<korvo_a2a::A2aEventStream>>>
  send_streaming_message(pb::SendMessageRequest, A2aCallInfo call) override {
    co_return stream(std::move(call));
  }
  asio::awaitable<A2aServerResult<pb::Task>> get_task(pb::GetTaskRequest,
                                                      A2aCallInfo call) override {
    co_return answer(std::move(call), task());
  }
  asio::awaitable<A2aServerResult<pb::ListTasksResponse>> list_tasks(pb::ListTasksRequest,
                                                                     A2aCallInfo call) override {
    co_return answer(std::move(call), pb::ListTasksResponse());
  }
  asio::awaitable<A2aServerResult<pb::Task>> cancel_task(pb::CancelTaskRequest,
                                                         A2aCallInfo call) override {
    co_return answer(std::move(call), task());
  }
  asio::awaitable<A2aServerResult<std::unique_ptr<korvo_a2a::A2aEventStream>>> subscribe_to_task(
      pb::SubscribeToTaskRequest, A2aCallInfo call) override {
    co_return stream(std::move(call));
  }
  asio::awaitable<A2aServerResult<pb::TaskPushNotificationConfig>>
  create_task_push_notification_config(pb::TaskPushNotificationConfig, A2aCallInfo call) override {
    co_return answer(std::move(call), pb::TaskPushNotificationConfig());
  }
  asio::awaitable<A2aServerResult<pb::TaskPushNotificationConfig>>
  get_task_push_notification_config(pb::GetTaskPushNotificationConfigRequest,
                                    A2aCallInfo call) override {
    co_return answer(std::move(call), pb::TaskPushNotificationConfig());
  }
  asio::awaitable<A2aServerResult<pb::ListTaskPushNotificationConfigsResponse>>
  list_task_push_notification_configs(pb::ListTaskPushNotificationConfigsRequest,
                                      A2aCallInfo call) override {
    co_return answer(std::move(call), pb::ListTaskPushNotificationConfigsResponse());
  }
  asio::awaitable<A2aServerResult<void>> delete_task_push_notification_config(
      pb::DeleteTaskPushNotificationConfigRequest, A2aCallInfo call) override {
    // A void result has no value to hand to answer(), so its steps are repeated here: keep the
    // call, then fail, then succeed.
    last = std::move(call);
    if (fail) co_return std::unexpected(*fail);
    co_return A2aServerResult<void>{};
  }
  asio::awaitable<A2aServerResult<pb::AgentCard>> get_extended_agent_card(
      pb::GetExtendedAgentCardRequest, A2aCallInfo call) override {
    pb::AgentCard card;
    card.set_name("fake");
    co_return answer(std::move(call), card);
  }
};

TEST(FabricA2aHandler, CallInformationFromTheMetadata) {
  // The pairs go in unsorted and with one key in capitals. They are expected back sorted by key
  // and with the key in lower case: "X-Trace" goes in first and comes out last as "x-trace".
  auto info = call_info_from_metadata(
      {{"X-Trace", "1"}, {"rpc-id", "r-7"}, {"a2a-extensions", "e"}, {"service", "s"}});
  EXPECT_EQ(info.binding, "KOVARPC");
  EXPECT_EQ(info.peer, "");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a2a-extensions", "e"}, {"rpc-id", "r-7"}, {"service", "s"}, {"x-trace", "1"}};
  // Comparing vectors checks the order as well as the pairs, so a change in the sorting fails here
  // even when no pair is lost.
  EXPECT_EQ(info.params, expected);
  EXPECT_TRUE(call_info_from_metadata({}).params.empty());
}

TEST(FabricA2aHandler, ErrorsKeepTheirCodeAndMessage) {
  const struct {
    A2aErrorKind kind;
    std::int32_t code;
  } kCases[] = {
      {A2aErrorKind::TaskNotFound, -32001},
      {A2aErrorKind::TaskNotCancelable, -32002},
      {A2aErrorKind::PushNotificationNotSupported, -32003},
      {A2aErrorKind::UnsupportedOperation, -32004},
      {A2aErrorKind::InvalidParams, -32602},
      {A2aErrorKind::Internal, -32603},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    auto mapped = to_fabric_error(A2aServerError{c.kind, "why it failed"});
    EXPECT_EQ(mapped.code, c.code);
    EXPECT_EQ(mapped.message, "why it failed");
    EXPECT_FALSE(mapped.data.has_value());
  }
}

TEST(FabricA2aHandler, RelaysAnswersStreamsAndErrors) {
  net::testing::IoThread io;
  auto inner = std::make_shared<RecordingHandler>();
  // The test keeps its own pointer to the inner handler, so it can read last after a call and set
  // fail before the next one.
  FabricA2aHandler handler(inner);

  pb::SendMessageRequest request;
  request.mutable_message()->set_context_id("ctx");
  auto sent = io.run(handler.send_message(request, {{"Rpc-Id", "r-1"}}));
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(sent->task().context_id(), "ctx");
  EXPECT_EQ(inner->last.binding, "KOVARPC");
  ASSERT_EQ(inner->last.params.size(), 1u);
  EXPECT_EQ(inner->last.params[0].first, "rpc-id");

  // The lambda captures by reference and its coroutine uses those captures after each suspension.
  // That holds because the closure lives until the end of this whole statement, and run() gives
  // the result back within it.
  auto events = io.run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto opening = handler.send_streaming_message(request, {});
    auto opened = co_await std::move(opening);
    std::vector<std::string> ids;
    // A stream that fails to open gives an empty list, which then fails the comparison with "t2"
    // and "t1" below.
    if (!opened) co_return ids;
    for (;;) {
      auto taking = (*opened)->next();
      auto item = co_await std::move(taking);
      if (!item) break;
      ids.push_back(item->has_value() ? (*item)->task().id() : "error");
    }
    co_return ids;
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"t2", "t1"}));

  auto card = io.run(handler.get_extended_agent_card({}));
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->name(), "fake");
  EXPECT_EQ(inner->last.binding, "KOVARPC");

  // From here on the inner handler refuses every call. The code and the message must both survive
  // the mapping, for a plain answer, a stream and a void result.
  inner->fail = A2aServerError{A2aErrorKind::TaskNotFound, "task t9 not found"};
  auto missing = io.run(handler.get_task({}, {}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, -32001);
  EXPECT_EQ(missing.error().message, "task t9 not found");
  // The inner handler refuses before there is a stream, so the error must be in the result of the
  // opening call itself.
  auto refused = io.run(handler.subscribe_to_task({}, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, -32001);
  auto deleted = io.run(handler.delete_task_push_notification_config({}, {}));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().text(), "task t9 not found");
}

}  // namespace
}  // namespace parlanx::cli
