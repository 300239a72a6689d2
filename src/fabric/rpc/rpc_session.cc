#include "fabric/rpc/rpc_session.h"

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "fabric/rpc/session_wrapper.h"
#include "log/log.h"

namespace parlanx::fabric::rpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReplyTarget = "kova_rpc::rpc_session";

// completion_failed: what a reply ends with when the session reports one of its messages failed.
RpcError completion_failed(const session::SessionError& e) {
  return RpcError::rpc(RpcCode::Internal, "Failed to complete sending: " + e.text());
}

// wait_oldest waits for the oldest completion still held and lets it go; a failure ends the
// reply.
asio::awaitable<RpcResult<void>> wait_oldest(std::deque<session::CompletionHandle>& handles) {
  auto waiting = handles.front().wait();
  auto done = co_await std::move(waiting);
  handles.pop_front();
  if (!done) co_return std::unexpected(completion_failed(done.error()));
  co_return RpcResult<void>{};
}

// wait_all waits for the reply's remaining completions; the first failure ends the reply.
asio::awaitable<RpcResult<void>> wait_all(std::deque<session::CompletionHandle>& handles) {
  while (!handles.empty()) {
    auto waiting = wait_oldest(handles);
    if (auto r = co_await std::move(waiting); !r) co_return r;
  }
  co_return RpcResult<void>{};
}

// wait_both waits for two completions in one wait, in whatever order they come: the first
// failure ends it, as the first success of both does.
asio::awaitable<session::SessionResult<void>> wait_both(session::CompletionHandle a,
                                                        session::CompletionHandle b) {
  struct Join {
    std::mutex mu;
    std::optional<rt::OneshotSender<session::SessionResult<void>>> tx;
    int remaining = 2;
  };
  auto [tx, rx] = rt::oneshot<session::SessionResult<void>>();
  auto join = std::make_shared<Join>();
  join->tx.emplace(std::move(tx));
  auto done = [join](session::SessionResult<void> r) {
    std::optional<rt::OneshotSender<session::SessionResult<void>>> out;
    {
      std::lock_guard lock(join->mu);
      if (!join->tx || (r && --join->remaining > 0)) return;
      out = std::move(join->tx);
      join->tx.reset();
    }
    (void)out->send(std::move(r));
  };
  std::move(a).on_done(done);
  std::move(b).on_done(done);
  auto receiving = rx.recv();
  auto got = co_await std::move(receiving);
  if (!got) co_return std::unexpected(session::SessionError::AckReception{"channel closed"});
  co_return std::move(*got);
}

}  // namespace

asio::awaitable<RpcResult<void>> RpcSession::send_response_stream(ResponseStream& stream) const {
  // A long stream holds at most kReplyWindow completions: past it, the oldest is waited for
  // before the next item is taken, so memory stays bounded and a slow caller slows the stream.
  std::deque<session::CompletionHandle> handles;
  for (;;) {
    if (handles.size() >= kReplyWindow) {
      auto waiting = wait_oldest(handles);
      if (auto r = co_await std::move(waiting); !r) co_return r;
    }
    auto taking = stream.next();
    auto item = co_await std::move(taking);
    if (!item) break;
    if (!item->has_value()) co_return std::unexpected(std::move(item->error()));
    auto publishing =
        publish_on(session, requester, std::move(**item), rpc_metadata_with_id(rpc_id));
    auto published = co_await std::move(publishing);
    if (!published)
      co_return std::unexpected(
          RpcError::rpc(RpcCode::Internal, "Failed to send response: " + published.error().text()));
    handles.push_back(std::move(*published));
  }
  auto ending = send_end_of_stream();
  auto eos = co_await std::move(ending);
  if (!eos) co_return std::unexpected(std::move(eos.error()));
  handles.push_back(std::move(*eos));
  co_return co_await wait_all(handles);
}

asio::awaitable<RpcResult<void>> RpcSession::send_unary_response(
    RpcResult<proto::Bytes> result) const {
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The response, then the end-of-stream marker: each goes to the session's channel at once
  // when it has room, as it nearly always has, and waits for room otherwise; this runs for
  // every unary call. A message refused ends the reply before the next is sent.
  std::array<session::OutgoingMessage, 2> messages{
      session->prepare_publish(requester, std::move(*result), std::string(kPayloadType),
                               rpc_metadata_with_id(rpc_id)),
      session->prepare_publish(requester, {}, std::string(kPayloadType),
                               rpc_status_metadata(RpcCode::Ok, rpc_id))};
  constexpr std::array<std::string_view, 2> kRefused{"Failed to send response: ",
                                                     "Failed to send EOS: "};
  std::vector<session::CompletionHandle> handles;
  handles.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto queued = session->try_queue(messages[i]);
    if (!queued) {
      auto queueing = session->queue(std::move(messages[i]));
      queued.emplace(co_await std::move(queueing));
    }
    if (!*queued)
      co_return std::unexpected(
          RpcError::rpc(RpcCode::Internal,
                        std::string(kRefused[i]) + session::format_error_chain(queued->error())));
    handles.push_back(std::move(**queued));
  }
  auto waiting = wait_both(std::move(handles[0]), std::move(handles[1]));
  auto done = co_await std::move(waiting);
  if (!done) co_return std::unexpected(completion_failed(done.error()));
  co_return RpcResult<void>{};
}

asio::awaitable<RpcResult<session::CompletionHandle>> RpcSession::send_end_of_stream(
    std::optional<proto::MetadataMap> extra) const {
  proto::MetadataMap metadata = rpc_status_metadata(RpcCode::Ok, rpc_id);
  // The extra entries move in, written over the marker's own.
  if (extra) merge_metadata(metadata, std::move(*extra));
  auto publishing = publish_on(session, requester, {}, std::move(metadata));
  auto published = co_await std::move(publishing);
  if (!published)
    co_return std::unexpected(
        RpcError::rpc(RpcCode::Internal, "Failed to send EOS: " + published.error().text()));
  co_return std::move(*published);
}

asio::awaitable<RpcResult<void>> RpcSession::send_error(const RpcError& error,
                                                        std::function<void()> queued) const {
  const std::string message = error.message();
  proto::Bytes payload(message.begin(), message.end());
  // The error goes to the caller that asked, also on a group session.
  auto publishing =
      publish_on(session, requester, std::move(payload), rpc_status_metadata(error.code(), rpc_id));
  auto published = co_await std::move(publishing);
  if (queued) queued();
  if (!published)
    co_return std::unexpected(
        RpcError::rpc(RpcCode::Internal, "Failed to send error: " + published.error().text()));
  auto waiting = published->wait();
  auto done = co_await std::move(waiting);
  if (!done) {
    log::warn(kReplyTarget, "Failed to send error response", {{"error", done.error().text()}});
    co_return std::unexpected(
        RpcError::rpc(RpcCode::Internal, "Failed to complete error send: " + done.error().text()));
  }
  co_return RpcResult<void>{};
}

}  // namespace parlanx::fabric::rpc
