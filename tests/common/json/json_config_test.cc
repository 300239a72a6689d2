// Configuration-style records: internally tagged, untagged and named enumerations, flattened
// records, refused unknown keys, and content buffered from text.
#include <gtest/gtest.h>

#include <string>

#include "records.h"

namespace parlanx::common::json::testing {
namespace {

// Reads client configurations and smaller records and compares the result, or the exact error
// text, with what is expected. The two helpers read a ClientConfig from text: one reduces the
// outcome to a string for the error table, the other hands the record on for field checks. The
// later tests call from_value on a tree with a chosen flavour, because repeated keys and variant
// indexes are treated differently in buffered and in parsed content. Algorithm and Window are
// described here by their own json_spec overloads, which the last table and the index checks go
// through.
std::string error_of(std::string_view text) {
  auto r = from_text<ClientConfig>(text);
  return r ? std::string("ok") : r.error().text();
}

// A failed read is reported without ending the test, and a default record is returned so that the
// caller's next checks still have something to look at.
ClientConfig read_ok(std::string_view text) {
  auto r = from_text<ClientConfig>(text);
  // The streamed operand is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : ClientConfig{};
}

// The tag picks the variant, yet it may come after the members that belong to that variant, so
// those have to be held until the tag is known.
TEST(JsonConfig, TaggedVariantsReadWhereverTheTagStands) {
  auto last = read_ok(R"({"endpoint":"e","backoff":{"max_attempts":3,"type":"fixed_interval"}})");
  // The 3 comes from the text although it stands before the tag; the interval is left off there,
  // so 1s is the default.
  EXPECT_EQ(last.backoff, BackoffConfig(FixedInterval{"1s", 3}));
  auto first = read_ok(R"({"endpoint":"e","backoff":{"type":"exponential","jitter":true}})");
  // Only jitter is given, so 100, 1 and UINT64_MAX are the defaults of the other fields.
  EXPECT_EQ(first.backoff, BackoffConfig(Exponential{100, 1, UINT64_MAX, true}));
  auto seq = read_ok(R"({"endpoint":"e","backoff":["fixed_interval","5s"]})");
  // In the array shape the first element is the tag and the rest fill the fields in order: 5s is
  // the interval, and the attempt count that was left off becomes UINT64_MAX.
  EXPECT_EQ(seq.backoff, BackoffConfig(FixedInterval{"5s", UINT64_MAX}));
  // A variant without content ignores the other members.
  auto none = read_ok(R"({"endpoint":"e","auth":{"path":"x","type":"none"}})");
  EXPECT_EQ(none.auth, AuthConfig(NoAuth{}));
  // Inside buffered content a tag may also be the variant's index.
  auto indexed = read_ok(R"({"endpoint":"e","auth":{"type":"jwt","key":{"type":2}}})");
  // Must stop the test here, since the next line dereferences the optional.
  ASSERT_TRUE(indexed.auth.has_value());
  // Indexes count from 0, so 2 is the third key variant. The key can be given this way because it
  // sits inside the buffered auth object; a number as the tag of auth itself is refused in the
  // Errors table.
  EXPECT_EQ(std::get<JwtConfig>(*indexed.auth).key, JwtKey(Autoresolve{}));
  auto policy = read_ok(
      R"({"endpoint":"e","auth":{"type":"jwt","key":{"type":"decoding","algorithm":"RS256"},)"
      R"("policy":{"cel":"true"}}})");
  const auto& jwt = std::get<JwtConfig>(*policy.auth);
  EXPECT_EQ(jwt.key, JwtKey(DecodingKey{"RS256"}));
  // The policy is an object with one key: the key selects the kind and its value is the text.
  EXPECT_EQ(jwt.policy, (Policy{Policy::Kind::Cel, "true"}));
  // No duration is in the input, so this is its default.
  EXPECT_EQ(jwt.duration, "1h");
}

// The inner record takes file and the outer one takes duration, both from one object; comment
// belongs to neither and is skipped.
TEST(JsonConfig, FlattenedRecordTakesItsKeysFromTheSameObject) {
  auto c = read_ok(
      R"({"endpoint":"e","auth":{"type":"static_jwt","comment":1,"file":"f","duration":"2h"}})");
  EXPECT_EQ(c.auth, AuthConfig(StaticJwtConfig{{"f"}, "2h"}));
}

// Places show when an error was noticed. A repeated tag is caught at the end of the second key,
// column 54, but the wrong base is found only in the buffered content, so it is reported at column
// 60, the outer closing brace, and not at column 58 where the string ends.
TEST(JsonConfig, Errors) {
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {R"({"endpoint":"e","backoff":{"max_attempts":3}})",
       "missing field `type` at line 1 column 44"},
      {R"({"endpoint":"e","backoff":{"type":"linear"}})",
       "unknown variant `linear`, expected `exponential` or `fixed_interval` at line 1 column 43"},
      {R"({"endpoint":"e","backoff":{"type":"exponential","type":"exponential"}})",
       "duplicate field `type` at line 1 column 54"},
      {R"({"endpoint":"e","backoff":{"type":"exponential","base":"x"}})",
       "invalid type: string \"x\", expected u64 at line 1 column 60"},
      {R"({"endpoint":"e","backoff":["fixed_interval","5s",1,2]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 54"},
      {R"({"endpoint":"e","backoff":"x"})",
       "invalid type: string \"x\", expected internally tagged enum BackoffConfig at line 1 "
       "column 29"},
      {R"({"endpoint":"e","backoff":[]})", "missing field `type` at line 1 column 28"},
      {R"({"endpoint":"e","auth":{"type":1}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 32"},
      {R"({"endpoint":"e","auth":{"type":"jwt","key":{"type":5}}})",
       "invalid value: integer `5`, expected variant index 0 <= i < 3 at line 1 column 55"},
      {R"({"endpoint":"e","auth":{"type":"jwt"}})", "missing field `key` at line 1 column 38"},
      {R"({"endpoint":"e","auth":{"type":"jwt","key":{"type":"autoresolve"},"policy":"rego"}})",
       "invalid type: unit variant, expected newtype variant at line 1 column 83"},
      {R"({"endpoint":"e","auth":{"type":"jwt","key":{"type":"autoresolve"},"policy":{"rego":"a","cel":"b"}}})",
       "invalid value: map, expected map with a single key at line 1 column 99"},
      {R"({"endpoint":"e","auth":{"type":"jwt","key":{"type":"autoresolve"},"policy":{"wasm":"a"}}})",
       "unknown variant `wasm`, expected one of `rego`, `rego_file`, `cel` at line 1 column 89"},
      {R"({"endpoint":"e","auth":{"type":"static_jwt"}})",
       "missing field `file` at line 1 column 45"},
      {R"({"endpoint":"e","auth":{"type":"static_jwt","file":"a","file":"b"}})",
       "duplicate field `file` at line 1 column 67"},
      {R"({"endpoint":"e","auth":["static_jwt","f"]})",
       "invalid type: sequence, expected struct Config at line 1 column 42"},
      {R"({"endpoint":"e","compression":"gzip"})",
       "unknown variant `gzip`, expected one of `Gzip`, `Zlib`, `Deflate`, `Snappy`, `Zstd`, "
       "`Lz4`, `None`, `Empty` at line 1 column 37"},
      {R"({"endpoint":"e","compression":{"Zstd":true}})",
       "invalid type: boolean `true`, expected unit at line 1 column 42"},
      {R"({"endpoint":"e","compression":{"Zstd":null,"x":1}})",
       "expected value at line 1 column 42"},
      {R"({"endpoint":"e","compression":{"Zstd":null)",
       "EOF while parsing an object at line 1 "
       "column 42"},
      {R"({"endpoint":"e","compression":5})", "expected value at line 1 column 31"},
      {R"({"endpoint":"e","reload_interval":{"secs":5,"nanos":0,"x":1}})",
       "unknown field `x`, expected `secs` or `nanos` at line 1 column 57"},
      {R"({"endpoint":"e","reload_interval":[5]})",
       "invalid length 1, expected struct Duration at line 1 column 37"},
      {R"({"endpoint":"e","metadata":{"l":[null]}})",
       "data did not match any variant of untagged enum MetadataValue at line 1 column 39"},
      {R"({"endpoint":"e","compression":nul,"x":1})", "expected ident at line 1 column 34"},
  };
  for (const auto& c : kCases) {
    // All rows fail at the same source line, so the input is added to the message to tell them
    // apart.
    SCOPED_TRACE(c.in);
    // An input that is wrongly accepted yields ok, which matches no row, so it fails here too.
    EXPECT_EQ(error_of(c.in), c.out);
  }
}

TEST(JsonConfig, NamedAndUntaggedValues) {
  EXPECT_EQ(read_ok(R"({"endpoint":"e","compression":"Gzip"})").compression, Compression::Gzip);
  // A variant without content may also be written as an object with its name as the single key,
  // provided the value is null.
  EXPECT_EQ(read_ok(R"({"endpoint":"e","compression":{"Zstd":null}})").compression,
            Compression::Zstd);
  // A bare null leaves the optional empty; it does not select the variant called None.
  EXPECT_FALSE(read_ok(R"({"endpoint":"e","compression":null})").compression.has_value());

  auto c =
      read_ok(R"({"endpoint":"e","metadata":{"s":"5","b":true,"u":7,"i":-7,"f":2.5,"l":[1,"a"],)"
              R"("m":{},"s":"again"}})");
  ASSERT_TRUE(c.metadata.has_value());
  const auto& m = *c.metadata;
  // The key s appears twice and the later value replaces the 5. The expected side is built as the
  // member's own variant type, so the comparison covers the kind held as well as the value.
  EXPECT_EQ(m.at("s").v, (decltype(MetadataValue::v)(std::string("again"))));
  EXPECT_EQ(m.at("b").v, (decltype(MetadataValue::v)(true)));
  EXPECT_EQ(std::get<Number>(m.at("u").v), Number::from_unsigned(7));
  EXPECT_EQ(std::get<Number>(m.at("i").v), Number::from_signed(-7));
  EXPECT_EQ(std::get<Number>(m.at("f").v), Number::from_float(2.5));
  // The elements are metadata values themselves, so a list may mix kinds, here a number and a
  // string.
  EXPECT_EQ(std::get<std::vector<MetadataValue>>(m.at("l").v).size(), 2u);
  EXPECT_TRUE((std::get<std::map<std::string, MetadataValue>>(m.at("m").v).empty()));
}

TEST(JsonConfig, ValueModeBufferedContentKeepsRepeats) {
  // Read from a tree built by hand in document order, a buffered object still sees the
  // repeated key, while the parsed flavour keeps the last one.
  Value v(
      Value::Object{{"username", Value("a")}, {"password", Value("p")}, {"username", Value("b")}});
  auto buffered = from_value<Basic>(v, Flavor::Buffered);
  ASSERT_FALSE(buffered);
  // A tree has no lines or columns, so the text ends without a place.
  EXPECT_EQ(buffered.error().text(), "duplicate field `username`");
  auto parsed = from_value<Basic>(v, Flavor::Parsed);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->username, "b");
}

