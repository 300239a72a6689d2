#include "fabric/rpc/rpc_session.h"

#include <array>
#include <deque>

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
    auto publishing = publish_on(session, requester, std::move(**item), rpc_metadata_with_id(rpc_id));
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

asio::awaitable<RpcResult<void>> RpcSession::send_unary_response(RpcResult<proto::Bytes> result) const {
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto publishing = publish_on(session, requester, std::move(*result), rpc_metadata_with_id(rpc_id));
  auto published = co_await std::move(publishing);
  if (!published)
    co_return std::unexpected(
        RpcError::rpc(RpcCode::Internal, "Failed to send response: " + published.error().text()));
  auto ending = send_end_of_stream();
  auto eos = co_await std::move(ending);
  if (!eos) co_return std::unexpected(std::move(eos.error()));
  // The two completions are waited for here, in order, as wait_all does for a stream; this runs
  // for every unary call.
  const std::array<session::CompletionHandle*, 2> handles{&*published, &*eos};
  for (session::CompletionHandle* handle : handles) {
    auto waiting = handle->wait();
    auto done = co_await std::move(waiting);
    if (!done) co_return std::unexpected(completion_failed(done.error()));
  }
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
  auto publishing = publish_on(session, requester, std::move(payload),
                               rpc_status_metadata(error.code(), rpc_id));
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
