#include "log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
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
  std::atomic<int> max_level{0};       // of `active`, read without the lock to skip early
  std::once_flag installed;
  Subscriber installed_subscriber;
  std::unique_ptr<Sink> installed_sink;
};

// Never destroyed: events may be written while static objects are torn down at exit.
Global& global() {
  static Global* g = new Global();
  return *g;
}

void set_active_locked(Global& g, const Subscriber* s) {
  g.active = s;
  g.max_level.store(s ? static_cast<int>(s->filter.max_level()) : 0, std::memory_order_relaxed);
}

thread_local std::vector<const Span*> t_spans;

}  // namespace

bool install_global(Filter filter, std::unique_ptr<Sink> sink) {
  if (!sink) return false;
  Global& g = global();
  bool first = false;
  std::call_once(g.installed, [&] {
    first = true;
    std::unique_lock lock(g.mu);
    g.installed_sink = std::move(sink);
    g.installed_subscriber = Subscriber{std::move(filter), g.installed_sink.get()};
    // A capture in force keeps its place; it hands back to this subscriber when it ends.
    if (g.active == nullptr) set_active_locked(g, &g.installed_subscriber);
  });
  return first;
}

bool enabled(Level level, std::string_view target) {
  Global& g = global();
  if (static_cast<int>(level) > g.max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(g.mu);
  return g.active != nullptr && g.active->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  Global& g = global();
  if (static_cast<int>(level) > g.max_level.load(std::memory_order_relaxed)) return;
  std::shared_lock lock(g.mu);
  const Subscriber* s = g.active;
  if (s == nullptr || !s->filter.enabled(level, target)) return;
  std::vector<Field> all;
  std::size_t n = fields.size();
  for (const Span* span : t_spans) n += span->fields().size();
  all.reserve(n);
  for (const Span* span : t_spans)
    all.insert(all.end(), span->fields().begin(), span->fields().end());
  all.insert(all.end(), fields.begin(), fields.end());
  s->sink->write(Sink::Event{level, target, message, all});
}

Span::Span(std::string_view name, Fields fields) : name_(name), fields_(fields) {}

Span::Entered::Entered(const Span& span) : span_(&span) {
  t_spans.push_back(&span);
}

Span::Entered::~Entered() {
  // Guards normally end in reverse order, so this one's entry is the last; one that ends out of
  // order removes its own entry and leaves the others in place.
  auto it = std::find(t_spans.rbegin(), t_spans.rend(), span_);
  if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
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