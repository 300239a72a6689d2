// A client call: its start (a call slot, the channel's session, its request handed over), then
// its replies, counted against the channel's members until each has ended the call.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "fabric/rpc/call_request.h"
#include "fabric/rpc/channel.h"
#include "fabric/rpc/channel_state.h"
#include "rt/receive_into.h"
#include "rt/select.h"

namespace parlanx::fabric::rpc {

namespace asio = boost::asio;
using namespace channel_internal;

namespace {

using Item = std::optional<RpcResult<RpcResponseItem>>;

// Decodes UTF-8, replacing every ill-formed sequence with U+FFFD.
std::string lossy_utf8(const proto::Bytes& b) {
  std::string out;
  std::size_t i = 0;
  const std::size_t n = b.size();
  auto bad = [&] {
    out += "\xEF\xBF\xBD";
    ++i;
  };
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c == 0xE0)
      len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      len = 3;
    else if (c == 0xED)
      len = 3, hi = 0x9F;
    else if (c == 0xF0)
      len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      len = 4;
    else if (c == 0xF4)
      len = 4, hi = 0x8F;
    if (len == 0) {
      bad();
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const std::uint8_t d = b[i + j];
      if (j == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
    }
    if (j < len) {
      out += "\xEF\xBF\xBD";
      i += j;  // the maximal valid prefix counts as one error
      continue;
    }
    out.append(reinterpret_cast<const char*>(&b[i]), len);
    i += len;
  }
  return out;
}

// How long a unary call waits, after its answer, for the server's closing marker.
constexpr rt::Duration kEndMarkerWait = std::chrono::seconds(2);

// before_deadline: what `op` yields, or nullopt when `deadline` passes first.
template <class T>
asio::awaitable<std::optional<T>> before_deadline(rt::Clock& clock, rt::TimePoint deadline,
                                                  asio::awaitable<T> op) {
  auto timer = clock.sleep_to(deadline);
  auto racing = rt::select(std::move(op), std::move(timer));
  auto ev = co_await std::move(racing);
  if (std::holds_alternative<rt::Elapsed>(ev)) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<T>(ev)));
}

// QueuedCall counts one call waiting for a slot while it lives.
class QueuedCall {
 public:
  explicit QueuedCall(std::atomic<std::size_t>& n) : n_(n) {}
  QueuedCall(const QueuedCall&) = delete;
  ~QueuedCall() { n_.fetch_sub(1); }

 private:
  std::atomic<std::size_t>& n_;
};

}  // namespace

struct RpcCallStream::Call {
  std::shared_ptr<RpcChannel::State> channel;
  std::string service;
  std::string method;
  proto::Bytes request;
  std::optional<rt::Duration> timeout;
  std::optional<proto::MetadataMap> metadata;

  bool started = false;
  bool ended = false;
  rt::TimePoint deadline{};
  std::shared_ptr<PendingResponseTable> pending;
  std::string rpc_id;
  std::optional<rt::Receiver<ReceivedMessage>> responses;
  std::shared_ptr<std::atomic<bool>> overflowed;
  std::shared_ptr<SendOutcome> sent;
  // Whether each of the channel's member_keys has ended the call.
  std::vector<bool> eos_seen;
  std::size_t expected = 0;
  std::size_t completed = 0;
  std::optional<rt::SemaphorePermit> slot;
  std::shared_ptr<session::SessionController> session;
  // The server has finished the call (every member answered, or the session ended): nothing to
  // cancel.
  bool answered = false;
  // The deadline of the wait for replies: one timer, armed the first time the call waits, for
  // `alarm_at`. When it rings, the call's entry is removed, which ends its reply queue and so
  // the wait, and `timed_out` tells why.
  struct Timeout {
    std::atomic<bool> fired{false};
    std::shared_ptr<PendingResponseTable> table;
    std::string rpc_id;
  };
  rt::Alarm alarm;
  rt::TimePoint alarm_at{};
  // Made once per call, for every alarm the call arms: each alarm holds only this.
  std::shared_ptr<Timeout> timed_out;

  ~Call() { release(); }
  // arm_deadline arms the alarm for `deadline`, unless it is armed for it already.
  void arm_deadline(rt::Clock& clock, const asio::any_io_executor& ex) {
    if (alarm.armed() && alarm_at == deadline) return;
    if (!timed_out) {
      timed_out = std::make_shared<Timeout>();
      timed_out->table = pending;
      timed_out->rpc_id = rpc_id;
    }
    alarm_at = deadline;
    alarm = rt::Alarm(clock, ex, deadline, [timeout = timed_out] {
      timeout->fired.store(true);
      timeout->table->remove_pending_response(timeout->rpc_id);
    });
  }
  void release() {
    alarm.cancel();
    timed_out.reset();
    if (pending) {
      pending->remove_pending_response(rpc_id);
      if (!answered && session)
        channel->tasks.spawn(send_cancel(session, channel->remote, rpc_id), "rpc cancel");
    }
    pending.reset();
    session.reset();
    responses.reset();
    sent.reset();
    slot.reset();
  }
  std::optional<RpcResult<RpcResponseItem>> finish(std::optional<RpcResult<RpcResponseItem>> last) {
    ended = true;
    release();
    return last;
  }
  // count marks `key` finished; true when every member has.
  bool count(const proto::Name& key) {
    auto it = channel->member_index.find(key);
    if (it != channel->member_index.end() && !eos_seen[it->second]) {
      eos_seen[it->second] = true;
      ++completed;
    }
    answered = completed >= expected;
    return answered;
  }

