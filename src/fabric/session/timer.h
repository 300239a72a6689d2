#pragma once
// Session timers: the retry clock of every wait inside a session. A started timer is a task of
// its own that waits on the session's clock, reports each expiry to its observer, gives up after
// its retries and stops at once when its handle is stopped or dropped. The TimerFactory gives
// every timer an observer that turns its reports into TimerTimeout and TimerFailure commands on
// the session's own channel, so that the processing loop handles them in turn.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "fabric/session/types.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/join_set.h"

namespace parlanx::fabric::session {

enum class TimerType { Constant, Exponential };

struct TimerConfig {
  rt::Duration duration{};
  std::optional<rt::Duration> max_duration;
  std::optional<std::uint32_t> max_retries;
  TimerType timer_type = TimerType::Constant;
  bool operator==(const TimerConfig&) const = default;
};

/// Where timers run: the executor their tasks are spawned on, the clock they wait on, and the
/// join set of their owner (the session layer), which joins them when it shuts down; it is
/// held weakly, since the owner's own tasks hold these settings. Every timer runs as a task of
/// its owner: one must be given, and once the owner has gone, no timer starts.
struct TimerEnv {
  boost::asio::any_io_executor executor;
  rt::Clock* clock = nullptr;
  std::weak_ptr<rt::JoinSet> tasks;
};

/// TimerObserver: what a running timer reports to; each report is awaited before the next wait.
class TimerObserver {
 public:
  virtual ~TimerObserver() = default;
  virtual boost::asio::awaitable<void> on_timeout(std::uint32_t timer_id,
                                                  std::uint32_t timeouts) = 0;
  virtual boost::asio::awaitable<void> on_failure(std::uint32_t timer_id,
                                                  std::uint32_t timeouts) = 0;
  virtual boost::asio::awaitable<void> on_stop(std::uint32_t timer_id) = 0;
};

/// Timer: the handle of one timer; move-only; dropping it stops the timer.
class Timer {
 public:
  Timer(TimerConfig config, std::uint32_t timer_id, TimerEnv env);
  Timer(Timer&& o) noexcept;
  Timer& operator=(Timer&& o) noexcept;
  ~Timer();

  /// start spawns the timer task with a copy of the settings and the current token.
  void start(std::shared_ptr<TimerObserver> observer);
  /// stop cancels the running task (it reports on_stop) and installs a fresh token.
  void stop();
  std::uint32_t id() const { return timer_id_; }
  const TimerConfig& config() const { return config_; }

 private:
  TimerConfig config_;
  std::uint32_t timer_id_ = 0;
  TimerEnv env_;
  std::optional<rt::CancellationToken> token_;
};

/// next_wait: the wait a timer chooses after `expiries` expiries, given the previous wait.
rt::Duration next_wait(const TimerConfig& c, std::uint32_t expiries, rt::Duration previous);

/// run_timer is the body of a timer task.
boost::asio::awaitable<void> run_timer(TimerConfig config, rt::CancellationToken token,
                                       std::uint32_t timer_id, rt::Clock& clock,
                                       std::shared_ptr<TimerObserver> observer);

/// TimerFactory: makes the timers of one session component, all reporting on the session's
/// channel.
class TimerFactory {
 public:
  TimerFactory(TimerConfig config, CommandSender tx, TimerEnv env)
      : config_(config), tx_(std::move(tx)), env_(std::move(env)) {}
  /// create_timer builds, starts and returns a timer whose commands carry `message_type` and
  /// `name`.
  Timer create_timer(std::uint32_t timer_id, proto::SessionMessageType message_type,
                     std::optional<proto::EncodedName> name) const;
  const TimerConfig& config() const { return config_; }
  const TimerEnv& env() const { return env_; }

 private:
  TimerConfig config_;
  CommandSender tx_;
  TimerEnv env_;
};

}  // namespace parlanx::fabric::session
