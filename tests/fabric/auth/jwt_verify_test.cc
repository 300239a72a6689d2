// JWT verification: the verified-token cache, the candidate-key loop, the claim rules, the claims
// forms, the key resolver (static key sets, discovery, downloads and their limits) and the
// asynchronous path.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auth_test_util.h"
#include "common/error.h"
#include "common/json/document.h"
#include "fabric/auth/expiring_map.h"
#include "fabric/auth/jwt.h"
#include "fabric/auth/resolver.h"
#include "fabric/auth/token_cache.h"
#include "fake_idp.h"
#include "net_test_util.h"
#include "verifier_test_util.h"

namespace parlanx::fabric::auth {
namespace {

namespace asio = boost::asio;
namespace jose = crypto::jose;
using json = nlohmann::json;
using net::testing::IoThread;
using net::testing::TempDir;
using testing::hmac_jwk;
using testing::hmac_key;
using testing::inline_key;
using testing::key_set;
using testing::mint;
using namespace std::chrono_literals;

std::string outcome(const AuthResult<void>& r) {
  return r ? "ok" : common::error_chain(r.error());
}
template <class T>
std::string outcome(const AuthResult<T>& r) {
  return r ? "ok" : common::error_chain(r.error());
}
template <class T>
std::string name_of(const AuthResult<T>& r) {
  return r ? "ok" : std::string(r.error().name());
}

class JwtVerifyTest : public ::testing::Test {
 protected:
  std::uint64_t now() const { return unix_seconds(clock_); }
  // A verifier with the HMAC key "k" (and the builder's claim settings).
  Jwt hmac_verifier(const std::function<void(JwtBuilder&)>& settings = {}) {
    JwtBuilder b;
    if (settings) settings(b);
    b.public_key(inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "k")).clock(clock_);
    auto jwt = std::move(b).build(io_.executor());
    EXPECT_TRUE(jwt.has_value());
    return *jwt;
  }
  Jwt key_set_verifier(const std::string& jwks,
                       std::optional<std::vector<std::string>> audience = std::nullopt) {
    JwtBuilder b;
    if (audience) b.audience(*audience);
    b.public_key(inline_key(config::Algorithm::HS256, config::KeyFormat::Jwks, jwks)).clock(clock_);
    auto jwt = std::move(b).build(io_.executor());
    EXPECT_TRUE(jwt.has_value());
    return *jwt;
  }
  Jwt resolving_verifier(std::optional<std::string> issuer,
                         std::optional<std::vector<std::string>> audience = std::nullopt) {
    JwtBuilder b;
    if (issuer) b.issuer(*issuer);
    if (audience) b.audience(*audience);
    b.auto_resolve_keys(true).clock(clock_).resolver_options({&clock_, &clock_});
    auto jwt = std::move(b).build(io_.executor());
    EXPECT_TRUE(jwt.has_value());
    return *jwt;
  }
  json claims(json extra = json::object()) {
    json c = {{"sub", "svc"}, {"exp", now() + 600}};
    c.update(extra);
    return c;
  }
  template <class Form = config::MetadataMap>
  AuthResult<Form> get(const Jwt& jwt, const std::string& token) {
    return io_.run(jwt.get_claims<Form>(token));
  }

