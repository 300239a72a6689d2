/*
 * Adapts one A2A request handler to the interface the fabric transport calls. Each request method
 * turns call metadata into call information, passes the request on to the shared inner handler,
 * awaits it and converts the outcome: values are moved through unchanged, errors are rebuilt as
 * fabric errors. Streaming calls differ in that the opened stream is wrapped and its events are
 * pulled later, one at a time. The adapter keeps no state of its own beyond the pointer to the
 * inner handler.
 */
#include "cli/commands/register/fabric_handler.h"

#include <algorithm>

#include "common/text.h"
#include "korvo_a2a/proto/a2a.pb.h"

namespace parlanx::cli {

namespace asio = boost::asio;
namespace pb = ::lf::a2a::v1;
using fabric::a2a_rpc::A2aRpcResult;
using fabric::a2a_rpc::CallMetadata;

namespace {

// Shared exit of the unary methods. The error is tested first because an expected that holds an
// error must not be dereferenced.
template <class T>
A2aRpcResult<T> relay(korvo_a2a::A2aServerResult<T> answer) {
  if (!answer) return std::unexpected(to_fabric_error(answer.error()));
  // The choice has to be made at compile time: with a void T there is no value to move out, so the
  // other branch would not compile.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*answer);
  }
}

// The official side's events, each a success on the fabric side: its streams end, they do not
// fail midway.
class RelayedEvents final : public fabric::a2a_rpc::A2aEventStream {
 public:
  explicit RelayedEvents(std::unique_ptr<korvo_a2a::A2aEventStream> inner)
      : inner_(std::move(inner)) {}
  // Each call takes one event from the inner stream, with no buffering. The outer optional tells
  // the end of the stream, the inner result an event, so an empty return means finished and not
  // failed. The coroutine uses inner_ after it starts, so this object must outlive a pending call.
  asio::awaitable<std::optional<A2aRpcResult<pb::StreamResponse>>> next() override {
    auto taking = inner_->next();
    auto event = co_await std::move(taking);
    if (!event) co_return std::nullopt;
    co_return A2aRpcResult<pb::StreamResponse>(std::move(*event));
  }

 private:
  std::unique_ptr<korvo_a2a::A2aEventStream> inner_;
};

// An error can be reported only here, at opening. Once the wrapper is returned, it owns the inner
// stream and destroys it along with itself.
A2aRpcResult<std::unique_ptr<fabric::a2a_rpc::A2aEventStream>> relay_stream(
    korvo_a2a::A2aServerResult<std::unique_ptr<korvo_a2a::A2aEventStream>> opened) {
  if (!opened) return std::unexpected(to_fabric_error(opened.error()));
  return std::make_unique<RelayedEvents>(std::move(*opened));
}

}  // namespace

korvo_a2a::A2aCallInfo call_info_from_metadata(const CallMetadata& metadata) {
  korvo_a2a::A2aCallInfo call;
  call.binding = std::string(kFabricBindingName);
  call.params.reserve(metadata.size());
  for (const auto& [name, value] : metadata)
    call.params.emplace_back(common::text::to_ascii_lower(name), value);
  // Sorting comes after the lower-casing, which can change the order: "B", "a" are in byte order,
  // but become "b", "a" and need swapping. Nothing is merged, so names that differed only in case
  // both stay.
  std::sort(call.params.begin(), call.params.end());
  return call;
}

fabric::a2a_rpc::A2aRpcError to_fabric_error(const korvo_a2a::A2aServerError& error) {
  return fabric::a2a_rpc::A2aRpcError{korvo_a2a::jsonrpc_code(error.kind), error.message,
                                      std::nullopt};
}

// Every method dereferences the handler without a check, so it must not be null.
FabricA2aHandler::FabricA2aHandler(std::shared_ptr<korvo_a2a::A2aRequestHandler> inner)
    : inner_(std::move(inner)) {}

asio::awaitable<A2aRpcResult<pb::SendMessageResponse>> FabricA2aHandler::send_message(
    pb::SendMessageRequest request, CallMetadata metadata) {
  // An asio awaitable starts running only when awaited, and the temporary call information is gone
  // by the end of this statement. The inner method therefore has to take it by value; the same
  // holds for the other methods here.
  auto calling = inner_->send_message(std::move(request), call_info_from_metadata(metadata));
  auto answer = co_await std::move(calling);
  co_return relay(std::move(answer));
}

