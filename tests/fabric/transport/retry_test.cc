// The retry loop on the virtual clock: when each attempt runs, what ends the loop, and what it
// logs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fabric/transport/retry.h"
#include "log/capture.h"

namespace parlanx::fabric::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ConfigError::Kind;

// A scripted attempt: fails with `error` until attempt number `succeed_at` (1-based; 0 never),
// recording when each attempt started.
struct AttemptScript {
  rt::VirtualClock* clock = nullptr;
  ConfigError error = ConfigError::carrying(Kind::TransportError, {"connection refused"});
  int succeed_at = 0;
  bool hang = false;
  std::mutex mu;
  std::vector<rt::TimePoint> starts;

  Attempt<int> attempt() {
    return [this]() -> asio::awaitable<std::expected<int, ConfigError>> {
      int n;
      {
        std::lock_guard lock(mu);
        starts.push_back(clock->now());
        n = static_cast<int>(starts.size());
      }
      if (hang) co_await clock->sleep_for(1h);
      if (n == succeed_at) co_return n;
      ConfigError e = error;
      if (!e.payload.empty()) e.payload.back() += " #" + std::to_string(n);
      co_return std::unexpected(e);
    };
  }
  std::vector<std::int64_t> offsets_ms(rt::TimePoint t0) {
    std::lock_guard lock(mu);
    std::vector<std::int64_t> out;
    for (auto t : starts)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
    return out;
  }
};

struct Run {
  std::expected<int, ConfigError> result;
  std::vector<std::int64_t> offsets;
  std::size_t warnings = 0;
  std::size_t others = 0;
  std::size_t errors = 0;
};

// run drives the loop on a context of the test thread with a clock over it: the context runs
// until idle, then time moves by `step`, until the loop has ended.
Run run(config::BackoffConfig backoff, AttemptScript& script,
        std::optional<rt::Duration> deadline = {}, rt::Duration step = 100ms) {
  asio::io_context io;
  rt::VirtualClock clock(io);
  script.clock = &clock;
  log::ScopedCapture capture;
  const rt::TimePoint t0 = clock.now();
  RetryOptions options{&clock, {}};
  if (deadline) options.deadline = t0 + *deadline;
  auto fut =
      asio::co_spawn(io,
                     connect_with_retry<int>(config::BackoffSequence(backoff, [] { return 0.5; }),
                                             script.attempt(), options),
                     asio::use_future);
  for (int i = 0; i < 100000; ++i) {
    clock.run_until_idle();
    if (fut.wait_for(0s) == std::future_status::ready) break;
    clock.advance(step);
  }
  Run r{fut.get(), script.offsets_ms(t0)};
  r.warnings = capture.count(log::Level::Warn, "transient connect error, retrying");
  // Every event other than the two verdicts.
  for (const auto& e : capture.events())
    if (e.message != "transient connect error, retrying" &&
        e.message != "non-retryable connect error")
      ++r.others;
  r.errors = capture.count(log::Level::Error, "non-retryable connect error");
  return r;
}

TEST(TransportRetry, ExponentialWaitsUntilTheAttemptsAreUsedUp) {
  AttemptScript s;
  auto r = run(config::exponential::Config{2, 100, config::Duration::seconds(1), 5, false}, s);
  // Waits of 200 ms, 400 ms, 800 ms, then 1 s capped twice; six attempts in all.
  EXPECT_EQ(r.offsets, (std::vector<std::int64_t>{0, 200, 600, 1400, 2400, 3400}));
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind, Kind::TransportError);
  EXPECT_EQ(r.result.error().cause_chain().back(), "connection refused #6") << "the last attempt's";
  // Every transient failure says "retrying", the last included, and nothing follows it.
  EXPECT_EQ(r.warnings, 6u);
  EXPECT_EQ(r.others, 0u);
  EXPECT_EQ(r.errors, 0u);
}

