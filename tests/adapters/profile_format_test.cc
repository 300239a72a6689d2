/*
 * Checks how JSON text becomes a CliProfile and what the built-in profiles contain. The first
 * tests pass short texts to CliProfile::from_json and compare the resulting fields or the exact
 * error text with its line and column. The later ones send the text from builtin_profile_text
 * through the same reader, first for what the listed profiles have in common and then for the
 * values of single ones. No state is shared between tests, and placeholders such as {prompt} are
 * still literal text at this stage.
 */
#include <gtest/gtest.h>

#include "adapters/profile/profile.h"
#include "adapters/profile/registry.h"

namespace parlanx::adapters::profile {
namespace {

TEST(ProfileFormat, SmallestProfileTakesTheDefaults) {
  auto p = CliProfile::from_json(R"({"id":"a","bin":"b","execute":{"args":["{prompt}"]}})");
  // ASSERT rather than EXPECT, since the next lines dereference p. The streamed message is
  // evaluated only on failure, so error() is not called on a good result.
  ASSERT_TRUE(p.has_value()) << p.error().text();
  CliProfile want;
  want.id = "a";
  want.bin = "b";
  want.execute.args = {"{prompt}"};
  // Both sides take their defaults from the same struct, so this line would still pass if a
  // default changed; the checks below fix the actual values.
  EXPECT_EQ(*p, want);
  EXPECT_FALSE(p->pin_tmpdir);
  EXPECT_TRUE(p->workdir_flags_on_execute && p->workdir_flags_on_snapshot &&
              p->workdir_flags_on_inject && p->current_dir_workdir);
  EXPECT_EQ(p->result.kind, ResultKind::Stdout);
  EXPECT_FALSE(p->session.has_value());
  // The keys beyond the first twenty keep a profile without them working as it always did.
  EXPECT_FALSE(p->system_flag_joined || p->large_prompt_stdin);
  EXPECT_FALSE(p->continue_flags.has_value());
  EXPECT_FALSE(p->fail_on_nonzero_exit || p->prompt_stdin || p->stdout_file);
}

TEST(ProfileFormat, KeysForTodaysPrograms) {
  auto p = CliProfile::from_json(
      R"({"id":"a","bin":"b","execute":{"args":[]},"system_flag_joined":true,
      "continue_flags":["resume","--last"],"large_prompt_stdin":true,
      "fail_on_nonzero_exit":true,"prompt_stdin":true,"stdout_file":true})");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_TRUE(p->system_flag_joined && p->large_prompt_stdin);
  EXPECT_TRUE(p->fail_on_nonzero_exit && p->prompt_stdin && p->stdout_file);
  EXPECT_EQ(p->continue_flags, (std::vector<std::string>{"resume", "--last"}));
  // For this optional key an explicit null reads the same as leaving the key out.
  auto null_flags =
      CliProfile::from_json(R"({"id":"a","bin":"b","execute":{"args":[]},"continue_flags":null})");
  ASSERT_TRUE(null_flags.has_value());
  EXPECT_FALSE(null_flags->continue_flags.has_value());
  // This text also lacks execute, but the reader stops at the wrong type before it reaches the end
  // of the object, where missing keys are noticed. Column 46 is the closing quote of "yes".
  auto wrong = CliProfile::from_json(R"({"id":"a","bin":"b","large_prompt_stdin":"yes"})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(),
            "invalid type: string \"yes\", expected a boolean at line 1 column 46");
}

// Columns count from 1 and show where a fault is noticed: a missing key at the closing brace of
// the object that lacks it (column 10 in {"id":"a"}), a wrong type at the last character of the
// value, a repeated key at the closing quote of its second name (column 14). Missing keys are
// reported one at a time, in the order id, bin, execute.
TEST(ProfileFormat, ReaderRules) {
  // A profile may also be an array, read by position. The reported length is the index of the
  // first absent value that has no default: ["a","b"] gives 17, because indexes 2 to 16 have
  // defaults and execute sits at 17. The row with 18 values ends with execute, so it reads.
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  } kCases[] = {
      {"no keys", "{}", "missing field `id` at line 1 column 2"},
      {"id only", R"({"id":"a"})", "missing field `bin` at line 1 column 10"},
      {"id and bin", R"({"id":"a","bin":"b"})", "missing field `execute` at line 1 column 20"},
      {"null system_flag", R"({"id":"a","bin":"b","system_flag":null,"execute":{"args":[]}})", ""},
      {"null env", R"({"id":"a","bin":"b","env":null})",
       "invalid type: null, expected a map at line 1 column 30"},
      {"null workdir_flags", R"({"id":"a","bin":"b","workdir_flags":null})",
       "invalid type: null, expected a sequence at line 1 column 40"},
      {"session without flag", R"({"id":"a","bin":"b","session":{"json_field":"s"}})",
       "missing field `flag` at line 1 column 48"},
      {"unknown kind", R"({"id":"a","bin":"b","result":{"kind":"lines"}})",
       "unknown variant `lines`, expected one of `stdout`, `json_field`, `strip_suffix`, "
       "`strip_after_first_line` at line 1 column 45"},
      {"kind as object",
       R"({"id":"a","bin":"b","execute":{"args":[]},"result":{"kind":{"stdout":null}}})", ""},
      {"result without kind", R"({"id":"a","bin":"b","result":{}})",
       "missing field `kind` at line 1 column 31"},
      {"duplicate key", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {"unknown keys anywhere",
       R"({"zz":[{"q":[1,2,{"r":null}]}],"id":"a","bin":"b","execute":{"args":[],"x":1},"result":{"kind":"stdout","y":{}}})",
       ""},
      {"trailing blanks", "{\"id\":\"a\",\"bin\":\"b\",\"execute\":{\"args\":[]}}\r\n \n", ""},
      {"second value", R"({"id":"a","bin":"b","execute":{"args":[]}} 1)",
       "trailing characters at line 1 column 44"},
      {"array of id and bin", R"(["a","b"])",
       "invalid length 17, expected struct CliProfile with 20 elements at line 1 column 9"},
      {"empty array", "[]",
       "invalid length 0, expected struct CliProfile with 20 elements at line 1 column 2"},
      {"array of 18",
       R"(["a","b",false,{},[],true,true,true,true,null,false,null,[],[],[],[],false,{"args":["x"]}])",
       ""},
      {"empty text", "  ", "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = CliProfile::from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ProfileFormat, EnvIsHeldInByteOrderAndLaterRepeatsWin) {
  auto p = CliProfile::from_json(
      R"({"id":"a","bin":"b","execute":{"args":[]},"env":{"TMPDIR":"1","TMP":"2","TEMP":"3","TMP":"4"}})");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  // Copying to a vector makes the check cover iteration order: TEMP comes before TMP because E
  // sorts before M, and TMP before TMPDIR because it is a prefix. The second TMP replaces 2 with
  // 4, whereas a repeated profile key such as id is an error.
  std::vector<std::pair<std::string, std::string>> got(p->env.begin(), p->env.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"TEMP", "3"}, {"TMP", "4"}, {"TMPDIR", "1"}}));
}

