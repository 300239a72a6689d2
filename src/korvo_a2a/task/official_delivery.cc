/*
 * Turns one text into an A2A SendMessage request and sends it over a channel opened for that
 * message alone. deliver_over_official_binding connects, builds the request with task_request,
 * sends it and closes, turning a failure to connect or send into a LiveTaskError. send_and_close
 * does the sending on a transport the caller already has.
 */
#include "korvo_a2a/task/official_delivery.h"

#include "crypto/uuid/uuid.h"

namespace parlanx::korvo_a2a::task {

namespace asio = boost::asio;
namespace pb = lf::a2a::v1;

korvo_a2a::CallParams live_task_call_params() {
  return {{"A2A-Version", "1.0"}};
}

pb::SendMessageRequest task_request(std::string_view text,
                                    const std::optional<std::string>& remote_did) {
  pb::Message message;
  // Each request gets a new id, so a resend of the same task is a different message to the peer.
  message.set_message_id(crypto::uuid::v7_string());
  message.set_role(pb::ROLE_USER);
  message.add_parts()->set_text(std::string(text));
  if (remote_did) message = korvo_a2a::with_destination_did(std::move(message), *remote_did);
  pb::SendMessageRequest request;
  *request.mutable_message() = std::move(message);
  return request;
}

asio::awaitable<korvo_a2a::A2aResult<pb::SendMessageResponse>> send_and_close(
    korvo_a2a::A2aTransport& client, const pb::SendMessageRequest& request) {
  const auto params = live_task_call_params();
  auto response = co_await client.send_message(request, params);
  if (!response) co_return response;
  // Reached only with a reply in hand; a failed send has already returned its own error.
  auto closed = co_await client.close();
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return response;
}

asio::awaitable<std::expected<pb::SendMessageResponse, LiveTaskError>>
deliver_over_official_binding(korvo_a2a::A2aLocator locator, korvo_a2a::A2aCallContext context,
                              std::string_view text, const LiveA2aTaskAdapter& adapter,
                              const LiveA2aTask& task) {
  // Taken now because the locator is moved into connect, and the error below still has to name it.
  const std::string display = locator.to_uri();
  auto channel = co_await korvo_a2a::A2AChannel::connect(
      std::move(locator), std::move(context), std::make_shared<korvo_a2a::RequireDidPolicy>());
  if (!channel) {
    co_return std::unexpected(LiveTaskError{LiveTaskError::Connect{display, channel.error()}});
  }
  // The request and its parameters are named locals, so they outlive the suspended send.
  const auto request = task_request(text, adapter.remote_did);
  const auto params = live_task_call_params();
  auto response = co_await channel->send_message(request, params);
  if (!response) {
    co_return std::unexpected(LiveTaskError{LiveTaskError::Send{task.task_id, response.error()}});
  }
  (void)co_await channel->close();
  // The reply stands whatever close reported, since an error here would make an answered task look
  // unsent.
  co_return std::move(*response);
}

}  // namespace parlanx::korvo_a2a::task
