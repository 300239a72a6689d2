#include "fabric/session/timer.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "log/log.h"
#include "rt/notify.h"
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

struct Woken {};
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

/// TimerQueue: the timers of one factory and the task that serves them. Handles start and stop
/// timers from the session's task while the serving task runs on its own strand: the tables are
/// under `mutex_`, and no report is sent while it is held.
class TimerQueue {
 public:
  TimerQueue(TimerConfig config, CommandSender tx, rt::Clock& clock,
             std::weak_ptr<rt::JoinSet> owner)
      : config_(config), tx_(std::move(tx)), clock_(clock), owner_(std::move(owner)) {}

  std::uint64_t start(const std::shared_ptr<TimerQueue>& self, std::uint32_t timer_id,
                      proto::SessionMessageType type, std::optional<proto::EncodedName> name);
  void stop(std::uint64_t key);

 private:
  // One timer: what its reports carry and where it stands in its retries.
  struct Entry {
    std::uint32_t timer_id;
    proto::SessionMessageType type;
    std::optional<proto::EncodedName> name;
    rt::Duration wait{};
    std::uint32_t retries = 0;
    std::uint32_t expiries = 0;
    // Its place in `due_` while it waits; none while its report is being sent.
    std::optional<std::pair<rt::TimePoint, std::uint64_t>> slot;
  };
  // One wait in `due_`: the deadline, the order it began waiting in, and the timer's key. A
  // stopped or rescheduled timer leaves its wait behind, which counts for nothing: a wait is
  // live while its timer's slot still names it.
  struct Due {
    std::pair<rt::TimePoint, std::uint64_t> at;
    std::uint64_t key;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  // Running marks the serving task: its end, normal or not, is seen by the queue. A task that
  // its owner aborted (or never ran) takes its timers with it, as each timer's own task did.
  struct Running {
    std::shared_ptr<TimerQueue> queue;
    bool finished = false;
    explicit Running(std::shared_ptr<TimerQueue> q) : queue(std::move(q)) {}
    Running(Running&& o) noexcept : queue(std::move(o.queue)), finished(o.finished) {}
    Running(const Running&) = delete;
    ~Running() {
      if (queue && !finished) queue->abandon();
    }
  };
  struct Report {
    std::uint32_t timer_id;
    SessionMessage command;
    std::optional<std::uint64_t> again;  // the timer to schedule once the report is sent
  };

  asio::awaitable<void> serve(Running running);
  // take_due: the report of the earliest timer whose deadline has passed, if any.
  std::optional<Report> take_due();
  // schedule puts an entry in the waiting order after its next wait from now. Under mutex_.
  void schedule(std::uint64_t key, Entry& e);
  // earliest: the live wait that ends first, after dropping the waits left behind before it;
  // null when no timer waits. Under mutex_.
  const Due* earliest();
  bool is_live(const Due& d) const;
  // forget_stale drops every wait left behind once they outnumber the live ones, so that
  // timers stopped long before their deadline do not pile up. Under mutex_.
  void forget_stale();
  void abandon();

  const TimerConfig config_;
  CommandSender tx_;
  rt::Clock& clock_;
  std::weak_ptr<rt::JoinSet> owner_;

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  // The waits, earliest first (a heap on `at`); `num_waiting_` of them are live.
  std::vector<Due> due_;
  std::size_t num_waiting_ = 0;
  std::uint64_t next_key_ = 0;
  std::uint64_t next_seq_ = 0;
  bool running_ = false;
  // The deadline the serving task sleeps until; TimePoint::min() while it does not sleep.
  rt::TimePoint sleeping_until_ = rt::TimePoint::min();
  rt::Notify wake_;
};

void TimerQueue::schedule(std::uint64_t key, Entry& e) {
  const rt::Duration chosen = next_wait(config_, e.expiries, e.wait);
  if (log::enabled(log::Level::Trace, kTimerTarget)) {
    const bool capped = config_.timer_type == TimerType::Exponential && config_.max_duration &&
                        chosen == *config_.max_duration &&
                        (e.expiries == 0 ? config_.duration : e.wait * 2) > *config_.max_duration;
    if (config_.timer_type == TimerType::Constant)
      log::trace(kTimerTarget, "constant timer",
                 {{"timer_id", e.timer_id}, {"next_ms", whole_ms(chosen)}});
    else
      log::trace(kTimerTarget,
                 capped ? "exponential timer (use max duration)" : "exponential timer",
                 {{"timer_id", e.timer_id}, {"next_ms", whole_ms(chosen)}});
  }
  e.wait = chosen;
  const std::pair slot{rt::deadline_after(clock_.now(), chosen), next_seq_++};
  due_.push_back(Due{slot, key});
  std::push_heap(due_.begin(), due_.end(), std::greater<>{});
  ++num_waiting_;
  e.slot = slot;
}

bool TimerQueue::is_live(const Due& d) const {
  auto it = entries_.find(d.key);
  return it != entries_.end() && it->second.slot && *it->second.slot == d.at;
}

const TimerQueue::Due* TimerQueue::earliest() {
  while (!due_.empty() && !is_live(due_.front())) {
    std::pop_heap(due_.begin(), due_.end(), std::greater<>{});
    due_.pop_back();
  }
  return due_.empty() ? nullptr : &due_.front();
}

void TimerQueue::forget_stale() {
  if (due_.size() < 64 || due_.size() < 2 * num_waiting_) return;
  std::erase_if(due_, [this](const Due& d) { return !is_live(d); });
  std::make_heap(due_.begin(), due_.end(), std::greater<>{});
}

std::uint64_t TimerQueue::start(const std::shared_ptr<TimerQueue>& self, std::uint32_t timer_id,
                                proto::SessionMessageType type,
                                std::optional<proto::EncodedName> name) {
  // A timer runs only as a task of its owner; once the owner has gone, it does not start.
  assert(!never_owned(owner_) && "a timer needs an owner to run in");
  auto owner = owner_.lock();
  std::uint64_t key;
  bool spawn = false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    key = next_key_++;
    if (!owner) return key;  // never entered: stopping it finds nothing
    if (log::enabled(log::Level::Trace, kTimerTarget))
      log::trace(kTimerTarget, "timer started", {{"timer_id", timer_id}});
    auto& e = entries_.emplace(key, Entry{timer_id, type, std::move(name)}).first->second;
    e.wait = config_.duration;
    schedule(key, e);
    if (!running_) {
      running_ = true;
      spawn = true;
    } else {
      wake = e.slot->first < sleeping_until_;
    }
  }
  if (spawn) owner->spawn(serve(Running(self)), "session timers");
  if (wake) wake_.notify();
  return key;
}

