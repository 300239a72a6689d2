/*
 * Exercises the logging layer from text to output: directives are parsed into a filter, the filter
 * decides which events and spans exist, and a sink formats or records what passes. Most cases put
 * a ScopedCapture in force, emit through the free functions and read the recorded events back, so
 * the order of scopes matters: a capture, bridge or entered span counts only while its guard
 * lives. The current filter and sink are shared by the whole process, while the stack of entered
 * spans belongs to one thread. Bridges watch the same spans and events from the side.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "log/capture.h"

namespace parlanx::log {
namespace {

// 2026-12-16T03:49:47.012345Z
constexpr std::int64_t kStamp = 1797392987'012345;

TEST(LogDirective, Parse) {
  // A piece without `=` is a bare level and gets no target. White space around the target and the
  // level is dropped, and level names match in either case.
  const struct {
    std::string_view piece;
    std::optional<std::string> target;
    Level level;
  } kGood[] = {
      {"debug", std::nullopt, Level::Debug},
      {"WARN", std::nullopt, Level::Warn},
      {" Trace ", std::nullopt, Level::Trace},
      {"off", std::nullopt, kLevelOff},
      {"parlanx::adapters=info", "parlanx::adapters", Level::Info},
      {" korvo_mas::x = ERROR ", "korvo_mas::x", Level::Error},
      {"my-target=off", "my-target", kLevelOff},
  };
  for (const auto& c : kGood) {
    SCOPED_TRACE(c.piece);
    std::string reason;
    auto d = Directive::parse(c.piece, &reason);
    ASSERT_TRUE(d.has_value()) << reason;
    EXPECT_EQ(d->target, c.target);
    EXPECT_EQ(d->level, c.level);
  }

  // The text is split at the first `=`, so `x=debug=1` fails on the level `debug=1`. A lone word
  // is read as a level, which is why `parlanx` is reported as a bad level and not as a target.
  const struct {
    std::string_view piece;
    std::string_view reason;
  } kBad[] = {
      {"verbose", "invalid level `verbose`"},
      {"parlanx", "invalid level `parlanx`"},
      {"=debug", "missing target"},
      {"a b=debug", "invalid target `a b`"},
      {"x[span]=debug", "invalid target `x[span]`"},
      {"x=", "invalid level ``"},
      {"x=loud", "invalid level `loud`"},
      {"x=debug=1", "invalid level `debug=1`"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.piece);
    std::string reason;
    EXPECT_FALSE(Directive::parse(c.piece, &reason).has_value());
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(LogFilter, Precedence) {
  // The most specific matching target decides, wherever it stands in the list:
  // `parlanx::quiet=error` beats `parlanx=trace` for `parlanx::quiet::x` in both orders. Order
  // counts only between directives for the same target, or between two catch-alls.
  const struct {
    std::string_view spec;
    std::string_view target;
    Level level;
    bool enabled;
  } kCases[] = {
      {"", "any", Level::Error, false},  // no directive enables nothing
      {"warn", "any", Level::Warn, true},
      {"warn", "any", Level::Info, false},
      {"debug,warn", "any", Level::Debug, false},  // a later catch-all replaces the earlier
      {"warn,debug", "any", Level::Debug, true},
      {"parlanx=debug", "parlanx", Level::Debug, true},
      {"parlanx=debug", "parlanx::adapters::profile", Level::Debug, true},
      {"parlanx=debug", "parlanx_cli", Level::Error, false},  // prefix only on `::` boundaries
      {"parlanx=debug", "other", Level::Error, false},
      {"parlanx::=debug", "parlanx::x", Level::Debug, true},
      {"warn,parlanx=debug", "parlanx::a", Level::Debug, true},
      {"warn,parlanx=debug", "korvo::a", Level::Info, false},
      {"warn,parlanx=debug", "korvo::a", Level::Warn, true},
      {"parlanx=trace,parlanx::quiet=error", "parlanx::quiet::x", Level::Warn, false},
      {"parlanx::quiet=error,parlanx=trace", "parlanx::quiet::x", Level::Warn, false},
      {"parlanx::quiet=error,parlanx=trace", "parlanx::loud", Level::Trace, true},
      {"trace,noisy=off", "noisy::x", Level::Error, false},
      {"noisy=debug,noisy=error", "noisy", Level::Warn, false},  // same target: later wins
      {"off,parlanx=info", "parlanx", Level::Info, true},
      {"off,parlanx=info", "x", Level::Error, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.spec) + " / " + std::string(c.target));
    std::vector<std::string> notices;
    Filter f = Filter::from_spec(c.spec, &notices);
    // An empty spec must not be reported as malformed either.
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled);
  }
}

TEST(LogFilter, MalformedPiecesAreReportedAndSkipped) {
  std::vector<std::string> notices;
  // Blank pieces between commas are passed over without a notice; the notices for the others come
  // in the order of the pieces.
  Filter f = Filter::from_spec(",verbose,, ,parlanx=debug,=info,x=loud,", &notices);
  EXPECT_EQ(notices, (std::vector<std::string>{"ignoring `verbose`: invalid level `verbose`",
                                               "ignoring `=info`: missing target",
                                               "ignoring `x=loud`: invalid level `loud`"}));
  // The good piece still works among the bad ones, and the dropped `x=loud` leaves `x` without a
  // directive, so even an error is refused.
  EXPECT_TRUE(f.enabled(Level::Debug, "parlanx::a"));
  EXPECT_FALSE(f.enabled(Level::Error, "x"));
}

TEST(LogFilter, FromEnvAndProgramCatchAll) {
  // Unlike from_spec(), which enables nothing for an empty spec, reading the variable falls back
  // to errors when no usable directive is found, as with `bogus`.
  const struct {
    const char* env;
    std::string_view target;
    Level level;
    bool enabled;
  } kCases[] = {
      {nullptr, "any", Level::Error, true},  // unset: error
      {nullptr, "any", Level::Warn, false},
      {"", "any", Level::Error, true},  // no directive: error
      {"bogus", "any", Level::Error, true},
      {"debug", "any", Level::Debug, true},
      {"parlanx=debug", "other", Level::Warn, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // A null pointer has to become nullopt here, since a std::string cannot be built from one.
    Filter f =
        Filter::from_env_value(c.env ? std::optional<std::string>(c.env) : std::nullopt, nullptr);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled);
  }

  // The program's own catch-all at warn replaces any bare level of the variable.
  Filter f = Filter::from_env_value("debug,parlanx::adapters=debug", nullptr);
  // The added catch-all comes last and so replaces `debug`, while the directive with a target is
  // kept.
  f.add(Directive{std::nullopt, Level::Warn});
  EXPECT_FALSE(f.enabled(Level::Debug, "korvo"));
  EXPECT_TRUE(f.enabled(Level::Warn, "korvo"));
  EXPECT_TRUE(f.enabled(Level::Debug, "parlanx::adapters::profile"));
  // The maximum is the most verbose level of the directives: warn from the catch-all and debug
  // from `parlanx::adapters` give debug.
  EXPECT_EQ(f.max_level(), Level::Debug);
}

TEST(LogFormat, Line) {
  // Values with a space, a quote or nothing in them are written in quotes, with inner quotes
  // escaped; plain words, numbers and booleans stay bare.
  std::vector<Field> fields{{"pid", 42},         {"path", "/tmp/a b"}, {"ok", true},
                            {"note", "x=\"1\""}, {"empty", ""},        {"ratio", 0.5}};
  Sink::Event ev{Level::Info, "parlanx::adapters", "child started", fields};
  // The level is padded on the left to five characters, hence the two spaces before INFO.
  EXPECT_EQ(format_line(ev, false, kStamp),
            "2026-12-16T03:49:47.012345Z  INFO parlanx::adapters: child started pid=42 "
            "path=\"/tmp/a b\" ok=true note=\"x=\\\"1\\\"\" empty=\"\" ratio=0.5");

  // A line break in the message or in a value is written as a backslash and `n`, so one event
  // stays one line. Only the value gets quotes for it.
  std::vector<Field> multi{{"text", "a\nb"}};
  Sink::Event nl{Level::Error, "t", "two\nlines", multi};
  std::string line = format_line(nl, false, kStamp);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line, "2026-12-16T03:49:47.012345Z ERROR t: two\\nlines text=\"a\\nb\"");
}

TEST(LogFormat, Colour) {
  std::vector<Field> fields{{"k", "v"}};
  Sink::Event ev{Level::Warn, "t", "m", fields};
  std::string plain = format_line(ev, false, kStamp);
  std::string colored = format_line(ev, true, kStamp);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // 33 is the ANSI code for yellow and 0 resets it. The padding lies inside the coloured part.
  EXPECT_NE(colored.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  // Stripping the escapes gives the plain line back.
  std::string stripped;
  for (std::size_t i = 0; i < colored.size(); ++i) {
    if (colored[i] == '\x1b') {
      // Moves to the `m` that ends the escape; the loop's own increment then steps past it.
      i = colored.find('m', i);
      continue;
    }
    stripped += colored[i];
  }
  EXPECT_EQ(stripped, plain);

  // A value that is not empty turns colour off whatever it says, even `false`. Bytes that are not
  // valid UTF-8 count as if the variable were unset: a lone 0xFF, a cut-off sequence and an
  // encoded surrogate leave colour on, while the valid two-byte letter turns it off.
  const struct {
    const char* no_color;
    bool color;
  } kEnv[] = {{nullptr, true},     {"", true},     {"1", false},   {"false", false},
              {"\xc3\xa9", false}, {"\xff", true}, {"\xc3", true}, {"\xed\xa0\x80", true}};
  for (const auto& c : kEnv) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    EXPECT_EQ(
        color_from_no_color(c.no_color ? std::optional<std::string>(c.no_color) : std::nullopt),
        c.color);
  }
}

TEST(LogFormat, StdoutSinkWritesOneLine) {
  testing::internal::CaptureStdout();
  auto sink = make_stdout_sink(false);
  std::vector<Field> fields{{"n", 1}};
  sink->write(Sink::Event{Level::Info, "t", "hello", fields});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The first line break is also the last character, so exactly one line was written.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  // The time is not passed to write(), so only the part after it is compared.
  EXPECT_NE(out.find(" INFO t: hello n=1"), std::string::npos);
}

TEST(LogFormat, StdoutSinkColoursOnlyATerminal) {
  // Captured, standard output is a file: no colour code reaches it even when colour is asked.
  testing::internal::CaptureStdout();
  // The sink is both made and used inside the capture, so the output is no terminal at either
  // moment.
  auto sink = make_stdout_sink(true);
  sink->write(Sink::Event{Level::Warn, "t", "plain", {}});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" WARN t: plain"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// The thread and line parts: off unless asked, each only when there is something to show.
TEST(LogFormat, ThreadsAndLineNumbers) {
  std::vector<Field> fields{{"k", "v"}};
  // The last member is the source line, shown as `42:` after the target when line numbers are on.
  Sink::Event ev{Level::Info, "kova", "m", fields, 42};
  const ThreadInfo worker{"kova", 3};
  // The parts come in a fixed order: level, thread name, thread id, target, line. Ids are padded
  // to two digits, so 3 shows as `ThreadId(03)`, and a thread with an empty name adds nothing even
  // when names are asked for.
  const struct {
    LineFormat format;
    ThreadInfo thread;
    std::string line;
  } kCases[] = {
      {{}, worker, "2026-12-16T03:49:47.012345Z  INFO kova: m k=v"},
      {{.line_numbers = true}, worker, "2026-12-16T03:49:47.012345Z  INFO kova: 42: m k=v"},
      {{.thread_names = true}, worker, "2026-12-16T03:49:47.012345Z  INFO kova kova: m k=v"},
      {{.thread_names = true}, ThreadInfo{"", 3}, "2026-12-16T03:49:47.012345Z  INFO kova: m k=v"},
      {{.thread_ids = true}, worker, "2026-12-16T03:49:47.012345Z  INFO ThreadId(03) kova: m k=v"},
      {{.thread_names = true, .thread_ids = true, .line_numbers = true},
       worker,
       "2026-12-16T03:49:47.012345Z  INFO kova ThreadId(03) kova: 42: m k=v"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(format_line(ev, c.format, kStamp, c.thread), c.line);
  }
  // An event of unknown line shows none; the short form is the default format.
  Sink::Event unknown{Level::Info, "kova", "m", fields};
  EXPECT_EQ(format_line(unknown, LineFormat{.line_numbers = true}, kStamp, worker),
            format_line(unknown, false, kStamp));

  // The facade's events carry the line that emitted them.
  ScopedCapture capture;
  // One is added because the info() call stands on the very next line; keep the two together, with
  // nothing between them. The sink event below is given the same number.
  const auto here = std::source_location::current().line() + 1;
  info("t", "where");
  ASSERT_EQ(capture.events().size(), 1u);
  std::vector<Field> none;
  testing::internal::CaptureStdout();
  auto out = make_stdout_sink(LineFormat{.thread_ids = true, .line_numbers = true});
  out->write(Sink::Event{Level::Info, "t", "where", none, here});
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find(" t: " + std::to_string(here) + ": where"), std::string::npos) << text;
  EXPECT_NE(text.find("ThreadId("), std::string::npos) << text;

  // Thread numbers are given once per thread, in order of asking.
  const std::uint64_t mine = current_thread().id;
  EXPECT_EQ(current_thread().id, mine);
  std::uint64_t other = 0;
  // The join puts the write to `other` before the read that follows.
  std::thread([&] { other = current_thread().id; }).join();
  EXPECT_GT(other, mine);
}

// A bridge sees spans open with their parents, and the events the filter lets through with the
// number of fields that came from spans; it stops seeing them when its scope ends.
TEST(LogBridge, SeesSpansAndEvents) {
  // Turns the calls it gets into lines of text, so that their order and the span relations can be
  // compared in one go.
  struct Seen final : Bridge {
    std::vector<std::string> log;
    std::shared_ptr<void> span_opened(const Span& span, const Span* parent) override {
      log.push_back("open " + span.name() + " in " + (parent ? parent->name() : "-"));
      // The span holds on to this handle and gives it back through bridged(). A shared_ptr<void>
      // still destroys the string by its real type.
      return std::make_shared<std::string>(span.name());
    }
    void on_event(const Sink::Event& event, const Span* span) override {
      // The two numbers are the fields that came from spans and the fields in total.
      log.push_back(std::string(event.message) + " in " + (span ? span->name() : "-") + " " +
                    std::to_string(event.span_fields) + "/" + std::to_string(event.fields.size()));
    }
  };
  // Shared ownership keeps the record readable after the bridge's scope has ended.
  auto seen = std::make_shared<Seen>();
  ScopedCapture capture(Filter::from_spec("info", nullptr));
  {
    ScopedBridge bridge(seen);
    Span outer(Level::Info, "t", "outer", {{"a", 1}});
    // The cast must name the type that span_opened() created, as the void pointer does not check
    // it.
    EXPECT_EQ(*std::static_pointer_cast<std::string>(outer.bridged()), "outer");
    auto in_outer = outer.enter();
    EXPECT_EQ(current_span(), &outer);
    Span inner(Level::Info, "t", "inner", {{"b", 2}});
    auto in_inner = inner.enter();
    // Carries `a` and `b` from the two entered spans and its own `c`, which gives 2/3.
    info("t", "kept", {{"c", 3}});
    debug("t", "filtered");
  }
  // This span passes the filter, so its empty handle is due to the bridge being gone and not to
  // the level.
  Span after(Level::Info, "t", "after");
  info("t", "unseen");
  EXPECT_EQ(after.bridged(), nullptr);
  EXPECT_EQ(current_span(), nullptr);
  // The debug event is missing because the filter drops it before the bridge is told.
  EXPECT_EQ(seen->log, (std::vector<std::string>{"open outer in -", "open inner in outer",
                                                 "kept in inner 2/3"}));
}

// A span is enabled when the filter would let an event of its level and target through, as it
// stands when the span is made; a disabled one reaches no bridge and adds nothing to events.
TEST(LogSpan, TheFilterDecidesWhichSpansAreMade) {
  // Notes only the names of opened spans. It returns no handle, which a bridge is free to do.
  struct Opened final : Bridge {
    std::vector<std::string> names;
    std::shared_ptr<void> span_opened(const Span& span, const Span*) override {
      names.push_back(span.name());
      return nullptr;
    }
    void on_event(const Sink::Event&, const Span*) override {}
  };
  auto opened = std::make_shared<Opened>();
  // Under this filter info passes for `kova` and what lies below it, and other targets need warn.
  ScopedCapture capture(Filter::from_spec("warn,kova=info", nullptr));
  ScopedBridge bridge(opened);
  const struct {
    Level level;
    std::string_view target;
    bool enabled;
  } kCases[] = {
      {Level::Info, "kova::service", true}, {Level::Debug, "kova::service", false},
      {Level::Info, "other", false},        {Level::Warn, "other", true},
      {Level::Trace, "kova", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(level_name(c.level)));
    // Both records are emptied for each case, so the counts below belong to one span.
    opened->names.clear();
    capture.clear();
    Span span(c.level, c.target, "s", {{"f", 1}});
    EXPECT_EQ(span.enabled(), c.enabled);
    {
      auto in = span.enter();
      // Entering a disabled span is allowed but leaves no current span.
      EXPECT_EQ(current_span(), c.enabled ? &span : nullptr);
      // A warning for `other` passes in every case, so exactly one event arrives and its field `f`
      // tells whether the span took part.
      warn("other", "inside");
    }
    EXPECT_EQ(opened->names.size(), c.enabled ? 1u : 0u);
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].field("f").has_value(), c.enabled);
  }
}

// A resumed span stands alone: the spans entered before are set aside while it is in force
// and come back after it; a disabled one leaves no span entered meanwhile.
TEST(LogSpan, AResumedSpanSetsTheOthersAside) {
  ScopedCapture capture(Filter::from_spec("info", nullptr));
  Span caller(Level::Info, "t", "caller", {{"who", "caller"}});
  Span task(Level::Info, "t", "task", {{"who", "task"}, {"task", 1}});
  // Debug lies below the filter's info, so this span is disabled from the start.
  Span quiet(Level::Debug, "t", "quiet", {{"quiet", 1}});
  auto in_caller = caller.enter();
  {
    // Unlike enter(), which would stack `task` on `caller`, this makes `task` the only span in
    // force.
    const Span::Resumed resumed(task);
    EXPECT_EQ(current_span(), &task);
    info("t", "in task");
    {
      // The disabled span still sets `task` aside, so the event inside carries no fields at all.
      const Span::Resumed inner(quiet);
      EXPECT_EQ(current_span(), nullptr);
      info("t", "in quiet");
    }
    EXPECT_EQ(current_span(), &task);
  }
  EXPECT_EQ(current_span(), &caller);
  info("t", "back");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  // These are `who` and `task` of the resumed span; stacked on `caller` there would be three.
  EXPECT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].field("who"), "task");
  EXPECT_TRUE(events[1].fields.empty());
  EXPECT_EQ(events[2].field("who"), "caller");
  // After both scopes have ended, only the caller's one field is left.
  EXPECT_EQ(events[2].fields.size(), 1u);
}

TEST(LogCapture, RecordsEventsThroughTheFilter) {
  ScopedCapture capture(Filter::from_spec("warn,parlanx::a=debug", nullptr));
  // The catch-all at warn stops this one, while the debug event further down passes through the
  // directive for `parlanx::a`.
  info("other", "dropped");
  warn("other", "kept", {{"n", 7}});
  debug("parlanx::a::b", "debugged", {{"x", 1.25}});
  trace("parlanx::a", "too verbose");
  // The free enabled() asks the same filter that the capture put in force.
  EXPECT_FALSE(enabled(Level::Info, "other"));
  EXPECT_TRUE(enabled(Level::Debug, "parlanx::a"));

  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "other");
  // The capture keeps field values as text, so the number 7 is compared as a string.
  EXPECT_EQ(events[0].field("n"), "7");
  EXPECT_EQ(events[1].message, "debugged");
  EXPECT_EQ(events[1].field("x"), "1.25");
  EXPECT_EQ(capture.count(Level::Warn, "kept"), 1u);
}

// Each way of writing an event checks the level it writes at against the filter: under a filter
// that enables down to L, exactly the events at L or more severe are written, whichever helper or
// event() writes them.
TEST(LogCapture, EveryHelperWritesAtItsOwnLevel) {
  // Runs from most to least severe, in the same order as the helper calls below, since the
  // expected events are matched by position.
  const Level all[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  for (const char* spec : {"off", "error", "warn", "info", "debug", "trace"}) {
    ScopedCapture capture(Filter::from_spec(spec, nullptr));
    // For `off` this is below every level in the list, so the loop skips them all and no event is
    // expected.
    const Level most = Filter::from_spec(spec, nullptr).max_level();
    error("t", "via helper");
    warn("t", "via helper");
    info("t", "via helper");
    debug("t", "via helper");
    trace("t", "via helper");
    for (Level l : all) event(l, "t", "via event");
    const auto events = capture.events();
    // Counts the expected events while walking the recorded ones. Under `warn` they are error and
    // warn from the helpers, then the same two from event(), so it ends at 4.
    std::size_t k = 0;
    for (const char* via : {"via helper", "via event"}) {
      for (Level l : all) {
        if (l > most) continue;
        ASSERT_LT(k, events.size()) << spec << " " << via << " " << level_name(l);
        EXPECT_EQ(events[k].level, l) << spec << " " << via;
        EXPECT_EQ(events[k].message, via) << spec;
        ++k;
      }
    }
    // Catches surplus events, which the walk above would not notice.
    EXPECT_EQ(events.size(), k) << spec;
  }
}

TEST(LogCapture, NestsAndRestores) {
  // Only the innermost capture records. When it ends the outer one takes over again, without the
  // events it missed.
  ScopedCapture outer;
  {
    ScopedCapture inner;
    info("t", "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  info("t", "outer");
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

// A thread's checks see every change of the filter that precedes them, for each target, whatever
// it checked before; a target is known by its text, not by where the text lies.
TEST(LogCapture, ChecksFollowEveryChangeOfTheFilter) {
  ScopedCapture base(Filter::from_spec("parlanx::a=debug,parlanx::b=warn", nullptr));
  // 92 characters long and below `parlanx::a`, so it must get the same answers as that short
  // target.
  const std::string long_target = "parlanx::a::" + std::string(80, 'x');
  // Expects a target to be enabled exactly up to its given level; with kLevelOff that means at no
  // level.
  auto check = [&](const char* when,
                   std::initializer_list<std::pair<std::string_view, Level>> most) {
    for (const auto& [target, level] : most) {
      for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        EXPECT_EQ(enabled(l, target), l <= level) << when << " " << target << " " << level_name(l);
      }
    }
  };
  check("base", {{"parlanx::a", Level::Debug},
                 {"parlanx::b", Level::Warn},
                 {"c", kLevelOff},
                 {long_target, Level::Debug}});
  {
    // Gives each target but the long one's parent rule a new outcome at some level, so an answer
    // kept from the outer filter would show up.
    ScopedCapture inner(Filter::from_spec("info,parlanx::a=error", nullptr));
    check("inner", {{"parlanx::a", Level::Error},
                    {"parlanx::b", Level::Info},
                    {"c", Level::Info},
                    {long_target, Level::Error}});
  }
  check("restored", {{"parlanx::a", Level::Debug},
                     {"parlanx::b", Level::Warn},
                     {"c", kLevelOff},
                     {long_target, Level::Debug}});

  // One buffer holding one target after another.
  std::string target = "parlanx::a";
  EXPECT_TRUE(enabled(Level::Debug, target));
  // The length stays the same, so the text changes in place and the answer must change with it.
  target.replace(target.size() - 1, 1, "b");
  EXPECT_FALSE(enabled(Level::Debug, target));
  EXPECT_TRUE(enabled(Level::Warn, target));

  // More targets than a thread keeps at once, checked round and round.
  for (int round = 0; round < 3; ++round) {
    // Odd numbers go below `parlanx::a` and allow debug, even ones below `parlanx::b` and stop at
    // warn: 3 gives `parlanx::a::3` with debug on, 4 gives `parlanx::b::4` with debug off.
    for (int i = 0; i < 20; ++i) {
      const std::string t = (i % 2 ? "parlanx::a::" : "parlanx::b::") + std::to_string(i);
      EXPECT_EQ(enabled(Level::Debug, t), i % 2 == 1) << t;
      EXPECT_TRUE(enabled(Level::Warn, t)) << t;
    }
  }
}

// A change made on one thread is seen by the checks another thread makes after it.
TEST(LogCapture, ChangeOnOneThreadSeenByAnother) {
  ScopedCapture base(Filter::from_spec("t=error", nullptr));
  // Orders the two threads: 1 means the first check is done, 2 means the new filter is in force.
  // Each side waits for the other's step.
  std::atomic<int> step{0};
  std::atomic<bool> before{true};
  std::atomic<bool> after{false};
  std::thread checker([&] {
    before = enabled(Level::Debug, "t");  // known to this thread for the current filter
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    after = enabled(Level::Debug, "t");
  });
  while (step.load() != 1) std::this_thread::yield();
  {
    // The thread is joined inside this scope, as leaving it earlier could bring back the old
    // filter before the second check.
    ScopedCapture debug(Filter::from_spec("t=debug", nullptr));
    step = 2;
    checker.join();
  }
  EXPECT_FALSE(before.load());
  EXPECT_TRUE(after.load());
}

TEST(LogSpan, FieldsOfEnteredSpans) {
  ScopedCapture capture;
  // Both spans have a `peer` field, which shows that equal keys are kept side by side and not
  // merged.
  Span request(Level::Info, "t", "request", {{"id", "r1"}, {"peer", "p"}});
  {
    auto g1 = request.enter();
    Span step(Level::Info, "t", "step", {{"n", 2}, {"peer", "q"}});
    {
      auto g2 = step.enter();
      info("t", "inside", {{"own", 1}});
    }
    info("t", "after inner");
  }
  info("t", "outside");

  auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& f : events[0].fields) keys.push_back(f.key + "=" + f.value);
  // Fields run from the outermost span inwards, with the event's own last.
  EXPECT_EQ(keys, (std::vector<std::string>{"id=r1", "peer=p", "n=2", "peer=q", "own=1"}));
  // Although both are stored, a lookup by key returns the last one.
  EXPECT_EQ(events[0].field("peer"), "q");  // the innermost wins
  EXPECT_EQ(events[1].fields.size(), 2u);
  EXPECT_TRUE(events[2].fields.empty());
}

TEST(LogSpan, GuardsEndingOutOfOrder) {
  ScopedCapture capture;
  Span a(Level::Info, "t", "a", {{"a", 1}});
  Span b(Level::Info, "t", "b", {{"b", 2}});
  // Held by pointer so that it can end before `gb`, against the usual reverse order of scopes.
  auto ga = std::make_unique<Span::Entered>(a);
  Span::Entered gb(b);
  ga.reset();  // `a` ends first; `b` stays entered
  info("t", "only b");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].key, "b");
}

TEST(LogSpan, StackIsPerThread) {
  ScopedCapture capture;
  Span span(Level::Info, "t", "s", {{"thread", "main"}});
  auto g = span.enter();
  // The new thread starts with no entered span, although the main thread is inside one.
  std::thread other([] { info("t", "from other"); });
  other.join();
  info("t", "from main");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].fields.empty());
  EXPECT_EQ(events[1].field("thread"), "main");
}

TEST(LogCapture, ManyThreads) {
  ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Spans and events from the 8 threads mix in one capture: 8 times 200 gives the 1600 events
      // below.
      Span span(Level::Info, "t", "worker", {{"t", t}});
      auto g = span.enter();
      for (int i = 0; i < 200; ++i) info("t", "tick", {{"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1600u);
  // One field is from the thread's own span and one from the event; a span leaking in from another
  // thread would make three.
  for (const auto& e : events) ASSERT_EQ(e.fields.size(), 2u);
}

TEST(LogGlobal, InstallOnlyOnce) {
  auto sink = std::make_unique<CapturingSink>();
  // install_global() takes over the sink, which must stay alive afterwards because it is read
  // through this pointer at the end.
  CapturingSink* seen = sink.get();
  {
    ScopedCapture capture;  // a capture in force keeps its place over the install
    // This has to be the first install in the process, as a later one is refused.
    EXPECT_TRUE(install_global(Filter::from_spec("info", nullptr), std::move(sink)));
    info("t", "captured");
    EXPECT_EQ(capture.events().size(), 1u);
  }
  EXPECT_FALSE(
      install_global(Filter::from_spec("trace", nullptr), std::make_unique<CapturingSink>()));
  info("t", "global");
  debug("t", "filtered");
  auto events = seen->events();
  // `captured` went to the capture, and `filtered` was dropped because the refused install did not
  // bring in its trace filter.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "global");
}

}  // namespace
}  // namespace parlanx::log
