#pragma once
// FetchGate: makes the downloads of one identity provider's key set single-flight and
// rate-limited. Callers that need a download at the same time share one; after an attempt no
// other starts for kKeySetRefetchInterval, and within that time a failed attempt's error is
// answered from memory. So requests with tokens that name unknown keys cannot make the node
// hammer its identity provider.
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "fabric/auth/error.h"
#include "rt/clock.h"
#include "rt/mutex.h"

namespace parlanx::fabric::auth::detail {

class FetchGate {
 public:
  using Fetch = std::function<boost::asio::awaitable<AuthResult<void>>()>;

  /// run performs `fetch` unless an attempt was made less than `interval` ago: then it gives
  /// that attempt's failure, or success (the caller reads what that attempt stored). Callers
  /// arriving while an attempt runs wait for it. A fetch abandoned midway records nothing.
  boost::asio::awaitable<AuthResult<void>> run(rt::Clock& clock, rt::Duration interval,
                                               Fetch fetch) {
    auto guard = co_await lock_.lock();
    if (last_attempt_ && clock.now() - *last_attempt_ < interval) {
      if (last_failure_) co_return std::unexpected(*last_failure_);
      co_return AuthResult<void>{};
    }
    auto done = co_await fetch();
    last_attempt_ = clock.now();
    if (done) {
      last_failure_.reset();
    } else {
      last_failure_ = done.error();
    }
    co_return done;
  }

 private:
  rt::Mutex lock_;
  std::optional<rt::TimePoint> last_attempt_;
  std::optional<AuthError> last_failure_;
};

}  // namespace parlanx::fabric::auth::detail