  // start takes a call slot and the channel's session, then hands the request over: nullopt
  // once the request is on its way, else the error that ends the call.
  asio::awaitable<std::optional<RpcError>> start();
  // wait_for_slot waits in line for a call slot, within the deadline (start found none free).
  asio::awaitable<std::optional<RpcError>> wait_for_slot(rt::Clock& clock);
  // send registers the call's reply queue in the session's table and hands the request to the
  // session.
  std::optional<RpcError> send(const AcquiredSession& acquired, proto::MetadataMap call);
  // end_of_replies: the call's last item once its reply queue has ended.
  Item end_of_replies();
  // reply_item: the item of a reply that is not an end-of-stream marker, from `source`.
  Item reply_item(proto::Name source, ReceivedMessage& m);
};

asio::awaitable<std::optional<RpcError>> RpcCallStream::Call::start() {
  started = true;
  rt::Clock& clock = channel->app->clock();
  // The call's context is its metadata alone here: "kovarpc-timeout" and the caller's entries.
  proto::MetadataMap call = call_metadata(clock, timeout, metadata);
  deadline = rt::deadline_after(clock.now(), timeout.value_or(kDefaultCallTimeout));
  slot = channel->call_slots.try_acquire();
  if (!slot) {
    auto waiting = wait_for_slot(clock);
    if (auto refused = co_await std::move(waiting)) co_return refused;
  }
  // The channel's session is usually up: then the call takes it at once, without a race
  // against its deadline.
  std::optional<RpcResult<AcquiredSession>> set_up;
  if (clock.now() < deadline)
    if (auto live = live_session(*channel)) set_up.emplace(std::move(*live));
  if (!set_up) {
    RpcChannel owner(channel);
    auto setting_up =
        before_deadline(clock, deadline, unless_link_lost(*channel, owner.acquire_session()));
    set_up = co_await std::move(setting_up);
  }
  if (!set_up)
    co_return RpcError::rpc(RpcCode::DeadlineExceeded,
                            "Client deadline exceeded during session setup");
  if (!*set_up) co_return std::move(set_up->error());
  co_return send(**set_up, std::move(call));
}

asio::awaitable<std::optional<RpcError>> RpcCallStream::Call::wait_for_slot(rt::Clock& clock) {
  if (channel->num_queued.fetch_add(1) >= kMaxQueuedCalls) {
    channel->num_queued.fetch_sub(1);
    co_return RpcError::rpc(RpcCode::ResourceExhausted, "Too many calls waiting on the channel");
  }
  QueuedCall queued(channel->num_queued);
  auto waiting = before_deadline(clock, deadline, channel->call_slots.acquire());
  auto permit = co_await std::move(waiting);
  if (!permit)
    co_return RpcError::rpc(RpcCode::DeadlineExceeded,
                            "Client deadline exceeded while waiting for a call slot");
  slot.emplace(std::move(*permit));
  co_return std::nullopt;
}

std::optional<RpcError> RpcCallStream::Call::send(const AcquiredSession& acquired,
                                                  proto::MetadataMap call) {
  expected = channel->member_keys.size();
  eos_seen.assign(expected, false);
  rpc_id = new_rpc_id();
  session = acquired.session;
  pending = acquired.pending;
  auto reg = pending->register_pending_response(rpc_id);
  responses.emplace(std::move(reg.responses));
  overflowed = std::move(reg.overflowed);
  sent = std::make_shared<SendOutcome>();
  auto sending = send_request(channel, acquired.session, std::move(call), service, method, rpc_id,
                              std::move(request), SendReport(sent, pending, rpc_id));
  if (!sending) return std::move(sending.error());
  return std::nullopt;
}

Item RpcCallStream::Call::end_of_replies() {
  if (auto lost = pending->failure()) {
    answered = true;
    return finish(Item(std::unexpected(std::move(*lost))));
  }
  if (auto unsent = sent->failure()) return finish(Item(std::unexpected(std::move(*unsent))));
  if (overflowed && overflowed->load())
    return finish(Item(std::unexpected(RpcError::rpc(
        RpcCode::ResourceExhausted, "Response queue full: the call did not keep up"))));
  if (completed >= expected) return finish(std::nullopt);
  answered = true;  // the session ended: no server is left to tell
  if (channel->is_group) {
    RpcError::MulticastSessionClosed closed;
    for (std::size_t i = 0; i < expected; ++i)
      (eos_seen[i] ? closed.received : closed.missing)
          .push_back(channel->member_keys[i].second.to_string());
    closed.completed = closed.received.size();
    closed.total = closed.received.size() + closed.missing.size();
    return finish(Item(std::unexpected(RpcError{std::move(closed)})));
  }
  return finish(Item(std::unexpected(
      RpcError::rpc(RpcCode::Internal,
                    fmt::format("Session closed after {}/{} EOS markers", completed, expected)))));
}

