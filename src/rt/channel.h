#pragma once
// Channels between tasks, bounded or unbounded, any number of senders and receivers.
//
// Senders and receivers are handles on one shared channel (copying one adds a handle):
// - once every Sender is gone, receivers take what is queued, then recv() yields nullopt;
// - once every Receiver is gone, the channel is closed: sends fail with Closed and hand the
//   item back, and what was queued is dropped;
// - close() (on a Receiver or on a channel object) refuses new items at once; what is queued
//   can still be received.
// A receiver waiting on an empty channel, or a sender waiting for room in a full one, is woken in
// arrival order. A receive that is cancelled takes nothing, so recv() is safe in rt::select; a
// cancelled send drops its item. All operations are thread-safe.
//
// A budgeted channel (budgeted_channel) also bounds the weight of what it holds: each sender
// says what its item weighs (try_send_weighing, ...), and the weights are counted under the
// channel's lock; an item sent without a weight weighs nothing.
//
// BoundedChannel and UnboundedChannel are an owner's form: one object that is both a sender and
// a receiver (so the channel stays open while it lives, until close()), handing out further
// handles with sender() and receiver().
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/ring.h"
#include "rt/detail/wait_list.h"

namespace parlanx::rt {

/// Why try_send refused; the item comes back to the caller.
template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T item;
  bool is_full() const { return kind == Kind::Full; }
  bool is_closed() const { return kind == Kind::Closed; }
  std::string text() const { return kind == Kind::Full ? "channel full" : "channel closed"; }
};

/// Why send failed (the channel is closed); the item comes back to the caller.
template <class T>
struct SendError {
  T item;
  std::string text() const { return "channel closed"; }
};

/// Why try_recv found nothing.
enum class TryRecvError { Empty, Closed };

/// What a sender may read of its channel at one moment (see Sender::fill).
struct ChannelFill {
  std::size_t size = 0;
  std::size_t capacity = 0;
  /// The weight queued and the weight bound of a budgeted channel (0: no bound).
  std::size_t weight = 0;
  std::size_t weight_budget = 0;
  /// How many items receivers have taken since the channel was made.
  std::uint64_t taken = 0;
  bool closed = false;
};