TEST(TransportRetry, TheLastTransientFailureSaysRetryingAndNothingMore) {
  const struct {
    const char* name;
    config::BackoffConfig backoff;
    std::optional<rt::Duration> deadline;
    std::vector<std::int64_t> offsets;
  } kCases[] = {
      // One attempt only (a refused certificate fails like any transport error).
      {"no retry allowed",
       config::fixed_interval::Config{config::Duration::seconds(1), 0},
       std::nullopt,
       {0}},
      // The deadline comes before the next attempt would.
      {"the next attempt past the deadline",
       config::fixed_interval::Config{config::Duration::seconds(1), 5},
       1500ms,
       {0, 1000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AttemptScript s;
    auto r = run(c.backoff, s, c.deadline);
    EXPECT_EQ(r.offsets, c.offsets);
    EXPECT_FALSE(r.result.has_value());
    EXPECT_EQ(r.warnings, c.offsets.size());
    EXPECT_EQ(r.others, 0u);
  }
}

TEST(TransportRetry, DelaySequences) {
  const struct {
    const char* name;
    config::BackoffConfig backoff;
    int succeed_at;
    std::vector<std::int64_t> offsets;
  } kCases[] = {
      {"no retry at all", config::fixed_interval::Config{config::Duration::seconds(1), 0}, 0, {0}},
      {"no retry, exponential",
       config::exponential::Config{2, 100, config::Duration::seconds(1), 0, false},
       0,
       {0}},
      {"fixed interval: three waits",
       config::fixed_interval::Config{config::Duration::seconds(1), 3},
       0,
       {0, 1000, 2000, 3000}},
      {"success at the third attempt takes two delays",
       config::fixed_interval::Config{config::Duration::seconds(1), 100},
       3,
       {0, 1000, 2000}},
      {"the default client backoff: every 2 s",
       config::default_client_backoff(),
       4,
       {0, 2000, 4000, 6000}},
      {"defaults of the exponential kind: 100 ms then 1 s",
       config::exponential::Config{},
       4,
       {0, 100, 1100, 2100}},
      {"base 0: no wait",
       config::exponential::Config{0, 100, config::Duration::seconds(1), 3, false},
       0,
       {0, 0, 0, 0}},
      {"base 1: the constant factor",
       config::exponential::Config{1, 300, config::Duration::seconds(1), 2, false},
       0,
       {0, 300, 600}},
      {"a cap equal to the delay is not applied",
       config::exponential::Config{10, 10, config::Duration::millis(100), 2, false},
       0,
       {0, 100, 200}},
      {"jitter halves every delay here, capped ones included",
       config::exponential::Config{2, 100, config::Duration::seconds(1), 5, true},
       0,
       {0, 100, 300, 700, 1200, 1700}},
      {"saturating products give the cap",
       config::exponential::Config{18446744073709551615ull, 18446744073709551615ull,
                                   config::Duration::seconds(2), 2, false},
       0,
       {0, 2000, 4000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AttemptScript s;
    s.succeed_at = c.succeed_at;
    auto r = run(c.backoff, s);
    EXPECT_EQ(r.offsets, c.offsets);
    EXPECT_EQ(r.result.has_value(), c.succeed_at != 0);
  }
}

TEST(TransportRetry, PermanentErrorsEndAtOnce) {
  AttemptScript s;
  s.error = ConfigError::with(Kind::ProxyTlsMissing);
  auto r = run(config::default_client_backoff(), s);
  EXPECT_EQ(r.offsets, std::vector<std::int64_t>{0});
  EXPECT_EQ(r.result.error().kind, Kind::ProxyTlsMissing);
  EXPECT_EQ(r.errors, 1u);
  EXPECT_EQ(r.warnings, 0u);
  // A refusal of the credentials is final too.
  AttemptScript denied;
  denied.error = ConfigError::handshake_status(401);
  auto d = run(config::default_client_backoff(), denied);
  EXPECT_EQ(d.offsets.size(), 1u);
}

TEST(TransportRetry, AnOverallDeadlineEndsTheLoop) {
  {
    // Waits of 1 s: attempts at 0, 1 and 2 s; the next wait would end past 2.5 s, so the loop
    // ends at 2 s with the last attempt's error.
    AttemptScript s;
    auto r = run(
        config::fixed_interval::Config{config::Duration::seconds(1), config::kUnboundedAttempts}, s,
        2500ms);
    EXPECT_EQ(r.offsets, (std::vector<std::int64_t>{0, 1000, 2000}));
    EXPECT_EQ(r.result.error().cause_chain().back(), "connection refused #3");
  }
  {
    // An attempt still running when the deadline comes is abandoned.
    AttemptScript s;
    s.hang = true;
    auto r = run(config::default_client_backoff(), s, 5s);
    EXPECT_EQ(r.offsets, std::vector<std::int64_t>{0});
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind, Kind::TransportError);
    EXPECT_EQ(r.result.error().cause_chain(), std::vector<std::string>{"connect deadline passed"});
  }
}

}  // namespace
}  // namespace parlanx::fabric::transport
