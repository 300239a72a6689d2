// Records read from text and from parsed values: defaults, shapes and every error kind.
#include <gtest/gtest.h>

#include <string>

#include "common/json/document.h"
#include "common/json/nlohmann.h"
#include "records.h"

namespace parlanx::common::json::testing {
namespace {

// Reads whole records through two routes, straight from text and from an already parsed nlohmann
// document, and compares fields and exact error messages. Each route has a helper that turns the
// outcome into ok or the error text, so that the tables can compare strings. The routes differ in
// ways the tests pin down: text errors carry a line and column, text refuses a repeated key, and
// text meets members in document order, while the parsed document has already sorted its keys and
// dropped repeats.
template <class T>
std::string error_of(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? std::string("ok") : r.error().text();
}

template <class T>
std::string value_error_of(std::string_view text) {
  // The nlohmann parser throws on malformed text by default, so inputs given to this helper must
  // be valid JSON; syntax errors belong in the text tables.
  auto r = from_json_value<T>(nlohmann::json::parse(text));
  return r ? std::string("ok") : r.error().text();
}

// Holds just the required fields. It must end with the brace of the outer object, because the
// error test cuts off that one character to append more members.
constexpr std::string_view kMinimalProfile = R"({"id":"a","bin":"b","execute":{"args":[]}})";

TEST(JsonRecord, SmallestProfileTakesEveryDefault) {
  auto p = from_text<CliProfile>(kMinimalProfile);
  ASSERT_TRUE(p) << p.error().text();
  // Starting from a default record ties the reader's defaults to the member initializers of the
  // struct.
  CliProfile want;
  want.id = "a";
  want.bin = "b";
  EXPECT_EQ(*p, want);
  // These checks fix the default values themselves; the comparison above would still pass if a
  // default changed in the struct.
  EXPECT_FALSE(p->pin_tmpdir);
  EXPECT_TRUE(p->workdir_flags_on_inject);
  EXPECT_EQ(p->result.kind, ResultKind::Stdout);
  EXPECT_FALSE(p->session.has_value());
}

// One input mixes the accepted shapes: unknown members at two levels, a null optional, a variant
// written as an object, and list entries given both as objects and as arrays. The required id and
// bin come last to show that order does not matter.
TEST(JsonRecord, ProfileReadsEveryShape) {
  auto p = from_text<CliProfile>(R"({
    "unknown": {"deep": [1, {"x": null}, "y"]},
    "execute": {"args": ["--print", "{prompt}"], "extra": true},
    "env": {"TMPDIR": "{workdir}", "TMP": "a", "TEMP": "b", "TMP": "c"},
    "system_flag": null,
    "session": {"json_field": "session_id", "flag": "--session-id"},
    "result": {"kind": {"strip_suffix": null}},
    "env_flags": [{"flag": "--model", "env": "M"}, ["--p", "P"]],
    "bin": "claude", "id": "claude-code"
  }
  )");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->execute.args, (std::vector<std::string>{"--print", "{prompt}"}));
  // Held in ascending key order; the later of two equal names wins.
  std::vector<std::pair<std::string, std::string>> env(p->env.begin(), p->env.end());
  // TMP was given as a and then as c. Repeats are allowed here because env is a map; a repeated
  // field name of a record is an error in text.
  EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{
                     {"TEMP", "b"}, {"TMP", "c"}, {"TMPDIR", "{workdir}"}}));
  EXPECT_FALSE(p->system_flag.has_value());
  ASSERT_TRUE(p->session.has_value());
  // The session object is present but leaves this member off, which gives an empty optional and no
  // error.
  EXPECT_FALSE(p->session->retry_stderr_contains.has_value());
  EXPECT_EQ(p->result.kind, ResultKind::StripSuffix);
  // The second entry came as an array, whose elements fill flag and env in that order.
  EXPECT_EQ(p->env_flags, (std::vector<EnvFlag>{{"--model", "M"}, {"--p", "P"}}));

  // The array shape may end early; left-off fields take their defaults.
  auto a = from_text<CliProfile>(
      R"(["a","b",false,{},[],true,true,true,true,null,false,null,[],[],[],[],true,{"args":["x"]}])");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->stdin_null);
  // Eighteen of the twenty elements are given, and execute is the eighteenth. As a required field
  // it cannot be left off: with two elements the error table reports length 17, the number of
  // elements that stand before it.
  EXPECT_EQ(a->execute.args, std::vector<std::string>{"x"});
  EXPECT_FALSE(a->session.has_value());
  EXPECT_EQ(a->result.kind, ResultKind::Stdout);
}

