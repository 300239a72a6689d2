// Authentication settings: JWT keys, the JWT, static-token, Basic and OIDC records, the tagged
// AuthenticationConfig, and the errors of building from them.
#include "fabric/config/auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "common/error.h"
#include "fabric/config/errors.h"
#include "test_util.h"

namespace parlanx::fabric::config {
namespace {

using testing::ErrorCase;
using testing::message_of;
using testing::read_ok;

// A failed conversion returns its error text, so a comparison with the expected JSON shows the
// reason.
std::string write(const AuthenticationConfig& a) {
  auto v = to_value(a);
  return v ? to_text(*v) : v.error().text();
}

TEST(JwtKey, ReadsInAnyOrderAndWritesKeyOrder) {
  // The tag comes after the algorithm here and "comment" is unknown. The reader accepts both, and
  // the writer then puts the tag first and drops the unknown key.
  auto a = read_ok<AuthenticationConfig>(
      R"({"type":"jwt","key":{"algorithm":"RS256","type":"decoding","comment":"x","key":{"file":"k.pem"},"format":"pem"}})");
  const auto& key = std::get<jwt::Config>(a).key;
  ASSERT_TRUE(std::holds_alternative<jwt_key::Decoding>(key));
  EXPECT_EQ(to_text(to_value(key)),
            R"({"type":"decoding","algorithm":"RS256","format":"pem","key":{"file":"k.pem"}})");
  // Buffered content may give the tag, the algorithm and the format by index.
  auto indexed = read_ok<AuthenticationConfig>(
      R"({"type":"jwt","key":{"type":0,"algorithm":11,"format":2,"key":{"data":"secret"}}})");
  // Indexes count from 0 in the order of the names: type 0 is encoding, algorithm 11 is the last
  // of the twelve, EdDSA, and format 2 is jwks. Reordering these names would change what such
  // input means.
  EXPECT_EQ(std::get<jwt::Config>(indexed).key,
            JwtKey(jwt_key::Encoding{
                {Algorithm::EdDSA, KeyFormat::Jwks, {KeyData::Kind::Data, "secret"}}}));
  // Autoresolve has no fields, so the others are skipped without being checked: "nonsense" is no
  // algorithm, yet it gives no error and isn't written back.
  auto autoresolve = read_ok<AuthenticationConfig>(
      R"({"type":"jwt","key":{"type":"autoresolve","algorithm":"nonsense"}})");
  EXPECT_EQ(to_text(to_value(std::get<jwt::Config>(autoresolve).key)), R"({"type":"autoresolve"})");
  // As a sequence the tag comes first, followed by algorithm, format and key in the order in which
  // they are written.
  auto seq = read_ok<AuthenticationConfig>(
      R"({"type":"jwt","key":["encoding","HS256","jwks",{"data":"s"}]})");
  EXPECT_EQ(
      std::get<jwt::Config>(seq).key,
      JwtKey(jwt_key::Encoding{{Algorithm::HS256, KeyFormat::Jwks, {KeyData::Kind::Data, "s"}}}));
}

TEST(JwtKey, Errors) {
  // Wraps each key in a complete jwt record, so the errors are those that a reader of the whole
  // AuthenticationConfig gets.
  auto jwt_with_key = [](std::string_view key) {
    return message_of<AuthenticationConfig>(std::string(R"({"type":"jwt","key":)") +
                                            std::string(key) + "}");
  };
  // The texts are compared exactly. In sequences the tag isn't counted: ["decoding","RS256","pem"]
  // has length 2, and the one with five entries has length 4. A repeated field is reported before
  // missing ones: the record with two algorithms also lacks format and key. An index is accepted
  // as a number but not as text, so the map key "2" is an unknown variant.
  const ErrorCase kCases[] = {
      {R"({"type":"decoding","algorithm":"rs256","format":"pem","key":{"data":"k"}})",
       "unknown variant `rs256`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, `ES384`, "
       "`RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA`"},
      {R"({"type":"decoding","algorithm":12,"format":"pem","key":{"data":"k"}})",
       "invalid value: integer `12`, expected variant index 0 <= i < 12"},
      {R"({"type":"decoding","algorithm":"RS256","key":{"data":"k"}})", "missing field `format`"},
      {R"({"type":"decoding","key":{"data":"k"}})", "missing field `algorithm`"},
      {R"({"type":"decoding","algorithm":"RS256","format":"pem"})", "missing field `key`"},
      {R"({"type":"decoding","algorithm":"RS256","algorithm":"RS256"})",
       "duplicate field `algorithm`"},
      {R"({"type":"decoding","algorithm":"RS256","format":"der","key":{"data":"k"}})",
       "unknown variant `der`, expected one of `pem`, `jwk`, `jwks`"},
      {R"({"type":"decoding","algorithm":"RS256","format":3,"key":{"data":"k"}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"decoding","algorithm":"RS256","format":"pem","key":{"data":"k","file":"f"}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"decoding","algorithm":"RS256","format":"pem","key":{"path":"f"}})",
       "unknown variant `path`, expected `data` or `file`"},
      {R"({"type":"decoding","algorithm":"RS256","format":"pem","key":"file"})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"type":"decoding","algorithm":"RS256","format":"pem","key":{"data":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"decoding","algorithm":"RS256","format":"pem","key":{"2":"x"}})",
       "unknown variant `2`, expected `data` or `file`"},
      {R"({"type":"decoding","algorithm":"RS256","format":"pem","key":5})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"type":"decoding","algorithm":"RS256","format":"pem","key":0})",
       "invalid type: integer `0`, expected string or map"},
      {R"({"type":"decoding","algorithm":"RS256","format":"pem","key":[{"data":"k"}]})",
       "invalid type: sequence, expected string or map"},
      {R"({"type":"signing"})",
       "unknown variant `signing`, expected one of `encoding`, `decoding`, `autoresolve`"},
      {R"({"type":7})", "invalid value: integer `7`, expected variant index 0 <= i < 3"},
      {R"({"algorithm":"RS256"})", "missing field `type`"},
      {R"(["decoding","RS256","pem"])", "invalid length 2, expected struct Key with 3 elements"},
      {R"(["decoding","RS256","pem",{"data":"k"},1])",
       "invalid length 4, expected 3 elements in sequence"},
  };
  // The input is added to the trace, because a failed comparison of two messages would not show
  // which case it came from.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(jwt_with_key(c.in), c.out);
  }
}

TEST(JwtKey, DebugTextHidesInlineMaterial) {
  JwtKey k =
      jwt_key::Encoding{{Algorithm::HS256, KeyFormat::Pem, {KeyData::Kind::Data, "topsecret"}}};
  // Inline data is shown as "Data(..)", with neither its text nor its length, while a file key
  // shows its path, which isn't key material itself.
  EXPECT_EQ(debug_text(k), "Encoding(Key { algorithm: HS256, format: Pem, key: Data(..) })");
  JwtKey f = jwt_key::Decoding{{Algorithm::ES256, KeyFormat::Jwk, {KeyData::Kind::File, "k.json"}}};
  EXPECT_EQ(debug_text(f),
            R"(Decoding(Key { algorithm: ES256, format: Jwk, key: File("k.json") }))");
}

// The bytes of an object's own storage (a short text lives there, not on the heap).
template <class T>
std::string storage_of(const T& object) {
  // Takes the object by reference and copies its raw bytes, so what is searched is the object's
  // own storage and not that of a copy. Text that lives on the heap would not be seen here.
  std::string out(sizeof(T), '\0');
  std::memcpy(out.data(), static_cast<const void*>(&object), sizeof(T));
  return out;
}

// Key material wipes itself: nothing of it stays behind a destroyed, moved-from or overwritten
// value.
TEST(JwtKey, KeyMaterialWipesItself) {
  // The object is built in a plain byte buffer so that its bytes can still be inspected after the
  // destructor has run. The buffer must have the alignment of KeyData, and it has no destructor of
  // its own that would run a second time.
  alignas(KeyData) unsigned char raw[sizeof(KeyData)];
  auto* placed = new (raw) KeyData(KeyData::Kind::Data, "hunter22");
  placed->~KeyData();
  // Searches for the tail and not for the whole "hunter22": a short string that is merely emptied
  // may lose just its first byte, and a search for the whole text would then miss the "unter22"
  // left behind.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw).find("ter22"),
            std::string_view::npos);

