/*
 * Checks the adapter that runs agent command line programs as a profile describes them. Some tests
 * need no process and call the argument, session table and text helpers directly. The ProfileRun
 * tests put fake programs first on PATH, steer them through FAKE_AGENT_* variables, call the
 * adapter, and then read the log of runs to see what the program was given. Variables must be set
 * before the call that starts a program, because a child gets its environment at its start. Calls
 * on one adapter share its session table, so their order decides whether a conversation is
 * resumed.
 */
#include "adapters/profile_adapter.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapters/profile/registry.h"
#include "common/error.h"
#include "common/text.h"
#include "fake_agents.h"
#include "test_env.h"

namespace parlanx::adapters {
namespace {

using profile::CliProfile;
using testing::AgentRun;
using testing::read_agent_runs;
using testing::ScopedEnv;
using testing::TempDir;
using Args = std::vector<std::string>;

CliProfile builtin(std::string_view name) {
  auto p = profile::load_profile(name);
  EXPECT_TRUE(p.has_value() && p->has_value());
  return **p;
}

CliProfile parse_profile(const std::string& text) {
  auto p = CliProfile::from_json(text);
  EXPECT_TRUE(p.has_value()) << p.error().text();
  return p ? *p : CliProfile{};
}

// ---- construction ----

TEST(ProfileAdapterFromSpec, Forms) {
  ScopedEnv env;
  // A profile file in that folder can replace a built-in one of the same name, so a setting from
  // the developer's shell must not reach the test.
  env.unset("PARLANX_PROFILES_DIR");
  const auto cwd = std::filesystem::current_path();
  // An absent adapter is a success holding nothing, which is different from an error. Without a
  // colon the work folder is the current one; "codex:/a:b" is cut at its first colon into "codex"
  // and "/a:b". Names are matched with case, so "Codex" finds nothing, and a name of another kind
  // such as generic-stdio gives no adapter either.
  const struct {
    std::string spec;
    std::optional<std::string> name;  // nullopt: absent
    std::filesystem::path workdir;
  } kCases[] = {
      {"claude-code", "claude-code", cwd},
      {"claude-code:/repo", "claude-code", "/repo"},
      {"codex:/a:b", "codex", "/a:b"},  // only the first colon splits
      {"", std::nullopt, {}},
      {"generic-stdio", std::nullopt, {}},
      {":/repo", std::nullopt, {}},
      {"kova:reviewer", std::nullopt, {}},
      {"generic-stdio:cat", std::nullopt, {}},
      {"vim", std::nullopt, {}},
      {"Codex", std::nullopt, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spec);
    auto r = ProfileAdapter::from_spec(c.spec);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->has_value(), c.name.has_value());
    if (!c.name) continue;
    EXPECT_EQ((*r)->agent_name, *c.name);
    EXPECT_EQ((*r)->adapter->name(), *c.name);
    EXPECT_EQ((*r)->adapter->workdir(), c.workdir);
  }
}

TEST(ProfileAdapterFromSpec, RegistryErrorIsPassedOn) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // from_spec reads it.
  std::ofstream(dir / "broken.json") << "{";
  ScopedEnv env;
  env.set("PARLANX_PROFILES_DIR", dir.path().string());
  auto r = ProfileAdapter::from_spec("broken:/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("serialization error: EOF while parsing an object"))
      << r.error().text();
}

TEST(ProfileAdapterSessions, TableKeepsTheLatest64) {
  ProfileAdapter a(builtin("claude-code"), "/w");
  for (int i = 0; i < 64; ++i) a.record_session("k" + std::to_string(i), "id" + std::to_string(i));
  EXPECT_EQ(a.sessions().size(), 64u);
  a.record_session("k5", "new5");  // an existing key moves to the end, nothing is evicted
  EXPECT_EQ(a.sessions().size(), 64u);
  EXPECT_EQ(a.sessions().back(), (std::pair<std::string, std::string>{"k5", "new5"}));
  EXPECT_EQ(a.lookup_session("k0"), "id0");
  a.record_session("k64", "id64");  // a 65th key evicts the oldest
  EXPECT_EQ(a.sessions().size(), 64u);
  // k0 was looked up just before and is still the one to go: recording a key moves it to the end,
  // looking it up does not. With k0 gone k1 is the oldest, while k5 stands behind k63 through its
  // second recording.
  EXPECT_EQ(a.lookup_session("k0"), std::nullopt);
  EXPECT_EQ(a.lookup_session("k1"), "id1");
  EXPECT_EQ(a.lookup_session("k5"), "new5");
  const auto before = a.sessions();
  a.forget_session("nope");
  EXPECT_EQ(a.sessions(), before);
  a.forget_session("k5");
  EXPECT_EQ(a.lookup_session("k5"), std::nullopt);
  EXPECT_EQ(a.sessions().size(), 63u);
}

// Both variables must be exactly "1": blanks are not trimmed, "01" is not read as a number, "true"
// does not count, and an unset variable means not blocked.
TEST(SandboxNetworkBlocked, OnlyExactOnes) {
  const struct {
    std::optional<std::string> active, blocked;
    bool want;
  } kCases[] = {
      {"1", "1", true},           {std::nullopt, "1", false},
      {"1", std::nullopt, false}, {"true", "1", false},
      {"1", "01", false},         {" 1", "1", false},
      {"1", "1 ", false},         {"", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.active.value_or("<unset>") + "/" + c.blocked.value_or("<unset>"));
    ScopedEnv env;
    c.active ? env.set("KORVO_SANDBOX_ACTIVE", *c.active) : env.unset("KORVO_SANDBOX_ACTIVE");
    c.blocked ? env.set("KORVO_SANDBOX_NET_BLOCKED", *c.blocked)
              : env.unset("KORVO_SANDBOX_NET_BLOCKED");
    EXPECT_EQ(sandbox_network_blocked(), c.want);
  }
}

// ---- arguments ----

TEST(ProfileAdapterArgs, BuiltinTemplates) {
  ScopedEnv env;
  // An extra-arguments variable from the developer's shell would add elements to the expected
  // lists. The blanks around m1 are there to be trimmed.
  env.unset("OPENCODE_ARGS")
      .unset("CODEX_ARGS")
      .unset("GOOSE_PROVIDER")
      .set("GOOSE_MODEL", "  m1 ");
  const struct {
    const char* name;
    std::string profile;
    std::optional<std::string> system, session;
    bool workdir_flags;
    Args want;
  } kCases[] = {
      {"claude execute",
       "claude-code",
       {},
       {},
       true,
       {"--print", "--output-format", "json", "--permission-mode", "acceptEdits",
        "--allowedTools=Bash", "--add-dir", "/w", "--", "P"}},
      // claude's system text adds to its own instructions; a recorded conversation is resumed.
      {"claude resumed with system",
       "claude-code",
       "S",
       "id-7",
       true,
       {"--print", "--output-format", "json", "--permission-mode", "acceptEdits",
        "--allowedTools=Bash", "--add-dir", "/w", "--append-system-prompt=S", "--resume", "id-7",
        "--", "P"}},
      {"claude inject",
       "claude-code",
       "S",
       {},
       false,
       {"--print", "--output-format", "json", "--permission-mode", "acceptEdits",
        "--allowedTools=Bash", "--append-system-prompt=S", "--", "P"}},
      {"opencode", "opencode", {}, {}, true, {"run", "--auto", "--dir", "/w", "--", "P"}},
      // copilot has no system prompt option.
      {"copilot ignores system",
       "copilot",
       "S",
       {},
       true,
       {"--prompt=P", "--allow-all-tools", "-C", "/w", "--add-dir", "/w"}},
      // The conversation holding a codex hand-off is kept.
      {"codex ignores system",
       "codex",
       "S",
       {},
       true,
       {"exec", "--dangerously-bypass-approvals-and-sandbox", "--skip-git-repo-check", "--", "P"}},
      {"goose env flags, blank provider dropped",
       "goose",
       {},
       {},
       true,
       {"run", "--text", "P", "--no-session", "--quiet", "--model", "m1"}},
      {"cursor resumed",
       "cursor-agent",
       {},
       "s9",
       false,
       {"--print", "--output-format", "text", "--session-id", "s9", "P"}},
  };
  // A value of blanks counts as unset and takes its flag with it, so the goose row has no provider
  // flag without a value.
  env.set("GOOSE_PROVIDER", "   ");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto args = ProfileAdapter::build_args(builtin(c.profile), "/w", "P", c.system, c.session,
                                           c.workdir_flags);
    EXPECT_EQ(args, c.want);
  }
}

