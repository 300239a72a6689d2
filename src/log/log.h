#pragma once
// The logging facade: events with a level, a target, a fixed message and key=value fields,
// written one line each to standard output. Spans add their fields to the events inside them.
// This header stays light: no spdlog or fmt here, values are turned into text by Field.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace parlanx::log {

/// Levels from the most severe; a directive at level L enables L and everything more severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// The level of an "off" directive: it enables nothing for the targets it covers. It is never
/// the level of an event.
inline constexpr Level kLevelOff = static_cast<Level>(0);

/// level_name gives "ERROR", "WARN", "INFO", "DEBUG" or "TRACE" ("OFF" for kLevelOff).
std::string_view level_name(Level level);

/// The environment variable that holds the directive list. The logger reads no variable itself:
/// the program reads this one and NO_COLOR and passes their values in.
inline constexpr std::string_view kFilterEnvVar = "PARLANX_LOG";

/// One key=value field of an event or span. Numbers, booleans and texts convert implicitly.
struct Field {
  std::string key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Field(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
};

using Fields = std::initializer_list<Field>;

/// A directive: `level` alone (catch-all) or `target=level` (target prefix match, on `::`
/// boundaries as well as whole targets).
struct Directive {
  std::optional<std::string> target;
  Level level;
  /// parse reads one directive; on failure returns nullopt and sets `reason` to why. Level names
  /// are error, warn, info, debug, trace and off, in any case; blanks around the piece, the
  /// target and the level are ignored. A target is made of ASCII letters, digits, `_`, `-` and
  /// `:`. Reasons: "invalid level `{}`", "missing target", "invalid target `{}`".
  static std::optional<Directive> parse(std::string_view piece, std::string* reason);
};

/// The level filter: the most specific matching target directive wins, else the catch-all,
/// else nothing is enabled. Adding a catch-all replaces the previous one.
class Filter {
 public:
  Filter() = default;
  /// from_spec reads a comma-separated directive list. Empty pieces are skipped; each piece that
  /// does not parse is skipped and reported in `notices` as "ignoring `{piece}`: {reason}".
  static Filter from_spec(std::string_view spec, std::vector<std::string>* notices);
  /// from_env_value reads the list from the value of PARLANX_LOG (nullopt: unset); when the
  /// variable is unset or yields no directive, the filter is a catch-all at error.
  static Filter from_env_value(const std::optional<std::string>& value,
                               std::vector<std::string>* notices);
  /// add a directive; a catch-all replaces the catch-all, a target replaces the same target.
  void add(Directive d);
  bool enabled(Level level, std::string_view target) const;
  /// max_level is the most verbose level any directive enables (kLevelOff when none).
  Level max_level() const;
  bool empty() const { return catch_all_ == std::nullopt && targets_.empty(); }

 private:
  std::optional<Level> catch_all_;
  std::vector<std::pair<std::string, Level>> targets_;  // kept longest target first
};

/// Where events go. The default sink writes lines to standard output.
class Sink {
 public:
  virtual ~Sink() = default;
  struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    const std::vector<Field>& fields;  // span fields (outermost first), then the event's own
    std::uint32_t line = 0;            // the source line that emitted it (0: unknown)
    std::size_t span_fields = 0;       // how many of `fields` come from spans
  };
  virtual void write(const Event& event) = 0;
};

/// What a line shows besides time stamp, level, target, message and fields.
struct LineFormat {
  bool color = false;
  /// The name of the thread that emitted the event, after the level (when the thread has one).
  bool thread_names = false;
  /// The identifier of that thread, "ThreadId(N)", after its name.
  bool thread_ids = false;
  /// The event's source line number, "N:", after the target (when it is known).
  bool line_numbers = false;
};

/// The emitting thread as a line shows it.
struct ThreadInfo {
  std::string_view name;
  std::uint64_t id = 0;
};

/// current_thread is the calling thread's name (empty when it has none) and its number, given
/// in the order threads first ask (from 1).
ThreadInfo current_thread();

/// make_stdout_sink writes "TIMESTAMP LEVEL target: message key=value ..." lines, with ANSI
/// colour when `color` is true and standard output is a terminal. Lines from several threads
/// never interleave.
std::unique_ptr<Sink> make_stdout_sink(bool color);
/// make_stdout_sink with the thread and line parts `format` asks for.
std::unique_ptr<Sink> make_stdout_sink(LineFormat format);

/// format_line renders one event as the stdout sink writes it, without the line feed.
/// `timestamp_us` is microseconds since 1970-01-01T00:00:00Z, printed as RFC 3339 UTC. Values
/// holding blanks, quotes, `=` or control characters are quoted and escaped, so that one event
/// stays one line.
std::string format_line(const Sink::Event& event, bool color, std::int64_t timestamp_us);
/// format_line with `format`'s parts, `thread` being the emitting thread:
/// "TIMESTAMP LEVEL [name] [ThreadId(N)] target: [line:] message key=value ...".
std::string format_line(const Sink::Event& event, const LineFormat& format,
                        std::int64_t timestamp_us, const ThreadInfo& thread);

/// color_from_no_color is false when NO_COLOR's value `no_color` is set to a non-empty value,
/// true otherwise (a value that is not valid UTF-8 counts as unset).
bool color_from_no_color(const std::optional<std::string>& no_color);

