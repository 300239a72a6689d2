/*
 * Pins down the JSON form of a ContextPacket in both directions. Packets are written with to_json
 * and read back either from text with from_json or from an already parsed value with from_value.
 * The two readers accept the same packet but differ in their errors, so each has its own table of
 * cases: text errors end with a line and column, value errors have no position. Expected strings
 * are compared whole, so a change in field order, spacing or wording fails here.
 */
#include "adapters/context_packet.h"

#include <gtest/gtest.h>

#include "common/json/read.h"

namespace parlanx::adapters {
namespace {

// Chosen to exercise the writer: quotes and line breaks inside strings, an empty content, an
// active_file that is present but empty, and a project_root left unset.
ContextPacket full_packet() {
  ContextPacket p;
  p.id = "id-1";
  p.source_agent = "codex";
  p.created_at = "1700000000";
  p.conversation = {{"user", "fix \"it\"\nplease"}, {"assistant", ""}};
  p.code_context.files = {{"src/a.cc", "int main() {}\n"}};
  p.code_context.git_diff = "--- a\n+++ b\n";
  p.code_context.active_file = "";
  p.artifacts = {{"session_summary.md", "# done", "text/markdown"}};
  return p;
}

TEST(ContextPacket, FreshPacketShape) {
  auto p = ContextPacket::make("codex");
  ASSERT_EQ(p.id.size(), 36u);
  // Checks the UUID text form: hyphens at 8, 13, 18 and 23, and lower-case hex elsewhere. The
  // casts are needed because the ctype functions are undefined for negative char values.
  for (std::size_t i = 0; i < p.id.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(p.id[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(p.id[i])) &&
                  !std::isupper(static_cast<unsigned char>(p.id[i])));
    }
  }
  // Index 14 is the UUID's version digit, 4 for a random one. Index 19 holds the variant, whose
  // top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ(p.id[14], '4');
  EXPECT_NE(std::string("89ab").find(p.id[19]), std::string::npos);
  // Two packets from the same agent must still get different ids.
  EXPECT_NE(ContextPacket::make("codex").id, p.id);
  EXPECT_FALSE(p.created_at.empty());
  EXPECT_EQ(p.created_at.find_first_not_of("0123456789"), std::string::npos);

  const std::string json = p.to_json();
  // The id and time differ on each run, so they are spliced in from the packet. Unset optionals
  // are written as null and empty lists as [], so no key is left out.
  EXPECT_EQ(json, "{\"id\":\"" + p.id + "\",\"source_agent\":\"codex\",\"created_at\":\"" +
                      p.created_at +
                      "\",\"conversation\":[],\"code_context\":{\"files\":[],\"git_diff\":null,"
                      "\"active_file\":null,\"project_root\":null},\"artifacts\":[]}");
}

TEST(ContextPacket, WritesCompactJsonAndReadsItBack) {
  const auto p = full_packet();
  const std::string json = p.to_json();
  EXPECT_EQ(json,
            R"({"id":"id-1","source_agent":"codex","created_at":"1700000000","conversation":[)"
            R"({"role":"user","content":"fix \"it\"\nplease"},{"role":"assistant","content":""}],)"
            R"("code_context":{"files":[{"path":"src/a.cc","content":"int main() {}\n"}],)"
            R"("git_diff":"--- a\n+++ b\n","active_file":"","project_root":null},)"
            R"("artifacts":[{"name":"session_summary.md","content":"# done",)"
            R"("media_type":"text/markdown"}]})");
  auto back = ContextPacket::from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->code_context.active_file, std::optional<std::string>(""));  // empty, present
  EXPECT_EQ(back->code_context.project_root, std::nullopt);                   // absent

  // Takes the second way in, through a parsed value, which must give the same packet as reading
  // the text directly.
  auto value = common::json::parse(json);
  ASSERT_TRUE(value.has_value());
  auto from_value = ContextPacket::from_value(*value);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
  EXPECT_EQ(*from_value, p);
}

