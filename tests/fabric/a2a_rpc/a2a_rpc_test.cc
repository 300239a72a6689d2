// A2A over KOVARPC: the status and error tables, the call information a handler sees, and
// calls from the client transport to the service table over two applications on two message
// processors, with a fake request handler.
#include <gtest/gtest.h>

#include "a2a/methods.h"
#include "a2a/proto/a2a.pb.h"
#include "fabric/a2a_rpc/client.h"
#include "fabric/a2a_rpc/error_map.h"
#include "fabric/a2a_rpc/server.h"
#include "support/a2a_handler.h"
#include "support/rpc_two_apps.h"

namespace parlanx::fabric::a2a_rpc {
namespace {

namespace asio = boost::asio;
namespace pb = ::lf::a2a::v1;
using a2a::A2aCallInfo;
using a2a::A2aErrorKind;
using a2a::A2aMethod;
using a2a::A2aServerError;
using a2a::A2aServerResult;
using a2a::jsonrpc_code;

// Walks both tables in one pass: status_of_a2a_code for the way out, rpc_error_to_a2a_error for
// the way back, then the client table alone for each status from 0 to 16.
TEST(A2aErrorMapping, ServerAndClientTablesAndRoundTrips) {
  // Each row holds the A2A code raised, the status it travels as and the code read back. The trip
  // loses detail: -32700 goes out as 3 and comes back as -32602. Only -32602, -32603, -32002 and
  // -32001 come back as themselves, so a new row needs its `back` value worked out through both
  // tables.
  const struct {
    int a2a;
    int status;
    int back;
  } kCases[] = {
      {-32700, 3, -32602},  {-32602, 3, -32602},  {-32600, 3, -32602}, {-32005, 3, -32602},
      {-32603, 13, -32603}, {-32006, 13, -32603}, {-32009, 9, -32002}, {-32008, 9, -32002},
      {-32007, 9, -32002},  {-32004, 9, -32002},  {-32003, 9, -32002}, {-32002, 9, -32002},
      {-32001, 5, -32001},  {-32601, 2, -32603},  {-32000, 2, -32603}, {-32010, 2, -32603}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.a2a);
    // status_of_a2a_code gives only the status, so the text is supplied here and must come through
    // both steps unchanged.
    auto status = rpc::RpcError::rpc(status_of_a2a_code(c.a2a), "msg");
    EXPECT_EQ(int(status.code()), c.status);
    EXPECT_EQ(status.text(), "msg");
    auto back = rpc_error_to_a2a_error(status);
    EXPECT_EQ(jsonrpc_code(back.kind), c.back);
    EXPECT_EQ(back.message, "msg");
  }
  // An A2A error travels as the status of its code, with its message and nothing else.
  auto missing = a2a_error_to_status(A2aServerError{A2aErrorKind::TaskNotFound, "why it failed"});
  EXPECT_EQ(missing.code(), rpc::RpcCode::NotFound);
  EXPECT_EQ(missing.text(), "why it failed");
  // The client table read on its own. Only 3, 5, 9 and 12 have a code of their own; the other
  // statuses fall to -32603. The -32004 of status 12 is not reached from the rows above, where
  // -32004 itself leaves as 9 and comes back as -32002.
  const struct {
    int status;
    int a2a;
  } kClient[] = {{0, -32603},  {1, -32603},  {2, -32603},  {3, -32602},  {4, -32603},  {5, -32001},
                 {6, -32603},  {7, -32603},  {8, -32603},  {9, -32002},  {10, -32603}, {11, -32603},
                 {12, -32004}, {13, -32603}, {14, -32603}, {15, -32603}, {16, -32603}};
  for (const auto& c : kClient) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(
        jsonrpc_code(rpc_error_to_a2a_error(rpc::RpcError::rpc(rpc::RpcCode(c.status), "m")).kind),
        c.a2a);
  }
  // A multicast error holds its own code and message, and these are mapped as for a plain call:
  // NotFound gives -32001 and the text stays "gone", without the "o" that stands before it.
  auto multi = rpc_error_to_a2a_error(rpc::RpcError{
      rpc::RpcError::MulticastRpc{"o", rpc::RpcCode::NotFound, "gone", std::nullopt}});
  EXPECT_EQ(jsonrpc_code(multi.kind), -32001);
  EXPECT_EQ(multi.message, "gone");
  // A closed multicast session becomes an internal error with a fixed text; the values 1 and 2 do
  // not show in it.
  auto closed =
      rpc_error_to_a2a_error(rpc::RpcError{rpc::RpcError::MulticastSessionClosed{1, 2, {}, {}}});
  EXPECT_EQ(jsonrpc_code(closed.kind), -32603);
  EXPECT_EQ(closed.message, "multicast session closed prematurely");
  // Several values of one parameter become one metadata value joined by a comma and a space, so
  // "x" and "y" read "x, y". With no parameters the result is nullopt rather than an empty map.
  auto params = service_params_to_metadata({{"a", {"x", "y"}}, {"b", {}}});
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ((*params)["a"], "x, y");
  EXPECT_EQ((*params)["b"], "");
  EXPECT_FALSE(service_params_to_metadata({}).has_value());
}