  IoThread io_;
  rt::VirtualClock clock_;
};

TEST_F(JwtVerifyTest, VerifiedTokensAreAnsweredFromTheCacheUntilTheirExp) {
  TempDir dir;
  const auto key_file = dir.path() / "key";
  testing::write_in_place(key_file, "k1");
  JwtBuilder b;
  b.public_key(config::Key{config::Algorithm::HS256,
                           config::KeyFormat::Pem,
                           {config::KeyData::Kind::File, key_file.string()}})
      .clock(clock_);
  auto jwt = std::move(b).build(io_.executor());
  ASSERT_TRUE(jwt.has_value());
  const std::uint64_t exp = now() + 100;
  const std::string old_token = mint({{"sub", "a"}, {"exp", exp}}, hmac_key("k1"));
  ASSERT_EQ(outcome(jwt->try_verify(old_token)), "ok");
  EXPECT_EQ(jwt->num_verified_tokens(), 1u);

  // The key is replaced: the old token is still known, a new one needs the new key.
  testing::replace_by_rename(key_file, "k2");
  const std::string new_token = mint({{"sub", "b"}, {"exp", exp}}, hmac_key("k2"));
  ASSERT_TRUE(testing::wait_until([&] { return jwt->try_verify(new_token).has_value(); }));
  const Jwt clone = *jwt;
  clock_.advance(99s);
  EXPECT_EQ(outcome(clone.try_verify(old_token)), "ok");  // a hit, shared by the clone
  EXPECT_FALSE(jwt->try_verify(old_token + " ").has_value()) << "a different text is no hit";
  clock_.advance(1s);  // at exp the entry no longer counts: full verification with k2
  EXPECT_EQ(name_of(jwt->try_get_claims<StandardClaims>(old_token)), "JwtTokenInvalid");
}

TEST(ExpiringMap, BoundedDroppingExpiredEntriesFirst) {
  // The verified-token and claims caches: present while now < expiry; a full map sheds its
  // expired entries first, then the one that expires first.
  detail::ExpiringMap<int, std::uint64_t> map(3);
  map.insert("a", 1, 10, 0);
  map.insert("b", 2, 20, 0);
  map.insert("c", 3, 30, 0);
  EXPECT_EQ(map.find("a", 9), 1);
  EXPECT_EQ(map.find("a", 10), std::nullopt);
  map.insert("d", 4, 40, 15);  // full: "a" has expired and goes
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find("b", 15), 2);
  map.insert("e", 5, 50, 15);  // full, nothing expired: "b" expires first and goes
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find("b", 15), std::nullopt);
  EXPECT_EQ(map.find("c", 15), 3);
  map.insert("c", 6, 60, 15);  // a replacement takes no extra room
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find("c", 55), 6);
  map.insert("f", 7, 70, 100);  // everything has expired: all of it goes
  EXPECT_EQ(map.size(), 1u);
}

