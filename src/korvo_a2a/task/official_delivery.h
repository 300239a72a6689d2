#pragma once
// Delivery of one proven task text over an official A2A binding: connect, shape the message,
// send it with the protocol version as call parameter, close.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "a2a/proto/a2a.pb.h"
#include "korvo_a2a/channel.h"
#include "korvo_a2a/task/live_task.h"

namespace parlanx::korvo_a2a::task {

/// The call parameters of every live task call: "A2A-Version" = "1.0".
korvo_a2a::CallParams live_task_call_params();

/// task_request is the SendMessage request of one task: a user message with one text part, a
/// fresh version 7 UUID as its id and, when the peer's DID is known, "a2a-dst-did".
lf::a2a::v1::SendMessageRequest task_request(std::string_view text,
                                             const std::optional<std::string>& remote_did);

/// send_and_close sends, then closes; a close failure replaces the reply.
boost::asio::awaitable<korvo_a2a::A2aResult<lf::a2a::v1::SendMessageResponse>> send_and_close(
    korvo_a2a::A2aTransport& client, const lf::a2a::v1::SendMessageRequest& request);

/// deliver_over_official_binding connects by `locator` under RequireDidPolicy, sends the task
/// and closes (a close failure is ignored). Failures: "A2A connect {}: {}" and
/// "failed to send A2A task {}: {}".
boost::asio::awaitable<std::expected<lf::a2a::v1::SendMessageResponse, LiveTaskError>>
deliver_over_official_binding(korvo_a2a::A2aLocator locator, korvo_a2a::A2aCallContext context,
                              std::string_view text, const LiveA2aTaskAdapter& adapter,
                              const LiveA2aTask& task);

}  // namespace parlanx::korvo_a2a::task
