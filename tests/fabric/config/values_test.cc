// Metadata values, the small enumerations, backoff, keep-alive and proxy settings.
#include <gtest/gtest.h>

#include <vector>

#include "fabric/config/backoff.h"
#include "fabric/config/enums.h"
#include "fabric/config/keepalive.h"
#include "fabric/config/metadata.h"
#include "fabric/config/proxy.h"
#include "test_util.h"

namespace parlanx::fabric::config {
namespace {

using testing::ErrorCase;
using testing::message_of;
using testing::read_ok;

// Checks how metadata, small enumerations, backoff, keep-alive and proxy settings behave as JSON,
// and what delays a backoff configuration produces. Most checks go through read_ok for a value or
// message_of for an error, and tables of input and expected text cover the refusals. Where a type
// can be written, its text is compared in full or read back, so defaults, key order and number
// formats are all held fixed. Delay sequences are drained into plain millisecond lists and
// compared with worked series.
constexpr std::string_view kUntagged =
    "data did not match any variant of untagged enum MetadataValue";

TEST(Metadata, ReadsEachKindInTrialOrder) {
  // One object holds a key for each JSON kind, with `s` given twice, so a single read shows how
  // the alternatives are told apart.
  auto m = read_ok<MetadataMap>(
      R"({"s":"5","t":"true","b":true,"u":7,"i":-7,"f":2.5,"l":[1,"a"],"m":{},"e":[],)"
      R"("big":18446744073709551615,"bigger":18446744073709551616,"one":1.0,"s":"again"})");
  const auto& in = m.inner;
  // Building the full variant type makes the comparison cover which alternative is held as well as
  // its content: the string "true" and the boolean true are different values here.
  EXPECT_EQ(in.at("s").v, decltype(MetadataValue::v)(std::string("again")));  // later wins
  EXPECT_EQ(in.at("t").v, decltype(MetadataValue::v)(std::string("true")));   // never converted
  EXPECT_EQ(in.at("b").v, decltype(MetadataValue::v)(true));
  // std::get throws if another alternative is held, so these lines also check that the value was
  // read as a number.
  EXPECT_EQ(std::get<json::Number>(in.at("u").v), json::Number::from_unsigned(7));
  EXPECT_EQ(std::get<json::Number>(in.at("i").v), json::Number::from_signed(-7));
  EXPECT_EQ(std::get<json::Number>(in.at("f").v), json::Number::from_float(2.5));
  EXPECT_EQ(std::get<MetadataValue::List>(in.at("l").v).size(), 2u);
  EXPECT_TRUE(std::get<MetadataMap>(in.at("m").v).inner.empty());
  EXPECT_TRUE(std::get<MetadataValue::List>(in.at("e").v).empty());
  // 18446744073709551615 is the largest unsigned 64-bit value and stays an integer. One more no
  // longer fits, so `bigger` is read as a float instead of being refused or wrapped to 0.
  EXPECT_EQ(std::get<json::Number>(in.at("big").v), json::Number::from_unsigned(UINT64_MAX));
  EXPECT_EQ(std::get<json::Number>(in.at("bigger").v).kind, json::Number::Kind::Float);

  // Written back: integers without fraction, doubles always with one; reading gives it back.
  std::string text = to_text(to_value(m));
  // The fraction has to survive: written as 1, the value would come back as an integer, a
  // different kind of number from the float first read.
  EXPECT_NE(text.find(R"("one":1.0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("u":7)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("bigger":1.8446744073709552e19)"), std::string::npos) << text;
  EXPECT_EQ(read_ok<MetadataMap>(text), m);
}

TEST(Metadata, NullAnywhereFailsAsTheWholeValue) {
  // A null inside a list or a nested map rules out that alternative for the value around it, and
  // so on outwards, so the message is the general one for the whole value and does not say where
  // the null was. The last row fails earlier, because the outermost value must itself be a map.
  const ErrorCase kCases[] = {
      {R"({"a":null})", kUntagged},
      {R"({"a":[1,null]})", kUntagged},
      {R"({"a":{"b":{"c":null}}})", kUntagged},
      {R"([])", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(message_of<MetadataMap>(c.in), c.out);
  }
}

TEST(Metadata, CopiesAreIndependentAndDebugShowsVariants) {
  auto m = read_ok<MetadataMap>(R"({"l":[{"k":"v"}],"n":1})");
  MetadataMap copy = m;
  // Walks list, element and nested map to change a string two levels down in the copy. The
  // original stays as it was only if copying duplicates every level on that path.
  std::get<MetadataMap>(std::get<MetadataValue::List>(copy.inner.at("l").v)[0].v).inner.at("k").v =
      std::string("changed");
  EXPECT_NE(copy, m);
  // A second read of the same text serves as an untouched reference, since comparing m with the
  // changed copy shows just that the two differ.
  EXPECT_EQ(read_ok<MetadataMap>(R"({"l":[{"k":"v"}],"n":1})"), m);
  EXPECT_EQ(debug_text(m),
            R"(MetadataMap { inner: {"l": List([Map(MetadataMap { inner: {"k": String("v")} })]), )"
            R"("n": Number(1)} })");
}

TEST(Enums, PolicySource) {
  // An optional field around the enum makes it possible to tell a policy that was not given from
  // one that failed to read.
  struct Holder {
    std::optional<PolicySource> policy;
  };
  // The lambda below has no captures and can use the spec because a static local needs none; it is
  // also built just once.
  static const auto spec =
      json::RecordSpec<Holder>("struct Holder").optional("policy", &Holder::policy);
  // Reduces each outcome to one string: an error text, "absent", or the policy written back as
  // JSON. Successes and failures can then share one table.
  auto read = [](std::string_view text) -> std::string {
    auto v = json::parse(text);
    if (!v) return v.error().text();
    Holder h;
    // The text is parsed into a value first and the record is read from that value, so the errors
    // from this step carry no line and column even though text() is used.
    json::ValueSource src(*v, json::Flavor::Buffered);
    auto r = spec.read(src, h);
    if (!r) return r.error().text();
    if (!h.policy) return "absent";
    auto w = to_value(*h.policy);
    return w ? to_text(*w) : w.error().text();
  };
  // The variant is named by the single key of a map. A bare "rego" is a known name without content
  // and fails as a unit variant, while two keys or none fail on the count, even though `rego` and
  // `cel` are both valid names.
  const ErrorCase kCases[] = {
      {R"({"policy":{"cel":"claims.sub == 'a'"}})", R"({"cel":"claims.sub == 'a'"})"},
      {R"({"policy":{"rego_file":"p.rego"}})", R"({"rego_file":"p.rego"})"},
      {R"({"policy":null})", "absent"},
      {R"({"policy":"rego"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"policy":{"rego":"a","cel":"b"}})",
       "invalid value: map, expected map with a single key"},
      {R"({"policy":{}})", "invalid value: map, expected map with a single key"},
      {R"({"policy":{"wasm":"a"}})",
       "unknown variant `wasm`, expected one of `rego`, `rego_file`, `cel`"},
      {R"({"policy":{"rego_file":5}})", "invalid type: integer `5`, expected path string"},
      {R"({"policy":{"cel":5}})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read(c.in), c.out);
  }
  // The byte 0xff cannot occur in UTF-8, so this path has no JSON string form. Writing can
  // therefore fail, and to_value gives a result to be checked instead of a plain value.
  auto bad = to_value(PolicySource{PolicySource::Kind::RegoFile, "p\xff.rego"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "path contains invalid UTF-8 characters");
}

TEST(Enums, NamedValues) {
  // A variant without content can be given as a bare name or as a one-key map whose value is null.
  EXPECT_EQ(read_ok<CompressionType>(R"("Gzip")"), CompressionType::Gzip);
  EXPECT_EQ(read_ok<CompressionType>(R"({"Zstd":null})"), CompressionType::Zstd);
  EXPECT_EQ(read_ok<ConnType>(R"("peer")"), ConnType::Peer);
  EXPECT_EQ(read_ok<AuthMethod>(R"("jwt")"), AuthMethod::Jwt);
  EXPECT_EQ(read_ok<AuthMethod>(R"({"jwt": null})"), AuthMethod::Jwt);
  // Each row carries the message_of instance for its own type, so one table serves three
  // enumerations. Names are matched with their exact case: `gzip` and `JWT` are refused although
  // Gzip and jwt exist.
  const struct {
    std::string_view in;
    std::string_view out;
    std::string (*read)(std::string_view);
  } kCases[] = {
      {R"("gzip")",
       "unknown variant `gzip`, expected one of `Gzip`, `Zlib`, `Deflate`, `Snappy`, `Zstd`, "
       "`Lz4`, `None`, `Empty`",
       message_of<CompressionType>},
      {R"({"Zstd":true})", "invalid type: boolean `true`, expected unit",
       message_of<CompressionType>},
      {R"("local")", "unknown variant `local`, expected one of `remote`, `peer`, `edge`",
       message_of<ConnType>},
      {R"("JWT")", "unknown variant `JWT`, expected one of `none`, `basic`, `jwt`, `oidc`",
       message_of<AuthMethod>},
      {R"({"jwt": 1})", "invalid type: integer `1`, expected unit", message_of<AuthMethod>},
      {"2", "expected value", message_of<AuthMethod>},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.read(c.in), c.out);
  }
  // Local is a value for use inside the process alone: the reader refuses `local` in the table
  // above, and the writer reports an error.
  auto local = to_value(ConnType::Local);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().text(), "the enum variant ConnType::Local cannot be serialized");
}

TEST(Backoff, ReadsWithDefaultsAndWritesEveryField) {
  // With nothing but the tag given, the remaining fields take their defaults, and the written text
  // below spells them out. The default max_attempts is the largest 64-bit value, so in practice it
  // sets no limit.
  auto e = read_ok<BackoffConfig>(R"({"type":"exponential"})");
  EXPECT_EQ(e, BackoffConfig(exponential::Config{}));
  EXPECT_EQ(to_text(to_value(e)), R"({"type":"exponential","base":100,"factor":1,"max_delay":"1s",)"
                                  R"("max_attempts":18446744073709551615,"jitter":false})");
  auto f = read_ok<BackoffConfig>(R"({"max_attempts": 3, "type": "fixed_interval"})");
  EXPECT_EQ(f, BackoffConfig(fixed_interval::Config{Duration::seconds(1), 3}));
  EXPECT_EQ(to_text(to_value(f)), R"({"type":"fixed_interval","interval":"1s","max_attempts":3})");
  // A short sequence is accepted: 200 fills base, the first field after the tag, and the later
  // fields keep their defaults.
  EXPECT_EQ(read_ok<BackoffConfig>(R"(["exponential", 200])"),
            BackoffConfig(exponential::Config{200}));
  // `base` is a field of the exponential variant; under fixed_interval it is an unknown key like
  // any other and is ignored.
  EXPECT_EQ(read_ok<BackoffConfig>(
                R"({"type":"fixed_interval","interval":"5s","unknown":true,"base":1})"),
            BackoffConfig(fixed_interval::Config{Duration::seconds(5)}));
  // max_retries is not a field of this variant, so the 4 has no effect and max_attempts keeps its
  // default. A misspelt limit is not reported.
  EXPECT_EQ(read_ok<BackoffConfig>(R"({"type":"exponential","max_retries":4})"),
            BackoffConfig(exponential::Config{}));
  // Zero is kept as a value in its own right and is not taken as a request for the default.
  EXPECT_EQ(read_ok<BackoffConfig>(
                R"({"type":"exponential","base":0,"factor":0,"max_delay":"0s","max_attempts":0})"),
            BackoffConfig(exponential::Config{0, 0, Duration{}, 0}));
}

TEST(Backoff, Errors) {
  // Unlike the TLS sources, this enum does not take a numeric tag. In the sequence row, three
  // elements follow the tag where two are expected, so the reported length is 3.
  const ErrorCase kCases[] = {
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"linear"})",
       "unknown variant `linear`, expected `exponential` or `fixed_interval`"},
      {R"({"type":"exponential","type":"exponential"})", "duplicate field `type`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"exponential","base":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"type":"exponential","factor":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"exponential","max_attempts":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"exponential","max_delay":5})", "invalid type: integer `5`, expected string"},
      {R"({"type":"exponential","jitter":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"exponential","jitter":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"exponential","max_delay":"1s","max_delay":"1s"})",
       "duplicate field `max_delay`"},
      {R"(["fixed_interval", "5s", 3, 4])", "invalid length 3, expected 2 elements in sequence"},
      {"5", "invalid type: integer `5`, expected internally tagged enum BackoffConfig"},
      {"null", "invalid type: unit value, expected internally tagged enum BackoffConfig"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(message_of<BackoffConfig>(c.in), c.out);
  }
}

// Lists the delays in milliseconds, with any smaller part cut off. The limit is needed because a
// sequence with the default max_attempts would practically never end; a result shorter than the
// limit means next() ran out of attempts.
std::vector<std::uint64_t> delays_ms(BackoffConfig config, std::size_t limit,
                                     std::function<double()> random = {}) {
  BackoffSequence seq(std::move(config), std::move(random));
  std::vector<std::uint64_t> out;
  while (out.size() < limit) {
    auto d = seq.next();
    if (!d) break;
    out.push_back(static_cast<std::uint64_t>(d->total_nanos() / 1'000'000));
  }
  return out;
}

TEST(Backoff, DelaySequences) {
  using V = std::vector<std::uint64_t>;
  // The running value is multiplied by base each time, the factor is applied on top, and max_delay
  // caps the result. With base 100, factor 1 and a cap of 1 s that gives 100, then 10000 cut to
  // 1000, and 1000 from there on.
  EXPECT_EQ(delays_ms(exponential::Config{}, 4), (V{100, 1000, 1000, 1000}));
  // Powers of 2 times 1000: 2000, 4000, 8000, 16000, then 32000, which is cut to the 30000 cap.
  EXPECT_EQ(delays_ms(exponential::Config{2, 1000, Duration::seconds(30)}, 7),
            (V{2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // A candidate equal to the cap is used and the running value still grows.
  EXPECT_EQ(delays_ms(exponential::Config{10, 1, Duration::millis(100)}, 3), (V{10, 100, 100}));
  // Base 0 yields 0 whatever the factor is, and base 1 never grows, so the factor alone sets the
  // delay: 300 in the next line, and 3000 cut to 1000 in the one after.
  EXPECT_EQ(delays_ms(exponential::Config{0, 5}, 3), (V{0, 0, 0}));
  EXPECT_EQ(delays_ms(exponential::Config{1, 300}, 3), (V{300, 300, 300}));
  EXPECT_EQ(delays_ms(exponential::Config{1, 3000}, 2), (V{1000, 1000}));
  // max_attempts counts the delays handed out, so 0 gives none at all, not even a first one. With
  // 3, as in the next check, the list ends after three although ten were asked for.
  EXPECT_EQ(delays_ms(exponential::Config{100, 1, Duration::seconds(1), 0}, 5), V{});
  EXPECT_EQ(delays_ms(exponential::Config{100, 1, Duration::seconds(1), 3}, 10),
            (V{100, 1000, 1000}));
  // Saturating products never wrap around to a short delay.
  EXPECT_EQ(delays_ms(exponential::Config{UINT64_MAX, UINT64_MAX, Duration::seconds(5)}, 2),
            (V{5000, 5000}));
  EXPECT_EQ(delays_ms(fixed_interval::Config{}, 3), (V{1000, 1000, 1000}));
  EXPECT_EQ(delays_ms(default_client_backoff(), 2), (V{2000, 2000}));
  EXPECT_EQ(delays_ms(fixed_interval::Config{Duration::seconds(1), 2}, 5), (V{1000, 1000}));
  // Jitter scales each delay, a capped one included, into [0, delay).
  EXPECT_EQ(
      delays_ms(exponential::Config{100, 1, Duration::seconds(1), 3, true}, 5, [] { return 0.5; }),
      (V{50, 500, 500}));
  // No random function is passed, so the delays are not predictable and just the upper bounds can
  // be checked: below 100 ms for the first, below the 1 s cap afterwards. The limit of 50 attempts
  // matches the loop, so each call has to give a delay.
  BackoffSequence real(exponential::Config{100, 1, Duration::seconds(1), 50, true});
  for (int i = 0; i < 50; ++i) {
    auto d = real.next();
    ASSERT_TRUE(d);
    EXPECT_LT(*d, i == 0 ? Duration::millis(100) : Duration::seconds(1));
  }
}

TEST(Keepalive, DefaultsFieldByField) {
  const KeepaliveConfig defaults{Duration::seconds(60), Duration::seconds(60),
                                 Duration::seconds(10), false};
  // An empty object and an empty sequence both leave the defaults in place. TlsClientConfig, by
  // contrast, refuses a sequence altogether.
  EXPECT_EQ(read_ok<KeepaliveConfig>("{}"), defaults);
  EXPECT_EQ(read_ok<KeepaliveConfig>("[]"), defaults);
  auto k = read_ok<KeepaliveConfig>(R"({"tcp_keepalive":"30s","extra":[1]})");
  EXPECT_EQ(k.tcp_keepalive, Duration::seconds(30));
  EXPECT_EQ(k.timeout, Duration::seconds(10));
  // The values exercise the choice of unit when writing: 1500 ms is no whole number of seconds and
  // stays in ms, 7200 s becomes 2h, and zero is written as 0y. The text is read back below to show
  // that these forms are accepted.
  KeepaliveConfig custom{Duration::millis(1500), Duration::seconds(7200), Duration{}, true};
  std::string text = to_text(to_value(custom));
  EXPECT_EQ(
      text,
      R"({"tcp_keepalive":"1500ms","http2_keepalive":"2h","timeout":"0y","keep_alive_while_idle":true})");
  EXPECT_EQ(read_ok<KeepaliveConfig>(text), custom);
  EXPECT_EQ(message_of<KeepaliveConfig>(R"({"timeout":10})"),
            "invalid type: integer `10`, expected string");
  EXPECT_EQ(
      message_of<KeepaliveConfig>(R"({"keep_alive_while_idle":true,"keep_alive_while_idle":true})"),
      "duplicate field `keep_alive_while_idle`");
  EXPECT_EQ(message_of<KeepaliveConfig>("5"),
            "invalid type: integer `5`, expected struct KeepaliveConfig");
}

TEST(Proxy, ReadsWritesAndMasks) {
  ProxyConfig defaults;
  EXPECT_EQ(read_ok<ProxyConfig>("{}"), defaults);
  // For the optional fields null means the same as leaving the key out, and an unknown key may
  // hold nested data without harm.
  EXPECT_EQ(read_ok<ProxyConfig>(R"({"url":null,"username":null,"other":[{"a":1}]})"), defaults);
  std::string text = to_text(to_value(defaults));
  // The member tls_setting is written under the key `tls`, and its nested text has the same form
  // as a TlsClientConfig on its own.
  EXPECT_EQ(
      text,
      R"({"url":null,"tls":{"source":{"type":"none"},"ca_source":{"type":"none"},)"
      R"("include_system_ca_certs_pool":true,"tls_version":"tls1.3","reload_interval":null,)"
      R"("insecure":false,"insecure_skip_verify":false},"username":null,"password":null,"headers":{}})");
  EXPECT_EQ(read_ok<ProxyConfig>(text), defaults);

  // A repeated header name is data and the later one wins, whereas a repeated field of ProxyConfig
  // itself, such as `url` in the table below, is an error.
  auto h = read_ok<ProxyConfig>(R"({"headers":{"x-a":"1","x-a":"2"}})");
  EXPECT_EQ(h.headers, (HeaderMap{{"x-a", "2"}}));
  // Four of the five elements are enough, as headers may be missing at the end. The array with
  // just a URL in the table fails with length 2, the index of username: the tls slot before it may
  // be missing, username may not.
  auto arr = read_ok<ProxyConfig>(R"(["http://p:3128",{},null,null])");
  EXPECT_EQ(arr.url, "http://p:3128");
  EXPECT_EQ(arr.tls_setting, TlsClientConfig{});

  const ErrorCase kCases[] = {
      {R"({"url":"a","url":"a"})", "duplicate field `url`"},
      {R"({"headers":["a"]})", "invalid type: sequence, expected a map"},
      {R"(["http://p"])", "invalid length 2, expected struct ProxyConfig with 5 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct ProxyConfig"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(message_of<ProxyConfig>(c.in), c.out);
  }

  ProxyConfig creds;
  // The username decides whether there is a header: a password alone gives none, while an empty
  // username counts as given and is encoded as ":pw".
  EXPECT_FALSE(proxy_authorization(creds));
  creds.password = "pw";
  EXPECT_FALSE(proxy_authorization(creds));
  creds.username = "";
  EXPECT_EQ(proxy_authorization(creds), "Basic OnB3");  // base64 of ":pw"

  ProxyConfig secret;
  secret.username = "u";
  secret.password = "hunter2";
  // A header can carry a credential as well, so debug text has to hide header values along with
  // the password.
  secret.headers = {{"proxy-authorization", "Bearer abc"}};
  std::string debug = debug_text(secret);
  EXPECT_NE(debug.find(R"(password: Some("*******"))"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("hunter2"), std::string::npos);
  EXPECT_EQ(debug.find("Bearer abc"), std::string::npos);
}

}  // namespace
}  // namespace parlanx::fabric::config
