#include "fabric/rpc/session_wrapper.h"

#include <optional>
#include <variant>

#include "fabric/rpc/app.h"
#include "log/log.h"
#include "rt/receive_into.h"
#include "rt/receive_until.h"
#include "rt/select.h"

namespace parlanx::fabric::rpc {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kWrapperTarget = "kova_rpc::session_wrapper";
}  // namespace

bool is_end_of_stream(const ReceivedMessage& m) {
  auto code = metadata_value(m.metadata, kCodeKey);
  return code && parse_status_code_view(code) == RpcCode::Ok && m.payload.empty();
}

asio::awaitable<RpcResult<session::CompletionHandle>> publish_on(
    const std::shared_ptr<session::SessionController>& session, const proto::Name& destination,
    proto::Bytes payload, proto::MetadataMap metadata) {
  auto publishing = session->publish(destination, std::move(payload), std::string(kPayloadType),
                                     std::move(metadata));
  auto published = co_await std::move(publishing);
  if (!published)
    co_return std::unexpected(
        RpcError::rpc(RpcCode::Internal, session::format_error_chain(published.error())));
  co_return std::move(*published);
}

std::optional<SessionWrapper> SessionWrapper::create(session::AppSessionHandle handle) {
  auto controller = handle.controller.lock();
  if (!controller) return std::nullopt;  // the handle, and its receiving end, go with it
  return SessionWrapper(std::move(controller), std::move(handle.rx));
}

namespace {
// The payload, the source and the metadata are moved out of the delivered message, not copied.
ReceivedMessage to_received(proto::Message&& m) {
  ReceivedMessage out;
  if (auto* pub = std::get_if<proto::Publish>(&m.message_type); pub && pub->msg)
    if (auto* app = std::get_if<proto::ApplicationPayload>(&pub->msg->content_type))
      out.payload = std::move(app->blob);
  // get_source stops on a message without one, as before.
  auto& source = m.get_kova_header_mut().source;
  if (source)
    out.source = std::move(*source);
  else
    out.source = m.get_source();
  out.metadata = std::move(m.metadata);
  return out;
}

// received: one delivery as the RPC layer sees it, or the session error it carries.
session::SessionResult<ReceivedMessage> received(session::AppItem&& item) {
  if (!item.has_value()) return std::unexpected(std::move(item.error()));
  return to_received(std::move(*item));
}

// Landing puts an item taken from the delivery channel where `take` makes of it, there in the
// channel's slot: the message's parts move out once, with no whole message moved out first.
template <class Take>
struct Landing {
  using Result = decltype(std::declval<Take&>()(std::declval<session::AppItem&&>()));
  std::optional<Result>* out;
  Take* take;
  Landing& operator=(session::AppItem&& item) {
    out->emplace((*take)(std::move(item)));
    return *this;
  }
};
}  // namespace

std::optional<session::SessionResult<ReceivedMessage>> SessionWrapper::try_recv() {
  std::optional<session::SessionResult<ReceivedMessage>> out;
  auto take = received;
  Landing<decltype(take)> landing{&out, &take};
  (void)rt::try_receive_into(rx_, landing);
  return out;
}

namespace {
bool is_set(const rt::CancellationToken& t) {
  return t.is_cancelled();
}
bool is_set(const rt::DrainSignal& d) {
  return d.is_started();
}
auto flag_of(const rt::CancellationToken& t) {
  return t.cancelled();
}
auto flag_of(const rt::DrainSignal& d) {
  return d.started();
}
}  // namespace

