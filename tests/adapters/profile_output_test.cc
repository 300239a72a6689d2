// How a finished child's exit code and output become the reply or an error.
#include <gtest/gtest.h>

#include "adapters/profile_adapter.h"

namespace parlanx::adapters {
namespace {

using profile::CliProfile;

// Puts extra just before the closing brace, so it must be empty or start with a comma. ASSERT
// cannot be used in a function that returns a value, so a text that does not read is reported and
// a default profile takes its place.
ProfileAdapter make(const std::string& extra) {
  auto p = CliProfile::from_json(R"({"id":"t","bin":"tool","execute":{"args":[]})" + extra + "}");
  EXPECT_TRUE(p.has_value()) << p.error().text();
  return ProfileAdapter(p ? *p : CliProfile{}, "/w");
}

struct Case {
  const char* name;
  std::string profile;  // extra profile members, each starting with ","
  std::uint32_t code;
  std::string out, err;
  bool used_session;
  std::string want;  // the reply, or the error's display text when `fails`
  bool fails = false;
};

// Uses a fresh adapter for each case, so no session id carries over from another row. Leaving out
// want_session asserts that nothing was recorded. A failing ASSERT leaves just this function: the
// caller goes on to its next row, but the session check is skipped.
void check(const Case& c, std::optional<std::string> want_session = std::nullopt) {
  SCOPED_TRACE(c.name);
  auto a = make(c.profile);
  auto r = a.handle_output(c.code, c.out, c.err, "key", c.used_session);
  if (c.fails) {
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().text(), c.want);
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(a.lookup_session("key"), want_session);
}

const std::string kClaudeLike =
    R"(,"session":{"json_field":"session_id","flag":"--session-id","retry_stderr_contains":"already in use"},"result":{"kind":"json_field","field":"result"})";

// Without fail_on_nonzero_exit, text on standard output becomes the trimmed reply even when the
// code is 1; with no output, the error quotes standard error untrimmed. A code with the top bit
// set is printed in hex, not decimal. Colour sequences, which end in m, are removed from the error
// text, while \x1b[2K stays.
TEST(ProfileOutput, ExitCodes) {
  const Case kCases[] = {
      {"failure with output is a reply", "", 1, " partial \n", "", false, "partial"},
      {"failure without output", "", 1, "", " why \n", false,
       "subprocess error: tool exited with exit code: 1:  why \n", true},
      {"top bit set", "", 0xC0000005u, "", "", false,
       "subprocess error: tool exited with exit code: 0xc0000005: ", true},
      {"colours dropped, other escapes kept", "", 1, "",
       "\x1b[0m\n> build\n\x1b[91m\x1b[1mError: \x1b[0minvalid key\x1b[2K\n", false,
       "subprocess error: tool exited with exit code: 1: \n> build\nError: invalid key\x1b[2K\n",
       true},
  };
  for (const auto& c : kCases) check(c);
}

// With the key set, the error quotes standard error and falls back to standard output when that is
// empty, as with exit 2 and "quota used up". The busy marker is looked for before the exit code is
// reported.
TEST(ProfileOutput, AProfileWhoseExitCodeDecides) {
  const std::string exit_decides = R"(,"fail_on_nonzero_exit":true)";
  const Case kCases[] = {
      {"a notice on standard output is no reply", exit_decides, 1,
       "\u25cf Request failed. Retrying...\n", "\nLast error: 500 failed\n\nChanges +0 -0\n", false,
       "subprocess error: tool exited with exit code: 1: \nLast error: 500 failed\n\nChanges +0 "
       "-0\n",
       true},
      {"standard output says why when nothing else does", exit_decides, 2, "quota used up\n", "",
       false, "subprocess error: tool exited with exit code: 2: quota used up\n", true},
      {"exit 0 is a reply", exit_decides, 0, " answer \n", "warning\n", false, "answer"},
      {"busy marker first", exit_decides + kClaudeLike, 1, "", "id already in use", true,
       "subprocess error: already in use", true},
      {"not JSON is the exit's failure", exit_decides + kClaudeLike, 1, "", "boom\n", false,
       "subprocess error: tool exited with exit code: 1: boom\n", true},
  };
  for (const auto& c : kCases) check(c);
  // The program's own account of its failure, and its conversation kept.
  check({"is_error", exit_decides + kClaudeLike, 1,
         R"({"session_id":"s4","is_error":true,"result":"401 invalid api key"})", "", false,
         "subprocess error: 401 invalid api key", true},
        "s4");
}

TEST(ProfileOutput, SessionMarkerAndCapture) {
  // s2 is not recorded although the output carries it: a busy marker ends the handling before the
  // id is stored.
  check({"busy marker on stderr, even with exit 0", kClaudeLike, 0,
         R"({"session_id":"s2","result":"x"})", "id already in use", true,
         "subprocess error: already in use", true});
  // The marker text is looked for in standard output as well as standard error.
  check({"busy marker on stdout", kClaudeLike, 0, R"({"result":"already in use"})", "", true,
         "subprocess error: already in use", true});
  check({"no marker check without a session id", kClaudeLike, 0,
         R"({"session_id":"s2","result":"ok"})", "already in use", false, "ok"},
        "s2");
  // The order depends on fail_on_nonzero_exit: it is not set here, so the exit failure wins, while
  // the similar row with the key set gives the busy error.
  check({"exit error comes before the marker", kClaudeLike, 1, "", "already in use", true,
         "subprocess error: tool exited with exit code: 1: already in use", true});
  // The id is stored before the reply is extracted, so the is_error failure does not lose s3.
  // Blanks around the JSON are allowed, and without a result text the message is a general one.
  check({"id recorded even when extraction fails", kClaudeLike, 0,
         R"( {"session_id":"s3","is_error":true} )", "", false,
         "subprocess error: cli reported an error", true},
        "s3");
  // This profile has no result key, so standard output is the reply, and failing to find an id in
  // plain text must not become an error.
  check({"output that is not JSON records nothing",
         R"(,"session":{"json_field":"session_id","flag":"-s"})", 0, "plain text", "", false,
         "plain text"});
  check({"non-string id records nothing", R"(,"session":{"json_field":"session_id","flag":"-s"})",
         0, R"({"session_id":5})", "", false, R"({"session_id":5})"});
}

// Valid JSON without a text value in the field gives an empty reply, but text that does not parse
// is a protocol error. A profile that names no field is accepted by the reader and fails when
// output is handled.
TEST(ProfileOutput, JsonField) {
  const std::string field = R"(,"result":{"kind":"json_field","field":"result"})";
  const Case kCases[] = {
      {"the field, untrimmed", field, 0, R"({"result":"  a b "})", "", false, "  a b "},
      {"is_error with text", field, 0, R"({"is_error":true,"result":"quota"})", "", false,
       "subprocess error: quota", true},
      {"is_error as text does not count", field, 0, R"({"is_error":"true","result":"r"})", "",
       false, "r"},
      {"number field gives empty", field, 0, R"({"result":5})", "", false, ""},
      {"not an object gives empty", field, 0, R"([1])", "", false, ""},
      {"not JSON", field, 0, "oops", "", false,
       "protocol error: unexpected json output: expected value at line 1 column 1", true},
      {"no field", R"(,"result":{"kind":"json_field"})", 0, "{}", "", false,
       "protocol error: json_field result missing field", true},
  };
  for (const auto& c : kCases) check(c);
}

TEST(ProfileOutput, StripSuffixAndSeparator) {
  // Lines are dropped from the end while they are blank or start, after any indent, with the
  // prefix; the first other line stops this. In "Changes first\nanswer  \n  Changes\n" the last
  // line goes, while answer keeps its trailing spaces and the first line stays.
  const std::string suffix = R"(,"result":{"kind":"strip_suffix"})";
  // A line must equal the separator once trimmed, so nine dashes do not match eight. Only the
  // first match cuts, so a second === stays in the reply. With no match, or a separator that lacks
  // a line end, the whole trimmed output is the reply.
  const std::string after = R"(,"result":{"kind":"strip_after_first_line"})";
  const Case kCases[] = {
      {"suffix lines dropped", suffix, 0, "answer\n\nChanges +1 -0\n\n", "", false, "answer"},
      {"marker above the answer stays", suffix, 0, "Changes first\nanswer  \n  Changes\n", "",
       false, "Changes first\nanswer  "},
      {"custom prefix", R"(,"result":{"kind":"strip_suffix","prefix":"Usage"})", 0,
       "a\r\nb\r\nUsage: 3\r\n", "", false, "a\nb"},
      {"after the separator", after, 0, "header\n  --------  \n answer \n", "", false, "answer"},
      {"nine dashes do not match", after, 0, "header\n---------\nanswer\n", "", false,
       "header\n---------\nanswer"},
      {"CRLF the same as LF", after, 0, "header\r\n--------\r\nanswer\r\n", "", false, "answer"},
      {"separator as last line without line end", after, 0, "header\n--------", "", false,
       "header\n--------"},
      {"custom line", R"(,"result":{"kind":"strip_after_first_line","line":"==="})", 0,
       "h\n===\nx\n===\ny", "", false, "x\n===\ny"},
  };
  for (const auto& c : kCases) check(c);
}

TEST(ProfileOutput, RenderHandoffContext) {
  ContextPacket p;
  p.source_agent = "alpha";
  EXPECT_EQ(render_handoff_context(p),
            "You are continuing a coding session originally started in alpha.\n\n");
  p.conversation = {{"user", "hi"}, {"assistant", "yo"}};
  p.code_context.files = {{"a.cc", "int x;"}};
  p.code_context.git_diff = "+x";
  // Set so that the exact comparison below fails if this field gets into the text.
  p.code_context.active_file = "not shown";
  p.artifacts = {{"notes.md", "# n", "text/markdown"}};
  // The comparison fixes the order of the sections and the blank line after each. The artifact's
  // media type does not appear.
  EXPECT_EQ(render_handoff_context(p),
            "You are continuing a coding session originally started in alpha.\n\n"
            "## Prior conversation\n[user]: hi\n\n[assistant]: yo\n\n"
            "## Files from prior session\n### a.cc\n```\nint x;\n```\n\n"
            "## Git diff\n```diff\n+x\n```\n\n"
            "## Generated artifacts\n### notes.md\n```\n# n\n```\n\n");

  // A snapshot's packet: its summary is shown once, and its work folder is named.
  ContextPacket snap;
  snap.source_agent = "copilot";
  snap.conversation = {{"assistant", "the summary"}};
  snap.code_context.project_root = "/home/dev/project-y";
  // The first artifact repeats the assistant's turn and is left out below, while plan.md has its
  // own text and stays.
  snap.artifacts = {{"session_summary.md", "the summary", "text/markdown"},
                    {"plan.md", "a plan", "text/markdown"}};
  EXPECT_EQ(render_handoff_context(snap),
            "You are continuing a coding session originally started in copilot.\n\n"
            "## Work folder\n/home/dev/project-y\n\n"
            "## Prior conversation\n[assistant]: the summary\n\n"
            "## Generated artifacts\n### plan.md\n```\na plan\n```\n\n");
  // Leaves just the repeated summary, so the Generated artifacts heading must go too.
  snap.artifacts.pop_back();
  EXPECT_EQ(render_handoff_context(snap),
            "You are continuing a coding session originally started in copilot.\n\n"
            "## Work folder\n/home/dev/project-y\n\n"
            "## Prior conversation\n[assistant]: the summary\n\n");
}

}  // namespace
}  // namespace parlanx::adapters