namespace detail {

// A queued item and what it weighs (0 on a channel without a weight bound): one slot of the
// queue's array, so that a send and a receive touch one array.
template <class T>
struct Weighed {
  template <class... Args>
  explicit Weighed(std::size_t w, Args&&... args) : item(std::forward<Args>(args)...), weight(w) {}
  T item;
  std::size_t weight;
};

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap, std::size_t weight_bound = 0)
      : queue(cap), capacity(cap), weight_budget(weight_bound) {}

  detail::SpinMutex mutex;
  Ring<Weighed<T>> queue;
  const std::size_t capacity;
  // The weight bound of a budgeted channel (0: none) and the weight queued.
  const std::size_t weight_budget;
  std::size_t weight_queued = 0;
  // When an emptied queue gives back its array: a channel may take one burst and then stay
  // empty for good.
  GiveBackPace give_back_pace;
  std::uint64_t taken = 0;  // items received, ever
  std::size_t num_senders = 0;
  std::size_t num_receivers = 0;
  bool closed = false;
  // The oldest item is lent to the channel's receiver (lend_front): it stays where it sits, so
  // the queue's array may not grow meanwhile, and no other receive takes it.
  bool lent = false;
  WaitList receivers{mutex};  // waiting for an item or for the end
  WaitList senders{mutex};    // waiting for room or for the end

  // Lock held for both.
  bool send_closed() const { return closed || num_receivers == 0; }
  bool recv_ended() const { return closed || num_senders == 0; }
  // An item of weight `w` fits the weight bound; one heavier than the bound only when nothing
  // weighs on the channel.
  bool weight_admits(std::size_t w) const {
    return weight_budget == 0 || weight_queued == 0 || weight_queued + w <= weight_budget;
  }
  // Room for one more item: within the capacity, and in the array as it is while an item is
  // lent (growing it would move the lent item).
  bool has_room() const {
    return queue.size() < capacity && !(lent && queue.size() == queue.capacity());
  }

  // The channel ends for one side: wake everyone on both sides to see it.
  void wake_all() {
    Waiter* r;
    Waiter* s;
    {
      std::lock_guard lock(mutex);
      r = receivers.take_all();
      s = senders.take_all();
    }
    WaitList::complete_chain(r);
    WaitList::complete_chain(s);
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++num_senders;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard lock(mutex);
      last = --num_senders == 0;
    }
    if (last) wake_all();
  }
  void add_receiver() {
    std::lock_guard lock(mutex);
    ++num_receivers;
  }
  void drop_receiver() {
    Ring<Weighed<T>> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(mutex);
      if (--num_receivers != 0) return;
      dropped.swap(queue);
      weight_queued = 0;
    }
    wake_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
    }
    wake_all();
  }

  // try_send is try_emplace of `item`, which is left untouched when it does not go in and comes
  // back with the reason.
  std::expected<void, TrySendError<T>> try_send(T&& item, std::size_t weight = 0) {
    auto put = try_emplace(weight, std::move(item));
    if (!put) return std::unexpected(TrySendError<T>{put.error(), std::move(item)});
    return {};
  }

  // try_emplace builds the item, of weight `weight`, in the queue from `args`; without room it
  // builds nothing and takes nothing from them.
  template <class... Args>
  std::expected<void, typename TrySendError<T>::Kind> try_emplace(std::size_t weight,
                                                                  Args&&... args) {
    Waiter* w;
    {
      std::lock_guard lock(mutex);
      if (send_closed()) return std::unexpected(TrySendError<T>::Kind::Closed);
      if (!has_room() || !weight_admits(weight))
        return std::unexpected(TrySendError<T>::Kind::Full);
      const std::size_t weighs = weight_budget != 0 ? weight : 0;
      queue.emplace_back(weighs, std::forward<Args>(args)...);
      weight_queued += weighs;
      w = receivers.take_one();
    }
    if (w) w->complete({});
    return {};
  }

  std::expected<T, TryRecvError> try_recv() {
    std::expected<T, TryRecvError> out(std::unexpect, TryRecvError::Empty);
    if (auto why = take_into(out)) out = std::unexpected(*why);
    return out;
  }

  // take_into moves the oldest item straight into `out` (an optional or expected of T), the
  // one move of a receive; without one it tells why.
  template <class Out>
  std::optional<TryRecvError> take_into(Out& out) {
    Waiter* w;
    {
      std::lock_guard lock(mutex);
      if (lent) return TryRecvError::Empty;
      if (queue.empty()) return recv_ended() ? TryRecvError::Closed : TryRecvError::Empty;
      Weighed<T>& front = queue.front();
      out = std::move(front.item);
      weight_queued -= front.weight;
      queue.pop_front();
      ++taken;
      if (queue.empty() && give_back_pace.due(queue.capacity())) queue.give_back();
      w = senders.take_one();
    }
    if (w) w->complete({});
    return std::nullopt;
  }

  // lend_front calls `use` with each oldest item where it sits in the queue, without the lock,
  // then destroys it there and removes it (its weight given back, a waiting sender woken), for as
  // long as `use` returns true and an item is queued: no item moves. Without an item it tells why.
  // Only for a channel's one receiver: with others, each item is taken out first, as take_into
  // takes it. While an item is lent the channel's other receives find it empty, and a send that
  // would grow the queue's array waits (the array does not move under the lent item).
  template <class Use>
  std::optional<TryRecvError> lend_front(Use& use) {
    Weighed<T>* front = nullptr;
    {
      std::lock_guard lock(mutex);
      if (lent) return TryRecvError::Empty;
      if (queue.empty()) return recv_ended() ? TryRecvError::Closed : TryRecvError::Empty;
      if (num_receivers == 1) {
        lent = true;
        front = &queue.front();
      }
    }
    if (!front) {
      // Receivers compete: each item is taken before it is used.
      for (bool first = true;; first = false) {
        std::optional<T> taken_out;
        if (const auto why = take_into(taken_out)) return first ? why : std::nullopt;
        if (!use(*taken_out)) return std::nullopt;
      }
    }
    for (bool more = true; more && front;) {
      // The item is given back whether `use` returns or throws; with more asked and an item
      // queued, the next one is lent in the same hold of the lock (`front`, else null).
      struct Giveback {
        ChannelCore* core;
        Weighed<T>*& front;
        const bool& more;
        ~Giveback() { front = core->give_back_lent(front, more); }
      };
      more = false;
      const Giveback back{this, front, more};
      more = use(front->item);
    }
    return std::nullopt;
  }

  // give_back_lent destroys the lent item `front` outside the lock, removes it, and, when `more`
  // is asked and an item is queued, lends the next one (returned; null otherwise).
  Weighed<T>* give_back_lent(Weighed<T>* front, bool more) {
    const std::size_t weight = front->weight;
    std::destroy_at(front);
    Waiter* s;
    Waiter* r = nullptr;
    Weighed<T>* next = nullptr;
    {
      std::lock_guard lock(mutex);
      weight_queued -= weight;
      queue.pop_front_destroyed();
      ++taken;
      if (queue.empty() && give_back_pace.due(queue.capacity())) queue.give_back();
      s = senders.take_one();
      if (more && !queue.empty() && num_receivers == 1) {
        next = &queue.front();
      } else {
        lent = false;
        // One that found it empty meanwhile: an item is queued, or the channel has ended.
        if (!queue.empty() || recv_ended()) r = receivers.take_one();
      }
    }
    if (s) s->complete({});
    if (r) r->complete({});
    return next;
  }

  // A woken waiter that turns out cancelled hands its wake to the next one in line.
  void pass_on(WaitList& list, bool (ChannelCore::*still_due)() const) {
    Waiter* w = nullptr;
    {
      std::lock_guard lock(mutex);
      if ((this->*still_due)()) w = list.take_one();
    }
    if (w) w->complete({});
  }
  bool recv_due() const { return !lent && (!queue.empty() || recv_ended()); }
  bool send_due() const { return send_due_for(0); }
  ChannelFill fill() {
    std::lock_guard lock(mutex);
    return ChannelFill{queue.size(), capacity, weight_queued, weight_budget, taken, send_closed()};
  }
  bool send_due_for(std::size_t weight) const {
    return (has_room() && weight_admits(weight)) || send_closed();
  }
};