// next_item: the next item of the delivery channel, SessionClosed once the session has ended,
// or nullopt once `stop` (when given) is set. The delivery channel stays open while the
// controller lives. The session's end shows as its cancellation (a close), or as its command
// channel closing (its processing ended by itself), looked at every kLivenessCheck; after it
// only what is queued is taken.
// The item goes to `take` where it lies, in the channel's slot or the receive's place: it is
// not moved into a result of its own first.
template <class Flag, class Take>
auto SessionWrapper::next_item(rt::Clock& clock, const Flag* stop, Take take)
    -> asio::awaitable<std::optional<decltype(take(std::declval<session::AppItem&&>()))>> {
  auto closed = [] {
    return session::AppItem(std::unexpected(session::SessionError::SessionClosed{}));
  };
  for (;;) {
    if (stop && is_set(*stop)) co_return std::nullopt;
    std::optional<decltype(take(std::declval<session::AppItem&&>()))> landed;
    Landing<Take> landing{&landed, &take};
    const auto why = rt::try_receive_into(rx_, landing);
    if (!why) co_return std::move(landed);
    if (*why == rt::TryRecvError::Closed || session_->token().is_cancelled() ||
        session_->tx_session().is_closed())
      co_return take(closed());
    // One receive that also ends on the session's token, on `stop`, or at the liveness check,
    // after which the state above is looked at again. The item lands in `item`.
    std::optional<session::AppItem> item;
    const rt::TimePoint check_at = rt::deadline_after(clock.now(), kLivenessCheck);
    if (stop) {
      auto receiving = rt::receive_until(rx_, item, clock, check_at, session_->token().cancelled(),
                                         flag_of(*stop));
      const auto ev = co_await std::move(receiving);
      if (ev.index() == 3) co_return std::nullopt;  // `stop` is set
      if (!std::holds_alternative<rt::Taken>(ev)) continue;
    } else {
      auto receiving = rt::receive_until(rx_, item, clock, check_at, session_->token().cancelled());
      const auto ev = co_await std::move(receiving);
      if (!std::holds_alternative<rt::Taken>(ev)) continue;
    }
    if (!item) co_return take(closed());
    co_return take(std::move(*item));
  }
}

asio::awaitable<session::SessionResult<ReceivedMessage>> SessionWrapper::recv(
    rt::Clock& clock, std::optional<rt::Duration> timeout) {
  using R = session::SessionResult<ReceivedMessage>;
  std::optional<session::AppItem> item;
  if (!timeout) {
    auto taking = next_item<rt::CancellationToken>(clock, nullptr, received);
    auto got = co_await std::move(taking);
    co_return std::move(*got);
  } else {
    // An item already queued wins over a timer that has also run out.
    if (auto ready = rx_.try_recv()) {
      item.emplace(std::move(*ready));
    } else if (ready.error() == rt::TryRecvError::Closed) {
      co_return R(std::unexpected(session::SessionError::SessionClosed{}));
    } else {
      auto racing = rt::select(rx_.recv(), clock.sleep(*timeout));
      auto ev = co_await std::move(racing);
      if (std::holds_alternative<rt::Elapsed>(ev))
        co_return R(std::unexpected(session::SessionError::ReceiveTimeout{}));
      auto& got = std::get<rt::Received<session::AppItem>>(ev);
      if (!got.value) co_return R(std::unexpected(session::SessionError::SessionClosed{}));
      item.emplace(std::move(*got.value));
    }
  }
  if (!item->has_value()) co_return R(std::unexpected(std::move(item->error())));
  co_return to_received(std::move(**item));
}

asio::awaitable<std::optional<session::SessionResult<ReceivedMessage>>> SessionWrapper::recv_unless(
    rt::Clock& clock, const rt::CancellationToken& stop) {
  return next_item(clock, &stop, received);
}

asio::awaitable<std::optional<session::SessionResult<ReceivedMessage>>> SessionWrapper::recv_unless(
    rt::Clock& clock, const rt::DrainSignal& stop) {
  return next_item(clock, &stop, received);
}

asio::awaitable<RpcResult<void>> SessionWrapper::close(RpcApp& app) const {
  const auto id = session_->session_id();
  log::debug(kWrapperTarget, "Closing session", {{"session_id", id}});
  auto removal = app.session_layer()->remove_session(id);
  if (!removal) {
    // A session its peer already ended (a participant closed by its moderator leaves the layer
    // at once) has nothing left to delete: that is the normal end of a served call.
    if (removal.error().is<session::SessionError::SessionNotFound>())
      log::debug(kWrapperTarget, "Session already ended", {{"session_id", id}});
    else
      log::warn(kWrapperTarget, "Failed to delete session",
                {{"session_id", id}, {"error", removal.error().text()}});
    co_return RpcResult<void>{};
  }
  auto waiting = removal->wait();
  auto ended = co_await std::move(waiting);
  if (!ended)
    co_return std::unexpected(
        RpcError::rpc(RpcCode::Internal,
                      "Failed to delete session: " + session::format_error_chain(ended.error())));
  log::debug(kWrapperTarget, "Successfully deleted session", {{"session_id", id}});
  co_return RpcResult<void>{};
}

}  // namespace parlanx::fabric::rpc