  KeyData moved_from(KeyData::Kind::Data, "hunter22");
  KeyData taker(std::move(moved_from));
  EXPECT_EQ(taker.text, "hunter22");
  // Looking into a moved-from object is intended: moving a short string copies its characters, so
  // the source needs a wipe of its own.
  EXPECT_EQ(storage_of(moved_from).find("ter22"), std::string::npos);

  KeyData source(KeyData::Kind::Data, "hunter22");
  KeyData target(KeyData::Kind::File, "k.pem");
  // Move assignment is a separate path from move construction and has to wipe its source as well.
  target = std::move(source);
  EXPECT_EQ(target, KeyData(KeyData::Kind::Data, "hunter22"));
  EXPECT_EQ(storage_of(source).find("ter22"), std::string::npos);
  target = KeyData(KeyData::Kind::File, "k.pem");
  EXPECT_EQ(storage_of(target).find("ter22"), std::string::npos);
  // Keys can still be copied, and a copy compares equal to its source.
  KeyData copy = target;
  EXPECT_EQ(copy, target);
}

TEST(JwtConfig, DefaultsClaimsAndPolicy) {
  auto a = read_ok<AuthenticationConfig>(R"({"type":"jwt","key":{"type":"autoresolve"}})");
  const auto& j = std::get<jwt::Config>(a);
  EXPECT_EQ(j.claims, jwt::Claims{});
  // The default of 3600 seconds is written as "1h", so the written form is a duration text and not
  // a count of seconds.
  EXPECT_EQ(j.duration, Duration::seconds(3600));
  EXPECT_FALSE(j.policy.has_value());
  // An absent policy is left out of the output, while absent claims are written as null. Code that
  // compares the written text relies on this difference.
  EXPECT_EQ(
      write(a),
      R"({"type":"jwt","claims":{"audience":null,"issuer":null,"subject":null,"custom_claims":null},)"
      R"("duration":"1h","key":{"type":"autoresolve"}})");

  // "aud" and "iss" are accepted as other names for audience and issuer, but the writer uses the
  // long names. A null policy reads the same as none.
  auto c = read_ok<AuthenticationConfig>(
      R"({"type":"jwt","claims":{"aud":["a"],"iss":"me","custom_claims":{"n":1}},"policy":null,)"
      R"("duration":"2h","key":{"type":"autoresolve"}})");
  const auto& claims = std::get<jwt::Config>(c).claims;
  EXPECT_EQ(claims.audience, (std::vector<std::string>{"a"}));
  EXPECT_EQ(claims.issuer, "me");
  EXPECT_EQ(
      write(c),
      R"({"type":"jwt","claims":{"audience":["a"],"issuer":"me","subject":null,"custom_claims":{"n":1}},)"
      R"("duration":"2h","key":{"type":"autoresolve"}})");
  // Claims may also be a sequence of audience, issuer, subject and custom claims, so the third
  // entry, "s", is the subject.
  auto p = read_ok<AuthenticationConfig>(
      R"({"type":"jwt","key":{"type":"autoresolve"},"policy":{"rego":"package kova.auth"},"claims":[null,null,"s",null]})");
  EXPECT_EQ(std::get<jwt::Config>(p).policy,
            (PolicySource{PolicySource::Kind::Rego, "package kova.auth"}));
  EXPECT_EQ(std::get<jwt::Config>(p).claims.subject, "s");
  // Writing and reading again must give an equal record, including the policy and the claims that
  // came in as a sequence.
  EXPECT_EQ(read_ok<AuthenticationConfig>(write(p)), p);
}

