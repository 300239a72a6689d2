// The line format of an event and the sink that writes lines to standard output.
#include "log/log.h"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>

#include "common/text.h"

namespace parlanx::log {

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
constexpr common::text::EscapeStyle kPlain{.quote = '\0',
                                           .control = common::text::EscapeStyle::Control::Hex2,
                                           .short_forms = common::text::kTabLineReturn};
// Field values that need it: quoted, with quotes and backslashes escaped too.
constexpr common::text::EscapeStyle kQuoted{.quote = '"',
                                            .control = common::text::EscapeStyle::Control::Hex2,
                                            .short_forms = common::text::kTabLineReturn};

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

ThreadInfo current_thread() {
  static constinit std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  thread_local char name[16] = {};
  // Read anew each time: a thread may be named after its first event.
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
  return ThreadInfo{std::string_view(name), id};
}

std::string format_line(const Sink::Event& event, bool color, std::int64_t timestamp_us) {
  return format_line(event, LineFormat{.color = color}, timestamp_us, ThreadInfo{});
}

std::string format_line(const Sink::Event& event, const LineFormat& format,
                        std::int64_t timestamp_us, const ThreadInfo& thread) {
  const bool color = format.color;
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
  if (format.thread_names && !thread.name.empty()) {
    if (color) out += kDim;
    append_escaped(out, thread.name);
    if (color) out += kReset;
    out += ' ';
  }
  if (format.thread_ids) {
    if (color) out += kDim;
    out += fmt::format("ThreadId({:02})", thread.id);
    if (color) out += kReset;
    out += ' ';
  }
  if (color) out += kDim;
  append_escaped(out, event.target);
  out += ':';
  if (color) out += kReset;
  out += ' ';
  if (format.line_numbers && event.line != 0) {
    if (color) out += kDim;
    out += fmt::format("{}:", event.line);
    if (color) out += kReset;
    out += ' ';
  }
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
  // Colour codes only reach a terminal: a file or a pipe gets plain lines.
  explicit StdoutSink(LineFormat format)
      : format_(format), out_(std::make_shared<spdlog::sinks::stdout_sink_mt>()) {
    format_.color = format.color && spdlog::details::os::in_terminal(stdout);
    out_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  }
  void write(const Event& event) override {
    const bool thread = format_.thread_names || format_.thread_ids;
    std::string line =
        format_line(event, format_, now_us(), thread ? current_thread() : ThreadInfo{});
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{}, spdlog::level::info,
                                 spdlog::string_view_t(line));
    out_->log(msg);  // writes the line and its line feed under the sink's lock
    out_->flush();
  }

 private:
  LineFormat format_;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> out_;
};

}  // namespace

std::unique_ptr<Sink> make_stdout_sink(bool color) {
  return std::make_unique<StdoutSink>(LineFormat{.color = color});
}

std::unique_ptr<Sink> make_stdout_sink(LineFormat format) {
  return std::make_unique<StdoutSink>(format);
}

bool color_from_no_color(const std::optional<std::string>& no_color) {
  // Colour stays on when NO_COLOR is unset, empty, or not valid UTF-8 text.
  return !no_color || no_color->empty() || !common::text::is_valid_utf8(*no_color);
}

}  // namespace parlanx::log