// channel_receive is the receive of recv() (kInto false: the item is taken into the frame and
// returned) and of recv_into() (kInto true: the item is moved straight into the caller's `out`,
// and the frame holds none, so it stays small enough for Asio's recycled frames however large T
// is). A cancelled wait hands its wake on to the next receiver in line and takes nothing.
template <class T, bool kInto>
using ReceiveResult = std::conditional_t<kInto, bool, std::optional<T>>;

template <class T, bool kInto>
boost::asio::awaitable<ReceiveResult<T, kInto>> channel_receive(std::shared_ptr<ChannelCore<T>> c,
                                                                std::optional<T>* out) {
  namespace asio = boost::asio;
  std::conditional_t<kInto, std::monostate, std::optional<T>> own;
  std::optional<T>& place = [&]() -> std::optional<T>& {
    if constexpr (kInto)
      return *out;
    else
      return own;
  }();
  for (;;) {
    const auto why = c->take_into(place);
    if (!why) {
      if constexpr (kInto)
        co_return true;
      else
        co_return std::move(own);
    }
    if (*why == TryRecvError::Closed) co_return ReceiveResult<T, kInto>{};
    // Found empty just now under the lock: park at once (the wait checks again as it parks).
    auto parked = wait_op(c->receivers, [&c] { return c->recv_due(); });
    co_await std::move(parked);
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (current_coroutine_cancelled(cs)) {
      c->pass_on(c->receivers, &ChannelCore<T>::recv_due);
      throw_operation_aborted();
    }
  }
}

