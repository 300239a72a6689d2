#include "log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "log/capture.h"

namespace parlanx::log {

Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

// ---- the process-wide subscriber ------------------------------------------------------------

namespace {

struct Subscriber {
  Filter filter;
  Sink* sink = nullptr;
};

struct Global {
  std::shared_mutex mu;
  const Subscriber* active = nullptr;  // guarded by mu: the installed one or a capture
  std::once_flag installed;
  Subscriber installed_subscriber;
  std::unique_ptr<Sink> installed_sink;
  std::shared_ptr<Bridge> installed_bridge;  // kept for the rest of the process
};

// Never destroyed: events may be written while static objects are torn down at exit.
Global& global() {
  static Global* g = new Global();
  return *g;
}

// Read without the lock. g_generation changes, under the lock, with every change of the active
// subscriber; a thread's level cache is good for one generation. detail::g_max_level (log.h)
// changes with it.
constinit std::atomic<std::uint64_t> g_generation{1};
// The bridge in force (null: none): the installed one, or a test's for the time of its scope.
constinit std::atomic<Bridge*> g_bridge{nullptr};

void set_active_locked(Global& g, const Subscriber* s) {
  g.active = s;
  __atomic_store_n(&detail::g_max_level, s ? static_cast<int>(s->filter.max_level()) : 0,
                   __ATOMIC_RELAXED);
  g_generation.fetch_add(1, std::memory_order_release);
}

// The most verbose level `filter` enables for `target` (kLevelOff: none): an event is enabled
// when its level is at most this one.
Level target_level(const Filter& filter, std::string_view target) {
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
    if (filter.enabled(l, target)) return l;
  return kLevelOff;
}

// A thread's record of the level the active filter gives each of the last few targets it
// checked, so that a check of a known target takes no lock. Targets are compared by their text;
// longer ones than an entry holds are not kept. Plain data, so that it needs no set-up per thread.
struct LevelCache {
  static constexpr std::size_t kEntries = 8;
  static constexpr std::size_t kTargetMax = 64;
  struct Entry {
    std::uint8_t length;
    Level level;
    char target[kTargetMax];
  };
  std::uint64_t generation;
  std::size_t used;
  std::size_t next;  // the entry to replace when all are used
  Entry entries[kEntries];

  const Entry* find(std::string_view target) const {
    for (std::size_t i = 0; i < used; ++i) {
      const Entry& e = entries[i];
      if (e.length == target.size() && std::memcmp(e.target, target.data(), target.size()) == 0)
        return &e;
    }
    return nullptr;
  }
  void put(std::string_view target, Level level) {
    if (target.size() > kTargetMax) return;
    Entry& e = used < kEntries ? entries[used++] : entries[next++ % kEntries];
    e.length = static_cast<std::uint8_t>(target.size());
    e.level = level;
    std::memcpy(e.target, target.data(), target.size());
  }
};

thread_local LevelCache t_levels;

// target_enabled tells whether the active filter enables `level` for `target`, from this
// thread's cache when it holds the target for the current generation.
bool target_enabled(Global& g, Level level, std::string_view target) {
  const std::uint64_t now = g_generation.load(std::memory_order_acquire);
  LevelCache& cache = t_levels;
  if (cache.generation == now) {
    if (const auto* e = cache.find(target)) return level <= e->level;
  }
  Level allowed = kLevelOff;
  std::uint64_t seen;
  {
    std::shared_lock lock(g.mu);
    seen = g_generation.load(std::memory_order_relaxed);
    if (g.active != nullptr) allowed = target_level(g.active->filter, target);
  }
  if (cache.generation != seen) {
    cache.generation = seen;
    cache.used = 0;
    cache.next = 0;
  }
  cache.put(target, allowed);
  return level <= allowed;
}

// The spans entered on this thread, outermost first. Those below t_base are set aside by a
// Span::Resumed in force: events and current_span see only the entries from t_base on.
thread_local std::vector<const Span*> t_spans;
thread_local std::size_t t_base = 0;

}  // namespace

bool install_global(Filter filter, std::unique_ptr<Sink> sink) {
  return install_global(std::move(filter), std::move(sink), nullptr);
}

bool install_global(Filter filter, std::unique_ptr<Sink> sink, std::shared_ptr<Bridge> bridge) {
  if (!sink) return false;
  Global& g = global();
  bool first = false;
  std::call_once(g.installed, [&] {
    first = true;
    std::unique_lock lock(g.mu);
    g.installed_sink = std::move(sink);
    g.installed_subscriber = Subscriber{std::move(filter), g.installed_sink.get()};
    if (bridge) {
      g.installed_bridge = std::move(bridge);
      g_bridge.store(g.installed_bridge.get(), std::memory_order_release);
    }
    // A capture in force keeps its place; it hands back to this subscriber when it ends.
    if (g.active == nullptr) set_active_locked(g, &g.installed_subscriber);
  });
  return first;
}

namespace detail {

constinit int g_max_level = 0;

bool target_enabled(Level level, std::string_view target) {
  return parlanx::log::target_enabled(global(), level, target);
}

void write_event(Level level, std::string_view target, std::string_view message, Fields fields,
                 std::source_location where) {
  Global& g = global();
  if (!parlanx::log::target_enabled(g, level, target)) return;
  std::shared_lock lock(g.mu);
  const Subscriber* s = g.active;
  if (s == nullptr || !s->filter.enabled(level, target)) return;
  std::vector<Field> all;
  std::size_t n = fields.size();
  for (std::size_t i = t_base; i < t_spans.size(); ++i) n += t_spans[i]->fields().size();
  all.reserve(n);
  for (std::size_t i = t_base; i < t_spans.size(); ++i)
    all.insert(all.end(), t_spans[i]->fields().begin(), t_spans[i]->fields().end());
  const std::size_t from_spans = all.size();
  all.insert(all.end(), fields.begin(), fields.end());
  const Sink::Event ev{level, target, message, all, where.line(), from_spans};
  s->sink->write(ev);
  if (Bridge* bridge = g_bridge.load(std::memory_order_acquire))
    bridge->on_event(ev, current_span());
}

}  // namespace detail

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields)
    : level_(level), enabled_(parlanx::log::enabled(level, target)) {
  if (!enabled_) return;
  target_ = std::string(target);
  name_ = std::string(name);
  fields_.assign(fields.begin(), fields.end());
  if (Bridge* bridge = g_bridge.load(std::memory_order_acquire))
    bridged_ = bridge->span_opened(*this, current_span());
}