TEST(ProfileAdapterArgs, ExtraArgsAndPlaceholdersInsideElements) {
  ScopedEnv env;
  // Split at runs of blanks and tabs into --model, x and --fast. The elements go where the
  // template has its place for them, ahead of "--", since by convention what follows "--" is no
  // longer read as an option.
  env.set("OPENCODE_ARGS", "  --model   x\t--fast ");
  EXPECT_EQ(ProfileAdapter::build_args(builtin("opencode"), "/w", "P", {}, {}, true),
            (Args{"run", "--auto", "--dir", "/w", "--model", "x", "--fast", "--", "P"}));

  auto p = parse_profile(
      R"({"id":"t","bin":"t","system_flag":"-s","session":{"json_field":"i","flag":"-r"},
      "execute":{"args":["--dir={workdir}","x{system}","{session}","{extra_args}","say:{prompt}","{workdir}{prompt}"]},
      "extra_args_env":"T_UNSET_EXTRA"})");
  env.unset("T_UNSET_EXTRA");
  // "{system}" works as a whole element, so "x{system}" stays as written; "{session}" and
  // "{extra_args}" vanish because neither has a value here. The prompt is itself "{workdir}" and
  // is not expanded a second time: "say:{prompt}" becomes "say:{workdir}", and "{workdir}{prompt}"
  // becomes "/w{workdir}".
  EXPECT_EQ(ProfileAdapter::build_args(p, "/w", "{workdir}", "S", {}, true),
            (Args{"--dir=/w", "x{system}", "say:{workdir}", "/w{workdir}"}));

  // "{continue}" is an ordinary element of a profile without continue flags.
  auto plain =
      parse_profile(R"({"id":"t","bin":"t","execute":{"args":["{continue}","{prompt}"]}})");
  // The caller passes continue arguments, yet the element is kept literally because the profile
  // defines none.
  EXPECT_EQ(ProfileAdapter::build_args(plain, "/w", "P", {}, {}, true,
                                       {.continue_args = Args{"--continue"}}),
            (Args{"{continue}", "P"}));
}