TEST(A2aCallInformation, FromTheMetadata) {
  // The input is deliberately out of order and has one mixed-case name, so that both the
  // lower-casing and the sorting show in the result.
  auto info = call_info_from_metadata(
      {{"X-Trace", "1"}, {"rpc-id", "r-7"}, {"a2a-extensions", "e"}, {"service", "s"}});
  EXPECT_EQ(info.binding, "KOVARPC");
  EXPECT_EQ(info.peer, "");
  // Compared as a whole vector, so the order counts too. Names must be in lower case before they
  // are sorted: as bytes, "X-Trace" comes before "a2a-extensions", while "x-trace" comes last.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a2a-extensions", "e"}, {"rpc-id", "r-7"}, {"service", "s"}, {"x-trace", "1"}};
  EXPECT_EQ(info.params, expected);
  EXPECT_TRUE(call_info_from_metadata({}).params.empty());
}

// ---- over two applications -------------------------------------------------------------------

pb::StreamResponse task_event(const std::string& id) {
  // mutable_task creates the task and makes it the payload of the event, which is what the
  // reader's task() then finds.
  pb::StreamResponse r;
  r.mutable_task()->set_id(id);
  return r;
}

// The value of a call parameter, if the call has it.
std::optional<std::string> param(const A2aCallInfo& call, std::string_view name) {
  // The first match wins and names are compared byte for byte, so callers give them in lower case,
  // as the call information holds them.
  for (const auto& [k, v] : call.params)
    if (k == name) return v;
  return std::nullopt;
}

// FakeHandler answers every operation from its request, or fails them all with `fail`; it
// records each operation's name and call information.
class FakeHandler final : public a2a::A2aRequestHandler {
 public:
  // In order of arrival. An operation adds its entry before it looks at `fail`, so a refused call
  // is recorded as well.
  std::vector<std::pair<std::string, A2aCallInfo>> calls;
  // Stays in force until a test changes it. It is read by send_message, send_streaming_message,
  // get_task and delete_task_push_notification_config; the other operations answer the same
  // whether it is set or not.
  std::optional<A2aServerError> fail;

