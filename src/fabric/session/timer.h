#pragma once
// Session timers: the retry clock of every wait inside a session. A started timer waits on the
// session's clock, reports each expiry as a TimerTimeout command on the session's own channel
// (so that the processing loop handles it in turn), gives up after its retries with a
// TimerFailure and stops at once when its handle is stopped or dropped.
//
// The timers of one TimerFactory are served by one task of their owner in deadline order (equal
// deadlines in the order they started to wait), so that starting and stopping a timer, which a
// reliable session does for every message, costs a table entry rather than a task. That task
// runs while the factory has a timer waiting and ends when the last one stops.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "fabric/proto/messages.h"
#include "fabric/session/types.h"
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

/// Where timers run: the executor of their owner, the clock they wait on, and the join set of
/// their owner (the session layer), which joins them when it shuts down; it is held weakly,
/// since the owner's own tasks hold these settings. Every timer runs as a task of its owner:
/// one must be given, and once the owner has gone, no timer starts. Timers whose task the owner
/// aborts report nothing more.
struct TimerEnv {
  boost::asio::any_io_executor executor;
  rt::Clock* clock = nullptr;
  std::weak_ptr<rt::JoinSet> tasks;
};

class TimerQueue;

/// Timer: the handle of one started timer; move-only; dropping it stops the timer.
class Timer {
 public:
  Timer(Timer&& o) noexcept;
  Timer& operator=(Timer&& o) noexcept;
  ~Timer();

  /// stop ends the timer: it reports nothing after this returns, but a report already on its
  /// way to the session's channel still arrives. Idempotent.
  void stop();
  std::uint32_t id() const { return timer_id_; }
  const TimerConfig& config() const { return config_; }

 private:
  friend class TimerFactory;
  Timer(std::shared_ptr<TimerQueue> queue, std::uint64_t key, TimerConfig config,
        std::uint32_t timer_id);

  std::shared_ptr<TimerQueue> queue_;
  std::uint64_t key_ = 0;
  TimerConfig config_;
  std::uint32_t timer_id_ = 0;
};

/// next_wait: the wait a timer chooses after `expiries` expiries, given the previous wait.
rt::Duration next_wait(const TimerConfig& c, std::uint32_t expiries, rt::Duration previous);

/// TimerFactory: makes the timers of one session component, all reporting on the session's
/// channel. Copies share their timers' task.
class TimerFactory {
 public:
  TimerFactory(TimerConfig config, CommandSender tx, TimerEnv env);
  /// create_timer builds, starts and returns a timer whose commands carry `message_type` and
  /// `name`.
  Timer create_timer(std::uint32_t timer_id, proto::SessionMessageType message_type,
                     std::optional<proto::EncodedName> name) const;
  const TimerConfig& config() const { return config_; }
  const TimerEnv& env() const { return env_; }

 private:
  TimerConfig config_;
  TimerEnv env_;
  std::shared_ptr<TimerQueue> queue_;
};

}  // namespace parlanx::fabric::session
