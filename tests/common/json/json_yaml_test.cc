/*
 * Feeds short YAML documents to parse_yaml and checks the resulting Value, printed with
 * write_compact, and the Response that from_value builds from it. The tests share no state; each
 * parses its own text. A failed parse carries an error, so the tests assert success before they
 * look inside a result that might not hold a value.
 */
#include "common/json/yaml.h"

#include <gtest/gtest.h>

#include "records.h"

namespace parlanx::common::json::testing {
namespace {

TEST(JsonYaml, ScalarsResolveLikeYaml12) {
  // The compact output lists the keys in document order, not sorted, so this one comparison covers
  // order as well as types. `"5"` stays text because it is quoted, `~` and the empty `e:` both
  // become null, and 0x1f becomes 31.
  auto v = parse_yaml(
      "s: text\nq: \"5\"\nn: ~\ne:\nb: true\nu: 7\ni: -7\nh: 0x1f\nf: 2.5\nl: [1, a]\n"
      "m: {k: v}\n");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(write_compact(*v),
            R"({"s":"text","q":"5","n":null,"e":null,"b":true,"u":7,"i":-7,"h":31,"f":2.5,)"
            R"("l":[1,"a"],"m":{"k":"v"}})");
}

TEST(JsonYaml, RecordsReadFromYaml) {
  auto v = parse_yaml("ok: true\nerror: null\ndata:\n  - 1\n");
  ASSERT_TRUE(v) << v.error().text();
  auto r = from_value<Response>(*v, Flavor::Buffered);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->error.has_value());
  EXPECT_EQ(write_compact(r->data), "[1]");

  // `data` alone is not enough, as `ok` is the one required member of Response.
  auto missing = from_value<Response>(*parse_yaml("data: 1\n"), Flavor::Buffered);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `ok`");
}

// A plain scalar that YAML resolves to a boolean or a number is read as written where the
// member is text; an untyped member keeps the resolved value.
TEST(JsonYaml, PlainScalarsReadAsTextWhereTheMemberIsText) {
  const struct {
    std::string_view plain;
    std::string_view data;
  } kCases[] = {{"42", "42"},   {"007", "7"},    {"true", "true"},
                {"0x1f", "31"}, {"2.50", "2.5"}, {"1e3", "1000.0"}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.plain);
    // from_value is given only `*v`, so the spelling `007` has to travel with the value; it could
    // not be rebuilt from 7.
    std::string yaml =
        "ok: true\nerror: " + std::string(k.plain) + "\ndata: " + std::string(k.plain) + "\n";
    auto v = parse_yaml(yaml);
    ASSERT_TRUE(v) << v.error().text();
    auto r = from_value<Response>(*v, Flavor::Buffered);
    ASSERT_TRUE(r) << r.error().text();
    // An empty optional never equals a string, so this also proves that `error` is set.
    EXPECT_EQ(r->error, std::string(k.plain));
    EXPECT_EQ(write_compact(r->data), k.data);
  }
  // A quoted scalar and null are unchanged; a boolean member still wants a boolean.
  auto r =
      from_value<Response>(*parse_yaml("ok: true\nerror: null\ndata: '5'\n"), Flavor::Buffered);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->error.has_value());
  EXPECT_EQ(write_compact(r->data), "\"5\"");
  auto flag = from_value<Response>(*parse_yaml("ok: 1\n"), Flavor::Buffered);
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().message, "invalid type: integer `1`, expected a boolean");
}

TEST(JsonYaml, RefusesRepeatedKeysAndBadSyntax) {
  auto dup = parse_yaml("a: 1\nb: 2\na: 3\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate field `a` at line 3 column 1");
  auto bad = parse_yaml("a: [1, 2\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().position.has_value()) << bad.error().text();
  // Aliases that would expand exponentially are refused instead of exhausting memory.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level refers to the one before ten times, so `a1` stands for 100 scalars and `a8` for
  // 1,000,000,000, from about 500 bytes of text.
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    // Starts at 1 because the first reference is already written; nine more make ten.
    for (int k = 1; k < 10; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  auto big = parse_yaml(bomb);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "document too large");
  // Empty input is a null document, not an error.
  EXPECT_TRUE(parse_yaml("")->is_null());
}

}  // namespace
}  // namespace parlanx::common::json::testing