TEST(ProfileAdapterArgs, PromptSplit) {
  const std::string body(1500, 'b');
  // The blank lines at 100 and 300 both lie inside the 512 byte window and the later one wins, so
  // the head is 300 bytes with the first blank line still in it. The string is 100 + 2 + 198 + 2 +
  // 1500 = 1802 bytes, filled up to 2000; the rest loses the two newlines at its front.
  std::string two_blanks = std::string(100, 'a') + "\n\n" + std::string(198, 'a') + "\n\n" + body;
  two_blanks.resize(2000, 'c');
  const struct {
    const char* name;
    std::string prompt;
    std::string head, rest;
  } kCases[] = {
      {"blank lines at 100 and 300", two_blanks, two_blanks.substr(0, 300),
       std::string(common::text::trim(two_blanks.substr(300)))},
      {"no blank line", std::string(600, 'x'), std::string(512, 'x'), std::string(88, 'x')},
      {"blank line at the start", "\n\n" + std::string(600, 'y'), "", std::string(600, 'y')},
      {"blank line straddling the window", std::string(511, 'z') + "\n\n" + "tail",
       std::string(512, 'z').substr(0, 511) + "\n", "tail"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // In the straddling case the window holds 511 z's and just the first newline. That is no blank
    // line, so the cut falls at 512, and trimming takes the second newline off the rest. A blank
    // line at offset 0 does count and gives an empty head.
    auto [head, rest] = split_large_prompt(c.prompt);
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(rest, c.rest);
  }
  // A multi-byte character across byte 512 ends the window before it.
  const std::string utf8 = std::string(511, 'u') + "é" + "rest";
  auto [head, rest] = split_large_prompt(utf8);
  // The accented letter takes two bytes, 511 and 512 counted from 0, so a cut at 512 would leave
  // half of it in the head.
  EXPECT_EQ(head, std::string(511, 'u'));
  EXPECT_EQ(rest, "érest");
}

// ---- invocations of the fake agents ----

class ProfileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes are started under the names the profiles use, so they have to come first on PATH
    // or an installed agent would run instead.
    env_.prepend_path(testing::fixtures_agents_dir());
    env_.set("FAKE_AGENT_LOG", log_path());
    env_.set("KOVA_HUMAN_SEED", "seed-must-not-leak");
    env_.set("DIRECTORY_CLIENT_GITHUB_TOKEN", "token-must-not-leak");
    env_.set("PARLANX_TEST_MARK", "kept");
    // copilot's conversations are the test's own, none at first.
    env_.set("COPILOT_HOME", (dir_ / "copilot home").string());
    // A mode or an extra argument left in the caller's environment would change what the fakes do
    // or which arguments they get.
    for (auto v :
         {"FAKE_AGENT_MODE", "FAKE_AGENT_MODE_RESUMED", "FAKE_AGENT_REPLY", "FAKE_AGENT_STDERR",
          "FAKE_AGENT_READ_STDIN", "FAKE_AGENT_EXIT", "FAKE_AGENT_SESSION", "PARLANX_PROFILES_DIR",
          "CODEX_ARGS", "OPENCODE_ARGS", "GOOSE_ARGS"})
      env_.unset(v);
    std::filesystem::create_directory(workdir());
  }
  std::string log_path() const { return (dir_ / "runs.jsonl").string(); }
  // The blank in the name makes a path that is split at blanks on its way show up in the recorded
  // arguments and folder.
  std::filesystem::path workdir() const { return dir_ / "work dir"; }
  // Reads the log anew at each call, so back() is the latest run and the size counts the runs
  // since the test began.
  std::vector<AgentRun> runs() const { return read_agent_runs(log_path()); }
  std::unique_ptr<ProfileAdapter> adapter(std::string_view name) {
    return std::make_unique<ProfileAdapter>(builtin(name), workdir());
  }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(ProfileRun, ExecuteRecordsTheSessionAndResumesIt) {
  auto a = adapter("claude-code");
  env_.set("FAKE_AGENT_REPLY", "first answer");
  auto r = a->execute("hello");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "first answer");
  // execute works under the key "default", and the id comes from the program's output. That is why
  // the next call, which gives this key by name, resumes the same conversation.
  EXPECT_EQ(a->lookup_session("default"), "sess-1");

  env_.set("FAKE_AGENT_REPLY", "second answer");
  r = a->execute_in_session("default", "again");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "second answer");

  const auto w = workdir().string();
  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].argv,
            (Args{"--print", "--output-format", "json", "--permission-mode", "acceptEdits",
                  "--allowedTools=Bash", "--add-dir", w, "--", "hello"}));
  EXPECT_EQ(all[1].argv,
            (Args{"--print", "--output-format", "json", "--permission-mode", "acceptEdits",
                  "--allowedTools=Bash", "--add-dir", w, "--resume", "sess-1", "--", "again"}));
  const auto& run = all[0];
  EXPECT_EQ(run.cwd, w);
  for (auto var : {"TMPDIR", "TMP", "TEMP", "CLAUDE_CODE_TMPDIR", "CLAUDE_TMPDIR"}) {
    SCOPED_TRACE(var);
    EXPECT_EQ(run.env.at(var), w);
  }
  EXPECT_EQ(run.env.at("PARLANX_TEST_MARK"), "kept");
  EXPECT_EQ(run.env.count("KOVA_HUMAN_SEED"), 0u);
  EXPECT_EQ(run.env.count("DIRECTORY_CLIENT_GITHUB_TOKEN"), 0u);
  EXPECT_TRUE(a->running_children().empty());
}

TEST_F(ProfileRun, BusySessionIsRetriedOnceInAFreshOne) {
  auto a = adapter("claude-code");
  a->record_session("k", "old-id");
  // This mode applies to runs that resume a conversation, so the first run reports busy and the
  // retry, started without --resume, gets the normal answer. The id of that fresh run then
  // replaces the old one in the table.
  env_.set("FAKE_AGENT_MODE_RESUMED", "busy");
  env_.set("FAKE_AGENT_SESSION", "new-id");
  auto r = a->execute_in_session("k", "go");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(a->lookup_session("k"), "new-id");
  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(all[0].argv, ::testing::Contains("old-id"));
  EXPECT_THAT(all[1].argv, ::testing::Not(::testing::Contains("--resume")));

  // A failed retry gives the second error.
  a->record_session("k", "old-id");
  // The resumed run is still busy, and the fresh retry now fails with its own text, which is the
  // one the caller sees. Two more runs make 4.
  env_.set("FAKE_AGENT_MODE", "fail");
  env_.set("FAKE_AGENT_STDERR", "second failure");
  r = a->execute_in_session("k", "go");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "subprocess error: claude exited with exit code: 1: second failure");
  EXPECT_EQ(runs().size(), 4u);
}

