#include "fabric/rpc/call_request.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "log/log.h"

namespace parlanx::fabric::rpc::channel_internal {

namespace asio = boost::asio;

void SendOutcome::fail(RpcError error) {
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = std::move(error);
}

std::optional<RpcError> SendOutcome::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

SendReport::SendReport(std::shared_ptr<SendOutcome> outcome,
                       std::shared_ptr<PendingResponseTable> pending, std::string rpc_id)
    : outcome_(std::move(outcome)), pending_(std::move(pending)), rpc_id_(std::move(rpc_id)) {}

SendReport::~SendReport() {
  if (outcome_)
    report(std::unexpected(
        RpcError::rpc(RpcCode::Internal, "Send task panicked: task was cancelled")));
}

void SendReport::report(RpcResult<void> result) {
  auto outcome = std::move(outcome_);
  if (!outcome || result) return;
  outcome->fail(std::move(result.error()));
  pending_->remove_pending_response(rpc_id_);
}

namespace {

// The messages of a call's request side, in the order they go: the request, then the request
// end-of-stream marker.
constexpr std::size_t kRequestMessages = 2;

// publish_failed: what a call ends with when the session refuses its message `index`.
RpcError publish_failed(std::size_t index, const session::SessionError& e) {
  const std::string chain = session::format_error_chain(e);
  return RpcError::rpc(RpcCode::Internal, index == 0 ? chain : "Failed to send EOS: " + chain);
}

// RequestEnd: the request side of one call once both its messages are with the session. Their
// completions hand their results over as they come, on the thread that reports them, with no
// task waiting for them: the last one in has the closing marker sent, from the channel's
// executor, or reports the first failure in sending order to the call. A closing marker that has
// to wait for room in the session's channel is sent by a task of the channel. Once the channel
// has gone, no marker is sent: its tasks would have gone with it.
class RequestEnd : public std::enable_shared_from_this<RequestEnd> {
 public:
  RequestEnd(std::shared_ptr<session::SessionController> session, proto::Name destination,
             std::string service, std::string method, std::string rpc_id,
             std::weak_ptr<RpcChannel::State> channel, SendReport report)
      : session_(std::move(session)),
        destination_(std::move(destination)),
        service_(std::move(service)),
        method_(std::move(method)),
        rpc_id_(std::move(rpc_id)),
        channel_(std::move(channel)),
        report_(std::move(report)) {}

  // watch hands `handles` (the request's, then the marker's) their callbacks.
  static void watch(const std::shared_ptr<RequestEnd>& self,
                    std::array<session::CompletionHandle, kRequestMessages>&& handles) {
    for (std::size_t i = 0; i < kRequestMessages; ++i)
      std::move(handles[i]).on_done([self, i](session::SessionResult<void> done) {
        self->completed(i, std::move(done));
      });
  }

  // send_rest: the messages of a call that did not go at once (`unsent`, from message `first`
  // on), sent in order as room comes, then watched as the others are.
  static asio::awaitable<void> send_rest(std::shared_ptr<RequestEnd> self, std::size_t first,
                                         std::vector<session::OutgoingMessage> unsent,
                                         std::vector<session::CompletionHandle> sent) {
    for (std::size_t i = 0; i < unsent.size(); ++i) {
      auto queueing = self->session_->queue(std::move(unsent[i]));
      auto queued = co_await std::move(queueing);
      if (!queued) {
        self->report_.report(std::unexpected(publish_failed(first + i, queued.error())));
        co_return;
      }
      sent.push_back(std::move(*queued));
    }
    watch(self, {std::move(sent[0]), std::move(sent[1])});
  }

 private:
  void completed(std::size_t i, session::SessionResult<void> done) {
    if (!done) failures_[i] = std::move(done.error());
    // The last result in sees every other one.
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) finish();
  }