const Span* current_span() {
  return t_spans.size() > t_base ? t_spans.back() : nullptr;
}

Span::Entered::Entered(const Span& span) : Entered(&span) {}

Span::Entered::Entered(const Span* span) : span_(span && span->enabled() ? span : nullptr) {
  if (span_) t_spans.push_back(span_);
}

Span::Entered::~Entered() {
  if (!span_) return;
  // Guards normally end in reverse order, so this one's entry is the last; one that ends out of
  // order removes its own entry and leaves the others in place.
  auto it = std::find(t_spans.rbegin(), t_spans.rend(), span_);
  if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
}

Span::Resumed::Resumed(const Span& span) : saved_base_(t_base) {
  t_base = t_spans.size();
  if (span.enabled()) t_spans.push_back(&span);
}

Span::Resumed::~Resumed() {
  // What ran meanwhile left its own guards balanced: the entries above the base are this one's.
  t_spans.resize(t_base);
  t_base = saved_base_;
}

// ---- capture ---------------------------------------------------------------------------------

std::optional<std::string> CapturedEvent::field(std::string_view key) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

void CapturingSink::write(const Event& event) {
  std::lock_guard lock(mu_);
  events_.push_back(CapturedEvent{event.level, std::string(event.target),
                                  std::string(event.message), event.fields});
}

std::vector<CapturedEvent> CapturingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void CapturingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

struct ScopedCapture::State {
  Subscriber subscriber;
  const Subscriber* previous = nullptr;
};

ScopedCapture::ScopedCapture() : ScopedCapture(Filter::from_spec("trace", nullptr)) {}

ScopedCapture::ScopedCapture(Filter filter) : state_(std::make_unique<State>()) {
  state_->subscriber = Subscriber{std::move(filter), &sink_};
  Global& g = global();
  std::unique_lock lock(g.mu);
  state_->previous = g.active;
  set_active_locked(g, &state_->subscriber);
}

ScopedCapture::~ScopedCapture() {
  Global& g = global();
  std::unique_lock lock(g.mu);
  const Subscriber* back = state_->previous;
  // A global subscriber installed while this capture was in force takes over afterwards.
  if (back == nullptr && g.installed_sink) back = &g.installed_subscriber;
  set_active_locked(g, back);
}

ScopedBridge::ScopedBridge(std::shared_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {
  previous_ = g_bridge.exchange(bridge_.get(), std::memory_order_acq_rel);
}

ScopedBridge::~ScopedBridge() {
  g_bridge.store(previous_, std::memory_order_release);
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  return sink_.events();
}

std::size_t ScopedCapture::count(Level level, std::string_view message) const {
  auto all = sink_.events();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& e) {
    return e.level == level && e.message == message;
  }));
}

std::optional<CapturedEvent> ScopedCapture::find(std::string_view message) const {
  for (auto& e : sink_.events()) {
    if (e.message == message) return e;
  }
  return std::nullopt;
}

}  // namespace parlanx::log