TEST_F(ProfileRun, NoRetryWithoutARecordedSession) {
  auto a = adapter("claude-code");
  // This variable makes a fresh run busy too. With no id recorded under "fresh" there is no
  // conversation to leave behind, so the first error is final.
  env_.set("FAKE_AGENT_MODE", "busy");
  auto r = a->execute_in_session("fresh", "go");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("already in use"));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(ProfileRun, InjectUsesTheSystemFlagOrAppendsTheAcknowledgement) {
  auto packet = ContextPacket::make("alpha");
  packet.conversation.push_back({"assistant", "did things"});
  const std::string handoff = render_handoff_context(packet);

  auto claude = adapter("claude-code");
  ASSERT_TRUE(claude->inject(packet).has_value());
  EXPECT_EQ(claude->lookup_session("default"), "sess-1");  // the injected conversation continues

  // Set after claude's run, so it affects codex alone: its fake now reads standard input to the
  // end and logs what it found.
  env_.set("FAKE_AGENT_READ_STDIN", "1");
  auto codex = adapter("codex");
  ASSERT_TRUE(codex->inject(packet).has_value());

  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].argv,
            (Args{"--print", "--output-format", "json", "--permission-mode", "acceptEdits",
                  "--allowedTools=Bash", "--append-system-prompt=" + handoff, "--",
                  std::string(kInjectAckPrompt)}));
  // The codex profile puts no system text in its arguments, so the hand-off itself is the prompt,
  // with the request to acknowledge it at the end.
  EXPECT_EQ(all[1].argv.back(), handoff + std::string(kInjectAckSuffix));
  EXPECT_EQ(all[1].stdin_text, "");  // codex gets the null device as its standard input
}

TEST_F(ProfileRun, SnapshotWrapsTheSummary) {
  env_.set("FAKE_AGENT_REPLY", "the summary");
  auto a = adapter("codex");
  auto p = a->snapshot();
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->source_agent, "codex");
  EXPECT_EQ(p->conversation, (std::vector<ConversationMessage>{{"assistant", "the summary"}}));
  EXPECT_EQ(p->artifacts,
            (std::vector<ArtifactPayload>{{"session_summary.md", "the summary", "text/markdown"}}));
  EXPECT_EQ(p->code_context.project_root, workdir().string());
  EXPECT_TRUE(p->code_context.files.empty());
  EXPECT_FALSE(p->code_context.git_diff || p->code_context.active_file);
  EXPECT_EQ(runs().at(0).argv.back(), kSnapshotContinuePrompt);
}

TEST_F(ProfileRun, OutputShapesOfTheAgents) {
  env_.set("FAKE_AGENT_REPLY", "answer");
  for (auto name : {"claude-code", "copilot", "codex", "cursor-agent", "goose", "opencode"}) {
    SCOPED_TRACE(name);
    // The profiles ask for different output forms, such as json from claude and text from
    // cursor-agent, yet the caller is to get the bare reply from each.
    auto r = adapter(name)->execute("q");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, "answer");
  }
}

TEST_F(ProfileRun, PromptsThatLookLikeOptionsAreRefused) {
  // Only where the program has no form that takes such a text as a text.
  for (auto name : {"cursor-agent", "goose"}) {
    SCOPED_TRACE(name);
    // cursor-agent gets the prompt as a bare last element and goose as the element after --text,
    // so a leading dash could be read as an option.
    auto r = adapter(name)->execute("--dangerous-flag");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr("begins with '-'"));
  }
  EXPECT_TRUE(runs().empty());  // nothing was started
  auto p = parse_profile(R"({"id":"t","bin":"opencode","system_flag":"--sys",
      "execute":{"args":["{system}","{prompt}"]}})");
  // Here the prompt is plain and the system text has the dash; the error names which of the two it
  // was.
  auto r = ProfileAdapter(p, workdir()).run("default", "P", "-S", true, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("system prompt begins with '-'"));
  EXPECT_TRUE(runs().empty());
}