TEST(ContextPacket, EscapesOnlyWhatJsonNeeds) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"a\tb", "\"a\\tb\""},
      {std::string("\x1b[0m"), "\"\\u001b[0m\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\x7f", "\"\x7f\""},
      {"Grüße ✓", "\"Grüße ✓\""},
      {std::string("\x01", 1), "\"\\u0001\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string out;
    write_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(ContextPacket, ReadsFromTextAsTheRecordRulesSay) {
  const std::string kCode =
      R"({"files":[],"git_diff":null,"active_file":null,"project_root":null})";
  // Columns count from 1 and mark where reading stopped. In the numeric created_at case, 42
  // characters come before 17, so the error is at column 44, its last digit. A missing field is
  // noticed at the closing brace, and a duplicate at the end of its second key: column 14. Of two
  // missing fields, the first in the packet's order is named.
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  } kCases[] = {
      {"optionals left out",
       R"({"id":"i","source_agent":"s","created_at":"1","conversation":[],"code_context":{"files":[]},"artifacts":[]})",
       ""},
      {"unknown keys at every level",
       R"({"x":{"deep":[1,{"y":null}]},"id":"i","source_agent":"s","created_at":"1","conversation":[{"role":"r","content":"c","z":1}],"code_context":{"files":[],"extra":true},"artifacts":[]})",
       ""},
      {"array shape with nested array", R"(["i","s","1",[],[[],null,null,null],[]])", ""},
      {"trailing blanks",
       "{\"id\":\"i\",\"source_agent\":\"s\",\"created_at\":\"1\",\"conversation\":[],\"code_"
       "context\":" +
           kCode + ",\"artifacts\":[]}\n \r\n",
       ""},
      {"missing artifacts",
       R"({"id":"i","source_agent":"s","created_at":"1","conversation":[],"code_context":{"files":[]}})",
       "missing field `artifacts` at line 1 column 92"},
      {"missing id and artifacts",
       R"({"source_agent":"s","created_at":"1","conversation":[],"code_context":{"files":[]}})",
       "missing field `id` at line 1 column 83"},
      {"null conversation", R"({"id":"i","source_agent":"s","created_at":"1","conversation":null})",
       "invalid type: null, expected a sequence at line 1 column 65"},
      {"numeric created_at", R"({"id":"i","source_agent":"s","created_at":17})",
       "invalid type: integer `17`, expected a string at line 1 column 44"},
      {"duplicate id", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {"five values", R"(["i","s","1",[],[[],null,null,null]])",
       "invalid length 5, expected struct ContextPacket with 6 elements at line 1 column 36"},
      {"seven values", R"(["i","s","1",[],[[],null,null,null],[],7])",
       "trailing characters at line 1 column 40"},
      {"second value", R"(["i","s","1",[],[[],null,null,null],[]] {})",
       "trailing characters at line 1 column 41"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"a string", R"("packet")",
       "invalid type: string \"packet\", expected struct ContextPacket at line 1 column 8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ContextPacket::from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
      if (r) {
        // Covers both ways of being absent: a key left out and an explicit null.
        EXPECT_EQ(r->code_context.git_diff, std::nullopt);
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Parsing to a value first changes some results. A repeated id is no longer an error and the last
// one wins, and a seventh element is reported as a wrong length, not as trailing characters.
// Fields are visited in key order, so created_at is reported before source_agent although it is
// written second.
TEST(ContextPacket, ReadsFromParsedValueWithoutPositions) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } kCases[] = {
      {"seven values", R"(["i","s","1",[],[[],null,null,null],[],7])",
       "invalid length 7, expected fewer elements in array"},
      {"null", "null", "invalid type: null, expected struct ContextPacket"},
      {"repeated id keeps the last",
       R"({"id":"a","id":"b","source_agent":"s","created_at":"1","conversation":[],"code_context":{"files":[]},"artifacts":[]})",
       ""},
      {"errors in key order", R"({"source_agent":1,"created_at":2})",
       "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto value = common::json::parse(c.text);
    // Each text here is valid JSON, so a failure at this point is the parser's and not
    // from_value's.
    ASSERT_TRUE(value.has_value());
    auto r = ContextPacket::from_value(*value);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      // The repeated id case is the one row that reads, so the expected "b" can be fixed here.
      EXPECT_EQ(r->id, "b");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace parlanx::adapters