// A record with a checked pair of fields, a size-typed count and an enumeration that buffered
// content may give by index.
enum class Algorithm { Hs256, Rs256, EdDsa };
// The order of the unit calls sets the indexes: HS256 is 0, RS256 is 1, EdDSA is 2. Inserting a
// name in the middle would shift the ones after it.
const EnumSpec<Algorithm>& json_spec(Tag<Algorithm>) {
  // Static because a reference is returned; it is built on the first call and shared by later
  // ones.
  static const auto spec = EnumSpec<Algorithm>()
                               .unit("HS256", Algorithm::Hs256)
                               .unit("RS256", Algorithm::Rs256)
                               .unit("EdDSA", Algorithm::EdDsa)
                               .accept_index();
  return spec;
}

struct Window {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::uint64_t count = 0;
  Algorithm algorithm = Algorithm::Hs256;
  bool operator==(const Window&) const = default;
};
// Only low and high must be present; count and algorithm keep the values of the member
// initializers when left off. The name usize given to the integer reader is what its errors print,
// as in the row with -1.
const RecordSpec<Window>& json_spec(Tag<Window>) {
  static const auto spec =
      RecordSpec<Window>("struct Window")
          .required("low", &Window::low)
          .required("high", &Window::high)
          .defaulted("count", &Window::count, integer_as<std::uint64_t>("usize"))
          .defaulted("algorithm", &Window::algorithm)
          .finish([](Window& w) -> Result<void> {
            // Runs on the filled record, since it needs both bounds. Equal bounds pass, while 3
            // and 2 fail. The error is made without a place; reading from text adds one, column
            // 18, the closing brace.
            if (w.low > w.high) return std::unexpected(custom_error("low above high"));
            return {};
          });
  return spec;
}