TEST_F(ProfileRun, TextsBeginningWithADashArePassedAsTexts) {
  // A Markdown list: after "--", as the value of --flag=value, or on standard input.
  env_.set("FAKE_AGENT_READ_STDIN", "1");
  const std::string list = "- fix the parser\n- add a test";
  const struct {
    const char* name;
    // The part of the arguments that holds the text. The copilot profile puts it first and the
    // others last, hence the two comparisons below.
    Args tail;
    std::string stdin_text;
  } kCases[] = {
      {"claude-code", {"--", list}, ""},
      {"codex", {"--", list}, ""},
      {"opencode", {"--"}, list},
      {"copilot", {"--prompt=" + list, "--allow-all-tools"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = adapter(c.name)->execute(list);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const auto argv = runs().back().argv;
    const auto tail_len = static_cast<std::ptrdiff_t>(c.tail.size());
    if (std::string_view(c.name) == "copilot") {
      EXPECT_EQ(Args(argv.begin(), argv.begin() + tail_len), c.tail);
    } else {
      EXPECT_EQ(Args(argv.end() - tail_len, argv.end()), c.tail);
    }
    EXPECT_EQ(runs().back().stdin_text, c.stdin_text);
  }
  // claude: a long prompt's head becomes the system text, also when it begins with '-'.
  const std::string long_list = "- item\n\n" + std::string(600, 'a');
  // The split falls at the blank line after 6 bytes: "- item" is the head, and the 600 a's stay
  // the prompt. The form with = keeps flag and head in one element, so the dash is not taken for
  // another option.
  auto r = adapter("claude-code")->execute(long_list);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_THAT(runs().back().argv, ::testing::Contains("--append-system-prompt=- item"));
}

TEST_F(ProfileRun, FailuresOfTheProgram) {
  auto p = builtin("opencode");
  p.bin = "no-such-agent-program";
  ProfileAdapter missing(p, workdir());
  auto r = missing.execute("q");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "subprocess error: failed to run no-such-agent-program: program not found");
  // The system's failure is kept as the cause, not only as text.
  EXPECT_EQ(r.error().cause_chain(), std::vector<std::string>{"program not found"});
  // A work folder that is gone is named as such, not taken for a missing program.
  r = ProfileAdapter(builtin("codex"), dir_ / "gone").execute("q");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "subprocess error: the work folder " + (dir_ / "gone").string() + " does not exist");

  env_.set("FAKE_AGENT_MODE", "fail");
  env_.set("FAKE_AGENT_EXIT", "3");
  env_.set("FAKE_AGENT_STDERR", " boom \n");
  r = adapter("goose")->execute("q");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "subprocess error: goose exited with exit code: 3:  boom \n");
}

TEST_F(ProfileRun, WhatACallNeedsIsCheckedWithoutStartingIt) {
  EXPECT_TRUE(adapter("copilot")->check_runnable().has_value());
  std::ofstream(dir_ / "a file") << "x";
  std::filesystem::create_directory(dir_ / "no programs");
  auto own = parse_profile(R"({"id":"mine","bin":"my-agent","execute":{"args":["{prompt}"]}})");
  // A bin that holds a path is looked at directly, so its message does not speak of PATH, while a
  // plain name is searched for there.
  auto by_path = own;
  by_path.bin = (dir_ / "no-such-program").string();
  const struct {
    const char* name;
    CliProfile profile;
    std::filesystem::path workdir;
    bool empty_path;
    std::string error;
  } kCases[] = {
      {"missing folder", builtin("codex"), dir_ / "gone", false,
       "the work folder " + (dir_ / "gone").string() + " does not exist"},
      {"a file as folder", builtin("codex"), dir_ / "a file", false,
       "the work folder " + (dir_ / "a file").string() + " is not a folder"},
      {"program of a package", builtin("copilot"), workdir(), true,
       "the program 'copilot' was not found on PATH; install it with: npm install -g "
       "@github/copilot"},
      {"program of no package", own, workdir(), true,
       "the program 'my-agent' was not found on PATH"},
      {"program by path", by_path, workdir(), false,
       "the program '" + by_path.bin + "' was not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path;
    if (c.empty_path) path.set("PATH", (dir_ / "no programs").string());
    auto r = ProfileAdapter(c.profile, c.workdir).check_runnable();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "subprocess error: " + c.error);
  }
  EXPECT_TRUE(runs().empty());
}

// opencode rewrites a prompt it gets as an argument, and exits before a pipe has taken all its
// output: its prompt goes to its standard input as it is, its output to a regular file.
TEST_F(ProfileRun, OpencodeTakesItsPromptOnStandardInputAndWritesToAFile) {
  env_.set("FAKE_AGENT_READ_STDIN", "1");
  const std::string prompt = "replace \"foo\" with \"bar\" in 'a b.txt'\n";
  for (auto name : {"opencode", "codex"}) {
    SCOPED_TRACE(name);
    env_.set("FAKE_AGENT_MODE", "huge");
    auto r = adapter(name)->execute(prompt);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // This is far more than a pipe usually holds, so a reply that still ends in "fake reply" shows
    // that the end of the output was not lost.
    EXPECT_GT(r->size(), 1000000u);
    EXPECT_TRUE(r->ends_with("fake reply"));
    const auto run = runs().back();
    // Two agents run the same prompt to show the difference: opencode ends its arguments with "--"
    // and reads the prompt from its input, while codex has it as the last argument and finds its
    // input empty.
    const bool opencode = std::string_view(name) == "opencode";
    EXPECT_EQ(run.stdout_is_file, opencode);
    EXPECT_EQ(run.stdin_text, opencode ? prompt : "");
    EXPECT_EQ(run.argv.back(), opencode ? "--" : prompt);
  }
}

TEST_F(ProfileRun, HugeOutputOnBothStreams) {
  env_.set("FAKE_AGENT_MODE", "huge");
  auto r = adapter("opencode")->execute("q");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_GT(r->size(), 1000000u);
  EXPECT_TRUE(r->ends_with("fake reply"));
}

TEST_F(ProfileRun, CleanupKillsRunningChildren) {
  env_.set("FAKE_AGENT_MODE", "hang");
  auto a = adapter("claude-code");
  a->cleanup();  // nothing running: nothing happens
  // The thread writes result and the test reads it after join(), which orders the two without a
  // lock.
  AdapterResult<std::string> result;
  std::thread caller([&] { result = a->execute("wait forever"); });
  for (int i = 0; i < 2000 && a->running_children().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait for this entry matters: a cleanup before the program is listed would find nothing to
  // kill, and the call would wait on.
  ASSERT_EQ(a->running_children().size(), 1u);
  a->cleanup();
  a->cleanup();  // a second call right after is harmless
  caller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "subprocess error: claude exited with exit code: 1: ");
  EXPECT_TRUE(a->running_children().empty());
}

