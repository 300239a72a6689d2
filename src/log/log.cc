#include "log/log.h"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "common/text.h"
#include "log/capture.h"

namespace parlanx::log {

Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "OFF";
}

namespace {

using common::text::trim;

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}, {"off", kLevelOff},
  };
  for (const auto& [name, level] : kNames) {
    if (common::text::eq_ignore_ascii_case(s, name)) return level;
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == ':';
}

// A directive for `prefix` covers `target` when they are equal or when `prefix` ends where a
// `::` separator of `target` begins (or itself ends with `::`).
bool target_matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  if (target.size() == prefix.size() || prefix.ends_with("::")) return true;
  return target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::optional<Directive> Directive::parse(std::string_view piece, std::string* reason) {
  auto fail = [&](std::string why) -> std::optional<Directive> {
    if (reason) *reason = std::move(why);
    return std::nullopt;
  };
  std::string_view text = trim(piece);
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(text);
    if (!level) return fail(fmt::format("invalid level `{}`", text));
    return Directive{std::nullopt, *level};
  }
  std::string_view target = trim(text.substr(0, eq));
  std::string_view level_text = trim(text.substr(eq + 1));
  if (target.empty()) return fail("missing target");
  if (!std::all_of(target.begin(), target.end(), is_target_char)) {
    return fail(fmt::format("invalid target `{}`", target));
  }
  auto level = parse_level(level_text);
  if (!level) return fail(fmt::format("invalid level `{}`", level_text));
  return Directive{std::string(target), *level};
}

Filter Filter::from_spec(std::string_view spec, std::vector<std::string>* notices) {
  Filter filter;
  while (true) {
    auto comma = spec.find(',');
    std::string_view piece = spec.substr(0, comma);
    if (!trim(piece).empty()) {
      std::string reason;
      if (auto d = Directive::parse(piece, &reason)) {
        filter.add(*std::move(d));
      } else if (notices) {
        notices->push_back(fmt::format("ignoring `{}`: {}", piece, reason));
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::from_env_value(const std::optional<std::string>& value,
                              std::vector<std::string>* notices) {
  Filter filter;
  if (value) filter = from_spec(*value, notices);
  if (filter.empty()) filter.add(Directive{std::nullopt, Level::Error});
  return filter;
}

void Filter::add(Directive d) {
  if (!d.target) {
    catch_all_ = d.level;
    return;
  }
  for (auto& [target, level] : targets_) {
    if (target == *d.target) {
      level = d.level;
      return;
    }
  }
  targets_.emplace_back(std::move(*d.target), d.level);
  // Longest first, so the first match found is the most specific one.
  std::stable_sort(targets_.begin(), targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& [prefix, max] : targets_) {
    if (target_matches(prefix, target)) return level <= max;
  }
  return catch_all_ && level <= *catch_all_;
}

Level Filter::max_level() const {
  Level max = catch_all_.value_or(kLevelOff);
  for (const auto& entry : targets_) max = std::max(max, entry.second);
  return max;
}

// ---- line format -----------------------------------------------------------------------------

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Targets, messages and keys: control characters escaped, nothing quoted.
constexpr common::text::EscapeStyle kPlain{
    .quote = '\0', .control = common::text::EscapeStyle::Control::Hex2, .nul_short = false};
// Field values that need it: quoted, with quotes and backslashes escaped too.
constexpr common::text::EscapeStyle kQuoted{
    .quote = '"', .control = common::text::EscapeStyle::Control::Hex2, .nul_short = false};

void append_escaped(std::string& out, std::string_view text) {
  common::text::append_escaped(out, text, kPlain);
}

// A value is quoted when it is empty or holds a blank, a quote, `=`, a backslash or a control
// character, so that one event stays one line of key=value pairs.
void append_value(std::string& out, std::string_view value) {
  bool quote = value.empty() || std::any_of(value.begin(), value.end(), [](char ch) {
                 return ch == ' ' || ch == '"' || ch == '=' || ch == '\\' ||
                        is_control(static_cast<unsigned char>(ch));
               });
  if (!quote) {
    out += value;
    return;
  }
  common::text::append_escaped(out, value, kQuoted);
}

std::int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string format_line(const Sink::Event& event, bool color, std::int64_t timestamp_us) {
  std::int64_t secs = timestamp_us / 1'000'000;
  std::int64_t micros = timestamp_us % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);

  std::string out;
  out.reserve(96 + event.message.size());
  if (color) out += kDim;
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (color) out += kReset;
  out += ' ';
  if (color) out += level_color(event.level);
  out += fmt::format("{:>5}", level_name(event.level));
  if (color) out += kReset;
  out += ' ';
  if (color) out += kDim;
  append_escaped(out, event.target);
  out += ':';
  if (color) out += kReset;
  out += ' ';
  append_escaped(out, event.message);
  for (const auto& f : event.fields) {
    out += ' ';
    if (color) out += kItalic;
    append_escaped(out, f.key);
    if (color) {
      out += kReset;
      out += kDim;
    }
    out += '=';
    if (color) out += kReset;
    append_value(out, f.value);
  }
  return out;
}

namespace {

class StdoutSink final : public Sink {
 public:
  explicit StdoutSink(bool color)
      : color_(color), out_(std::make_shared<spdlog::sinks::stdout_sink_mt>()) {
    out_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  }
  void write(const Event& event) override {
    std::string line = format_line(event, color_, now_us());
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{}, spdlog::level::info,
                                 spdlog::string_view_t(line));
    out_->log(msg);  // writes the line and its line feed under the sink's lock
    out_->flush();
  }

 private:
  bool color_;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> out_;
};

}  // namespace

std::unique_ptr<Sink> make_stdout_sink(bool color) {
  return std::make_unique<StdoutSink>(color);
}

bool color_from_no_color(const std::optional<std::string>& no_color) {
  // Colour stays on when NO_COLOR is unset, empty, or not valid UTF-8 text.
  return !no_color || no_color->empty() || !common::text::is_valid_utf8(*no_color);
}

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