TEST_F(JwtVerifyTest, ClaimRules) {
  Jwt plain = hmac_verifier();
  Jwt with_aud = hmac_verifier([](JwtBuilder& b) { b.audience({"a", "b"}); });
  Jwt with_iss = hmac_verifier([](JwtBuilder& b) { b.issuer("x"); });
  const struct {
    const char* name;
    const Jwt* jwt;
    json extra;
    const char* expected;
  } kCases[] = {
      {"no audience expected, none named", &plain, json::object(), "ok"},
      {"no audience expected, empty list", &plain, {{"aud", json::array()}}, "ok"},
      {"no audience expected, a string", &plain, {{"aud", "a"}}, "invalid audience"},
      {"no audience expected, a list", &plain, {{"aud", {"a"}}}, "invalid audience"},
      {"audience shared", &with_aud, {{"aud", {"c", "b"}}}, "ok"},
      {"audience not shared", &with_aud, {{"aud", {"c"}}}, "invalid audience"},
      {"audience expected, none named", &with_aud, json::object(), "missing required claim"},
      {"issuer expected, none named", &with_iss, json::object(), "missing required claim"},
      {"another issuer", &with_iss, {{"iss", "y"}}, "invalid issuer"},
      {"the issuer", &with_iss, {{"iss", "x"}}, "ok"},
      {"expired beyond the leeway", &plain, {{"exp", now() - 61}}, "expired"},
      {"expired within the leeway", &plain, {{"exp", now() - 60}}, "ok"},
      {"no exp", &plain, {{"exp", nullptr}}, "missing required claim"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json payload = claims(c.extra);
    if (payload["exp"].is_null()) payload.erase("exp");
    auto r = c.jwt->try_verify(mint(payload, hmac_key("k")));
    const std::string got = outcome(r);
    if (std::string(c.expected) == "ok") {
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << got;
    }
  }
}

TEST_F(JwtVerifyTest, ClaimsForms) {
  Jwt jwt = hmac_verifier([](JwtBuilder& b) { b.audience({"a"}); });
  const std::string single_aud = mint(claims({{"aud", "a"}, {"role", "r"}}), hmac_key("k"));
  auto single = jwt.try_get_claims<StandardClaims>(single_aud);
  ASSERT_TRUE(single.has_value()) << outcome(single);
  EXPECT_EQ(single->aud, (std::vector<std::string>{"a"}));
  auto as_json = jwt.try_get_claims<json>(single_aud);
  ASSERT_TRUE(as_json.has_value());
  EXPECT_EQ((*as_json)["role"], "r");
  auto as_map = jwt.try_get_claims<config::MetadataMap>(single_aud);
  ASSERT_TRUE(as_map.has_value());
  EXPECT_EQ(as_map->inner.at("aud"), config::MetadataValue{std::string("a")});

  const std::string list_aud = mint(claims({{"aud", {"a"}}, {"role", "r"}}), hmac_key("k"));
  auto standard = jwt.try_get_claims<StandardClaims>(list_aud);
  ASSERT_TRUE(standard.has_value()) << outcome(standard);
  EXPECT_EQ(standard->aud, (std::vector<std::string>{"a"}));
  EXPECT_EQ(standard->custom.inner.at("role"), config::MetadataValue{std::string("r")});

  // RFC 7519 makes the issuer one string: a list holding the expected one is refused in every
  // form, as the standard claims refuse it.
  Jwt with_iss = hmac_verifier([](JwtBuilder& b) { b.issuer("x"); });
  for (const json& iss : {json::array({"x"}), json::array({"x", "y"}), json(7)}) {
    SCOPED_TRACE(iss.dump());
    const std::string listed = mint(claims({{"iss", iss}}), hmac_key("k"));
    for (const std::string& form : {outcome(with_iss.try_get_claims<StandardClaims>(listed)),
                                    outcome(with_iss.try_get_claims<json>(listed)),
                                    outcome(with_iss.try_get_claims<config::MetadataMap>(listed))})
      EXPECT_NE(form, "ok");
  }
  EXPECT_EQ(outcome(with_iss.try_get_claims<json>(mint(claims({{"iss", "x"}}), hmac_key("k")))),
            "ok");

  // A null custom claim has no MetadataMap form.
  const std::string with_null = mint(claims({{"aud", {"a"}}, {"gone", nullptr}}), hmac_key("k"));
  EXPECT_EQ(name_of(jwt.try_get_claims<config::MetadataMap>(with_null)), "JwtTokenInvalid");
  EXPECT_TRUE(jwt.try_get_claims<json>(with_null).has_value());

  const struct {
    const char* payload;
    bool ok;
  } kStandard[] = {
      {R"({"exp":1,"sub":"a","sub":"b"})", false},
      {R"({"exp":-1})", false},
      {R"({"exp":1.5})", false},
      {R"({"exp":"1"})", false},
      {R"({"sub":"a"})", false},
      {R"({"exp":1,"iat":null,"iss":null})", true},
      {R"({"exp":1,"aud":["x",1]})", false},
      {R"({"exp":1,"aud":"x"})", true},
      {R"({"exp":1,"aud":7})", false},
      {R"([1])", false},
  };
  for (const auto& c : kStandard) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(read_standard_claims(c.payload).has_value(), c.ok);
  }
}

TEST_F(JwtVerifyTest, CandidateKeysAreTriedInTurn) {
  const std::string two =
      key_set({hmac_jwk("wrong", std::nullopt), hmac_jwk("right", std::nullopt)});
  const std::string only_wrong = key_set({hmac_jwk("wrong", std::nullopt)});
  const std::string rs_first =
      key_set({hmac_jwk("right", "k1", "RS256"), hmac_jwk("right", std::nullopt)});
  // A key-set verifier looks the keys up by the token's issuer: any issuer, for a static set.
  const std::string token = mint(claims({{"iss", "any"}}), hmac_key("right"));
  const std::string token_k1 =
      mint(claims({{"iss", "any"}}), hmac_key("right"), jose::Algorithm::HS256, "k1");
  EXPECT_EQ(outcome(key_set_verifier(two).try_verify(token)), "ok");
  auto wrong = key_set_verifier(only_wrong).try_verify(token);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(std::get<AuthError::JwtTokenInvalid>(wrong.error().kind).cause.kind,
            jose::JoseError::Kind::InvalidSignature);
  // The kid selects a key of another algorithm: the check fails at once.
  auto mismatch = key_set_verifier(rs_first).try_verify(token_k1);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(std::get<AuthError::JwtTokenInvalid>(mismatch.error().kind).cause.kind,
            jose::JoseError::Kind::InvalidAlgorithm);
  // With no key at all the synchronous check can only defer; the asynchronous one says so.
  const Jwt empty = key_set_verifier(key_set({}));
  EXPECT_EQ(name_of(empty.try_verify(token)), "WouldBlockOn");
  EXPECT_EQ(outcome(get<StandardClaims>(empty, token)),
            "no suitable key found in JWKS for token header");
}