TEST(AuthenticationConfig, VariantsReadAndWriteBack) {
  // Here the second text of a case is the written form, not an error. Unknown fields are dropped,
  // such as "username" next to type none, and defaults are filled in, such as the 30s timeout. In
  // the oidc sequence the twelve entries after the tag stand for fields in a fixed order: the URL
  // is first, "sc" is eighth and so becomes the scope, and the two durations follow it.
  const ErrorCase kCases[] = {
      {R"({"type":"none"})", R"({"type":"none"})"},
      {R"({"username":"x","type":"none"})", R"({"type":"none"})"},
      {R"(["none"])", R"({"type":"none"})"},
      {R"({"type":"basic","password":"p","username":"u"})",
       R"({"type":"basic","username":"u","password":"p"})"},
      {R"(["basic","u","p"])", R"({"type":"basic","username":"u","password":"p"})"},
      {R"({"type":"basic","username":"","password":""})",
       R"({"type":"basic","username":"","password":""})"},
      {R"({"type":"static_jwt","comment":1,"file":"/t"})",
       R"({"type":"static_jwt","file":"/t","duration":"1h"})"},
      {R"({"type":"oidc","issuer_url":"https://i"})",
       R"({"type":"oidc","issuer_url":"https://i","timeout":"30s","jwks_ttl":"1h"})"},
      {R"({"type":"oidc","issuer":"x","issuer_url":"https://i","jwks_ttl":"2h","client_secret":"s","client_id":"c",)"
       R"("policy":{"cel":"true"},"claim_cache_ttl":"5m"})",
       R"({"type":"oidc","issuer_url":"https://i","client_id":"c","client_secret":"s","timeout":"30s",)"
       R"("jwks_ttl":"2h","claim_cache_ttl":"5m","policy":{"cel":"true"}})"},
      {R"(["oidc","https://i",null,null,null,null,null,null,"sc","30s","1h",null,null])",
       R"({"type":"oidc","issuer_url":"https://i","scope":"sc","timeout":"30s","jwks_ttl":"1h"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto a = read_ok<AuthenticationConfig>(c.in);
    EXPECT_EQ(write(a), c.out);
    // The written form must read back to the same value, so saving a config a second time doesn't
    // change it.
    EXPECT_EQ(read_ok<AuthenticationConfig>(c.out), a);
  }
  auto o =
      std::get<oidc::Config>(read_ok<AuthenticationConfig>(R"({"type":"oidc","issuer_url":"u"})"));
  // Leaving out the timeout or the key-set lifetime gives a default, but the claim cache lifetime
  // has none and stays absent.
  EXPECT_EQ(o.timeout, Duration::seconds(30));
  EXPECT_EQ(o.jwks_ttl, Duration::seconds(3600));
  EXPECT_FALSE(o.claim_cache_ttl.has_value());
  EXPECT_FALSE(o.client_id.has_value());

  // An explicit null leaves the timeout absent, and the written record leaves it out.
  auto no_timeout =
      read_ok<AuthenticationConfig>(R"({"type":"oidc","issuer_url":"https://i","timeout":null})");
  EXPECT_FALSE(std::get<oidc::Config>(no_timeout).timeout.has_value());
  // Only the field that was null is missing; jwks_ttl wasn't mentioned in the input and still gets
  // its default.
  EXPECT_EQ(write(no_timeout), R"({"type":"oidc","issuer_url":"https://i","jwks_ttl":"1h"})");
}

TEST(AuthenticationConfig, Errors) {
  // The outer tag must be a name: 1 is refused here, although the type of a key may be an index. A
  // static_jwt record can't be a sequence, while basic, jwt and oidc can. "aud" and "audience" are
  // one field, so giving both is a duplicate. Claims may be left out but not null. A jwt sequence
  // needs all four entries, so three fail even though policy is optional in a map. Durations must
  // be texts, so 3600 and 30 are refused.
  const ErrorCase kCases[] = {
      {"{}", "missing field `type`"},
      {R"({"type":"Basic"})",
       "unknown variant `Basic`, expected one of `basic`, `static_jwt`, `jwt`, `oidc`, `none`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {"null", "invalid type: unit value, expected internally tagged enum AuthenticationConfig"},
      {R"({"type":"basic","username":"u"})", "missing field `password`"},
      {R"({"type":"basic","password":"p"})", "missing field `username`"},
      {R"(["basic","u"])", "invalid length 1, expected struct Config with 2 elements"},
      {R"({"type":"basic","username":"u","username":"u","password":"p"})",
       "duplicate field `username`"},
      {R"({"type":"static_jwt"})", "missing field `file`"},
      {R"({"type":"static_jwt","file":"a","file":"b"})", "duplicate field `file`"},
      {R"({"type":"static_jwt","file":5})", "invalid type: integer `5`, expected a string"},
      {R"(["static_jwt","f"])", "invalid type: sequence, expected struct Config"},
      {R"({"type":"jwt","claims":{},"duration":"1h","policy":null})", "missing field `key`"},
      {R"({"type":"jwt","key":{"type":"autoresolve"},"claims":null})",
       "invalid type: null, expected struct Claims"},
      {R"({"type":"jwt","key":{"type":"autoresolve"},"claims":{"aud":["a"],"audience":["b"]}})",
       "duplicate field `audience`"},
      {R"({"type":"jwt","key":{"type":"autoresolve"},"claims":{"audience":"a"}})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"jwt","key":{"type":"autoresolve"},"claims":{"audience":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"jwt","key":{"type":"autoresolve"},"claims":[null,null]})",
       "invalid length 2, expected struct Claims with 4 elements"},
      {R"({"type":"jwt","key":{"type":"autoresolve"},"duration":3600})",
       "invalid type: integer `3600`, expected string"},
      {R"(["jwt",{},"1h"])", "invalid length 2, expected struct Config with 4 elements"},
      {R"(["jwt",{},"1h",{"type":"autoresolve"}])",
       "invalid length 3, expected struct Config with 4 elements"},
      {R"({"type":"oidc","client_id":"c","scope":"s","timeout":"1s"})",
       "missing field `issuer_url`"},
      {R"({"type":"oidc","issuer_url":"u","scope":"a","scope":"b"})", "duplicate field `scope`"},
      {R"({"type":"oidc","issuer_url":"u","timeout":30})",
       "invalid type: integer `30`, expected string"},
      {R"(["oidc","u",null,null,null,null,null,null,null,null])",
       "invalid length 10, expected struct Config with 12 elements"},
      {R"(["oidc","u",null,null,null,null,null])",
       "invalid length 6, expected struct Config with 12 elements"},
      {R"(["oidc","u",null,null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected struct Config with 12 elements"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // The whole message is compared, so a change in wording or in the order of the listed variants
    // fails here.
    EXPECT_EQ(message_of<AuthenticationConfig>(c.in), c.out);
  }
}

TEST(AuthenticationConfig, DebugTextMasksSecrets) {
  AuthenticationConfig basic = basic::Config{"alice", "pwd"};
  // The mask has one star per character: "pwd" gives three and "csecret" below gives seven. The
  // user name is shown as it is.
  EXPECT_EQ(debug_text(basic), R"(Basic(Config { username: "alice", password: "***" }))");
  oidc::Config o;
  o.issuer_url = "https://i";
  o.client_secret = "csecret";
  o.refresh_token = "rtoken1";
  std::string text = debug_text(AuthenticationConfig(o));
  EXPECT_EQ(text.find("csecret"), std::string::npos) << text;
  EXPECT_EQ(text.find("rtoken1"), std::string::npos) << text;
  // The field stays visible as Some(...), so the debug text still tells a secret that is set from
  // one that is absent.
  EXPECT_NE(text.find(R"(client_secret: Some("*******"))"), std::string::npos) << text;
}

TEST(BasicAuthorization, HeaderValueAndEmptyParts) {
  // The name and password are joined with a colon before the Base64 step, so the encoded text is
  // "Aladdin:open sesame".
  EXPECT_EQ(basic_authorization({"Aladdin", "open sesame"}), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_authorization({"", "p"}).error().text(), "username cannot be empty");
  // The user name is checked first, so when both parts are empty the error is about the name.
  // Reading a config accepts empty parts; they are refused only when the header value is built.
  EXPECT_EQ(basic_authorization({"", ""}).error().text(), "username cannot be empty");
  EXPECT_EQ(basic_authorization({"u", ""}).error().text(), "password cannot be empty");
}

TEST(ConfigAuthError, TextsAndChains) {
  using K = ConfigAuthError::Kind;
  EXPECT_EQ(ConfigAuthError{K::AuthBasicEmptyUsername}.text(), "username cannot be empty");
  EXPECT_EQ(ConfigAuthError{K::AuthBasicEmptyUsername}.debug_name(), "AuthBasicEmptyUsername");
  EXPECT_EQ(ConfigAuthError{K::AuthJwtAudienceRequired}.text(), "audience required");
  EXPECT_EQ(ConfigAuthError{K::IdentityVerifierNotConfigured}.text(),
            "no identity verifier configured");
  // The text of an internal error stays general, and the cause is kept apart from it. Code that
  // logs text() alone loses "token fetch failed"; error_chain prints both.
  auto internal = ConfigAuthError::internal_error({"token fetch failed"});
  EXPECT_EQ(internal.text(), "internal auth error");
  EXPECT_EQ(parlanx::common::error_chain(internal),
            "internal auth error\nCaused by:\n  -> token fetch failed");
}

}  // namespace
}  // namespace parlanx::fabric::config
