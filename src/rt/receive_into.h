#pragma once
// Channel receives that land the item in a place of the caller's own kind (a box, say), so that
// the item moves once, out of the channel's queue and straight to where it is kept:
//
//   struct IntoBox {                       // `out = std::move(item)` is how an item lands
//     std::unique_ptr<Frame>* box;
//     IntoBox& operator=(Frame&& f) { *box = std::make_unique<Frame>(std::move(f)); return *this; }
//   };
//   IntoBox into{&frame};
//   auto ev = co_await rt::receive_until_into(rx, into, drain.started(), cancel.cancelled());
//
// They are Receiver::try_recv and rt::receive_until with `out` in place of the optional: an item
// lands by `out = std::move(item)`, run with the channel's lock held, so what that does must be
// short and must not use the same channel. Nothing lands when nothing is taken.
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "rt/channel.h"
#include "rt/flag_wait.h"
#include "rt/receive_until.h"

namespace parlanx::rt {

/// try_receive_into moves the oldest item of `rx` into `out` and returns nullopt; without one it
/// says why (Empty, or Closed once the channel has ended and is drained), `out` untouched.
template <class T, class Out>
std::optional<TryRecvError> try_receive_into(const Receiver<T>& rx, Out& out) {
  return detail::ReceiverAccess::core(rx)->take_into(out);
}

/// try_lend hands the oldest item of `rx` to `use` (a callable taking T& and returning bool)
/// where it sits in the channel, without the channel's lock held, then destroys it there and
/// removes it; and so on with the next item for as long as `use` returns true and one is queued.
/// No item moves: a loop that handles each item in place (encodes and writes it, say) uses it so;
/// `use` moves an item away only when it must keep it. nullopt once an item was used; without
/// one it says why (Empty, or Closed once the channel has ended and is drained). While an item
/// is lent, its weight still counts and a send that would need a larger array for the queue
/// waits. Made for a channel with one receiver: where receivers compete, each item is taken out
/// of the queue before `use` sees it.
template <class T, class Use>
std::optional<TryRecvError> try_lend(const Receiver<T>& rx, Use&& use) {
  return detail::ReceiverAccess::core(rx)->lend_front(use);
}

/// receive_until_into is receive_until (see receive_until.h) landing the item in `out`, which
/// must outlive the await: Taken{true} once it has landed, Taken{false} once the channel has
/// ended and is drained, or the alternative of the flag that ended the wait.
template <class T, class Out, class... Rs>
boost::asio::awaitable<std::variant<Taken, Rs...>> receive_until_into(const Receiver<T>& rx,
                                                                      Out& out,
                                                                      FlagWait<Rs>... flags) {
  return detail::receive_until<false, T, Out, Rs...>(detail::ReceiverAccess::core(rx), out, nullptr,
                                                     TimePoint{}, std::move(flags)...);
}

}  // namespace parlanx::rt