  // The message id picks the answer: "empty" leaves the response without a payload, and any other
  // id comes back as the id of a task.
  asio::awaitable<A2aServerResult<pb::SendMessageResponse>> send_message(pb::SendMessageRequest r,
                                                                         A2aCallInfo m) override {
    calls.emplace_back("send_message", m);
    if (fail) co_return std::unexpected(*fail);
    pb::SendMessageResponse out;
    if (r.message().message_id() != "empty") out.mutable_task()->set_id(r.message().message_id());
    co_return out;
  }
  // The message id picks the script. "err-first" gives a single error item; any other id gives a
  // task and then a status update, and "err-after" adds an error as the third item.
  asio::awaitable<A2aServerResult<std::unique_ptr<a2a::A2aEventStream>>> send_streaming_message(
      pb::SendMessageRequest r, A2aCallInfo m) override {
    calls.emplace_back("send_streaming_message", m);
    // Fails the operation itself, so no stream is made. The scripted errors below are different:
    // there the operation succeeds and the error is an item of its stream.
    if (fail) co_return std::unexpected(*fail);
    std::vector<A2aServerResult<pb::StreamResponse>> items;
    // The reference stays valid because `r` is taken by value and so lives in the coroutine's
    // frame.
    const std::string& id = r.message().message_id();
    if (id == "err-first") {
      items.push_back(std::unexpected(A2aServerError{A2aErrorKind::TaskNotFound, "no such task"}));
    } else {
      items.push_back(task_event(id));
      pb::StreamResponse update;
      update.mutable_status_update()->set_task_id(id);
      update.mutable_status_update()->mutable_status()->set_state(pb::TASK_STATE_WORKING);
      items.push_back(update);
      if (id == "err-after")
        items.push_back(
            std::unexpected(A2aServerError{A2aErrorKind::TaskNotCancelable, "not cancelable"}));
    }
    co_return std::unique_ptr<a2a::A2aEventStream>(
        std::make_unique<a2a::testing::EventList>(std::move(items)));
  }
  // Echoes the id, so a test can tell its own request was decoded. A request without an id gives a
  // task with no field set, which Protobuf encodes as zero bytes.
  asio::awaitable<A2aServerResult<pb::Task>> get_task(pb::GetTaskRequest r,
                                                      A2aCallInfo m) override {
    calls.emplace_back("get_task", m);
    if (fail) co_return std::unexpected(*fail);
    pb::Task t;
    t.set_id(r.id());
    co_return t;
  }
  // Puts the request's context id into a single listed task, so one check covers both the request
  // field and the repeated field of the reply.
  asio::awaitable<A2aServerResult<pb::ListTasksResponse>> list_tasks(pb::ListTasksRequest r,
                                                                     A2aCallInfo m) override {
    calls.emplace_back("list_tasks", m);
    pb::ListTasksResponse out;
    out.add_tasks()->set_context_id(r.context_id());
    co_return out;
  }
  asio::awaitable<A2aServerResult<pb::Task>> cancel_task(pb::CancelTaskRequest r,
                                                         A2aCallInfo m) override {
    calls.emplace_back("cancel_task", m);
    pb::Task t;
    t.set_id(r.id());
    co_return t;
  }
  // Sends an artifact update, a kind of event that send_streaming_message does not produce, with
  // the requested task id in it.
  asio::awaitable<A2aServerResult<std::unique_ptr<a2a::A2aEventStream>>> subscribe_to_task(
      pb::SubscribeToTaskRequest r, A2aCallInfo m) override {
    calls.emplace_back("subscribe_to_task", m);
    pb::StreamResponse a;
    a.mutable_artifact_update()->set_task_id(r.id());
    std::vector<A2aServerResult<pb::StreamResponse>> items{a};
    co_return std::unique_ptr<a2a::A2aEventStream>(
        std::make_unique<a2a::testing::EventList>(std::move(items)));
  }
  // Request and reply are the same message type here, so the config goes back just as it arrived.
  asio::awaitable<A2aServerResult<pb::TaskPushNotificationConfig>>
  create_task_push_notification_config(pb::TaskPushNotificationConfig r, A2aCallInfo m) override {
    calls.emplace_back("create_task_push_notification_config", m);
    co_return r;
  }
  asio::awaitable<A2aServerResult<pb::TaskPushNotificationConfig>>
  get_task_push_notification_config(pb::GetTaskPushNotificationConfigRequest r,
                                    A2aCallInfo m) override {
    calls.emplace_back("get_task_push_notification_config", m);
    pb::TaskPushNotificationConfig c;
    c.set_id(r.id());
    co_return c;
  }
  asio::awaitable<A2aServerResult<pb::ListTaskPushNotificationConfigsResponse>>
  list_task_push_notification_configs(pb::ListTaskPushNotificationConfigsRequest r,
                                      A2aCallInfo m) override {
    calls.emplace_back("list_task_push_notification_configs", m);
    pb::ListTaskPushNotificationConfigsResponse out;
    out.add_configs()->set_task_id(r.task_id());
    co_return out;
  }
  // The request has nothing to echo, so the card carries a fixed name to recognise.
  asio::awaitable<A2aServerResult<pb::AgentCard>> get_extended_agent_card(
      pb::GetExtendedAgentCardRequest, A2aCallInfo m) override {
    calls.emplace_back("get_extended_agent_card", m);
    pb::AgentCard card;
    card.set_name("fake");
    co_return card;
  }
  // Success has no message to return; what the caller gets on the wire for it is checked in
  // EveryUnaryMethod.
  asio::awaitable<A2aServerResult<void>> delete_task_push_notification_config(
      pb::DeleteTaskPushNotificationConfigRequest, A2aCallInfo m) override {
    calls.emplace_back("delete_task_push_notification_config", m);
    if (fail) co_return std::unexpected(*fail);
    co_return A2aServerResult<void>{};
  }
};