// This coroutine ends once the stream is open, before the caller reads any event through next(),
// so its metadata parameter does not last as long as the stream.
asio::awaitable<A2aRpcResult<std::unique_ptr<fabric::a2a_rpc::A2aEventStream>>>
FabricA2aHandler::send_streaming_message(pb::SendMessageRequest request, CallMetadata metadata) {
  auto opening =
      inner_->send_streaming_message(std::move(request), call_info_from_metadata(metadata));
  auto opened = co_await std::move(opening);
  co_return relay_stream(std::move(opened));
}

asio::awaitable<A2aRpcResult<pb::Task>> FabricA2aHandler::get_task(pb::GetTaskRequest request,
                                                                   CallMetadata metadata) {
  auto calling = inner_->get_task(std::move(request), call_info_from_metadata(metadata));
  auto answer = co_await std::move(calling);
  co_return relay(std::move(answer));
}

asio::awaitable<A2aRpcResult<pb::ListTasksResponse>> FabricA2aHandler::list_tasks(
    pb::ListTasksRequest request, CallMetadata metadata) {
  auto calling = inner_->list_tasks(std::move(request), call_info_from_metadata(metadata));
  auto answer = co_await std::move(calling);
  co_return relay(std::move(answer));
}

asio::awaitable<A2aRpcResult<pb::Task>> FabricA2aHandler::cancel_task(pb::CancelTaskRequest request,
                                                                      CallMetadata metadata) {
  auto calling = inner_->cancel_task(std::move(request), call_info_from_metadata(metadata));
  auto answer = co_await std::move(calling);
  co_return relay(std::move(answer));
}

asio::awaitable<A2aRpcResult<std::unique_ptr<fabric::a2a_rpc::A2aEventStream>>>
FabricA2aHandler::subscribe_to_task(pb::SubscribeToTaskRequest request, CallMetadata metadata) {
  auto opening = inner_->subscribe_to_task(std::move(request), call_info_from_metadata(metadata));
  auto opened = co_await std::move(opening);
  co_return relay_stream(std::move(opened));
}

asio::awaitable<A2aRpcResult<pb::TaskPushNotificationConfig>>
FabricA2aHandler::create_task_push_notification_config(pb::TaskPushNotificationConfig request,
                                                       CallMetadata metadata) {
  auto calling = inner_->create_task_push_notification_config(std::move(request),
                                                              call_info_from_metadata(metadata));
  auto answer = co_await std::move(calling);
  co_return relay(std::move(answer));
}

asio::awaitable<A2aRpcResult<pb::TaskPushNotificationConfig>>
FabricA2aHandler::get_task_push_notification_config(
    pb::GetTaskPushNotificationConfigRequest request, CallMetadata metadata) {
  auto calling = inner_->get_task_push_notification_config(std::move(request),
                                                           call_info_from_metadata(metadata));
  auto answer = co_await std::move(calling);
  co_return relay(std::move(answer));
}

asio::awaitable<A2aRpcResult<pb::ListTaskPushNotificationConfigsResponse>>
FabricA2aHandler::list_task_push_notification_configs(
    pb::ListTaskPushNotificationConfigsRequest request, CallMetadata metadata) {
  auto calling = inner_->list_task_push_notification_configs(std::move(request),
                                                             call_info_from_metadata(metadata));
  auto answer = co_await std::move(calling);
  co_return relay(std::move(answer));
}

// The fabric passes no metadata for this call, so the inner handler sees the binding name with an
// empty parameter list.
asio::awaitable<A2aRpcResult<pb::AgentCard>> FabricA2aHandler::get_extended_agent_card(
    pb::GetExtendedAgentCardRequest request) {
  auto calling =
      inner_->get_extended_agent_card(std::move(request), call_info_from_metadata(CallMetadata{}));
  auto answer = co_await std::move(calling);
  co_return relay(std::move(answer));
}

// Success carries no value, so relay takes its void branch here.
asio::awaitable<A2aRpcResult<void>> FabricA2aHandler::delete_task_push_notification_config(
    pb::DeleteTaskPushNotificationConfigRequest request, CallMetadata metadata) {
  auto calling = inner_->delete_task_push_notification_config(std::move(request),
                                                              call_info_from_metadata(metadata));
  auto answer = co_await std::move(calling);
  co_return relay(std::move(answer));
}

}  // namespace parlanx::cli