template <class T>
boost::asio::awaitable<std::expected<void, SendError<T>>> channel_send(
    std::shared_ptr<ChannelCore<T>> c, T item, std::size_t weight = 0) {
  namespace asio = boost::asio;
  for (;;) {
    auto sent = c->try_send(std::move(item), weight);
    if (sent) co_return std::expected<void, SendError<T>>{};
    if (sent.error().is_closed())
      co_return std::unexpected(SendError<T>{std::move(sent.error().item)});
    item = std::move(sent.error().item);
    auto parked = wait_op(c->senders, [&c, weight] { return c->send_due_for(weight); });
    co_await std::move(parked);
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (current_coroutine_cancelled(cs)) {
      c->pass_on(c->senders, &ChannelCore<T>::send_due);
      throw_operation_aborted();
    }
  }
}

// channel_wait_room waits until an item of `weight` would go in (true) or the channel is closed
// (false), taking and queueing nothing. A cancelled wait hands its wake on to the next sender.
template <class T>
boost::asio::awaitable<bool> channel_wait_room(std::shared_ptr<ChannelCore<T>> c,
                                               std::size_t weight) {
  namespace asio = boost::asio;
  for (;;) {
    {
      std::lock_guard lock(c->mutex);
      if (c->send_closed()) co_return false;
      if (c->send_due_for(weight)) co_return true;
    }
    auto parked = wait_op(c->senders, [&c, weight] { return c->send_due_for(weight); });
    co_await std::move(parked);
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (current_coroutine_cancelled(cs)) {
      c->pass_on(c->senders, &ChannelCore<T>::send_due);
      throw_operation_aborted();
    }
  }
}

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// What the receives of other rt files reach a handle's channel through.
struct ReceiverAccess;

}  // namespace detail

template <class T>
class Receiver;

/// A sending handle. Copies are further handles; the last one gone ends the channel for
/// receivers once they have drained it.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() {
    if (core_) core_->drop_sender();
  }

  /// try_send queues `item` if there is room; otherwise returns it with Full or Closed. An item
  /// passed as an rvalue is moved once, into the channel (or into the error).
  std::expected<void, TrySendError<T>> try_send(T&& item) {
    return core_->try_send(std::move(item));
  }
  std::expected<void, TrySendError<T>> try_send(const T& item) { return core_->try_send(T(item)); }
  /// try_emplace builds an item in the channel from `args` if there is room, with no move of
  /// the item itself; otherwise it builds nothing, takes nothing from `args` (an rvalue passed
  /// stays the caller's) and says why: Full or Closed.
  template <class... Args>
  std::expected<void, typename TrySendError<T>::Kind> try_emplace(Args&&... args) {
    return core_->try_emplace(0, std::forward<Args>(args)...);
  }
  /// send queues `item`, waiting for room in a bounded channel; fails (item returned) once the
  /// channel is closed.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T item) {
    return detail::channel_send(core_, std::move(item));
  }
  /// try_send_weighing, try_emplace_weighing and send_weighing are try_send, try_emplace and
  /// send of an item that weighs `weight` against a budgeted channel's weight bound: without
  /// room for that weight the channel counts as full. A channel without a bound ignores it.
  std::expected<void, TrySendError<T>> try_send_weighing(T&& item, std::size_t weight) {
    return core_->try_send(std::move(item), weight);
  }
  template <class... Args>
  std::expected<void, typename TrySendError<T>::Kind> try_emplace_weighing(std::size_t weight,
                                                                           Args&&... args) {
    return core_->try_emplace(weight, std::forward<Args>(args)...);
  }
  boost::asio::awaitable<std::expected<void, SendError<T>>> send_weighing(T item,
                                                                          std::size_t weight) {
    return detail::channel_send(core_, std::move(item), weight);
  }
  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->send_closed();
  }
  /// fill: what the channel holds and has handed out, read at one moment.
  ChannelFill fill() const { return core_->fill(); }
  /// wait_room completes once an item of `weight` would go in (true), or once the channel is
  /// closed (false), queueing nothing: the sender keeps its item and tries again. Safe in
  /// rt::select (a cancelled wait hands its wake to the next sender in line).
  boost::asio::awaitable<bool> wait_room(std::size_t weight = 0) {
    return detail::channel_wait_room(core_, weight);
  }

 private:
  template <class U>
  friend class ChannelHandles;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    core_->add_sender();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

