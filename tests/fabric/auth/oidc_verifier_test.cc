// The server-side OIDC verifier against a scripted provider: construction from settings,
// discovery and its URL rules, key choice, claim checks, the userinfo merge and the claims
// cache.
#include "fabric/auth/oidc_verifier.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auth_test_util.h"
#include "common/error.h"
#include "common/json/document.h"
#include "fabric/auth/token_cache.h"
#include "fake_idp.h"
#include "log/capture.h"
#include "net_test_util.h"
#include "verifier_test_util.h"

namespace parlanx::fabric::auth {
namespace {

namespace jose = crypto::jose;
using json = nlohmann::json;
using net::testing::IoThread;
using net::testing::TempDir;
using testing::key_set;
using testing::mint;
using testing::public_jwk;
using namespace std::chrono_literals;

// Gives the outermost error message without its causes, so a test can compare a whole string such
// as "HTTP request error" exactly, whatever lies beneath it.
template <class T>
std::string text_of(const AuthResult<T>& r) {
  return r ? "ok" : r.error().text();
}

// Each test gets its own scripted provider, IO thread and virtual clock. Only the key files are
// shared by the suite. Members are built in declaration order, so io_ has to stay above idp_,
// which is constructed from it.
class OidcVerifierTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests only read the generated key files, so
  // one directory can serve them all until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    pki_ = new TempDir;
    net::testing::make_test_pki(pki_->path());
  }
  static void TearDownTestSuite() { delete pki_; }
  static jose::EncodingKey ec_key(const char* name) {
    return *jose::EncodingKey::from_ec_pem(net::testing::read_file(pki_->path() / name));
  }

  // The provider publishes key_ as k1. The public half of other_ is not published here, so by
  // default other_ stands for a foreign signer. A test may call serve_discovery again to replace
  // this set-up.
  void SetUp() override {
    key_ = ec_key("server.key");
    other_ = ec_key("ca.key");
    idp_.serve_discovery(key_set({public_jwk(key_, "k1", "ES256")}));
  }
  // Every call gives a new verifier that has loaded nothing yet, so its first get_claims fetches
  // whatever the provider answers at that moment. Both clock arguments are the virtual clock, so
  // only clock_.advance ages what it holds.
  OidcVerifier verifier(std::string audience = "fabric") {
    return OidcVerifier::make(idp_.base(), std::move(audience), {&clock_, &clock_});
  }
  std::uint64_t now() const { return unix_seconds(clock_); }
  // Members in extra replace the defaults of the same name; they cannot remove one, which is why
  // some cases erase a claim afterwards. exp is counted from the virtual time of the call, so a
  // token made after an advance expires later.
  json claims(json extra = json::object()) {
    json c = {{"iss", idp_.base()}, {"sub", "alice"}, {"aud", "fabric"}, {"exp", now() + 600}};
    c.update(extra);
    return c;
  }
  // A kid of nullopt mints a token without one, and a null key means key_. Nothing ties kid to
  // key: "k1" with &other_ gives a token that names the published key but is signed by another.
  std::string token(json payload, std::optional<std::string> kid = "k1",
                    const jose::EncodingKey* key = nullptr) {
    return mint(payload, key ? *key : key_, jose::Algorithm::ES256, std::move(kid));
  }
  AuthResult<config::MetadataMap> get(const OidcVerifier& v, const std::string& t) {
    return io_.run(v.get_claims(t));
  }

  static TempDir* pki_;
  IoThread io_;
  rt::VirtualClock clock_;
  testing::FakeIdp idp_{io_};
  // Both keys need some value at construction; SetUp replaces them with the EC keys before a test
  // body runs.
  jose::EncodingKey key_ = *jose::EncodingKey::from_secret("placeholder");
  jose::EncodingKey other_ = *jose::EncodingKey::from_secret("placeholder");
};
TempDir* OidcVerifierTest::pki_ = nullptr;