TEST(JsonRecord, ProfileErrorsFromText) {
  // Replaces the final brace with a comma, giving a 42-character prefix, so a row's own text
  // starts at column 43. Appending a null env, for example, puts the error at 42 + 10 = 52, the
  // end of the null.
  const std::string p = std::string(kMinimalProfile.substr(0, kMinimalProfile.size() - 1)) + ",";
  const struct {
    // Owns its text because several rows are built by concatenation; a view would point into a
    // temporary that is gone before the loop runs. The row with nul under an unknown key shows
    // that skipped members are still checked for syntax.
    std::string in;
    std::string_view out;
  } kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":"a"})", "missing field `bin` at line 1 column 10"},
      {R"({"id":"a","bin":"b"})", "missing field `execute` at line 1 column 20"},
      {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      {"{\n  \"id\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 9"},
      {p + R"("env":null})", "invalid type: null, expected a map at line 1 column 52"},
      {p + R"("workdir_flags":null})",
       "invalid type: null, expected a sequence at line 1 column 62"},
      {p + R"("result":{"kind":"lines"}})",
       "unknown variant `lines`, expected one of `stdout`, `json_field`, `strip_suffix`, "
       "`strip_after_first_line` at line 1 column 67"},
      {p + R"("result":{}})", "missing field `kind` at line 1 column 53"},
      {p + R"("result":{"kind":5}})", "expected value at line 1 column 60"},
      {p + R"("session":{"json_field":"x"}})", "missing field `flag` at line 1 column 70"},
      {p + R"("x":[1,{"y":nul}]})", "expected ident at line 1 column 58"},
      {std::string(kMinimalProfile) + " {}", "trailing characters at line 1 column 44"},
      {R"(["a","b"])",
       "invalid length 17, expected struct CliProfile with 20 elements at line 1 column 9"},
      {"[]", "invalid length 0, expected struct CliProfile with 20 elements at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct CliProfile at line 1 column 3"},
      {R"({"id":"a","bin":"b","execute":[["x"],1]})", "trailing characters at line 1 column 38"},
      {R"({"id":"a","bin":"b","execute":[["x"],]})", "trailing comma at line 1 column 38"},
      {R"({"id":"a","bin":"b","execute":[]})",
       "invalid length 0, expected struct ExecuteSpec with 1 element at line 1 column 32"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(error_of<CliProfile>(c.in), c.out);
  }
}

// The id must stay first with a one-character value: the test of repeated keys drops exactly the
// first nine characters and puts two other ids in their place.
constexpr std::string_view kPacket = R"({"id":"i","source_agent":"s","created_at":"1",)"
                                     R"("conversation":[{"role":"user","content":"hi"}],)"
                                     R"("code_context":{"files":[]},"artifacts":[]})";

TEST(JsonRecord, PacketReadsFromTextAndValue) {
  auto t = from_text<ContextPacket>(kPacket);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->conversation, (std::vector<ConversationMessage>{{"user", "hi"}}));
  EXPECT_FALSE(t->code_context.git_diff.has_value());
  auto v = from_json_value<ContextPacket>(nlohmann::json::parse(kPacket));
  ASSERT_TRUE(v) << v.error().text();
  // Both routes must build the same record from the same input.
  EXPECT_EQ(*t, *v);

  auto a = from_text<ContextPacket>(R"(["i","s","1",[],[[],null,"","/r"],[]])");
  ASSERT_TRUE(a) << a.error().text();
  // In the array shape null means absent, as for git_diff, while an empty string is a value that
  // is present.
  EXPECT_EQ(a->code_context.active_file, std::optional<std::string>(""));
  EXPECT_EQ(a->code_context.project_root, std::optional<std::string>("/r"));

  // A parsed value keeps the last of repeated keys; text refuses the repeat.
  std::string twice = R"({"id":"first","id":"second")" + std::string(kPacket.substr(9));
  // Column 18 is the end of the second key, so the repeat is refused before its value is read.
  EXPECT_EQ(error_of<ContextPacket>(twice), "duplicate field `id` at line 1 column 18");
  // The nlohmann object holds one value per key, so the reader does not see the repeat at all.
  auto last = from_json_value<ContextPacket>(nlohmann::json::parse(twice));
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->id, "second");
}

