#include "fabric/transport/retry.h"

#include "fabric/transport/endpoint.h"

namespace parlanx::fabric::transport::detail {

boost::asio::awaitable<std::optional<ConfigError>> after_failure(ConfigError e,
                                                                 config::BackoffSequence& delays,
                                                                 const RetryOptions& options) {
  // The verdict is logged before the delays are looked at: a transient failure says "retrying"
  // even when it is the last, and nothing more is logged when the loop then ends with it.
  if (!is_transient_connect_error(e, options.log_target)) co_return e;
  auto delay = delays.next();
  if (!delay) co_return e;
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  const rt::TimePoint wake = rt::deadline_after(clock.now(), to_rt(*delay));
  // A wait that would end past the caller's deadline is not begun: the loop ends now with the
  // error it has, instead of sleeping only to give up.
  if (options.deadline && wake > *options.deadline) co_return e;
  co_await clock.sleep_until(wake);
  co_return std::nullopt;
}

ConfigError deadline_passed() {
  return ConfigError::carrying(ConfigError::Kind::TransportError, {"connect deadline passed"});
}

}  // namespace parlanx::fabric::transport::detail