TEST_F(JwtVerifyTest, KeySelection) {
  const std::string set = key_set({
      hmac_jwk("one", "dup"),
      hmac_jwk("two", "dup"),
      hmac_jwk("three", "hs384", "HS384"),
      hmac_jwk("enc", "enc", "RSA1_5"),
      hmac_jwk("bare", "bare", std::nullopt),
  });
  CachedJwks cached(*jose::parse_jwk_set(set), clock_.now(), std::nullopt);
  auto header = [](std::optional<std::string> kid, jose::Algorithm alg = jose::Algorithm::HS256) {
    auto h = jose::Header::for_algorithm(alg);
    h.kid = std::move(kid);
    return h;
  };
  const struct {
    const char* name;
    jose::Header header;
    std::string expected;  // "n keys" or the error
  } kCases[] = {
      {"duplicate kid: the first", header("dup"), "1 keys"},
      {"kid of another alg", header("hs384"), "1 keys"},
      {"unknown kid falls back to alg", header("nope"), "2 keys"},
      {"no kid: every key of the alg", header(std::nullopt), "2 keys"},
      {"an encryption alg by kid", header("enc"), "unsupported key algorithm: RSA1_5"},
      {"no alg by kid", header("bare"), "no suitable key found in JWKS for token header"},
      {"nothing fits", header(std::nullopt, jose::Algorithm::HS512),
       "no suitable key found in JWKS for token header"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto keys = cached.select_keys(c.header);
    EXPECT_EQ(keys ? std::to_string(keys->size()) + " keys" : keys.error().text(), c.expected);
  }
  // A key the library refuses (an empty HMAC secret) fails the selections that reach it and
  // leaves the other keys of its set usable.
  CachedJwks with_refused(
      *jose::parse_jwk_set(key_set({hmac_jwk("", "empty"), hmac_jwk("good", "good", "HS384")})),
      clock_.now(), std::nullopt);
  EXPECT_EQ(name_of(with_refused.select_keys(header("empty"))), "JwtTokenInvalid");
  EXPECT_EQ(name_of(with_refused.select_keys(header(std::nullopt))), "JwtTokenInvalid");
  EXPECT_EQ(name_of(with_refused.select_keys(header("good", jose::Algorithm::HS384))), "ok");

  CachedJwks fresh(*jose::parse_jwk_set(set), clock_.now(), rt::Duration(10s));
  clock_.advance(10s);
  EXPECT_FALSE(fresh.expired_at(clock_.now()));  // an age equal to the ttl is still valid
  clock_.advance(1ns);
  EXPECT_TRUE(fresh.expired_at(clock_.now()));
}

TEST_F(JwtVerifyTest, WellKnownUrls) {
  const struct {
    const char* issuer;
    const char* discovery;
  } kCases[] = {
      {"https://idp.example/realms/main/",
       "https://idp.example/realms/main/.well-known/openid-configuration"},
      {"https://idp.example", "https://idp.example/.well-known/openid-configuration"},
      {"https://idp.example/a//", "https://idp.example/a/.well-known/openid-configuration"},
      {"https://idp.example/a?q=1", "https://idp.example/a/.well-known/openid-configuration?q=1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.issuer);
    EXPECT_EQ(*well_known_url(c.issuer, "/.well-known/openid-configuration"), c.discovery);
  }
  EXPECT_EQ(name_of(well_known_url("not a url", "/x")), "UrlParseError");
}

TEST_F(JwtVerifyTest, StaticKeySetsNeverGoToTheNetwork) {
  auto resolver =
      KeyResolver::with_static_jwks(*jose::parse_jwk_set(key_set({hmac_jwk("k", "a")})));
  auto header = jose::Header::for_algorithm(jose::Algorithm::HS256);
  EXPECT_EQ(name_of(resolver->resolve_cached("not even a url", header)), "ok");
  header.alg = jose::Algorithm::HS512;
  EXPECT_EQ(name_of(io_.run(resolver->resolve("https://nowhere.invalid", header))),
            "JwksNoSuitableKey");
}

class ResolverTest : public JwtVerifyTest {
 protected:
  std::shared_ptr<KeyResolver> resolver() { return KeyResolver::make({&clock_, &clock_}); }
  AuthResult<CandidateKeys> resolve(const std::shared_ptr<KeyResolver>& r, std::string issuer,
                                    std::optional<std::string> kid = "k1",
                                    jose::Algorithm alg = jose::Algorithm::HS256) {
    auto h = jose::Header::for_algorithm(alg);
    h.kid = std::move(kid);
    return io_.run(r->resolve(std::move(issuer), h));
  }
  const std::string jwks_ = key_set({hmac_jwk("secret", "k1")});
  testing::FakeIdp idp_{io_};
};

TEST_F(ResolverTest, Discovery) {
  const std::string base = idp_.base();
  const std::string other_port = "http://127.0.0.1:1/jwks";
  const struct {
    const char* name;
    int status;
    std::string document;
    std::string issuer;
    std::string expected;
  } kCases[] = {
      {"issuer with a trailing slash", 200,
       json{{"issuer", base + "/"}, {"jwks_uri", base + "/jwks"}}.dump(), base, "ok"},
      {"no issuer member", 200, json{{"jwks_uri", base + "/jwks"}}.dump(), base, "ok"},
      {"issuer in other case", 200,
       json{{"issuer", "HTTP://127.0.0.1"}, {"jwks_uri", base + "/jwks"}}.dump(), base,
       "OIDC discovery 'issuer' mismatch: expected '" + base + "', got 'HTTP://127.0.0.1'"},
      {"key set on another port", 200, json{{"issuer", base}, {"jwks_uri", other_port}}.dump(),
       base,
       "OIDC discovery field 'jwks_uri' URL '" + other_port +
           "' does not share origin with issuer"},
      {"key set not a URL", 200, json{{"issuer", base}, {"jwks_uri", "::"}}.dump(), base,
       "URL parse error"},
      {"404 falls back", 404, "{}", base, "fallback"},
      {"HTML falls back", 200, "<html></html>", base, "fallback"},
      {"an array falls back", 200, "[1]", base, "fallback"},
      {"a redirect is not followed", 302, "", base, "fallback"},
  };
  idp_.answer("/jwks", 200, jwks_);
  idp_.answer("/.well-known/jwks.json", 200, key_set({hmac_jwk("secret", "fallback")}));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    idp_.answer("/.well-known/openid-configuration", c.status, c.document,
                {{"Location", base + "/good-discovery"}});
    auto r = resolver();
    if (c.expected == "fallback") {
      EXPECT_EQ(outcome(resolve(r, c.issuer, "fallback")), "ok");
      EXPECT_EQ(
          outcome(r->resolve_cached(c.issuer, jose::Header::for_algorithm(jose::Algorithm::HS256))),
          "ok");
    } else {
      auto got = resolve(r, c.issuer);
      EXPECT_EQ(got ? "ok" : got.error().text(), c.expected);
    }
  }
  EXPECT_EQ(idp_.count("/good-discovery"), 0u);
}

TEST_F(ResolverTest, DownloadFailures) {
  idp_.serve_discovery(jwks_);
  const struct {
    int status;
    std::string body;
    std::string expected;
  } kCases[] = {
      {404, "", "failed to fetch JWKS for issuer - status_code: 404 Not Found"},
      {302, "", "failed to fetch JWKS for issuer - status_code: 302 Found"},  // not followed
      {200, "{\"keys\":[{\"kty\":\"nope\"}]}", "JSON serialization error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    idp_.answer("/jwks", c.status, c.body, {{"Location", idp_.base() + "/elsewhere"}});
    EXPECT_EQ(resolver()->resolve_cached(idp_.base(), {}).error().text(),
              "no cached JWKS for issuer: " + idp_.base());
    auto r = resolve(resolver(), idp_.base());
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expected);
  }
  EXPECT_EQ(idp_.count("/elsewhere"), 0u);
}

TEST_F(ResolverTest, ExpiredSetsAreRefreshedLazily) {
  idp_.serve_discovery(jwks_);
  auto r = resolver();
  ASSERT_EQ(outcome(resolve(r, idp_.base())), "ok");
  const auto header = [] {
    auto h = jose::Header::for_algorithm(jose::Algorithm::HS256);
    h.kid = "k1";
    return h;
  }();
  clock_.advance(kKeySetTtl + 1s);
  EXPECT_EQ(r->resolve_cached(idp_.base(), header).error().text(),
            "cached JWKS expired for issuer: " + idp_.base());
  idp_.answer("/jwks", 500, "");
  EXPECT_EQ(name_of(resolve(r, idp_.base())), "JwtFetchJwksFailed");
  EXPECT_EQ(name_of(r->resolve_cached(idp_.base(), header)), "JwksCacheExpired");
  clock_.advance(kKeySetRefetchInterval);
  idp_.answer("/jwks", 200, jwks_);
  EXPECT_EQ(outcome(resolve(r, idp_.base())), "ok");
  EXPECT_EQ(outcome(r->resolve_cached(idp_.base(), header)), "ok");
}

TEST_F(ResolverTest, UnknownKeyIdsCannotMakeTheNodeHammerItsProvider) {
  idp_.serve_discovery(jwks_);
  auto r = resolver();
  // Many callers at once: one download.
  std::vector<std::future<AuthResult<CandidateKeys>>> calls;
  auto h = jose::Header::for_algorithm(jose::Algorithm::HS256);
  h.kid = "k1";
  for (int i = 0; i < 8; ++i) {
    calls.push_back(asio::co_spawn(io_.io(), r->resolve(idp_.base(), h), asio::use_future));
  }
  for (auto& c : calls) EXPECT_EQ(outcome(c.get()), "ok");
  EXPECT_EQ(idp_.count("/jwks"), 1u);
  EXPECT_EQ(idp_.count("/.well-known/openid-configuration"), 1u);

  // Keys the cached set does not have (an unknown id, of an algorithm no key offers): no
  // download until the interval has passed, then one.
  const auto hs512 = jose::Algorithm::HS512;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(name_of(resolve(r, idp_.base(), "unknown-" + std::to_string(i), hs512)),
              "JwksNoSuitableKey");
  }
  EXPECT_EQ(idp_.count("/jwks"), 1u);
  clock_.advance(kKeySetRefetchInterval);
  EXPECT_EQ(name_of(resolve(r, idp_.base(), "unknown", hs512)), "JwksNoSuitableKey");
  EXPECT_EQ(idp_.count("/jwks"), 2u);

  // A failed download is answered from memory for the interval.
  auto failing = resolver();
  idp_.answer("/jwks", 503, "");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome(resolve(failing, idp_.base())),
              "failed to fetch JWKS for issuer - status_code: 503 Service Unavailable");
  }
  EXPECT_EQ(idp_.count("/jwks"), 3u);
  clock_.advance(kKeySetRefetchInterval);
  idp_.answer("/jwks", 200, jwks_);
  EXPECT_EQ(outcome(resolve(failing, idp_.base())), "ok");
  EXPECT_EQ(idp_.count("/jwks"), 4u);
}

