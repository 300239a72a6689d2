#pragma once
// connect_with_retry: runs connect attempts until one succeeds, a failure is not transient, the
// backoff has no delay left, or the caller's overall deadline would pass. The first attempt
// starts at once; each retry waits on the injected clock. Every failed attempt is logged as
// is_transient_connect_error logs it, the one that ends the loop included, and nothing else.
#include <expected>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "fabric/config/backoff.h"
#include "fabric/transport/error.h"
#include "rt/clock.h"
#include "rt/select.h"

namespace parlanx::fabric::transport {

struct RetryOptions {
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
  /// The whole connect ends by this time: no wait runs past it, and an attempt still running
  /// then is abandoned with a TransportError ("connect deadline passed"). Unset: the backoff
  /// alone decides (the default backoff retries without end).
  std::optional<rt::TimePoint> deadline;
  /// The target the verdict on a failed attempt is logged under: the transport's client.
  std::string_view log_target = kGrpcClientLogTarget;
};

namespace detail {
/// after_failure judges a failed attempt (logging the verdict) and waits the next delay: nothing
/// when another attempt is to run, else the error that ends the loop.
boost::asio::awaitable<std::optional<ConfigError>> after_failure(ConfigError e,
                                                                 config::BackoffSequence& delays,
                                                                 const RetryOptions& options);
ConfigError deadline_passed();
}  // namespace detail

template <class T>
using Attempt = std::function<boost::asio::awaitable<std::expected<T, ConfigError>>()>;

template <class T>
boost::asio::awaitable<std::expected<T, ConfigError>> connect_with_retry(
    config::BackoffSequence delays, Attempt<T> attempt, RetryOptions options) {
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  for (;;) {
    std::expected<T, ConfigError> result = std::unexpected(ConfigError{});
    if (options.deadline) {
      auto ev = co_await rt::select(attempt(), clock.sleep_to(*options.deadline));
      if (std::holds_alternative<rt::Elapsed>(ev))
        co_return std::unexpected(detail::deadline_passed());
      result = std::move(std::get<std::expected<T, ConfigError>>(ev));
    } else {
      result = co_await attempt();
    }
    if (result) co_return result;
    auto end = co_await detail::after_failure(std::move(result.error()), delays, options);
    if (end) co_return std::unexpected(std::move(*end));
  }
}

}  // namespace parlanx::fabric::transport