class Span;

/// A bridge hands spans and events on elsewhere (to a tracing exporter), beside the sink.
/// Both calls come on the thread that opens the span or emits the event, and must not log.
class Bridge {
 public:
  virtual ~Bridge() = default;
  /// span_opened: `span` was made while `parent` was the innermost span entered on this thread
  /// (null: none). The span keeps what is returned, and releases it when it ends.
  virtual std::shared_ptr<void> span_opened(const Span& span, const Span* parent) = 0;
  /// on_event: an event the filter let through, emitted inside `span` (the innermost span
  /// entered on this thread, or null).
  virtual void on_event(const Sink::Event& event, const Span* span) = 0;
};

/// install_global makes `filter` and `sink` the process-wide subscriber. Only the first call
/// succeeds (true); later calls, and a null sink, return false and change nothing.
bool install_global(Filter filter, std::unique_ptr<Sink> sink);
/// install_global with a bridge that gets every span and every event the filter lets through;
/// the bridge is installed only when the subscriber is.
bool install_global(Filter filter, std::unique_ptr<Sink> sink, std::shared_ptr<Bridge> bridge);

namespace detail {
/// The most verbose level the active subscriber's filter enables (0: none). Only log.cc writes
/// it; a check reads it with one relaxed atomic load, in line, so that an event the level turns
/// off costs a load and a compare at its call site.
extern int g_max_level;
inline bool level_possible(Level level) {
  return static_cast<int>(level) <= __atomic_load_n(&g_max_level, __ATOMIC_RELAXED);
}
/// The checks and the writing past the level: for a level some directive enables.
bool target_enabled(Level level, std::string_view target);
void write_event(Level level, std::string_view target, std::string_view message, Fields fields,
                 std::source_location where);
}  // namespace detail

/// enabled tells whether an event at `level` for `target` would be written; callers may use it to
/// skip building expensive fields.
inline bool enabled(Level level, std::string_view target) {
  return detail::level_possible(level) && detail::target_enabled(level, target);
}

/// event writes one event through the global subscriber (nothing when none is installed or the
/// filter refuses it); `where` is the line that emits it.
inline void event(Level level, std::string_view target, std::string_view message,
                  Fields fields = {},
                  std::source_location where = std::source_location::current()) {
  if (detail::level_possible(level)) detail::write_event(level, target, message, fields, where);
}

inline void error(std::string_view target, std::string_view message, Fields fields = {},
                  std::source_location where = std::source_location::current()) {
  if (detail::level_possible(Level::Error))
    detail::write_event(Level::Error, target, message, fields, where);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  if (detail::level_possible(Level::Warn))
    detail::write_event(Level::Warn, target, message, fields, where);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  if (detail::level_possible(Level::Info))
    detail::write_event(Level::Info, target, message, fields, where);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {},
                  std::source_location where = std::source_location::current()) {
  if (detail::level_possible(Level::Debug))
    detail::write_event(Level::Debug, target, message, fields, where);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {},
                  std::source_location where = std::source_location::current()) {
  if (detail::level_possible(Level::Trace))
    detail::write_event(Level::Trace, target, message, fields, where);
}

/// A span: while a Span::Entered guard for it is alive on a thread, events from that thread carry
/// the span's fields. A span has a level and a target as an event has, and the filter in force
/// when it is made decides whether it is enabled: a disabled span is inert (no bridge sees it,
/// entering it adds nothing to events), so a span costs what an event does when the filter
/// turns it off. A span must outlive its guards and stay where it is while entered. An enabled
/// span lasts from its making to its destruction; with a bridge installed, the bridge follows it
/// over that time.
///
/// Coroutines run a task or an operation inside a span with rt::in_span, which enters the span
/// around each resumption; code that is not a coroutine enters it for a block.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, Fields fields = {});
  bool enabled() const { return enabled_; }
  Level level() const { return level_; }
  const std::string& target() const { return target_; }
  /// bridged is what the bridge keeps for this span (null without a bridge).
  const std::shared_ptr<void>& bridged() const { return bridged_; }
  class Entered {
   public:
    explicit Entered(const Span& span);
    /// A null span enters nothing: for a span made only when the filter enables it.
    explicit Entered(const Span* span);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    const Span* span_;  // null: the span is disabled, nothing was entered
  };
  /// Resumed: while it is alive, `span` alone is entered on the thread: the spans entered there
  /// before are set aside until it ends (and come back then). A task's span is entered this way
  /// around each of its resumptions, so that its events carry its own span and not the spans of
  /// whatever resumed it. For a disabled span, no span is entered meanwhile.
  class Resumed {
   public:
    explicit Resumed(const Span& span);
    ~Resumed();
    Resumed(const Resumed&) = delete;
    Resumed& operator=(const Resumed&) = delete;

   private:
    std::size_t saved_base_;
  };
  Entered enter() const { return Entered(*this); }
  /// name is the span's name (empty for a disabled span, which keeps nothing).
  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  Level level_;
  bool enabled_;
  std::string target_;
  std::string name_;
  std::vector<Field> fields_;
  std::shared_ptr<void> bridged_;
};

/// current_span is the innermost span entered on this thread (null: none, or every span entered
/// is set aside by a Span::Resumed of a disabled span).
const Span* current_span();

}  // namespace parlanx::log
