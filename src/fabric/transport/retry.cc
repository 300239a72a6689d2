#include "fabric/transport/retry.h"

#include "fabric/transport/endpoint.h"

namespace parlanx::fabric::transport::detail {

boost::asio::awaitable<std::optional<ConfigError>> after_failure(ConfigError e,
                                                                 config::BackoffSequence& delays,
                                                                 const RetryOptions& options) {
  // A permanent error is logged as one and ends the loop.
  if (!is_transient(e)) {
    (void)is_transient_connect_error(e, options.log_target);
    co_return e;
  }
  auto delay = delays.next();
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  const rt::TimePoint wake =
      delay ? rt::deadline_after(clock.now(), to_rt(*delay)) : rt::TimePoint::max();
  // A wait that would end past the caller's deadline is not begun: the loop ends now with the
  // error it has, instead of sleeping only to give up. The log says "retrying" only when it
  // does.
  std::optional<std::string_view> why_not;
  if (!delay)
    why_not = "no attempt left";
  else if (options.deadline && wake > *options.deadline)
    why_not = "the next attempt would start past the deadline";
  log_transient_connect_error(e, why_not, options.log_target);
  if (why_not) co_return e;
  co_await clock.sleep_until(wake);
  co_return std::nullopt;
}

ConfigError deadline_passed() {
  return ConfigError::carrying(ConfigError::Kind::TransportError, {"connect deadline passed"});
}

}  // namespace parlanx::fabric::transport::detail