TEST(BuiltinProfiles, EachReadsUnderItsOwnName) {
  for (auto name : kBuiltinProfileNames) {
    SCOPED_TRACE(name);
    auto text = builtin_profile_text(name);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->ends_with("}\r\n"));
    auto p = CliProfile::from_json(*text);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    // The id inside the text has to equal the name it is looked up by, so renaming a profile means
    // changing both.
    EXPECT_EQ(p->id, name);
    EXPECT_TRUE(p->pin_tmpdir);
    EXPECT_TRUE(p->current_dir_workdir);
    EXPECT_TRUE(p->pass_env.empty());
    EXPECT_EQ(p->env.at("TMPDIR"), "{workdir}");
    EXPECT_EQ(p->env.at("TMP"), "{workdir}");
    EXPECT_EQ(p->env.at("TEMP"), "{workdir}");
  }
  EXPECT_FALSE(builtin_profile_text("Claude-Code").has_value());
}

TEST(BuiltinProfiles, Values) {
  // Needs a known name and a text that reads, as neither step is checked here; the test above
  // reports such failures for the listed names.
  auto load = [](std::string_view n) { return *CliProfile::from_json(*builtin_profile_text(n)); };
  const auto claude = load("claude-code");
  EXPECT_EQ(claude.bin, "claude");
  EXPECT_FALSE(claude.workdir_flags_on_inject);
  EXPECT_TRUE(claude.workdir_flags_on_execute && claude.workdir_flags_on_snapshot);
  EXPECT_TRUE(claude.split_large_prompt);
  EXPECT_EQ(claude.env.size(), 5u);
  // Order counts, as the vectors are compared element by element. By the usual command-line
  // convention -- ends the options, so a prompt that starts with a dash is not taken for one.
  EXPECT_EQ(claude.execute.args,
            (std::vector<std::string>{"--print", "--output-format", "json", "--permission-mode",
                                      "acceptEdits", "--allowedTools=Bash", "{workdir_flags}",
                                      "{system}", "{session}", "{continue}", "--", "{prompt}"}));
  EXPECT_EQ(claude.session, (SessionSpec{"session_id", "--resume", "already in use"}));
  EXPECT_EQ(claude.system_flag, "--append-system-prompt");
  EXPECT_TRUE(claude.system_flag_joined && claude.stdin_null && claude.large_prompt_stdin);
  EXPECT_EQ(claude.continue_flags, std::vector<std::string>{"--continue"});
  EXPECT_EQ(claude.result, (ResultSpec{ResultKind::JsonField, "result", {}, {}}));
  // Each of the four programs on npm fails a run that exits with a code other than 0.
  for (auto name : {"claude-code", "copilot", "codex", "opencode"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(load(name).fail_on_nonzero_exit);
  }
  // Without this key, a failed run that wrote to standard output still yields a reply, as the
  // ExitCodes test shows.
  EXPECT_FALSE(load("cursor-agent").fail_on_nonzero_exit || load("goose").fail_on_nonzero_exit);

  const auto copilot = load("copilot");
  EXPECT_EQ(copilot.workdir_flags,
            (std::vector<std::string>{"-C", "{workdir}", "--add-dir", "{workdir}"}));
  EXPECT_FALSE(copilot.system_flag.has_value());
  // The prompt is joined to its flag in one argument, so a leading dash stays part of the value
  // and no -- is needed.
  EXPECT_EQ(copilot.execute.args,
            (std::vector<std::string>{"--prompt={prompt}", "--allow-all-tools", "{workdir_flags}",
                                      "{continue}"}));
  EXPECT_TRUE(copilot.stdin_null && copilot.large_prompt_stdin);
  EXPECT_EQ(copilot.result, (ResultSpec{ResultKind::Stdout, {}, {}, {}}));

  const auto codex = load("codex");
  EXPECT_TRUE(codex.workdir_flags.empty());
  EXPECT_TRUE(codex.stdin_null);
  EXPECT_FALSE(codex.system_flag.has_value());
  EXPECT_EQ(codex.extra_args_env, "CODEX_ARGS");
  // {continue} comes straight after exec because resume is a subcommand there: with continue_flags
  // in its place, the command starts with exec resume --last, ahead of the options.
  EXPECT_EQ(
      codex.execute.args,
      (std::vector<std::string>{"exec", "{continue}", "--dangerously-bypass-approvals-and-sandbox",
                                "--skip-git-repo-check", "{extra_args}", "--", "{prompt}"}));
  EXPECT_EQ(codex.continue_flags, (std::vector<std::string>{"resume", "--last"}));
  EXPECT_TRUE(codex.large_prompt_stdin);
  EXPECT_EQ(codex.result, (ResultSpec{ResultKind::Stdout, {}, {}, {}}));

  const auto cursor = load("cursor-agent");
  EXPECT_FALSE(cursor.stdin_null);
  EXPECT_EQ(cursor.session, (SessionSpec{"session_id", "--session-id", {}}));
  // continue_flags is an optional, so this tests that it is absent; a list that is present but
  // empty would count as true.
  EXPECT_FALSE(cursor.continue_flags || cursor.large_prompt_stdin || cursor.system_flag_joined);

  const auto goose = load("goose");
  EXPECT_TRUE(goose.stdin_null);
  EXPECT_EQ(goose.system_flag, "--system");
  EXPECT_EQ(goose.env_flags,
            (std::vector<EnvFlag>{{"--provider", "GOOSE_PROVIDER"}, {"--model", "GOOSE_MODEL"}}));
  EXPECT_EQ(goose.pass_env_prefixes, (std::vector<std::string>{"GOOSE_", "OPENAI_"}));
  EXPECT_EQ(goose.pass_env_suffixes, (std::vector<std::string>{"_API_KEY"}));

  const auto opencode = load("opencode");
  EXPECT_EQ(opencode.execute.args,
            (std::vector<std::string>{"run", "{continue}", "--auto", "{workdir_flags}",
                                      "{extra_args}", "--", "{prompt}"}));
  EXPECT_EQ(opencode.continue_flags, std::vector<std::string>{"--continue"});
  EXPECT_TRUE(opencode.stdin_null && opencode.large_prompt_stdin);
  EXPECT_TRUE(opencode.prompt_stdin && opencode.stdout_file);
  EXPECT_FALSE(claude.prompt_stdin || claude.stdout_file || codex.prompt_stdin);
}

}  // namespace
}  // namespace parlanx::adapters::profile