// Runs the A2A service in bob's application and the client transport in alice's, so each call in
// these tests passes through both sides' encoding and error tables.
class A2aOverRpc : public rpc::testing::TwoApps {
 protected:
  // The base set-up comes first because the server and the channel are built on its two
  // applications. The handler is registered before serve is spawned, so that the first call
  // already finds its method.
  void SetUp() override {
    TwoApps::SetUp();
    server_ = std::make_unique<rpc::RpcServer>(bob_, bob_name_, std::nullopt, bob_->source());
    handler_ = std::make_shared<FakeHandler>();
    register_a2a_service(handler_, *server_);
    // Spawned rather than awaited, since the server has to keep running while the test makes its
    // calls.
    spawn(server_->serve(), served_);
    settle();
    channel_.emplace(rpc::RpcChannel::create(alice_, bob_name_, std::nullopt));
    transport_.emplace(*channel_);
  }
  // Goes in the reverse order of SetUp: the server is shut down while the applications it uses
  // still exist, and only then does the base take them down.
  void TearDown() override {
    rt::block_on(io_, server_->shutdown());
    settle();
    TwoApps::TearDown();
  }

  // Takes over the stream and gives its items in order, errors among them, so a test can check
  // both how many came and where an error stood.
  std::vector<A2aServerResult<pb::StreamResponse>> drain(std::unique_ptr<a2a::A2aEventStream> s) {
    return await(a2a::testing::collect_events(std::move(s)));
  }

  // Calls a method by name with ready-made bytes, going past the transport. Tests use it to send
  // payloads that are not valid requests, and to see the reply bytes and the RPC status before the
  // client table translates them.
  rpc::RpcResult<proto::Bytes> raw(std::string method, proto::Bytes payload) {
    return await(channel_->unary_call(std::string(a2a::kA2aServiceName), std::move(method),
                                      std::move(payload)));
  }

  // Members are destroyed in reverse order of declaration, so transport_ goes before the channel_
  // it was built from. Keep that order when adding members.
  std::unique_ptr<rpc::RpcServer> server_;
  std::shared_ptr<FakeHandler> handler_;
  std::optional<rpc::RpcResult<void>> served_;
  std::optional<rpc::RpcChannel> channel_;
  std::optional<KovaRpcTransport> transport_;
};

TEST_F(A2aOverRpc, SendMessageCarriesServiceParameters) {
  pb::SendMessageRequest req;
  req.mutable_message()->set_message_id("m-1");
  auto r =
      await(transport_->call<A2aMethod::SendMessage>({{"a2a-dst-did", {"did:key:z6Mk"}}}, req));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->task().id(), "m-1");
  ASSERT_EQ(handler_->calls.size(), 1u);
  // The handler sees the KOVARPC binding and every metadata entry, names in lower case.
  const auto& call = handler_->calls[0].second;
  EXPECT_EQ(call.binding, "KOVARPC");
  EXPECT_EQ(call.peer, "");
  EXPECT_EQ(param(call, "a2a-dst-did"), "did:key:z6Mk");
  EXPECT_EQ(param(call, "service"), "lf.a2a.v1.A2AService");
  EXPECT_EQ(param(call, "method"), "SendMessage");
  // The test passes only a2a-dst-did; the other entries are added on the way. The id differs from
  // call to call, so only its length is checked.
  EXPECT_EQ(param(call, "rpc-id").value_or("").size(), 36u);
  EXPECT_TRUE(param(call, "kovarpc-timeout").has_value());
  EXPECT_TRUE(std::is_sorted(call.params.begin(), call.params.end()));

  // The handler succeeds here but sets no payload in its response, and the caller must get an
  // internal error instead of an empty result.
  req.mutable_message()->set_message_id("empty");
  auto empty = await(transport_->call<A2aMethod::SendMessage>({}, req));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(jsonrpc_code(empty.error().kind), -32603);
  EXPECT_EQ(empty.error().message, "empty SendMessageResponse payload");
}