TEST(JsonRecord, PacketErrorsInBothModes) {
  // The two expected texts mostly differ by the place alone. With seven elements they differ in
  // substance: text stops at the first extra one, column 33, without knowing how many follow,
  // while the parsed array knows its length and reports 7.
  const struct {
    std::string_view in;
    std::string_view text;
    std::string_view value;
  } kCases[] = {
      {R"(["i","s","1",[],{"files":[]}])",
       "invalid length 5, expected struct ContextPacket with 6 elements at line 1 column 29",
       "invalid length 5, expected struct ContextPacket with 6 elements"},
      {R"(["i","s","1",[],{"files":[]},[],7])", "trailing characters at line 1 column 33",
       "invalid length 7, expected fewer elements in array"},
      {R"({"id":"i","source_agent":"s","created_at":5})",
       "invalid type: integer `5`, expected a string at line 1 column 43",
       "invalid type: integer `5`, expected a string"},
      // Text reads members in document order, a parsed value in ascending key order.
      {R"({"source_agent":1,"id":2})",
       "invalid type: integer `1`, expected a string at line 1 column 17",
       "invalid type: integer `2`, expected a string"},
      {R"({"id":"i","source_agent":"s","created_at":"1","conversation":null})",
       "invalid type: null, expected a sequence at line 1 column 65",
       "invalid type: null, expected a sequence"},
      {R"({"id":"i","source_agent":"s","created_at":"1","conversation":[],"code_context":{"files":[]}})",
       "missing field `artifacts` at line 1 column 92", "missing field `artifacts`"},
      {R"({"source_agent":"s"})", "missing field `id` at line 1 column 20", "missing field `id`"},
      {R"({"id":"i","source_agent":"s","created_at":"1","conversation":[7]})",
       "invalid type: integer `7`, expected struct ConversationMessage at line 1 column 63",
       "invalid type: integer `7`, expected struct ConversationMessage"},
      {"null", "invalid type: null, expected struct ContextPacket at line 1 column 4",
       "invalid type: null, expected struct ContextPacket"},
      {R"({"code_context":{"files":[],"git_diff":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 40",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(error_of<ContextPacket>(c.in), c.text);
    // Same input by the other route, so both expectations of a row are checked even if the first
    // one fails.
    EXPECT_EQ(value_error_of<ContextPacket>(c.in), c.value);
  }
}

TEST(JsonRecord, ResponseLine) {
  auto r = from_text<Response>(R"({"ok":true,"extra":5})");
  ASSERT_TRUE(r) << r.error().text();
  // The data member was left off and reads as a JSON null; the unknown extra is ignored.
  EXPECT_TRUE(r->data.is_null());
  auto a = from_text<Response>(R"([false,{"a":1},"bad"])");
  ASSERT_TRUE(a) << a.error().text();
  // The member keeps whatever JSON it was given as a tree, so it is compared by writing it out
  // again.
  EXPECT_EQ(write_compact(a->data), R"({"a":1})");
  EXPECT_EQ(a->error, std::optional<std::string>("bad"));

  // Only ok is required, so an input with data alone fails at its closing brace, column 12.
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {R"({"data":"x"})", "missing field `ok` at line 1 column 12"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
      {R"({"ok":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
      {"[]", "invalid length 0, expected struct Response with 3 elements at line 1 column 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(error_of<Response>(c.in), c.out);
  }
}

TEST(JsonRecord, LocalRecordIntegersAndCustomFields) {
  auto r = from_text<LocalRecord>(R"({"name":"n","did":"d","pid":4294967295,"a2a_binding":""})");
  ASSERT_TRUE(r) << r.error().text();
  // The largest u32, 2^32 - 1; one more is the first row of the table below.
  EXPECT_EQ(r->pid, 4294967295u);
  // An empty binding text is accepted and means Grpc, unlike an unknown word such as bogus.
  EXPECT_EQ(r->a2a_binding, Binding::Grpc);

  // A whole number outside the range is an invalid value, while a fraction or null is an invalid
  // type. The binding has its own message, which names the refused word and is placed at the end
  // of that value, column 51.
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {R"({"name":"n","did":"d","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"name":"n","did":"d","pid":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {R"({"name":"n","did":"d","pid":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 31"},
      {R"({"name":"n","did":"d","pid":null})",
       "invalid type: null, expected u32 at line 1 column 32"},
      {R"({"name":"n","did":"d","pid":1,"a2a_binding":"bogus"})",
       "unknown A2A binding bogus at line 1 column 51"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(error_of<LocalRecord>(c.in), c.out);
  }
}

}  // namespace
}  // namespace parlanx::common::json::testing