// A stop ends the program of its own call only, the one running and one started after it.
TEST_F(ProfileRun, ARunStopEndsItsOwnCallOnly) {
  env_.set("FAKE_AGENT_MODE", "hang");
  auto a = adapter("claude-code");
  // Declared ahead of the futures: destruction runs in reverse and a future from std::async waits
  // for its task, so the stops outlive the calls that refer to them.
  RunStop first, second;
  auto stopped =
      std::async(std::launch::async, [&] { return a->execute_in_session("one", "wait", first); });
  auto running =
      std::async(std::launch::async, [&] { return a->execute_in_session("two", "wait", second); });
  for (int i = 0; i < 2000 && a->running_children().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both programs must be running before the stop, or the first call would be tested as one
  // stopped in advance, which is the case further down.
  ASSERT_EQ(a->running_children().size(), 2u);
  first.stop();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(stopped.get().has_value());
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(a->running_children().size(), 1u);
  // Stopped already: a later call's program is ended as it starts.
  auto late = a->execute_in_session("one", "wait", first);
  // A RunStop stays stopped once stop() was called, so it cannot be used again for a call that is
  // meant to run.
  EXPECT_FALSE(late.has_value());
  second.stop();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(running.get().has_value());
  EXPECT_TRUE(a->running_children().empty());
}

TEST_F(ProfileRun, ClaudeConversationsContinueWithOneRunPerCall) {
  // The fake keeps claude's conversations and refuses a new one under an id that exists.
  auto a = adapter("claude-code");
  auto packet = ContextPacket::make("alpha");
  ASSERT_TRUE(a->inject(packet).has_value());
  // Both calls resume the conversation that inject started. A fresh run under the same id would be
  // refused, and a retry after it would show as an additional run in the log.
  for (const char* prompt : {"first", "second"}) {
    auto r = a->execute(prompt);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  auto all = runs();
  ASSERT_EQ(all.size(), 3u);  // never a second, fresh run of the same call
  for (std::size_t i = 1; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(all[i].argv, ::testing::IsSupersetOf({"--resume", "sess-1"}));
  }
  EXPECT_EQ(a->lookup_session("default"), "sess-1");  // the injected conversation goes on
}

TEST_F(ProfileRun, AnswersComeBackWhole) {
  // codex and copilot print only the answer: lines of dashes or beginning with "Changes" in it
  // are the answer's own.
  const std::string answer = "Plan:\n--------\nstep one\nChanges are in parser.c\n";
  env_.set("FAKE_AGENT_REPLY", answer);
  for (auto name : {"codex", "copilot"}) {
    SCOPED_TRACE(name);
    auto r = adapter(name)->execute("q");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, "Plan:\n--------\nstep one\nChanges are in parser.c");
  }
}

// write_copilot_session: a conversation of copilot in `cwd`, as copilot keeps it in its home.
void write_copilot_session(const std::filesystem::path& home, const std::string& id,
                           const std::string& cwd, const std::string& updated_at) {
  // One folder for each conversation, named by its id. The snapshot goes by two entries of
  // workspace.yaml: cwd decides whether the conversation belongs to the work folder, and
  // updated_at which one is the latest.
  const auto folder = home / "session-state" / id;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "workspace.yaml")
      << "id: " << id << "\ncwd: " << cwd << "\nclient_name: github/cli\nname: a task\n"
      << "created_at: 2026-01-01T00:00:00.000Z\nupdated_at: " << updated_at << "\n";
}

