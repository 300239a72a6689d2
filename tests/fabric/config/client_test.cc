// Client connection settings, server-connection settings and their merge, and the service
// layer's default record.
#include "fabric/config/client.h"

#include <gtest/gtest.h>

#include "fabric/config/bindings.h"
#include "fabric/config/server_connection.h"
#include "test_util.h"

namespace parlanx::fabric::config {
namespace {

using testing::ErrorCase;
using testing::message_of;
using testing::read_ok;

// Five groups of 8, 4, 4, 4 and 12 lower-case hex digits; version 4, RFC variant.
bool is_v4_uuid(const std::string& s) {
  // The length check must come first, because indexes 14 and 19 are read below without a bound of
  // their own: 32 digits and 4 dashes make 36.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Each dash follows its group: 8 digits put the first at index 8, then 8 + 1 + 4 = 13, then 18
    // and 23, which leaves 24 to 35 for the last twelve digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
    if (dash ? s[i] != '-' : !hex) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth and holds the
  // variant, whose leading bits 10 allow just 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Two records are the same settings when they differ at most in their link identifiers.
void expect_same_settings(ClientConfig a, ClientConfig b) {
  // Both records are passed by value, so overwriting the identifier does not touch the caller's
  // objects, and the comparison still covers the other members.
  a.link_id = b.link_id;
  EXPECT_EQ(a, b);
}

TEST(ClientConfig, EndpointAloneTakesEveryDefault) {
  auto c = read_ok<ClientConfig>(R"({"endpoint":"http://127.0.0.1:46357"})");
  EXPECT_EQ(c.endpoint, "http://127.0.0.1:46357");
  EXPECT_TRUE(c.require_header_mac);
  EXPECT_EQ(c.connection_type, ConnType::Edge);
  EXPECT_TRUE(c.connect_timeout.is_zero());
  EXPECT_TRUE(c.request_timeout.is_zero());
  EXPECT_TRUE(std::holds_alternative<AuthNone>(c.auth));
  EXPECT_EQ(c.backoff,
            BackoffConfig(fixed_interval::Config{Duration::seconds(2), kUnboundedAttempts}));
  EXPECT_EQ(c.tls_setting, TlsClientConfig{});
  EXPECT_EQ(c.proxy, ProxyConfig{});
  // The input has no link_id, so the reader has to generate one. Its value differs from run to
  // run, which is why its form is checked here and not its text.
  EXPECT_TRUE(is_v4_uuid(c.link_id)) << c.link_id;
  expect_same_settings(c, ClientConfig::with_endpoint("http://127.0.0.1:46357"));

  // Reading the same text again must give another identifier; a default computed once and reused
  // would pass the form check above and fail here.
  auto again = read_ok<ClientConfig>(R"({"endpoint":"http://127.0.0.1:46357"})");
  EXPECT_NE(again.link_id, c.link_id);
  // A link_id that is present is kept as it stands. The empty string counts as present, so it does
  // not trigger generation.
  EXPECT_EQ(read_ok<ClientConfig>(R"({"endpoint":"e","link_id":""})").link_id, "");
  EXPECT_EQ(read_ok<ClientConfig>(R"({"endpoint":"e","link_id":"link-1"})").link_id, "link-1");
  // The field's own name is no key; unknown keys are skipped whatever they hold.
  EXPECT_EQ(
      read_ok<ClientConfig>(R"({"endpoint":"e","tls_setting":{"insecure":true}})").tls_setting,
      TlsClientConfig{});
  expect_same_settings(read_ok<ClientConfig>(R"({"endpoint":"e","x":[{"a":[1,{"b":null}]}]})"),
                       ClientConfig::with_endpoint("e"));
}

TEST(ClientConfig, DefaultWritesEveryMemberInOrder) {
  ClientConfig c;
  // The result is either text or an error, because one connection type has no written form; the
  // ASSERT keeps the dereference below from running on an error.
  auto text = c.to_json_string();
  ASSERT_TRUE(text) << text.error().text();
  // The default TLS settings appear twice in the output, once for the connection and once inside
  // the proxy, so both places share this text.
  const std::string tls =
      R"({"source":{"type":"none"},"ca_source":{"type":"none"},"include_system_ca_certs_pool":true,)"
      R"("tls_version":"tls1.3","reload_interval":null,"insecure":false,"insecure_skip_verify":false})";
  // Comparing the whole string pins the order of the keys and the explicit nulls. The generated
  // link_id is spliced in from the record; zero timeouts come out as "0y", and an unbounded
  // attempt count as the largest 64-bit value.
  EXPECT_EQ(
      *text,
      R"({"endpoint":"","origin":null,"server_name":null,"compression":null,"rate_limit":null,)"
      R"("tls":)" +
          tls + R"(,"keepalive":null,"proxy":{"url":null,"tls":)" + tls +
          R"(,"username":null,"password":null,"headers":{}},"connect_timeout":"0y",)"
          R"("request_timeout":"0y","buffer_size":null,"headers":{},"auth":{"type":"none"},)"
          R"("backoff":{"type":"fixed_interval","interval":"2s","max_attempts":18446744073709551615},)"
          R"("metadata":null,"link_id":")" +
          c.link_id + R"(","require_header_mac":true,"connection_type":"edge"})");
  // Plain equality is right here, link_id included, because the written text carries the
  // identifier and nothing is generated on the way back.
  EXPECT_EQ(read_ok<ClientConfig>(*text), c);
}

TEST(ClientConfig, FullRecordRoundTrips) {
  // Every member is given a value in the writer's own key order and spelling, since the output is
  // later compared with this text byte for byte. A key moved here, or a duration such as "60s" in
  // place of "1m", would break that comparison.
  const std::string text =
      R"({"endpoint":"https://n:1","origin":"o","server_name":"sni","compression":"Zstd",)"
      R"("rate_limit":"10/1","tls":{"source":{"type":"file","cert":"c.pem","key":"k.pem"},)"
      R"("ca_source":{"type":"pem","data":"CA"},"include_system_ca_certs_pool":false,)"
      R"("tls_version":"tls1.2","reload_interval":{"secs":30,"nanos":5},"insecure":false,)"
      R"("insecure_skip_verify":true},"keepalive":{"tcp_keepalive":"30s","http2_keepalive":"1m",)"
      R"("timeout":"10s","keep_alive_while_idle":true},"proxy":{"url":"http://p:3128","tls":{"source":)"
      R"({"type":"none"},"ca_source":{"type":"none"},"include_system_ca_certs_pool":true,)"
      R"("tls_version":"tls1.3","reload_interval":null,"insecure":false,"insecure_skip_verify":false},)"
      R"("username":"u","password":"p","headers":{"x-p":"1"}},"connect_timeout":"5s",)"
      R"("request_timeout":"1500ms","buffer_size":1024,"headers":{"x-h":"v"},)"
      R"("auth":{"type":"basic","username":"a","password":"b"},"backoff":{"type":"exponential",)"
      R"("base":2,"factor":1000,"max_delay":"30s","max_attempts":5,"jitter":true},)"
      R"("metadata":{"k":[1,"two",{"n":2.5}]},"link_id":"L","require_header_mac":false,)"
      R"("connection_type":"peer"})";
  auto c = read_ok<ClientConfig>(text);
  EXPECT_EQ(c.connect_timeout, Duration::seconds(5));
  // 1500 ms splits into one whole second and 500,000,000 ns, and the writer joins them again as
  // "1500ms".
  EXPECT_EQ(c.request_timeout, (Duration{1, 500'000'000}));
  EXPECT_EQ(c.connection_type, ConnType::Peer);
  auto written = c.to_json_string();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, text);
  // The array form takes the same values in order; the last three may be left off.
  auto array = read_ok<ClientConfig>(
      R"(["e",null,null,null,null,{},null,{},"1s","2s",null,{},{"type":"none"},{"type":"fixed_interval"},null])");
  // The array holds fifteen values. The eighth position, proxy, is followed by the two timeouts,
  // so "1s" lands in connect_timeout; a shift by one position would show up here.
  EXPECT_EQ(array.connect_timeout, Duration::seconds(1));
  EXPECT_TRUE(array.require_header_mac);
  // A backoff that names just its type takes the default members of that type.
  EXPECT_EQ(array.backoff, BackoffConfig(fixed_interval::Config{}));
}

TEST(ClientConfig, Errors) {
  // Columns count from 1 and point at the last character read. A missing field is noticed at the
  // closing brace, so "{}" gives column 2; a repeated key is refused at the end of its second
  // occurrence, even if the first value was null. Keys are case-sensitive: "Endpoint" is skipped
  // as unknown, and then endpoint is missing. In the array form the reported length is not simply
  // the number of values supplied: five values give "invalid length 6".
  const ErrorCase kCases[] = {
      {"{}", "missing field `endpoint` at line 1 column 2"},
      {R"({"Endpoint":"e"})", "missing field `endpoint` at line 1 column 16"},
      {R"({"endpoint":"e","origin":null,"origin":"o"})",
       "duplicate field `origin` at line 1 column 38"},
      {R"({"endpoint":"e","connect_timeout":5})",
       "invalid type: integer `5`, expected string at line 1 column 35"},
      {R"({"endpoint":"e","connect_timeout":null})",
       "invalid type: null, expected string at line 1 column 38"},
      {R"({"endpoint":"e","buffer_size":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {R"({"endpoint":"e","auth":null})",
       "invalid type: unit value, expected internally tagged enum AuthenticationConfig at line 1 "
       "column 27"},
      {R"({"endpoint":"e","connection_type":"local"})",
       "unknown variant `local`, expected one of `remote`, `peer`, `edge` at line 1 column 42"},
      {R"({"endpoint":"e","headers":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"endpoint":"e"} x)", "trailing characters at line 1 column 18"},
      {R"("e")", "invalid type: string \"e\", expected struct ClientConfig at line 1 column 3"},
      {R"({"endpoint":"e","origin":nul,"x":1})", "expected ident at line 1 column 29"},
      {R"({"endpoint":"e","origin":nul)", "EOF while parsing a value at line 1 column 28"},
      {R"(["e",null,null,null,null])",
       "invalid length 6, expected struct ClientConfig with 18 elements at line 1 column 25"},
      {R"(["e",null,null,null,null,{},null,{},"1s","2s",null,{},{"type":"none"},{"type":"fixed_interval"}])",
       "invalid length 14, expected struct ClientConfig with 18 elements at line 1 column 96"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // The full error text is compared, place included, so a change in how far the reader advances
    // before it refuses shows up as well as a change of wording.
    EXPECT_EQ(testing::error_of<ClientConfig>(c.in), c.out);
  }
  // All eighteen positions are filled and a nineteenth value follows. Too many values are reported
  // as trailing characters, not as a wrong length.
  std::string nineteen =
      R"(["e",null,null,null,null,{},null,{},"1s","2s",null,{},{"type":"none"},{"type":"fixed_interval"},)"
      R"(null,"L",true,"edge",1])";
  EXPECT_EQ(message_of<ClientConfig>(nineteen), "trailing characters");
}

// The nesting limit holds for a value skipped under an unknown key as for one that is read.
TEST(ClientConfig, NestingLimitHoldsForSkippedValues) {
  // The head is 21 characters long, so the first bracket of the skipped value stands in column 22.
  const std::string head = R"({"endpoint":"x","zz":)";
  // 200,000 open brackets are far beyond the limit, so a skip that recursed without counting would
  // risk exhausting the stack. The 128th bracket is the one refused, which puts the error in
  // column 21 + 128 = 149.
  std::string deep = head + std::string(200'000, '[');
  EXPECT_EQ(testing::error_of<ClientConfig>(deep),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 128));
  // Objects count towards the same limit as arrays. The text also ends early, but the 128th brace
  // is refused before the reader gets to the end of input.
  std::string objects = head;
  for (int i = 0; i < 128; ++i) objects += R"({"k":)";
  EXPECT_EQ(message_of<ClientConfig>(objects), "recursion limit exceeded");
  // 127 levels below the record's own are fine, and the depth is given back after the skip.
  std::string fits = head + std::string(127, '[') + std::string(127, ']') + R"(,"yy":)" +
                     std::string(127, '[') + std::string(127, ']') + "}";
  // Two skipped values of 127 levels each stand side by side. If the first did not restore the
  // depth, the second would start near the limit and fail.
  EXPECT_EQ(read_ok<ClientConfig>(fits).endpoint, "x");
}

TEST(ClientConfig, LocalConnectionsCannotBeWritten) {
  ClientConfig c = ClientConfig::with_endpoint("e");
  // The reader refuses "local" too, so this value can be set in code but has no JSON form in
  // either direction.
  c.connection_type = ConnType::Local;
  auto text = c.to_json_string();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "the enum variant ConnType::Local cannot be serialized");
  // The listing has no way to report an error, so a record that cannot be written is shown as an
  // empty object, the same as a null pointer.
  EXPECT_EQ(listing_text(&c), "{}");
  EXPECT_EQ(listing_text(nullptr), "{}");
  // Changing just the connection type makes the same record writable, which shows that the type
  // alone caused the failure.
  c.connection_type = ConnType::Remote;
  EXPECT_EQ(listing_text(&c), *c.to_json_string());
}

TEST(ClientConfig, CopiesAreDeepAndDebugTextHidesSecrets) {
  auto source = read_ok<ClientConfig>(
      R"({"endpoint":"e","headers":{"authorization":"Bearer tok"},"metadata":{"l":[{"k":"v"}]},)"
      R"("auth":{"type":"oidc","issuer_url":"i","client_secret":"sek","refresh_token":"rtk"},)"
      R"("proxy":{"password":"ppw"}})");
  // The changes below go through the copy, one to a plain map entry and one to a nested metadata
  // list; a copy that shared either container would alter the source.
  ClientConfig copy = source;
  copy.headers["authorization"] = "changed";
  copy.metadata->inner["l"] = MetadataValue{std::string("x")};
  EXPECT_EQ(source.headers.at("authorization"), "Bearer tok");
  // The copy now holds a string under "l", while the source must still hold the list it was read
  // with.
  EXPECT_TRUE(std::holds_alternative<MetadataValue::List>(source.metadata->inner.at("l").v));
  // The four secrets sit in different places: a header value, two OIDC members and the proxy
  // password. Each search runs over the whole text, so a test secret must not occur in a field
  // name; "tok" alone would match refresh_token.
  std::string debug = debug_text(source);
  for (std::string_view secret : {"Bearer tok", "sek", "rtk", "ppw"})
    EXPECT_EQ(debug.find(secret), std::string::npos) << secret << " in " << debug;
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. It
  // also shows that ordinary values such as the endpoint stay readable.
  EXPECT_EQ(debug.rfind("ClientConfig { endpoint: \"e\"", 0), 0u) << debug;
}

TEST(ServerConnectionConfig, ReadsAndMerges) {
  auto s = ServerConnectionConfig::from_json(
      R"({"endpoint":"http://127.0.0.1:46357","tls_required":false,"auth_method":"none","metadata":{}})");
  ASSERT_TRUE(s) << s.error().text();
  // Settings the server does not send stay empty instead of taking a default, which lets the merge
  // tell "not sent" from "sent".
  EXPECT_FALSE(s->timeout || s->backoff || s->keepalive);
  ClientConfig base = ClientConfig::with_endpoint("old");
  base.connect_timeout = Duration::seconds(9);
  base.keepalive = KeepaliveConfig{Duration::seconds(1)};
  // The merge changes its first argument in place, so base is kept apart as the reference for what
  // must survive.
  ClientConfig merged = base;
  merge_into(merged, *s);
  EXPECT_EQ(merged.endpoint, "http://127.0.0.1:46357");
  // The flag is turned round on the way: tls_required false becomes insecure true.
  EXPECT_TRUE(merged.tls_setting.insecure);
  // No timeout was sent, so the local nine seconds remain; backoff and keepalive follow the same
  // rule.
  EXPECT_EQ(merged.connect_timeout, Duration::seconds(9));
  EXPECT_EQ(merged.backoff, base.backoff);
  EXPECT_EQ(merged.keepalive, base.keepalive);

  auto full = ServerConnectionConfig::from_json(
      R"({"endpoint":"https://n","tls_required":true,"auth_method":{"jwt":null},"timeout":1500,)"
      R"("backoff":250,"keepalive":{}})");
  ASSERT_TRUE(full) << full.error().text();
  // The method may be written as a bare string or as an object with one key and a null value; both
  // name the same variant.
  EXPECT_EQ(full->auth_method, AuthMethod::Jwt);
  // This second merge works on the result of the first, so it also shows that earlier server
  // settings are replaced, with insecure going back to false.
  merge_into(merged, *full);
  EXPECT_FALSE(merged.tls_setting.insecure);
  // The server sends its timeout as an integer in milliseconds: 1500 becomes 1 s and 500,000,000
  // ns.
  EXPECT_EQ(merged.connect_timeout, (Duration{1, 500'000'000}));
  // A backoff number is likewise in milliseconds and becomes a fixed interval with no limit on
  // attempts.
  EXPECT_EQ(merged.backoff,
            BackoffConfig(fixed_interval::Config{Duration::millis(250), kUnboundedAttempts}));
  // An empty keepalive object counts as sent, so its defaults replace the local one-second value.
  EXPECT_EQ(merged.keepalive, KeepaliveConfig{});
  // The merge does not touch credentials, even though this server asks for jwt. That gap is what
  // missing_credentials reports, so it is called on the merged record.
  EXPECT_TRUE(std::holds_alternative<AuthNone>(merged.auth));
  EXPECT_EQ(missing_credentials(merged, *full), "no local credentials configured for https://n");
  merged.auth = basic::Config{"u", "p"};
  // Basic credentials clear the message although the server named jwt: the kinds are not matched
  // against each other here.
  EXPECT_FALSE(missing_credentials(merged, *full));
  // A server whose method is "none" needs no credentials, so a default client passes.
  EXPECT_FALSE(missing_credentials(ClientConfig{}, *s));

  auto array = ServerConnectionConfig::from_json(R"(["e",true,"oidc",null,null,null])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->auth_method, AuthMethod::Oidc);
}

TEST(ServerConnectionConfig, Errors) {
  // Timeouts must fit 32 bits: 4294967296 is 2^32, one past the largest value. A repeated endpoint
  // is refused at the second key, before the missing members are noticed, even though both values
  // are equal.
  const ErrorCase kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"endpoint":"e","tls_required":false})",
       "missing field `auth_method` at line 1 column 37"},
      {R"({"tls_required":false})", "missing field `endpoint` at line 1 column 22"},
      {R"({"endpoint":"e","tls_required":false,"auth_method":"Basic"})",
       "unknown variant `Basic`, expected one of `none`, `basic`, `jwt`, `oidc` at line 1 column "
       "59"},
      {R"({"endpoint":"e","tls_required":false,"auth_method":"none","timeout":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 70"},
      {R"({"endpoint":"e","tls_required":false,"auth_method":"none","timeout":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 78"},
      {R"({"endpoint":"e","tls_required":false,"auth_method":"none","timeout":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 71"},
      {R"({"endpoint":"e","tls_required":false,"auth_method":"none"}x)",
       "trailing characters at line 1 column 59"},
      {R"(["e",true])",
       "invalid length 2, expected struct ServerConnectionConfig with 6 elements at line 1 column "
       "10"},
      {"5", "invalid type: integer `5`, expected struct ServerConnectionConfig at line 1 column 1"},
      {R"({"endpoint":"e","endpoint":"e"})", "duplicate field `endpoint` at line 1 column 26"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(testing::error_of<ServerConnectionConfig>(c.in), c.out);
  }
  // Null means "not sent" for these optional members, unlike connect_timeout in the client record,
  // where null is an error.
  auto null_timeout = ServerConnectionConfig::from_json(
      R"({"endpoint":"e","tls_required":false,"auth_method":"none","timeout":null,"keepalive":null})");
  ASSERT_TRUE(null_timeout);
  EXPECT_FALSE(null_timeout->timeout || null_timeout->keepalive);
}

TEST(BindingsClientConfig, DefaultRecordConvertsToDefaults) {
  auto record = default_client_config_record();
  EXPECT_EQ(record.endpoint, "");
  EXPECT_EQ(record.tls, BindingsTlsSettings{});
  EXPECT_TRUE(std::holds_alternative<tls_source::None>(record.tls.source));
  EXPECT_TRUE(record.tls.include_system_ca_certs_pool);
  EXPECT_FALSE(record.tls.insecure || record.tls.insecure_skip_verify);
  // These members are optional in the record; left empty, they let the conversion fall back to the
  // client's own defaults.
  EXPECT_FALSE(record.auth || record.backoff || record.proxy || record.metadata);
  // The identifier is generated in the conversion and not stored in the record, so one record
  // converted twice gives two different links.
  auto first = to_client_config(record);
  auto second = to_client_config(record);
  EXPECT_NE(first.link_id, second.link_id);
  expect_same_settings(first, ClientConfig{});

  record.endpoint = node_endpoint("127.0.0.1:47357");
  // An address without a scheme gets https; one that already has a scheme, even plain http, is
  // returned unchanged.
  EXPECT_EQ(record.endpoint, "https://127.0.0.1:47357");
  EXPECT_EQ(node_endpoint("http://n:1"), "http://n:1");
  // The record carries metadata as JSON text, which the conversion parses into a map.
  record.metadata = R"({"a":"x","b":2})";
  auto converted = to_client_config(record);
  ASSERT_TRUE(converted.metadata);
  EXPECT_EQ(converted.metadata->inner.size(), 2u);
  record.metadata = "not json";
  // Text that does not parse is dropped and the conversion still yields a usable client
  // configuration.
  EXPECT_FALSE(to_client_config(record).metadata.has_value());
  record.require_header_mac = false;
  record.backoff = bindings_backoff::Exponential{};
  auto changed = to_client_config(record);
  EXPECT_FALSE(changed.require_header_mac);
  EXPECT_EQ(changed.backoff, BackoffConfig(exponential::Config{}));
}

TEST(BindingsClientConfig, AuthenticationAndBackoffConversion) {
  Key key{Algorithm::HS256, KeyFormat::Pem, {KeyData::Kind::Data, "k"}};
  bindings_auth::Jwt signer{jwt_key::Encoding{key}, std::vector<std::string>{"a", "b"}, "iss",
                            std::nullopt, Duration::seconds(60)};
  // std::get throws if the result holds another alternative, so this line also checks that a
  // signer becomes a JWT configuration.
  auto jwt = std::get<jwt::Config>(into_authentication_config(signer));
  EXPECT_EQ(jwt.claims.audience, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(jwt.claims.issuer, "iss");
  // The subject was given as empty, and the signer supplies neither custom claims nor a policy, so
  // all three must stay unset.
  EXPECT_FALSE(jwt.claims.subject || jwt.claims.custom_claims || jwt.policy);
  EXPECT_EQ(jwt.duration, Duration::seconds(60));
  EXPECT_EQ(jwt.key, JwtKey(jwt_key::Encoding{key}));
  // Empty Basic credentials are carried over: the connection set-up refuses them.
  EXPECT_EQ(into_authentication_config(bindings_auth::Basic{"", ""}),
            AuthenticationConfig(basic::Config{"", ""}));
  EXPECT_EQ(into_authentication_config(bindings_auth::StaticJwt{"/t", Duration::seconds(5)}),
            AuthenticationConfig(static_jwt::Config{{"/t"}, Duration::seconds(5)}));
  EXPECT_EQ(into_authentication_config(AuthNone{}), AuthenticationConfig(AuthNone{}));

  bindings_backoff::Exponential e;
  // The base is converted to whole milliseconds by cutting off the rest: 250,999,999 ns gives 250,
  // where rounding would give 251.
  e.base = Duration{0, 250'999'999};
  e.factor = 3;
  EXPECT_EQ(std::get<exponential::Config>(into_backoff_config(e)).base, 250u);
  // Seconds count too: 2 s is 2000 ms and 1,500,000 ns adds 1, so the result is 2001.
  e.base = Duration{2, 1'500'000};
  EXPECT_EQ(std::get<exponential::Config>(into_backoff_config(e)).base, 2001u);
  EXPECT_EQ(std::get<exponential::Config>(into_backoff_config(e)).factor, 3u);

  auto record = default_client_config_record();
  record.metadata = "{}";
  // An empty object gives a map that is present but empty, which is not the same as no metadata.
  EXPECT_EQ(to_client_config(record).metadata, MetadataMap{});
  record.metadata = R"({"a":1},)";  // a trailing comma: no metadata, and no failure
  EXPECT_FALSE(to_client_config(record).metadata.has_value());
  record.auth = bindings_auth::Basic{"u", "p"};
  // The unusable metadata is still in the record, and it does not stop the credentials from being
  // converted.
  EXPECT_EQ(to_client_config(record).auth, AuthenticationConfig(basic::Config{"u", "p"}));
}

}  // namespace
}  // namespace parlanx::fabric::config
