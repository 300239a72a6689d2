#pragma once
// with_timeout races an operation against a clock sleep through rt::select: the loser is
// cancelled, and the race ends only once both have.
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"
#include "rt/select.h"

namespace parlanx::net {

/// with_timeout yields the operation's result, or nullopt when `limit` passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(rt::Clock& clock, rt::Duration limit,
                                                      boost::asio::awaitable<T> op) {
  struct Completed {
    T value;
  };
  auto completing = rt::named<Completed>(std::move(op));
  auto expiring = clock.sleep(limit);
  auto ev = co_await rt::select(std::move(completing), std::move(expiring));
  if (auto* done = std::get_if<Completed>(&ev)) co_return std::optional<T>(std::move(done->value));
  co_return std::nullopt;
}

}  // namespace parlanx::net
