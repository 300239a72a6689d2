#include "fabric/session/timer.h"

#include <cassert>
#include <variant>

#include "log/log.h"
#include "rt/select.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTimerTarget = "kova_session::timer";
constexpr std::string_view kTimerFactoryTarget = "kova_session::timer_factory";

// never_owned tells a weak pointer that was never set from one whose object has gone.
[[maybe_unused]] bool never_owned(const std::weak_ptr<rt::JoinSet>& w) {
  const std::weak_ptr<rt::JoinSet> empty;
  return !w.owner_before(empty) && !empty.owner_before(w);
}

std::int64_t whole_ms(rt::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class SessionTimerObserver final : public TimerObserver {
 public:
  SessionTimerObserver(std::optional<proto::EncodedName> name, CommandSender tx,
                       proto::SessionMessageType type)
      : name_(std::move(name)), tx_(std::move(tx)), type_(type) {}

  asio::awaitable<void> on_timeout(std::uint32_t id, std::uint32_t timeouts) override {
    SessionMessage command(SessionMessage::TimerTimeout{id, type_, name_, timeouts});
    auto sending = tx_.send(std::move(command));
    auto sent = co_await std::move(sending);
    if (!sent)
      log::debug(kTimerFactoryTarget, "timer timeout: session already closed, dropping",
                 {{"message_id", id}, {"error", sent.error().text()}});
  }
  asio::awaitable<void> on_failure(std::uint32_t id, std::uint32_t timeouts) override {
    SessionMessage command(SessionMessage::TimerFailure{id, type_, name_, timeouts});
    auto sending = tx_.send(std::move(command));
    auto sent = co_await std::move(sending);
    if (!sent)
      log::debug(kTimerFactoryTarget, "timer failure: session already closed, dropping",
                 {{"message_id", id}, {"error", sent.error().text()}});
  }
  asio::awaitable<void> on_stop(std::uint32_t id) override {
    log::debug(kTimerFactoryTarget, "timer stopped", {{"timer_id", id}});
    co_return;
  }

 private:
  std::optional<proto::EncodedName> name_;
  CommandSender tx_;
  proto::SessionMessageType type_;
};
}  // namespace

rt::Duration next_wait(const TimerConfig& c, std::uint32_t expiries, rt::Duration previous) {
  if (c.timer_type == TimerType::Constant) return c.duration;
  // Doubling saturates: a wait past the largest duration stays at it.
  rt::Duration candidate = c.duration;
  if (expiries != 0)
    candidate = previous > rt::Duration::max() / 2 ? rt::Duration::max() : previous * 2;
  if (c.max_duration && candidate > *c.max_duration) return *c.max_duration;
  return candidate;
}

asio::awaitable<void> run_timer(TimerConfig config, rt::CancellationToken token,
                                std::uint32_t timer_id, rt::Clock& clock,
                                std::shared_ptr<TimerObserver> observer) {
  rt::Duration wait = config.duration;
  std::uint32_t retries = 0;
  std::uint32_t expiries = 0;
  log::trace(kTimerTarget, "timer started", {{"timer_id", timer_id}});
  for (;;) {
    const rt::Duration chosen = next_wait(config, expiries, wait);
    const bool capped = config.timer_type == TimerType::Exponential && config.max_duration &&
                        chosen == *config.max_duration &&
                        (expiries == 0 ? config.duration : wait * 2) > *config.max_duration;
    wait = chosen;
    if (config.timer_type == TimerType::Constant)
      log::trace(kTimerTarget, "constant timer",
                 {{"timer_id", timer_id}, {"next_ms", whole_ms(wait)}});
    else
      log::trace(kTimerTarget,
                 capped ? "exponential timer (use max duration)" : "exponential timer",
                 {{"timer_id", timer_id}, {"next_ms", whole_ms(wait)}});
    if (token.is_cancelled()) {
      co_await observer->on_stop(timer_id);
      co_return;
    }
    auto ev = co_await rt::select(token.cancelled(), clock.sleep(wait));
    if (std::holds_alternative<rt::Cancelled>(ev)) {
      co_await observer->on_stop(timer_id);
      co_return;
    }
    ++expiries;
    if (!config.max_retries || retries < *config.max_retries) {
      co_await observer->on_timeout(timer_id, expiries);
      ++retries;
      continue;
    }
    co_await observer->on_failure(timer_id, expiries);
    co_return;
  }
}

Timer::Timer(TimerConfig config, std::uint32_t timer_id, TimerEnv env)
    : config_(config), timer_id_(timer_id), env_(std::move(env)), token_(rt::CancellationToken()) {}

Timer::Timer(Timer&& o) noexcept
    : config_(o.config_), timer_id_(o.timer_id_), env_(std::move(o.env_)),
      token_(std::move(o.token_)) {
  o.token_.reset();
}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    if (token_) token_->cancel();
    config_ = o.config_;
    timer_id_ = o.timer_id_;
    env_ = std::move(o.env_);
    token_ = std::move(o.token_);
    o.token_.reset();
  }
  return *this;
}

Timer::~Timer() {
  if (token_) token_->cancel();
}

void Timer::start(std::shared_ptr<TimerObserver> observer) {
  if (!token_) token_.emplace();
  auto task = run_timer(config_, *token_, timer_id_, *env_.clock, std::move(observer));
  // A timer runs only as a task of its owner; once the owner has gone, it does not start.
  assert(!never_owned(env_.tasks) && "a timer needs an owner to run in");
  if (auto owner = env_.tasks.lock()) owner->spawn(std::move(task), "session timer");
}

void Timer::stop() {
  if (token_) token_->cancel();
  token_.emplace();
}

Timer TimerFactory::create_timer(std::uint32_t timer_id, proto::SessionMessageType message_type,
                                 std::optional<proto::EncodedName> name) const {
  Timer t(config_, timer_id, env_);
  t.start(std::make_shared<SessionTimerObserver>(std::move(name), tx_, message_type));
  return t;
}

}  // namespace parlanx::fabric::session