void TimerQueue::stop(std::uint64_t key) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    if (log::enabled(log::Level::Debug, kTimerFactoryTarget))
      log::debug(kTimerFactoryTarget, "timer stopped", {{"timer_id", it->second.timer_id}});
    if (it->second.slot) --num_waiting_;
    entries_.erase(it);
    forget_stale();
    // With nothing left to wait for, the serving task ends now rather than at a stale deadline.
    wake = num_waiting_ == 0 && sleeping_until_ != rt::TimePoint::min();
  }
  if (wake) wake_.notify();
}

void TimerQueue::abandon() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  due_.clear();
  num_waiting_ = 0;
  running_ = false;
  sleeping_until_ = rt::TimePoint::min();
}

std::optional<TimerQueue::Report> TimerQueue::take_due() {
  std::lock_guard lock(mutex_);
  const Due* first = earliest();
  if (!first || first->at.first > clock_.now()) return std::nullopt;
  const std::uint64_t key = first->key;
  std::pop_heap(due_.begin(), due_.end(), std::greater<>{});
  due_.pop_back();
  --num_waiting_;
  auto it = entries_.find(key);
  Entry& e = it->second;
  e.slot.reset();
  ++e.expiries;
  if (!config_.max_retries || e.retries < *config_.max_retries) {
    ++e.retries;
    return Report{
        e.timer_id,
        SessionMessage(SessionMessage::TimerTimeout{e.timer_id, e.type, e.name, e.expiries}), key};
  }
  Report r{e.timer_id,
           SessionMessage(
               SessionMessage::TimerFailure{e.timer_id, e.type, std::move(e.name), e.expiries}),
           std::nullopt};
  entries_.erase(it);
  return r;
}

asio::awaitable<void> TimerQueue::serve(Running running) {
  for (;;) {
    rt::TimePoint next;
    {
      std::lock_guard lock(mutex_);
      const Due* first = earliest();
      if (!first) {
        running_ = false;
        running.finished = true;
        break;
      }
      next = first->at.first;
      sleeping_until_ = next;
    }
    auto ev = co_await rt::select(clock_.sleep_to(next), rt::named<Woken>(wake_.wait()));
    {
      std::lock_guard lock(mutex_);
      sleeping_until_ = rt::TimePoint::min();
    }
    if (std::holds_alternative<Woken>(ev)) continue;
    // Each report is sent before the next is taken, and a timer waits again only once its
    // report is on the session's channel.
    while (auto report = take_due()) {
      const bool failure = !report->again;
      auto sending = tx_.send(std::move(report->command));
      auto sent = co_await std::move(sending);
      if (!sent)
        log::debug(kTimerFactoryTarget,
                   failure ? "timer failure: session already closed, dropping"
                           : "timer timeout: session already closed, dropping",
                   {{"message_id", report->timer_id}, {"error", sent.error().text()}});
      if (report->again) {
        std::lock_guard lock(mutex_);
        // A timer stopped while its report was sent is gone.
        if (auto it = entries_.find(*report->again); it != entries_.end())
          schedule(it->first, it->second);
      }
    }
  }
}

Timer::Timer(std::shared_ptr<TimerQueue> queue, std::uint64_t key, TimerConfig config,
             std::uint32_t timer_id)
    : queue_(std::move(queue)), key_(key), config_(config), timer_id_(timer_id) {}

Timer::Timer(Timer&& o) noexcept
    : queue_(std::move(o.queue_)), key_(o.key_), config_(o.config_), timer_id_(o.timer_id_) {}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    stop();
    queue_ = std::move(o.queue_);
    key_ = o.key_;
    config_ = o.config_;
    timer_id_ = o.timer_id_;
  }
  return *this;
}

Timer::~Timer() {
  stop();
}

void Timer::stop() {
  // A stopped handle lets go of its queue: dropping it later has nothing left to do.
  if (queue_) std::exchange(queue_, nullptr)->stop(key_);
}

TimerFactory::TimerFactory(TimerConfig config, CommandSender tx, TimerEnv env)
    : config_(config),
      env_(std::move(env)),
      queue_(std::make_shared<TimerQueue>(config, std::move(tx), *env_.clock, env_.tasks)) {}

Timer TimerFactory::create_timer(std::uint32_t timer_id, proto::SessionMessageType message_type,
                                 std::optional<proto::EncodedName> name) const {
  const std::uint64_t key = queue_->start(queue_, timer_id, message_type, std::move(name));
  return Timer(queue_, key, config_, timer_id);
}

}  // namespace parlanx::fabric::session