TEST_F(ProfileRun, SnapshotSummarisesTheMostRecentConversation) {
  env_.set("FAKE_AGENT_READ_STDIN", "1");
  // copilot is resumed by id and not by a flag for the latest conversation, so it needs one on
  // disk for this folder; the other three are asked to find their latest one themselves.
  write_copilot_session(dir_ / "copilot home", "c-1", workdir().string(),
                        "2026-01-01T00:00:00.000Z");
  const struct {
    const char* name;
    Args flags;
  } kCases[] = {
      {"claude-code", {"--continue"}},
      {"codex", {"resume", "--last"}},
      {"opencode", {"--continue"}},
      {"copilot", {"--resume=c-1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    env_.set("FAKE_AGENT_REPLY", "what was done");
    auto p = adapter(c.name)->snapshot();
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->conversation.at(0).content, "what was done");
    const auto argv = runs().back().argv;
    EXPECT_THAT(argv, ::testing::IsSupersetOf(c.flags));
    // opencode takes the request on its standard input, the others as an argument.
    if (std::string_view(c.name) == "opencode") {
      EXPECT_EQ(runs().back().stdin_text, kSnapshotContinuePrompt);
    } else {
      EXPECT_THAT(argv, ::testing::Contains(::testing::EndsWith(kSnapshotContinuePrompt)));
    }

    // Where there is none, the packet says so.
    env_.set("FAKE_AGENT_REPLY", std::string(kNoConversationReply));
    // The reply is a fixed text the adapter recognises. The packet gets a readable sentence in its
    // place, both in the message and in the artifact.
    p = adapter(c.name)->snapshot();
    ASSERT_TRUE(p.has_value()) << p.error().text();
    const std::string none = "There is no earlier conversation of " + std::string(c.name) + " in " +
                             workdir().string() + " to hand off.";
    EXPECT_EQ(p->conversation.at(0).content, none);
    EXPECT_EQ(p->artifacts.at(0).content, none);
  }
  // A conversation of the adapter's own is resumed instead; execute never continues another.
  auto a = adapter("claude-code");
  // "default" is the key snapshot looks under. With an id there the adapter knows its own
  // conversation and does not ask for the latest one.
  a->record_session("default", "sess-1");
  ASSERT_TRUE(a->snapshot().has_value());
  EXPECT_THAT(runs().back().argv, ::testing::Not(::testing::Contains("--continue")));
  EXPECT_THAT(runs().back().argv, ::testing::IsSupersetOf({"--resume", "sess-1"}));
  ASSERT_TRUE(adapter("codex")->execute("q").has_value());
  EXPECT_THAT(runs().back().argv, ::testing::Not(::testing::Contains("resume")));
}

// copilot continues its most recent conversation anywhere on the machine: the snapshot resumes
// the work folder's own, the latest of them, or says there is none without running copilot.
TEST_F(ProfileRun, CopilotSnapshotTakesTheWorkFolderOwnConversation) {
  const auto home = dir_ / "copilot home";
  const auto other = dir_ / "other project";
  std::filesystem::create_directory(other);
  // The newest date belongs to another folder, so a choice by date alone would hand off the work
  // of the wrong project.
  write_copilot_session(home, "other-latest", other.string(), "2026-03-01T00:00:00.000Z");
  auto p = adapter("copilot")->snapshot();
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->conversation.at(0).content, "There is no earlier conversation of copilot in " +
                                               workdir().string() + " to hand off.");
  EXPECT_TRUE(runs().empty());

  write_copilot_session(home, "here-older", workdir().string(), "2026-01-01T00:00:00.000Z");
  // The folder named another way is the same folder.
  write_copilot_session(home, "here-newer", (dir_ / "." / "work dir").string(),
                        "2026-02-01T00:00:00.000Z");
  // Neither of these may stop the search: a folder without workspace.yaml, and one whose file is
  // not valid YAML. The second write to the broken one truncates the file, so the April date
  // written before is gone as well.
  std::filesystem::create_directories(home / "session-state" / "no-workspace");
  write_copilot_session(home, "broken", workdir().string(), "2026-04-01T00:00:00.000Z");
  std::ofstream(home / "session-state" / "broken" / "workspace.yaml") << "id: [unclosed\n";
  env_.set("FAKE_AGENT_REPLY", "what was done here");
  p = adapter("copilot")->snapshot();
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->conversation.at(0).content, "what was done here");
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_THAT(runs().back().argv, ::testing::Contains("--resume=here-newer"));
  EXPECT_THAT(runs().back().argv, ::testing::Not(::testing::Contains("--continue")));
}