// Covers the unary methods other than SendMessage. The requests carry different values and the
// fake echoes them, so an entry wired to the wrong operation would show as a wrong or missing
// value.
TEST_F(A2aOverRpc, EveryUnaryMethod) {
  pb::GetTaskRequest get;
  get.set_id("t1");
  auto task = await(transport_->call<A2aMethod::GetTask>({}, get));
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->id(), "t1");
  pb::ListTasksRequest list;
  list.set_context_id("c1");
  auto tasks = await(transport_->call<A2aMethod::ListTasks>({}, list));
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(tasks->tasks(0).context_id(), "c1");
  pb::CancelTaskRequest cancel;
  cancel.set_id("t2");
  auto cancelled = await(transport_->call<A2aMethod::CancelTask>({}, cancel));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->id(), "t2");
  pb::TaskPushNotificationConfig config;
  config.set_url("https://example.invalid/hook");
  auto created = await(transport_->call<A2aMethod::CreateTaskPushNotificationConfig>({}, config));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->url(), config.url());
  pb::GetTaskPushNotificationConfigRequest get_config;
  get_config.set_id("p1");
  auto got = await(transport_->call<A2aMethod::GetTaskPushNotificationConfig>({}, get_config));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id(), "p1");
  pb::ListTaskPushNotificationConfigsRequest list_configs;
  list_configs.set_task_id("t3");
  auto configs =
      await(transport_->call<A2aMethod::ListTaskPushNotificationConfigs>({}, list_configs));
  ASSERT_TRUE(configs.has_value());
  EXPECT_EQ(configs->configs(0).task_id(), "t3");
  // A parameter is passed on purpose: the empty list checked below shows that this method drops
  // it, not merely that there was none.
  auto card = await(transport_->call<A2aMethod::GetExtendedAgentCard>(
      {{"x", {"y"}}}, pb::GetExtendedAgentCardRequest{}));
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->name(), "fake");
  // back() is the card call only as long as no other call is made in between, so these checks must
  // stay ahead of the delete.
  EXPECT_EQ(handler_->calls.back().second.binding, "KOVARPC");
  EXPECT_TRUE(handler_->calls.back().second.params.empty());  // no call metadata
  auto deleted = await(transport_->call<A2aMethod::DeleteTaskPushNotificationConfig>(
      {}, pb::DeleteTaskPushNotificationConfigRequest{}));
  EXPECT_TRUE(deleted.has_value());
  // The delete's reply is exactly one byte 0x00.
  auto bytes = raw("DeleteTaskPushNotificationConfig", {});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, proto::Bytes{0x00});
  // A zero-length request decodes with every field at its default.
  auto blank = raw("GetTask", {});
  ASSERT_TRUE(blank.has_value());
  // The fake copies the empty id into its task, and a task with only default fields encodes to
  // nothing, so the successful reply is empty too.
  EXPECT_TRUE(blank->empty());
  EXPECT_TRUE(transport_->release().has_value());
}

TEST_F(A2aOverRpc, UndecodableRequests) {
  // The label is the request's message type, which does not always follow the method's name:
  // creating a push config takes the config itself, and SendStreamingMessage shares
  // SendMessageRequest.
  const struct {
    std::string method;
    std::string label;
  } kCases[] = {{"GetTask", "GetTaskRequest"},
                {"CreateTaskPushNotificationConfig", "TaskPushNotificationConfig"},
                {"SubscribeToTask", "SubscribeToTaskRequest"},
                {"SendStreamingMessage", "SendMessageRequest"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    // 0xFF cannot start any Protobuf message on its own: its top bit says the field tag goes on in
    // another byte, and there is none.
    auto r = raw(c.method, {0xFF});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), rpc::RpcCode::InvalidArgument);
    EXPECT_EQ(r.error().text(),
              "invalid " + c.label + " payload: failed to decode Protobuf message");
  }
  // Decoding fails before the handler is reached, so it has recorded nothing.
  EXPECT_TRUE(handler_->calls.empty());
  // Method names are case-sensitive. The empty payload would decode, so the refusal comes from the
  // name alone.
  auto lower = raw("sendMessage", {});
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().code(), rpc::RpcCode::Unimplemented);
}