TEST_F(ResolverTest, RequestsHaveATimeLimit) {
  idp_.serve_discovery(jwks_);
  idp_.hang("/jwks");
  auto r = resolver();
  auto h = jose::Header::for_algorithm(jose::Algorithm::HS256);
  auto pending = asio::co_spawn(io_.io(), r->resolve(idp_.base(), h), asio::use_future);
  ASSERT_TRUE(testing::wait_until([&] { return idp_.count("/jwks") == 1; }));
  ASSERT_TRUE(testing::wait_until([&] { return clock_.num_sleepers() == 1; }));
  clock_.advance(9s);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(name_of(pending.get()), "HttpError");
}

TEST_F(ResolverTest, AsynchronousVerification) {
  idp_.serve_discovery(jwks_);
  Jwt jwt = resolving_verifier(idp_.base());
  const std::string token =
      mint(claims({{"iss", idp_.base()}}), hmac_key("secret"), jose::Algorithm::HS256, "k1");
  EXPECT_EQ(name_of(jwt.try_get_claims<config::MetadataMap>(token)), "WouldBlockOn");
  auto got = get(jwt, token);
  ASSERT_TRUE(got.has_value()) << outcome(got);
  EXPECT_EQ(got->inner.at("iss"), config::MetadataValue{idp_.base()});
  EXPECT_EQ(outcome(jwt.try_verify(token)), "ok");
  // Verified once, the token is known even while the provider is unreachable.
  idp_.answer("/.well-known/openid-configuration", 500, "");
  idp_.answer("/jwks", 500, "");
  EXPECT_EQ(name_of(get(jwt, token)), "ok");

  const std::size_t requests = idp_.count("/jwks");
  const struct {
    const char* name;
    json payload;
    const char* expected;
  } kCases[] = {
      {"another issuer", claims({{"iss", "https://other.example"}}), "JwtTokenInvalid"},
      {"the issuer with a trailing slash", claims({{"iss", idp_.base() + "/"}}), "JwtTokenInvalid"},
      {"no issuer", claims(), "JwtMissingIssuer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_of(get(jwt, mint(c.payload, hmac_key("secret")))), c.expected);
  }
  EXPECT_EQ(idp_.count("/jwks"), requests);

  // Without an expected issuer only what is cached is used: nothing is fetched.
  Jwt open = resolving_verifier(std::nullopt);
  EXPECT_EQ(name_of(get(open, mint(claims({{"iss", idp_.base()}}), hmac_key("secret")))),
            "JwksCacheMiss");
  EXPECT_EQ(idp_.count("/jwks"), requests);
}

// RFC 7519 lets "aud" be one string or an array of strings: every kind of verifier takes both.
TEST_F(ResolverTest, EveryVerifierTakesAnAudienceAsOneStringOrAList) {
  idp_.serve_discovery(jwks_);
  const std::vector<std::string> expected{"fabric"};
  const struct {
    const char* name;
    Jwt jwt;
  } kVerifiers[] = {
      {"single key", hmac_verifier([&](JwtBuilder& b) { b.audience(expected); })},
      {"key set", key_set_verifier(jwks_, expected)},
      {"resolved keys", resolving_verifier(idp_.base(), expected)},
  };
  // The HMAC verifier's key is "k", the key sets' "secret".
  const struct {
    const char* name;
    json aud;
    const char* expected;
  } kTokens[] = {
      {"one string", "fabric", "ok"},
      {"a list", {"other", "fabric"}, "ok"},
      {"another string", "other", "JwtTokenInvalid"},
      {"another list", {"other"}, "JwtTokenInvalid"},
      {"not text", 7, "JwtTokenInvalid"},
  };
  for (const auto& v : kVerifiers) {
    SCOPED_TRACE(v.name);
    const std::string secret = std::string(v.name) == "single key" ? "k" : "secret";
    for (const auto& t : kTokens) {
      SCOPED_TRACE(t.name);
      const std::string token = mint(claims({{"iss", idp_.base()}, {"aud", t.aud}}),
                                     hmac_key(secret), jose::Algorithm::HS256, "k1");
      auto got = get<StandardClaims>(v.jwt, token);
      EXPECT_EQ(name_of(got), t.expected) << outcome(got);
      if (got) {
        EXPECT_TRUE(std::ranges::find(*got->aud, "fabric") != got->aud->end());
      }
      EXPECT_EQ(name_of(v.jwt.try_get_claims<config::MetadataMap>(token)), t.expected);
    }
  }
}

TEST(IdentityFromClaims, PublicKeyThenSubject) {
  const struct {
    const char* claims;
    const char* expected;
  } kCases[] = {
      {R"({"sub":"s","pubkey":"p"})", "s p"},
      {R"({"id":"i","custom_claims":{"pubkey":"p"}})", "i p"},
      {R"({"sub":"s","id":"i","pubkey":"p"})", "s p"},
      {R"({"sub":"s","pubkey":7})", "public key not found in identity claims"},
      {R"({})", "public key not found in identity claims"},
      {R"({"pubkey":"p","sub":1})", "subject not found in identity claims"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.claims);
    auto r = identity_from_claims(json::parse(c.claims));
    EXPECT_EQ(r ? r->first + " " + r->second : r.error().text(), c.expected);
  }
}

}  // namespace
}  // namespace parlanx::fabric::auth