// ScopedStdin makes this process's standard input a pipe holding `text`, for the test's life.
class ScopedStdin {
 public:
  // The copy of descriptor 0 is taken before the pipe replaces it. The text is written while
  // nothing reads yet, so it must fit in the pipe's buffer, as the 24 bytes used here do. With the
  // writing end closed, a reader meets the end of input right after the text instead of waiting
  // for more.
  explicit ScopedStdin(const std::string& text) : saved_(::dup(0)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~ScopedStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST_F(ProfileRun, AgentsDoNotReadOurStandardInput) {
  env_.set("FAKE_AGENT_READ_STDIN", "1");
  for (auto name : {"claude-code", "codex", "opencode", "copilot"}) {
    SCOPED_TRACE(name);
    // Each agent gets a new pipe, since one that did read it would leave nothing for the next to
    // be caught with.
    ScopedStdin piped("data piped into parlanx\n");
    ASSERT_TRUE(adapter(name)->execute("q").has_value());
    // opencode's standard input holds its prompt, and nothing of ours.
    EXPECT_EQ(runs().back().stdin_text, std::string_view(name) == "opencode" ? "q" : "");
  }
}

TEST_F(ProfileRun, TextsTooLongForAnArgumentGoOnStandardInput) {
  env_.set("FAKE_AGENT_READ_STDIN", "1");
  // Lines of 28 bytes are added until 144 * 1024 = 147456 is reached, which takes 5267 of them,
  // 147476 bytes. Linux refuses a single argument over 128 KiB (131072 bytes), so a program could
  // not be started with this text as one argument.
  std::string big;
  while (big.size() < 144 * 1024) big += "line of a large source file\n";
  for (auto name : {"claude-code", "codex", "opencode", "copilot"}) {
    SCOPED_TRACE(name);
    auto r = adapter(name)->execute("Task:\n\n" + big);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const auto run = runs().back();
    for (const auto& arg : run.argv) EXPECT_LT(arg.size(), kArgumentTextLimit);
    ASSERT_TRUE(run.stdin_text.has_value());
    // Comparing the end leaves open how "Task:" is passed, which may differ between the agents.
    // Both sides are trimmed so that a newline at the end does not matter.
    EXPECT_TRUE(common::text::trim(*run.stdin_text).ends_with(common::text::trim(big)));
  }
  // A hand-off holding a 144 KB file: claude's system text goes ahead of the prompt.
  auto packet = ContextPacket::make("alpha");
  packet.code_context.files.push_back({"big.txt", big});
  ASSERT_TRUE(adapter("claude-code")->inject(packet).has_value());
  const auto run = runs().back();
  // The system text and the prompt share the one input, parted by a blank line, and the flag is
  // left out so that the hand-off is not given twice.
  EXPECT_EQ(run.stdin_text,
            render_handoff_context(packet) + "\n\n" + std::string(kInjectAckPrompt));
  EXPECT_THAT(run.argv,
              ::testing::Not(::testing::Contains(::testing::StartsWith("--append-system-prompt"))));
  // A text that fits stays an argument.
  ASSERT_TRUE(adapter("codex")->execute(big.substr(0, 1000)).has_value());
  EXPECT_EQ(runs().back().argv.back(), big.substr(0, 1000));
  EXPECT_EQ(runs().back().stdin_text, "");
}

TEST_F(ProfileRun, CleanupEndsWhatTheAgentStarted) {
  // A launcher whose own child holds the output pipes, as the npm codex command is.
  const auto pids_path = (dir_ / "pids").string();
  env_.set("FAKE_AGENT_MODE", "spawn_child");
  env_.set("FAKE_AGENT_PIDS", pids_path);
  auto a = adapter("codex");
  // The call waits in its own thread until the output pipes close, and the grandchild holds them
  // too: ending just the launcher would leave the call waiting.
  auto done = std::async(std::launch::async, [&] { return a->execute("work"); });
  std::uint32_t agent = 0, grandchild = 0;
  for (int i = 0; i < 2000 && !grandchild; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The file may be missing or half written at first; a failed read leaves grandchild at 0 and
    // the loop tries again.
    std::ifstream(pids_path) >> agent >> grandchild;
  }
  ASSERT_NE(grandchild, 0u);
  a->cleanup();
  const bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!ended) ::kill(static_cast<pid_t>(grandchild), SIGKILL);  // let the call end
  EXPECT_TRUE(ended);
  EXPECT_FALSE(done.get().has_value());
  // The grandchild is not a child of this process, so the return of the call does not prove that
  // it is gone; up to 500 * 10 ms = 5 s are allowed for it.
  for (int i = 0; i < 500 && platform::pid_is_alive(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(platform::pid_is_alive(agent));
  EXPECT_FALSE(platform::pid_is_alive(grandchild));
}

TEST(ProfileStderrTail, KeepsTheLinesThatSayWhatFailed) {
  std::string many;
  // 22 notes and the error make 23 lines. The last 8 are the notes 16 to 22, seven lines, and the
  // error.
  for (int i = 1; i <= 22; ++i) many += "note " + std::to_string(i) + "\n";
  many += "Error: Not logged in.\n";
  std::string last8;
  for (int i = 16; i <= 22; ++i) last8 += "note " + std::to_string(i) + "\n";
  last8 += "Error: Not logged in.\n";
  const std::string wide = std::string(3000, 'w') + "\n";
  // The wide row is a single line of 3001 bytes, so a limit on lines cannot shorten it; the final
  // kStderrTailBytes are kept, newline included.
  const struct {
    const char* name;
    std::string in, want;
  } kCases[] = {
      {"short, kept exactly", " boom \n", " boom \n"},
      {"23 lines, the last 8", many, last8},
      {"blank lines not counted", "a\n\n\nb\n\n", "a\n\n\nb\n\n"},
      {"backtrace left off", "WARN x\nError: denied\n\nStack backtrace:\n   0: <unknown>\n",
       "WARN x\nError: denied\n\n"},
      {"bounded in bytes", wide, wide.substr(wide.size() - kStderrTailBytes)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stderr_tail(c.in), c.want);
  }
}

TEST_F(ProfileRun, EnvironmentOfTheChild) {
  TempDir home;
  const auto providers = home.path() / ".config/goose/custom_providers";
  std::filesystem::create_directories(providers);
  // A provider file names the variable that holds its key, and that variable is then passed on
  // from the caller. The blanks around MY_PROVIDER_KEY are trimmed, and a file that does not
  // parse, such as bad.json, does not fail the call.
  std::ofstream(providers / "mine.json") << R"({"api_key_env":"  MY_PROVIDER_KEY "})";
  std::ofstream(providers / "other.JSON") << R"({"api_key_env":"IGNORED_KEY"})";
  std::ofstream(providers / "bad.json") << "{";
  TempDir profiles;
  // This file takes the place of the built-in goose profile. The suffixes _TOKEN and _SEED also
  // match the two variables set in SetUp, so their absence at the end shows that the ban outranks
  // pass_env_suffixes.
  std::ofstream(profiles / "goose.json")
      << R"({"id":"goose","bin":"goose","current_dir_workdir":false,
      "env":{"MY_PROVIDER_KEY":"from-profile","IGNORED_KEY":"from-profile","PASSED":"{workdir}/x"},
      "pass_env":["PASSED"],"pass_env_suffixes":["_TOKEN","_SEED"],
      "execute":{"args":["{prompt}"]}})";
  env_.set("PARLANX_PROFILES_DIR", profiles.path().string());
  env_.set("HOME", home.path().string());
  env_.set("MY_PROVIDER_KEY", "from-caller");
  env_.set("IGNORED_KEY", "from-caller");
  env_.set("PASSED", "outer");
  env_.set("SOME_TOKEN", "t");

  auto found = ProfileAdapter::from_spec("goose:" + workdir().string());
  ASSERT_TRUE(found.has_value() && found->has_value());
  auto r = (*found)->adapter->execute("q");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto run = runs().at(0);
  EXPECT_EQ(run.env.at("MY_PROVIDER_KEY"), "from-caller");  // named by a provider file
  EXPECT_EQ(run.env.at("IGNORED_KEY"), "from-profile");     // "JSON" is not the extension
  EXPECT_EQ(run.env.at("PASSED"), "outer");                 // pass-through wins over env
  EXPECT_EQ(run.env.at("SOME_TOKEN"), "t");
  EXPECT_EQ(run.env.count("KOVA_HUMAN_SEED"), 0u);  // never, whatever the profile says
  EXPECT_EQ(run.env.count("DIRECTORY_CLIENT_GITHUB_TOKEN"), 0u);
  EXPECT_EQ(run.cwd, std::filesystem::current_path().string());
}

}  // namespace
}  // namespace parlanx::adapters