// The issuer's host is under the reserved .invalid domain and cannot resolve, so these checks hold
// only while building a verifier contacts nobody.
TEST_F(OidcVerifierTest, BuiltFromSettingsWithoutIo) {
  config::oidc::Config c;
  c.issuer_url = "http://unreachable.invalid";
  c.audience.reset();
  EXPECT_EQ(build_oidc_verifier(c).error().text(), "audience required");
  // An empty audience counts as given; only an absent one is refused above.
  c.audience = "";
  c.jwks_ttl.reset();
  c.timeout = config::Duration::seconds(1);  // a client setting: no effect here
  auto v = build_oidc_verifier(c);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->audience(), "");
  EXPECT_EQ(v->jwks_ttl(), 3600s);
  EXPECT_FALSE(v->has_claim_cache());
  // Zero is a setting of its own, not a missing one: the key-set ttl stays 0 instead of falling
  // back to 3600 s, and the claims cache exists although its entries live for no time.
  c.jwks_ttl = config::Duration::seconds(0);
  c.claim_cache_ttl = config::Duration::seconds(0);
  v = build_oidc_verifier(c);
  EXPECT_EQ(v->jwks_ttl(), 0s);
  EXPECT_TRUE(v->has_claim_cache());
  // The non-blocking call answers from the claims cache alone. Even "x", which is no token at all,
  // gets the would-block answer and not "token invalid".
  EXPECT_EQ(text_of(v->try_get_claims("x")),
            "operation would block on async I/O; call async variant");
  // This many seconds does not fit the clock's duration type. The conversion has to stop at the
  // maximum, since a wrapped value could come out short or negative.
  c.claim_cache_ttl = config::Duration{std::numeric_limits<std::uint64_t>::max(), 0};
  EXPECT_EQ(build_oidc_verifier(c)->claim_cache_ttl(), rt::Duration::max());
}

