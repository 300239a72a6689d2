/*
 * Checks how a parsed command reaches its handler, and how the log filter and colour are set up.
 * The dispatch tests pass a command and the handlers of a Recorder to `dispatch`, then read from
 * the Recorder which handler ran and what it was given. The logging tests need no handlers: they
 * build a filter from a text and ask it about levels, or format one event under different values
 * of NO_COLOR. That last test changes the process environment and puts it back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/entry.h"

namespace parlanx::cli {
namespace {

using korvo_a2a::A2aBinding;

// Handlers that record which one ran and with what, and fail with `fail_with` when it is set.
struct Recorder {
  // One line per handler call, in call order, with the arguments that matter for the checks.
  std::vector<std::string> calls;
  // What dir_publish_options made of the latest register command; each register call overwrites
  // it, with nullopt when nothing is to be published.
  std::optional<DirPublishOptions> publish;
  std::optional<CoordinateOptions> coordinate;
  std::optional<std::string> fail_with;

  // Shared by the handlers below, so `fail_with` makes whichever one runs fail, after it has
  // recorded its call.
  CommandResult result() const {
    if (fail_with) return std::unexpected(CommandError{CommandError::Coordination{{*fail_with}}});
    return {};
  }

  // The lambdas capture `this`, so the Recorder must outlive the Handlers it returns and must not
  // be moved while they are in use.
  Handlers handlers() {
    return Handlers{
        .run_register =
            [this](const cmd::Register& c) {
              calls.push_back("register " + c.tool + " args=" + std::to_string(c.args.size()) +
                              (c.verbose ? " verbose" : ""));
              publish = dir_publish_options(c);
              return result();
            },
        .run_list =
            [this](const cmd::List& c) {
              calls.push_back("list " + std::string(c.local ? "local " : "") + c.dir_server);
              return result();
            },
        .run_handoff =
            [this](const cmd::Handoff& c) {
              // A dash marks an option that was not given, which tells it apart from one given as
              // an empty text.
              calls.push_back("handoff " + c.from + "->" + c.to + " save=" + c.save.value_or("-") +
                              " " + c.kova_endpoint);
              return result();
            },
        .run_handoff_from_file =
            [this](const cmd::Handoff& c) {
              calls.push_back("handoff-file " + c.from_file.value_or("-") + "->" + c.to + " " +
                              c.kova_endpoint);
              return result();
            },
        .run_delegate =
            [this](const cmd::Delegate& c) {
              // For the binding only its presence is recorded, not which one it is.
              calls.push_back("delegate " + c.prompt + " " + c.to + " " + c.agent_id + " " +
                              c.endpoint + " " + c.a2a_url.value_or("-") +
                              (c.a2a_binding ? " binding" : ""));
              return result();
            },
        .run_coordinate =
            [this](const cmd::Coordinate& options) {
              calls.push_back("coordinate");
              coordinate = options;
              return result();
            },
    };
  }
};

TEST(CliDispatch, EachCommandReachesExactlyOneHandler) {
  const struct {
    Command command;
    std::string call;
  } kCases[] = {
      {cmd::Register{.tool = "goose", .args = {"a"}, .dir_server = "d", .verbose = true},
       "register goose args=1 verbose"},
      {cmd::List{.local = true, .dir_server = "d:443"}, "list local d:443"},
      {cmd::Handoff{.from = "a", .to = "b", .save = "s", .kova_endpoint = "e"},
       "handoff a->b save=s e"},
      // The saved packet's handler runs; --from and --save have no effect.
      {cmd::Handoff{.from = "a", .to = "b", .save = "s", .from_file = "f", .kova_endpoint = "e"},
       "handoff-file f->b e"},
      {cmd::Delegate{.prompt = "p",
                     .to = "t",
                     .agent_id = "i",
                     .endpoint = "e",
                     .a2a_url = "u",
                     .a2a_binding = A2aBinding::Grpc},
       "delegate p t i e u binding"},
      {cmd::Coordinate{.goal = "g"}, "coordinate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.call);
    // A fresh Recorder per case, so that calls from an earlier case cannot hide a missing one.
    Recorder rec;
    EXPECT_TRUE(dispatch(c.command, rec.handlers()).has_value());
    // Comparing the whole list proves two things at once: the right handler ran, and no other
    // handler ran before or after it.
    EXPECT_EQ(rec.calls, std::vector<std::string>{c.call});
  }
}

TEST(CliDispatch, DirectorySettingsReachRegisterOnlyWithDirPublish) {
  Recorder rec;
  // The server and token are set although publishing is off; they must not turn it on by
  // themselves.
  cmd::Register without{.tool = "goose", .dir_server = "dir:1", .gh_token = "tok"};
  ASSERT_TRUE(dispatch(without, rec.handlers()).has_value());
  EXPECT_FALSE(rec.publish.has_value());

  // A copy of the first command, so the flag is the only difference between the two calls.
  cmd::Register with = without;
  with.dir_publish = true;
  ASSERT_TRUE(dispatch(with, rec.handlers()).has_value());
  ASSERT_TRUE(rec.publish.has_value());
  EXPECT_EQ(rec.publish->dir_server, "dir:1");
  EXPECT_EQ(rec.publish->gh_token, "tok");
}

TEST(CliDispatch, CoordinateOptionsCarryEveryField) {
  Recorder rec;
  // Each field gets a value of its own, and the two numbers differ, so a field that is dropped or
  // swapped on the way to the handler breaks the comparison. A new field belongs in both lists.
  cmd::Coordinate c{.goal = "g",
                    .agents = {"a", "b"},
                    .quorum = 7,
                    .max_rounds = 9,
                    .output = "o",
                    .require_human = true,
                    .kova_endpoint = "k",
                    .pattern = korvo_mas::CoordinationPattern::Cascade,
                    .assembly = true,
                    .session = "s",
                    .report = "r"};
  ASSERT_TRUE(dispatch(c, rec.handlers()).has_value());
  EXPECT_EQ(rec.coordinate, (CoordinateOptions{.goal = "g",
                                               .agents = {"a", "b"},
                                               .quorum = 7,
                                               .max_rounds = 9,
                                               .output = "o",
                                               .require_human = true,
                                               .kova_endpoint = "k",
                                               .pattern = korvo_mas::CoordinationPattern::Cascade,
                                               .assembly = true,
                                               .session = "s",
                                               .report = "r"}));
}

TEST(CliDispatch, HandlerErrorIsPassedOnUnchanged) {
  Recorder rec;
  // The text must come back exactly as set, with no prefix from `dispatch`.
  rec.fail_with = "failed to spawn x: program not found";
  auto got = dispatch(cmd::List{.dir_server = "d"}, rec.handlers());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "failed to spawn x: program not found");
}

}  // namespace
}  // namespace parlanx::cli

namespace parlanx::cli {
namespace {

// A target without a directive of its own is written up to Warn. A directive for `korvo_mas` also
// covers targets below it, such as `korvo_mas::engine`, and can lower the limit as well as raise
// it: with `korvo_mas=error` a warning from there is dropped.
TEST(CliLogging, CatchAllIsAlwaysWarn) {
  using log::Level;
  const struct {
    std::string_view spec;
    std::string_view target;
    Level highest_enabled;  // the most verbose level written for `target`
  } kCases[] = {
      {"", "parlanx::cli", Level::Warn},
      {"debug", "parlanx::cli", Level::Warn},  // a bare level has no effect
      {"trace,off", "korvo_mas::x", Level::Warn},
      {"error", "korvo_mas::x", Level::Warn},
      {"korvo_mas=debug", "korvo_mas::engine", Level::Debug},
      {"korvo_mas=debug", "parlanx::cli", Level::Warn},
      {"korvo_mas=error", "korvo_mas::engine", Level::Error},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.spec) + " / " + std::string(c.target));
    std::vector<std::string> notices;
    log::Filter filter = make_log_filter(c.spec, &notices);
    // The comparison below relies on the order of the enum, from Error as the smallest to Trace as
    // the largest. For a limit of Warn, Error and Warn must be enabled and the other three not.
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
      EXPECT_EQ(filter.enabled(level, c.target), level <= c.highest_enabled)
          << log::level_name(level);
  }
}

TEST(CliLogging, MalformedPiecesAreReportedAndSkipped) {
  std::vector<std::string> notices;
  // Three pieces: one with an unknown level, an empty one and a good one. Only the first yields a
  // notice, and the good one after it still takes effect.
  log::Filter filter = make_log_filter("x=loud,,korvo_a2a=info", &notices);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("ignoring `x=loud`: ")) << notices[0];
  EXPECT_TRUE(filter.enabled(log::Level::Info, "korvo_a2a::locator"));
  // With its directive skipped, `x` falls back to the catch-all limit of Warn, so Info stays off.
  EXPECT_FALSE(filter.enabled(log::Level::Info, "x"));
}

// The entry takes its colour choice from NO_COLOR: set to a non-empty value, log lines carry no
// escape sequences; set but empty, they do.
TEST(CliLogging, ColourFollowsNoColor) {
  const char* saved = std::getenv("NO_COLOR");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv or
  // unsetenv has run.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::vector<log::Field> fields{{"key", "value"}};
  const log::Sink::Event event{log::Level::Warn, "parlanx::cli", "something odd", fields};
  // A null value stands for an unset variable, which must give colour just as an empty one does.
  const struct {
    const char* value;
    bool escapes;
  } kCases[] = {{"1", false}, {"", true}, {nullptr, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? std::string("NO_COLOR=") + c.value : "NO_COLOR unset");
    // setenv needs a real string, so the unset case takes the other branch.
    if (c.value)
      setenv("NO_COLOR", c.value, 1);
    else
      unsetenv("NO_COLOR");
    // log_color is asked again in each pass, after the variable was changed; a choice made once
    // and kept would fail the later cases.
    std::string line = log::format_line(event, log_color(), 0);
    EXPECT_EQ(line.find("\x1b[") != std::string::npos, c.escapes) << line;
    EXPECT_NE(line.find("something odd"), std::string::npos) << line;
  }
  // Puts back the state found at the start, including unset, so that tests run later in this
  // process see the original environment.
  if (restore)
    setenv("NO_COLOR", restore->c_str(), 1);
  else
    unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace parlanx::cli