/// A receiving handle. Copies compete for items; the last one gone closes the channel.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : core_(o.core_) {
    if (core_) core_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Receiver() {
    if (core_) core_->drop_receiver();
  }

  /// recv yields the next item, or nullopt once the channel has ended and is drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    return detail::channel_receive<T, false>(core_, nullptr);
  }
  /// recv_into is recv() for a loop that keeps its item in a place of its own: it moves the next
  /// item into `out` (which must outlive the await) and yields true, or yields false, `out` left
  /// as it was, once the channel has ended and is drained. Its coroutine frame holds no item, so
  /// a waiting receive of a large item allocates nothing. A cancelled one takes nothing and
  /// leaves `out` as it was. It is not a branch for rt::select: use recv() there.
  boost::asio::awaitable<bool> recv_into(std::optional<T>& out) {
    return detail::channel_receive<T, true>(core_, &out);
  }
  std::expected<T, TryRecvError> try_recv() { return core_->try_recv(); }
  /// close refuses further items; queued ones can still be received.
  void close() { core_->close(); }
  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
  }

 private:
  template <class U>
  friend class ChannelHandles;
  friend struct detail::ReceiverAccess;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    core_->add_receiver();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

/// Builds the handles of a new channel; used by the functions and classes below.
template <class T>
class ChannelHandles {
 public:
  static std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity,
                                                std::size_t weight_budget = 0) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity, weight_budget);
    return {Sender<T>(core), Receiver<T>(core)};
  }
};

/// bounded_channel makes a channel holding at most `capacity` (at least 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  assert(capacity > 0);
  return ChannelHandles<T>::make(capacity == 0 ? 1 : capacity);
}

/// budgeted_channel makes a channel holding at most `capacity` (at least 1) items and at most
/// `weight_budget` (at least 1) of their weights, as their senders give them (see
/// Sender::try_send_weighing); an item heavier than the budget goes in only when nothing weighs
/// on the channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> budgeted_channel(std::size_t capacity,
                                                   std::size_t weight_budget) {
  assert(capacity > 0 && weight_budget > 0);
  return ChannelHandles<T>::make(capacity == 0 ? 1 : capacity,
                                 weight_budget == 0 ? 1 : weight_budget);
}

/// unbounded_channel makes a channel whose sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return ChannelHandles<T>::make(detail::kUnbounded);
}

/// A channel owned by one object that sends and receives on it, e.g. a member read by its task.
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : handles_(bounded_channel<T>(capacity)) {}

  std::expected<void, TrySendError<T>> try_send(T&& item) {
    return handles_.first.try_send(std::move(item));
  }
  std::expected<void, TrySendError<T>> try_send(const T& item) {
    return handles_.first.try_send(item);
  }
  template <class... Args>
  std::expected<void, typename TrySendError<T>::Kind> try_emplace(Args&&... args) {
    return handles_.first.try_emplace(std::forward<Args>(args)...);
  }
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T item) {
    return handles_.first.send(std::move(item));
  }
  boost::asio::awaitable<std::optional<T>> recv() { return handles_.second.recv(); }
  boost::asio::awaitable<bool> recv_into(std::optional<T>& out) {
    return handles_.second.recv_into(out);
  }
  std::expected<T, TryRecvError> try_recv() { return handles_.second.try_recv(); }
  void close() { handles_.second.close(); }
  bool is_closed() const { return handles_.first.is_closed(); }
  std::size_t size() const { return handles_.second.size(); }
  Sender<T> sender() const { return handles_.first; }
  Receiver<T> receiver() const { return handles_.second; }

 protected:
  friend struct detail::ReceiverAccess;
  explicit BoundedChannel(std::pair<Sender<T>, Receiver<T>> handles)
      : handles_(std::move(handles)) {}

 private:
  std::pair<Sender<T>, Receiver<T>> handles_;
};

/// The unbounded form of BoundedChannel: try_send fails only once closed.
template <class T>
class UnboundedChannel : public BoundedChannel<T> {
 public:
  UnboundedChannel() : BoundedChannel<T>(unbounded_channel<T>()) {}
};

}  // namespace parlanx::rt