TEST(JsonConfig, CheckedRecordsAndIndexedNames) {
  // Despite accept_index, plain text refuses the number 1 as an algorithm, and names are matched
  // with their case, so rs256 is unknown.
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {R"({"low":1,"high":2,"count":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 28"},
      {R"({"low":3,"high":2})", "low above high at line 1 column 18"},
      {R"({"low":1,"high":2,"algorithm":1})", "expected value at line 1 column 31"},
      {R"({"low":1,"high":2,"algorithm":"rs256"})",
       "unknown variant `rs256`, expected one of `HS256`, `RS256`, `EdDSA` at line 1 column 38"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = from_text<Window>(c.in);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.out);
  }
  // Buffered content may name a variant by its index.
  auto v = parse(R"({"low":1,"high":2,"algorithm":2})");
  ASSERT_TRUE(v);
  // Similar input is refused when read from text; the Buffered flavour is what lets 2 stand for
  // EdDSA.
  auto buffered = from_value<Window>(*v, Flavor::Buffered);
  ASSERT_TRUE(buffered) << buffered.error().text();
  EXPECT_EQ(buffered->algorithm, Algorithm::EdDsa);
  auto far = parse(R"({"low":1,"high":2,"algorithm":3})");
  // There are three names, so 3 is the first index past the end.
  auto out_of_range = from_value<Window>(*far, Flavor::Buffered);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().text(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(JsonConfig, TaggedValueFromParsedDocument) {
  // A parsed document names variants by string only; null is a unit value.
  auto indexed = parse(R"({"type":1})");
  // No flavour is passed, and the number is refused as a tag, so the default here behaves like a
  // parsed document, not like buffered content.
  auto r = from_value<BackoffConfig>(*indexed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: integer `1`, expected variant identifier");
  auto null_text = from_text<BackoffConfig>("null");
  ASSERT_FALSE(null_text);
  EXPECT_EQ(null_text.error().text(),
            "invalid type: unit value, expected internally tagged enum BackoffConfig at line 1 "
            "column 4");
  auto exp = parse(R"({"type":"exponential","base":7,"type2":1})");
  auto ok = from_value<BackoffConfig>(*exp);
  ASSERT_TRUE(ok) << ok.error().text();
  // The key type2 is neither taken for the tag nor refused; it is skipped like other unknown
  // members.
  EXPECT_EQ(std::get<Exponential>(*ok).base, 7u);
}

}  // namespace
}  // namespace parlanx::common::json::testing
