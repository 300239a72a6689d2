/*
 * Stands in for an A2A server in tests: both its operations and the event streams that two of them
 * hand out. An error can appear at two levels: as the result of the operation itself, in which
 * case there is no stream, or as an item within a stream, which does not end it. A fake can
 * override a streaming operation to return an EventList, and collect_events turns such a stream
 * back into a vector.
 */
#pragma once
// A2A request handlers for tests. UnsupportedA2aHandler answers every operation with
// UnsupportedOperation, so that a fake overrides only the operations its test uses;
// EventList is an event stream that yields a fixed list of events and errors, and
// collect_events reads a stream to its end.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "a2a/proto/a2a.pb.h"
#include "a2a/request_handler.h"

namespace parlanx::a2a::testing {

class EventList final : public A2aEventStream {
 public:
  explicit EventList(std::vector<A2aServerResult<pb::StreamResponse>> items)
      : items_(std::move(items)) {}
  // An error is an item like the others; nullopt alone means the end. With two items, the first
  // two calls yield them, and the third and later calls yield nullopt. Items are copied out, so
  // items_ keeps its size and next_ alone marks the position.
  boost::asio::awaitable<std::optional<A2aServerResult<pb::StreamResponse>>> next() override {
    if (next_ >= items_.size()) co_return std::nullopt;
    co_return items_[next_++];
  }

 private:
  std::vector<A2aServerResult<pb::StreamResponse>> items_;
  std::size_t next_ = 0;
};

inline boost::asio::awaitable<std::vector<A2aServerResult<pb::StreamResponse>>> collect_events(
    std::unique_ptr<A2aEventStream> stream) {
  std::vector<A2aServerResult<pb::StreamResponse>> items;
  for (;;) {
    auto taking = stream->next();
    auto item = co_await std::move(taking);
    // An error item does not stop the loop but is kept in its place, so the caller must check each
    // result. A stream that never yields nullopt would be read for ever.
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

class UnsupportedA2aHandler : public A2aRequestHandler {
 public:
  explicit UnsupportedA2aHandler(std::string message = "unsupported")
      : message_(std::move(message)) {}

  template <class T>
  using Answer = boost::asio::awaitable<A2aServerResult<T>>;
  using Events = std::unique_ptr<A2aEventStream>;

  // An asio awaitable starts running only once awaited, and message_ is read through `this` at
  // that point, so the handler must outlive the awaitable.
  Answer<pb::SendMessageResponse> send_message(pb::SendMessageRequest, A2aCallInfo) override {
    co_return std::unexpected(unsupported());
  }
  Answer<Events> send_streaming_message(pb::SendMessageRequest, A2aCallInfo) override {
    co_return std::unexpected(unsupported());
  }
  Answer<pb::Task> get_task(pb::GetTaskRequest, A2aCallInfo) override {
    co_return std::unexpected(unsupported());
  }
  Answer<pb::ListTasksResponse> list_tasks(pb::ListTasksRequest, A2aCallInfo) override {
    co_return std::unexpected(unsupported());
  }
  Answer<pb::Task> cancel_task(pb::CancelTaskRequest, A2aCallInfo) override {
    co_return std::unexpected(unsupported());
  }
  Answer<Events> subscribe_to_task(pb::SubscribeToTaskRequest, A2aCallInfo) override {
    co_return std::unexpected(unsupported());
  }
  Answer<pb::TaskPushNotificationConfig> create_task_push_notification_config(
      pb::TaskPushNotificationConfig, A2aCallInfo) override {
    co_return std::unexpected(unsupported());
  }
  Answer<pb::TaskPushNotificationConfig> get_task_push_notification_config(
      pb::GetTaskPushNotificationConfigRequest, A2aCallInfo) override {
    co_return std::unexpected(unsupported());
  }
  Answer<pb::ListTaskPushNotificationConfigsResponse> list_task_push_notification_configs(
      pb::ListTaskPushNotificationConfigsRequest, A2aCallInfo) override {
    co_return std::unexpected(unsupported());
  }
  Answer<pb::AgentCard> get_extended_agent_card(pb::GetExtendedAgentCardRequest,
                                                A2aCallInfo) override {
    co_return std::unexpected(unsupported());
  }
  Answer<void> delete_task_push_notification_config(pb::DeleteTaskPushNotificationConfigRequest,
                                                    A2aCallInfo) override {
    co_return std::unexpected(unsupported());
  }

 protected:
  // Copies message_ into each error; derived fakes can return it from their own overrides too.
  A2aServerError unsupported() const {
    return A2aServerError{A2aErrorKind::UnsupportedOperation, message_};
  }

 private:
  std::string message_;
};

}  // namespace parlanx::a2a::testing
