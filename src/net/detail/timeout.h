#pragma once
// with_timeout races an operation against a clock sleep: the loser is cancelled. For .cc files
// only: it pulls in Asio's awaitable operators.
#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/clock.h"

namespace parlanx::net::detail {

/// with_timeout yields the operation's result, or nullopt when `limit` passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(rt::Clock& clock, rt::Duration limit,
                                                      boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

/// with_timeout for an operation with no result: true when it finished in time.
inline boost::asio::awaitable<bool> with_timeout_void(rt::Clock& clock, rt::Duration limit,
                                                      boost::asio::awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep_for(limit));
  co_return r.index() == 0;
}

}  // namespace parlanx::net::detail