TEST_F(OidcVerifierTest, VerifiesAndChecksClaims) {
  auto v = verifier();
  auto got = get(v, token(claims()));
  ASSERT_TRUE(got.has_value()) << text_of(got);
  EXPECT_EQ(got->inner.at("sub"), config::MetadataValue{std::string("alice")});
  EXPECT_EQ(text_of(v.try_get_claims(token(claims()))),
            "operation would block on async I/O; call async variant");  // no claims cache

  // The token's iss must equal the configured issuer exactly, so one extra slash fails here, while
  // the discovery document's issuer may differ in trailing slashes. Expiry has 60 s of leeway: exp
  // = now - 60 still passes and now - 61 does not.
  const struct {
    const char* name;
    json payload;
    const char* expected;
  } kCases[] = {
      {"wrong audience", claims({{"aud", "other"}}), "token invalid"},
      {"no audience",
       [&] {
         auto c = claims();
         c.erase("aud");
         return c;
       }(),
       "token invalid"},
      {"no issuer",
       [&] {
         auto c = claims();
         c.erase("iss");
         return c;
       }(),
       "token invalid"},
      {"issuer with a trailing slash", claims({{"iss", idp_.base() + "/"}}), "token invalid"},
      {"issuer in a list", claims({{"iss", json::array({idp_.base()})}}), "token invalid"},
      {"expired", claims({{"exp", now() - 61}}), "token invalid"},
      {"within the leeway", claims({{"exp", now() - 60}}), "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(get(v, token(c.payload))), c.expected);
  }
  // The kid finds the published k1, so the refusal comes from the signature check and not from key
  // lookup.
  EXPECT_EQ(text_of(get(v, token(claims(), "k1", &other_))), "token invalid");  // wrong signer
  EXPECT_EQ(text_of(get(v, "a.b")), "token invalid");
  EXPECT_EQ(idp_.count("/jwks"), 1u);  // one download served them all
}

// Hands key sets straight to verify_with_key_set, so no discovery or download takes part. A token
// without a kid is accepted only if the set holds exactly one key; none and two give the same
// error. Without alg an EC key still works, but an oct key is refused.
TEST_F(OidcVerifierTest, KeyChoice) {
  const struct {
    const char* name;
    std::string jwks;
    std::optional<std::string> kid;
    const char* expected;
  } kCases[] = {
      {"no kid, one key", key_set({public_jwk(key_, "other-id", "ES256")}), std::nullopt, "ok"},
      {"no kid, two keys",
       key_set({public_jwk(key_, "a", "ES256"), public_jwk(other_, "b", "ES256")}), std::nullopt,
       "kid is missing and multiple keys are available"},
      {"no kid, no keys", key_set({}), std::nullopt,
       "kid is missing and multiple keys are available"},
      {"unknown kid", key_set({public_jwk(key_, "k1", "ES256")}), "k9", "key not found: k9"},
      {"EC key without alg", key_set({public_jwk(key_, "k1", std::nullopt)}), "k1", "ok"},
      {"HS256 key", key_set({testing::hmac_jwk("s", "k1", "HS256")}), "k1",
       "unsupported key algorithm: HS256"},
      {"oct key without alg", key_set({testing::hmac_jwk("s", "k1", std::nullopt)}), "k1",
       "JWK does not contain the key algorithm (alg) field"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto set = jose::parse_jwk_set(c.jwks);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(text_of(verifier().verify_with_key_set(token(claims(), c.kid), *set)), c.expected);
  }
}

TEST_F(OidcVerifierTest, DiscoveryRules) {
  const std::string base = idp_.base();
  const std::string jwks = base + "/jwks";
  // An origin includes the port, so another port on the same host is refused. A userinfo endpoint
  // on a foreign origin fails the whole verification, unlike a failed userinfo request, which is
  // tolerated.
  const struct {
    const char* name;
    json doc;
    const char* expected;
  } kCases[] = {
      {"issuer differs only in trailing slashes",
       {{"issuer", base + "//"}, {"jwks_uri", jwks}},
       "ok"},
      {"no issuer", {{"jwks_uri", jwks}}, "OIDC discovery document missing 'issuer' field"},
      {"no key set", {{"issuer", base}}, "openid discovery document missing jwks_uri field"},
      {"key set on another port",
       {{"issuer", base}, {"jwks_uri", "http://127.0.0.1:1/jwks"}},
       "OIDC discovery field 'jwks_uri' URL 'http://127.0.0.1:1/jwks' does not share origin with "
       "issuer"},
      {"userinfo on another host",
       {{"issuer", base},
        {"jwks_uri", jwks},
        {"userinfo_endpoint", "http://evil.example/userinfo"}},
       "OIDC discovery field 'userinfo_endpoint' URL 'http://evil.example/userinfo' does not share "
       "origin with issuer"},
  };
  // The verifier is made anew for each case; a reused one could answer from the document it loaded
  // earlier.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    idp_.answer("/.well-known/openid-configuration", 200, c.doc.dump());
    EXPECT_EQ(text_of(get(verifier(), token(claims()))), c.expected);
  }
  // The status is 200, so it is the undecodable body that produces the error.
  idp_.answer("/.well-known/openid-configuration", 200, "<html>");
  EXPECT_EQ(text_of(get(verifier(), token(claims()))), "HTTP request error");

  // The https rule is applied on first use: make returns a verifier, and get_claims reports the
  // refusal. The non-blocking call below does not get as far as the URL and reports a cache miss.
  auto insecure = OidcVerifier::make("http://idp.example", "fabric", {&clock_, &clock_});
  EXPECT_EQ(text_of(get(insecure, token(claims()))),
            "OIDC issuer URL must use https (got: http://idp.example)");
  EXPECT_EQ(text_of(insecure.try_get_claims(token(claims()))),
            "operation would block on async I/O; call async variant");
}

TEST_F(OidcVerifierTest, UserinfoFromTheSameSubjectFillsMissingClaims) {
  idp_.serve_discovery(key_set({public_jwk(key_, "k1", "ES256")}),
                       json{{"userinfo_endpoint", idp_.base() + "/userinfo"}}.dump());
  // The token carries role but no email, so one userinfo reply can show both rules: a claim of the
  // token wins over the same claim in userinfo, and a claim it lacks is filled in.
  const std::string t = token(claims({{"role", "token-role"}}));
  const struct {
    const char* name;
    int status;
    std::string body;
    bool merged;
  } kCases[] = {
      {"same subject", 200, json{{"sub", "alice"}, {"role", "info-role"}, {"email", "a@x"}}.dump(),
       true},
      {"another subject", 200, json{{"sub", "mallory"}, {"email", "m@x"}}.dump(), false},
      {"no subject", 200, json{{"email", "m@x"}}.dump(), false},
      {"refused", 401, "", false},
      {"not JSON", 200, "<html>", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    idp_.answer("/userinfo", c.status, c.body);
    // Made inside the loop so that each case counts its own log lines from zero.
    log::ScopedCapture capture;
    auto got = get(verifier(), t);
    ASSERT_TRUE(got.has_value()) << text_of(got);
    EXPECT_EQ(got->inner.at("role"), config::MetadataValue{std::string("token-role")});
    EXPECT_EQ(got->inner.contains("email"), c.merged);
    // Only the refused request is logged with this message. A reply with a wrong or missing
    // subject, or one that is not JSON, is dropped without it.
    EXPECT_EQ(capture.count(log::Level::Debug, "userinfo fetch failed, proceeding without"),
              c.status == 401 ? 1u : 0u);
  }
  EXPECT_EQ(idp_.authorization("/userinfo"), "Bearer " + t);

  // The provider now names no userinfo endpoint. Verification still succeeds on the token's claims
  // alone and leaves a debug line.
  idp_.serve_discovery(key_set({public_jwk(key_, "k1", "ES256")}));
  log::ScopedCapture capture;
  auto v = verifier();
  ASSERT_TRUE(get(v, t).has_value());
  EXPECT_EQ(capture.count(log::Level::Debug, "userinfo_endpoint not discovered yet"), 1u);
  EXPECT_EQ(v.userinfo_endpoint(), std::nullopt);
}

TEST_F(OidcVerifierTest, ASilentUserinfoEndpointCostsAtMostTenSeconds) {
  idp_.serve_discovery(key_set({public_jwk(key_, "k1", "ES256")}),
                       json{{"userinfo_endpoint", idp_.base() + "/userinfo"}}.dump());
  idp_.hang("/userinfo");
  auto v = verifier();
  log::ScopedCapture capture;
  auto pending =
      boost::asio::co_spawn(io_.io(), v.get_claims(token(claims())), boost::asio::use_future);
  // Both waits must come before the advance. Once /userinfo has been asked, the requests before it
  // are over, and the one sleeper is then the limit on this request. Advancing before that timer
  // was set would leave its deadline 10 s ahead on a clock nobody moves again.
  ASSERT_TRUE(testing::wait_until([&] { return idp_.count("/userinfo") == 1; }));
  ASSERT_TRUE(testing::wait_until([&] { return clock_.num_sleepers() == 1; }));
  clock_.advance(10s);
  // These 10 s are real time and only keep a broken limit from hanging the test.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto got = pending.get();
  ASSERT_TRUE(got.has_value()) << text_of(got);
  EXPECT_EQ(got->inner.at("sub"), config::MetadataValue{std::string("alice")});
  EXPECT_EQ(capture.count(log::Level::Debug, "userinfo fetch failed, proceeding without"), 1u);
}

// An entry lives until the earlier of its time to live and the token's exp. With a ttl of 300 s,
// the token expiring at 600 s is served until 300 s and the one expiring at 100 s until 100 s.
// Both ends are exclusive: 99 s and 299 s hit, 100 s and 300 s miss. The 60 s leeway of
// verification does not extend an entry.
TEST_F(OidcVerifierTest, ClaimsCacheNeverOutlivesTheToken) {
  auto v = verifier().with_claim_cache_ttl(300s);
  const std::string long_lived = token(claims({{"exp", now() + 600}}));
  const std::string short_lived = token(claims({{"exp", now() + 100}}));
  ASSERT_TRUE(get(v, long_lived).has_value());
  ASSERT_TRUE(get(v, short_lived).has_value());
  EXPECT_TRUE(v.try_get_claims(long_lived).has_value());
  EXPECT_TRUE(v.try_get_claims(short_lived).has_value());
  clock_.advance(99s);
  EXPECT_TRUE(v.try_get_claims(short_lived).has_value());
  clock_.advance(1s);  // the token's exp comes before the cache's time to live
  EXPECT_EQ(text_of(v.try_get_claims(short_lived)),
            "operation would block on async I/O; call async variant");
  clock_.advance(199s);
  EXPECT_TRUE(v.try_get_claims(long_lived).has_value());
  clock_.advance(1s);  // the time to live comes first here
  EXPECT_FALSE(v.try_get_claims(long_lived).has_value());

  // A hit does not ask the provider again; a zero time to live stores but never answers.
  auto zero = verifier().with_claim_cache_ttl(0s);
  // 300 s have passed and this token has 300 s left, so it still verifies. The miss on the next
  // line therefore comes from the zero time to live and not from expiry.
  ASSERT_TRUE(get(zero, long_lived).has_value());
  EXPECT_FALSE(zero.try_get_claims(long_lived).has_value());
}

TEST_F(OidcVerifierTest, KeySetsAreRefreshedAfterTheirTtlAndDownloadsAreGated) {
  auto v = verifier();
  v.set_jwks_ttl(60s);
  ASSERT_TRUE(get(v, token(claims())).has_value());
  // A key published later is unknown until the set is older than its ttl.
  idp_.answer("/jwks", 200,
              key_set({public_jwk(key_, "k1", "ES256"), public_jwk(other_, "k2", "ES256")}));
  const std::string new_key = token(claims(), "k2", &other_);
  // An unknown kid does not trigger a download while the set is fresh; otherwise k2, already
  // published, would be found here.
  EXPECT_EQ(text_of(get(v, new_key)), "key not found: k2");
  clock_.advance(60s);
  EXPECT_EQ(text_of(get(v, new_key)), "key not found: k2");  // still within the ttl
  clock_.advance(1s);
  EXPECT_EQ(text_of(get(v, new_key)), "ok");
  // One download for the first token and one at 61 s, when the set had outlived its 60 s. The two
  // failed lookups in between added none.
  EXPECT_EQ(idp_.count("/jwks"), 2u);

  // A failing provider is asked at most once per interval.
  auto failing = verifier();
  idp_.answer("/.well-known/openid-configuration", 500, "oops");
  // The clock stands still, so all four calls fall within one interval: the first asks the
  // provider, and the others get the same error without a request.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(text_of(get(failing, token(claims()))), "HTTP request error");
  // The count runs over the whole test: two requests are from v, for its first load and its
  // refresh, and one is from the four failing calls.
  EXPECT_EQ(idp_.count("/.well-known/openid-configuration"), 3u);
}

}  // namespace
}  // namespace parlanx::fabric::auth