Item RpcCallStream::Call::reply_item(proto::Name source, ReceivedMessage& m) {
  const RpcCode code = parse_status_code_view(metadata_value(m.metadata, kCodeKey));
  // A successful reply ends nothing: its member's key is not needed.
  if (code == RpcCode::Ok) return Item(RpcResponseItem{std::move(source), std::move(m.payload)});
  std::string message = lossy_utf8(m.payload);
  const bool all = count(member_key(source));
  RpcError e = channel->is_group ? RpcError{RpcError::MulticastRpc{
                                       source.to_string(), code, std::move(message), std::nullopt}}
                                 : RpcError::rpc(code, std::move(message));
  if (all) ended = true;  // the error is the last item; release happens on the next poll
  return Item(std::unexpected(std::move(e)));
}

RpcCallStream::RpcCallStream(std::unique_ptr<Call> call) : call_(std::move(call)) {}
RpcCallStream::RpcCallStream(RpcCallStream&&) noexcept = default;
RpcCallStream& RpcCallStream::operator=(RpcCallStream&&) noexcept = default;
RpcCallStream::~RpcCallStream() = default;

RpcCallStream RpcChannel::streaming_call(std::string service, std::string method,
                                         proto::Bytes request, std::optional<rt::Duration> timeout,
                                         std::optional<proto::MetadataMap> metadata) const {
  auto c = std::make_unique<RpcCallStream::Call>();
  c->channel = state_;
  c->service = std::move(service);
  c->method = std::move(method);
  c->request = std::move(request);
  c->timeout = timeout;
  c->metadata = std::move(metadata);
  return RpcCallStream(std::move(c));
}

asio::awaitable<Item> RpcCallStream::next() {
  Call& c = *call_;
  if (c.ended) co_return std::nullopt;
  if (!c.started) {
    auto starting = c.start();
    if (auto failed = co_await std::move(starting))
      co_return c.finish(Item(std::unexpected(std::move(*failed))));
  }
  rt::Clock& clock = c.channel->app->clock();
  auto deadline_passed = [] {
    return Item(std::unexpected(RpcError::rpc(
        RpcCode::DeadlineExceeded, "Client deadline exceeded while receiving response")));
  };
  for (;;) {
    // The reply lands in `reply` (a wait moves it there straight from the queue); `ended` once
    // the queue has ended.
    std::optional<ReceivedMessage> reply;
    bool ended = false;
    // A reply already queued is taken without arming the deadline (one that has passed still
    // ends the call first).
    if (clock.now() >= c.deadline) co_return c.finish(deadline_passed());
    if (const auto why = rt::try_receive_into(*c.responses, reply)) {
      ended = *why == rt::TryRecvError::Closed;
      // A failed send ends the reply queue (see SendReport), and so does the deadline's alarm:
      // this one wait also covers the request's sender and the deadline.
      if (!ended) {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        c.arm_deadline(clock, ex);
        auto receiving = c.responses->recv_into(reply);
        ended = !co_await std::move(receiving);
        if (ended && c.timed_out->fired.load()) co_return c.finish(deadline_passed());
      }
    }
    if (ended) co_return c.end_of_replies();
    ReceivedMessage& m = *reply;
    // The reply's source moves out: nothing reads it from the message after this.
    proto::Name src = std::move(m.source);
    if (src.name) src.reset_id();
    if (is_end_of_stream(m)) {
      if (c.count(member_key(src))) co_return c.finish(std::nullopt);
      continue;
    }
    co_return c.reply_item(std::move(src), m);
  }
}

asio::awaitable<RpcResult<proto::Bytes>> RpcChannel::unary_call(
    std::string service, std::string method, proto::Bytes request,
    std::optional<rt::Duration> timeout, std::optional<proto::MetadataMap> metadata) const {
  auto stream = streaming_call(std::move(service), std::move(method), std::move(request), timeout,
                               std::move(metadata));
  auto taking = stream.next();
  auto first = co_await std::move(taking);
  if (!first) co_return std::unexpected(RpcError::rpc(RpcCode::Internal, "No response received"));
  if (!*first) co_return std::unexpected(std::move(first->error()));
  // The one response is in: nothing is cancelled. The server ends the call with its closing
  // marker, which is taken (and so acknowledged) before the caller goes on: a caller that closes
  // its session at once would otherwise cut the server's wait for that acknowledgement. The wait
  // is short and bounded, since the answer is in either way.
  // The marker usually follows the answer at once and is then taken without a timer; the
  // call's own deadline, cut to the short wait, bounds the rest.
  auto& call = *stream.call_;
  call.answered = true;
  rt::Clock& clock = call.channel->app->clock();
  call.deadline = std::min(call.deadline, clock.now() + kEndMarkerWait);
  auto closing = stream.next();
  (void)co_await std::move(closing);
  co_return std::move((*first)->payload);
}

}  // namespace parlanx::fabric::rpc