TEST_F(A2aOverRpc, StreamingMethods) {
  pb::SendMessageRequest req;
  req.mutable_message()->set_message_id("s-1");
  auto items = drain(transport_->open<A2aMethod::SendStreamingMessage>({}, req));
  // The end of the stream is not an item: the count is just the two scripted events.
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items[0].has_value());
  EXPECT_EQ(items[0]->task().id(), "s-1");
  ASSERT_TRUE(items[1].has_value());
  EXPECT_EQ(items[1]->status_update().status().state(), pb::TASK_STATE_WORKING);

  // The stream opens and then gives an error as its only item, with code and message intact after
  // the round trip.
  req.mutable_message()->set_message_id("err-first");
  auto first = drain(transport_->open<A2aMethod::SendStreamingMessage>({}, req));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_FALSE(first[0].has_value());
  EXPECT_EQ(jsonrpc_code(first[0].error().kind), -32001);
  EXPECT_EQ(first[0].error().message, "no such task");

  req.mutable_message()->set_message_id("err-after");
  auto after = drain(transport_->open<A2aMethod::SendStreamingMessage>({}, req));
  // Events sent ahead of an error are still delivered, and the error comes last: task, update,
  // error.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(after[1].has_value());
  ASSERT_FALSE(after[2].has_value());
  EXPECT_EQ(jsonrpc_code(after[2].error().kind), -32002);

  pb::SubscribeToTaskRequest sub;
  sub.set_id("t9");
  auto updates = drain(transport_->open<A2aMethod::SubscribeToTask>({}, sub));
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_TRUE(updates[0].has_value());
  EXPECT_EQ(updates[0]->artifact_update().task_id(), "t9");

  // An operation that fails before its stream: one error, no events.
  handler_->fail = A2aServerError{A2aErrorKind::UnsupportedOperation, "unsupported"};
  // The request still holds "err-after", which would give three items; a single one shows that the
  // operation was refused before its script began. The error arrives as an item because open hands
  // back a stream either way.
  auto refused = drain(transport_->open<A2aMethod::SendStreamingMessage>({}, req));
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_FALSE(refused[0].has_value());
  EXPECT_EQ(jsonrpc_code(refused[0].error().kind), -32002);
}

// Every row of the server table, through the wire and back through the client table.
TEST_F(A2aOverRpc, ErrorMappingEndToEnd) {
  // Raised kinds and the codes they arrive as. Six kinds share -32002, four share -32602 and three
  // share -32603; only TaskNotFound has a code to itself.
  const struct {
    A2aErrorKind raised;
    int arrives;
  } kCases[] = {{A2aErrorKind::TaskNotFound, -32001},
                {A2aErrorKind::ParseError, -32602},
                {A2aErrorKind::InvalidParams, -32602},
                {A2aErrorKind::InvalidRequest, -32602},
                {A2aErrorKind::ContentTypeNotSupported, -32602},
                {A2aErrorKind::Internal, -32603},
                {A2aErrorKind::InvalidAgentResponse, -32603},
                {A2aErrorKind::VersionNotSupported, -32002},
                {A2aErrorKind::ExtensionSupportRequired, -32002},
                {A2aErrorKind::ExtendedAgentCardNotConfigured, -32002},
                {A2aErrorKind::UnsupportedOperation, -32002},
                {A2aErrorKind::PushNotificationNotSupported, -32002},
                {A2aErrorKind::TaskNotCancelable, -32002},
                {A2aErrorKind::MethodNotFound, -32603}};
  pb::GetTaskRequest get;
  get.set_id("t");
  for (const auto& c : kCases) {
    const int raised = jsonrpc_code(c.raised);
    SCOPED_TRACE(raised);
    // Replaces the previous row's error. The raised code is part of the text because many rows
    // arrive as the same code: the message then proves that the reply belongs to this row.
    handler_->fail = A2aServerError{c.raised, "error " + std::to_string(raised)};
    auto r = await(transport_->call<A2aMethod::GetTask>({}, get));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(jsonrpc_code(r.error().kind), c.arrives);
    EXPECT_EQ(r.error().message, "error " + std::to_string(raised));
  }
}

TEST_F(A2aOverRpc, RegisteringAgainReplacesTheEntries) {
  // One entry for each operation of the handler, registered by SetUp. An operation added to the
  // service changes this number.
  EXPECT_EQ(server_->num_handlers(), 11u);
  auto other = std::make_shared<FakeHandler>();
  register_a2a_service(other, *server_);
  // Entries are keyed by service and method name, so a second registration overwrites them and the
  // count stays at 11.
  EXPECT_EQ(server_->num_handlers(), 11u);
  EXPECT_NE(server_->lookup("lf.a2a.v1.A2AService/SendMessage"), nullptr);
  EXPECT_EQ(server_->lookup("lf.a2a.v1.A2AService/sendMessage"), nullptr);
}

}  // namespace
}  // namespace parlanx::fabric::a2a_rpc