  void finish() {
    for (auto& failure : failures_) {
      if (!failure) continue;
      // A request that did not arrive because the peer is gone: the call may be tried again.
      const RpcCode code = failure->is<session::SessionError::ParticipantDisconnected>()
                               ? RpcCode::Unavailable
                               : RpcCode::Internal;
      report_.report(std::unexpected(
          RpcError::rpc(code, fmt::format("Failed to complete sending {}-{}: {}", service_, method_,
                                          session::format_error_chain(*failure)))));
      return;
    }
    // The closing marker goes out from the channel's executor in a turn of its own, as the
    // resumed sender task did: sent from here, in the midst of the session's handling of the
    // acknowledgement, it would leave the session's writes to the link less well batched.
    auto channel = channel_.lock();
    if (!channel) return;  // the channel's tasks, and so this marker, went with it
    asio::post(channel->app->executor(),
               [self = shared_from_this()] { self->send_closing_marker(); });
  }

  void send_closing_marker() {
    // The closing marker: "kovarpc-code" "0" and the call's id.
    auto marker = session_->prepare_publish(destination_, {}, std::string(kPayloadType),
                                            rpc_status_metadata(RpcCode::Ok, rpc_id_));
    if (auto queued = session_->try_queue(marker)) {
      if (!*queued)
        report_.report(std::unexpected(publish_failed(1, queued->error())));
      else
        report_.report(RpcResult<void>{});
      return;
    }
    if (auto channel = channel_.lock())
      channel->tasks.spawn(send_closing(shared_from_this(), std::move(marker)),
                           "rpc closing marker");
  }

  static asio::awaitable<void> send_closing(std::shared_ptr<RequestEnd> self,
                                            session::OutgoingMessage marker) {
    auto queueing = self->session_->queue(std::move(marker));
    auto queued = co_await std::move(queueing);
    if (!queued)
      self->report_.report(std::unexpected(publish_failed(1, queued.error())));
    else
      self->report_.report(RpcResult<void>{});
  }

  std::shared_ptr<session::SessionController> session_;
  proto::Name destination_;
  std::string service_;
  std::string method_;
  std::string rpc_id_;
  std::weak_ptr<RpcChannel::State> channel_;
  SendReport report_;
  std::array<std::optional<session::SessionError>, kRequestMessages> failures_;
  std::atomic<std::size_t> remaining_{kRequestMessages};
};

}  // namespace

RpcResult<void> send_request(const std::shared_ptr<RpcChannel::State>& channel,
                             std::shared_ptr<session::SessionController> session,
                             proto::MetadataMap call, const std::string& service,
                             const std::string& method, const std::string& rpc_id,
                             proto::Bytes request, SendReport report) {
  // Both vectors are sized for the call's messages at once: no growth a call.
  std::vector<session::OutgoingMessage> unsent;
  unsent.reserve(kRequestMessages);
  unsent.push_back(
      session->prepare_publish(channel->remote, std::move(request), std::string(kPayloadType),
                               request_metadata(std::move(call), service, method, rpc_id)));
  proto::MetadataMap request_end = rpc_status_metadata(RpcCode::Ok, rpc_id);
  request_end.insert_or_assign(std::string(kDirKey), std::string(kDirRequest));
  unsent.push_back(session->prepare_publish(channel->remote, {}, std::string(kPayloadType),
                                            std::move(request_end)));
  std::vector<session::CompletionHandle> sent;
  sent.reserve(kRequestMessages);
  std::size_t next = 0;
  for (; next < unsent.size(); ++next) {
    auto queued = session->try_queue(unsent[next]);
    if (!queued) break;
    if (!*queued) return std::unexpected(publish_failed(next, queued->error()));
    sent.push_back(std::move(**queued));
  }
  auto end = std::make_shared<RequestEnd>(session, channel->remote, service, method, rpc_id,
                                          channel, std::move(report));
  if (next == unsent.size()) {
    RequestEnd::watch(end, {std::move(sent[0]), std::move(sent[1])});
    return RpcResult<void>{};
  }
  unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(next));
  channel->tasks.spawn(
      RequestEnd::send_rest(std::move(end), next, std::move(unsent), std::move(sent)),
      "rpc request sender");
  return RpcResult<void>{};
}

asio::awaitable<void> send_cancel(std::shared_ptr<session::SessionController> session,
                                  proto::Name destination, std::string rpc_id) {
  auto publishing = publish_on(session, destination, {}, cancel_metadata(rpc_id));
  auto published = co_await std::move(publishing);
  if (!published)
    log::debug(kChannelTarget, "Could not send cancel",
               {{"rpc_id", rpc_id}, {"error", published.error().text()}});
}

}  // namespace parlanx::fabric::rpc::channel_internal
