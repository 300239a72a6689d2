// The client-credentials provider against a real OpenID provider (oidc-provider) and against a
// scripted one (oauth2-mock-server), with its timers on the virtual clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auth_test_util.h"
#include "common/error.h"
#include "crypto/encoding/base64.h"
#include "fabric/auth/client_auth.h"
#include "fabric/auth/idp_client.h"
#include "fabric/auth/oidc.h"
#include "idp_peer.h"
#include "log/capture.h"

namespace parlanx::fabric::auth {
namespace {

namespace asio = boost::asio;
using net::testing::IoThread;
using testing::MockProvider;
using testing::RealProvider;
using testing::wait_until;
using namespace std::chrono_literals;
using json = nlohmann::json;

class ClientCredentialsTest : public ::testing::Test {
 protected:
  // parked waits until `n` timers wait on the virtual clock: the refresh task's, once it sleeps
  // (the background tests time their requests on the real clock, so only the task's timers are
  // on the virtual one).
  void parked(std::size_t n = 1) {
    ASSERT_TRUE(wait_until([&] { return clock_.num_sleepers() == n; }));
  }
  // renewed waits until `done` holds after the clock moved to a renewal. A renewal that failed
  // (its request timed out on a loaded machine) parks the task for the 30 s retry: the clock is
  // then moved on by that interval, so a slow answer cannot stall the test.
  bool renewed(const std::function<bool()>& done) {
    for (int tries = 0; tries < 6; ++tries) {
      if (wait_until(done, 5s)) return true;
      if (clock_.num_sleepers() == 1 && !done()) clock_.advance(kRefreshInterval);
    }
    return done();
  }
  std::string chain_of(const AuthResult<std::string>& r) {
    return r ? "token" : common::error_chain(r.error());
  }

  IoThread io_;
  rt::VirtualClock clock_;
  rt::Clock* real_ = &rt::system_clock();
};

TEST_F(ClientCredentialsTest, RealProviderTokensAreFetchedCachedAndRenewed) {
  RealProvider idp;
  config::oidc::Config oidc;
  oidc.issuer_url = idp.issuer();
  oidc.client_id = "svc";
  oidc.client_secret = RealProvider::kSvcSecret;
  config::ClientConfig c;
  c.auth = oidc;
  auto auth = io_.run(setup_client_auth(c, clock_));
  ASSERT_TRUE(auth.has_value()) << common::error_chain(auth.error());
  const auto first = auth->authorization();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->rfind("Bearer ", 0), 0u);

  // A resource server checking it with jose accepts it.
  auto claims = testing::verify_with_jose(idp.issuer(), first->substr(7));
  EXPECT_EQ(claims["client_id"], "svc") << claims.dump();
  EXPECT_EQ(claims["iss"], idp.issuer());

  const auto* p = auth->oidc()->client_credentials();
  const std::uint64_t stored = unix_seconds(clock_);
  auto entry = p->token_cache().entry(p->cache_key());
  EXPECT_EQ(entry->expires_at, stored + 3600);
  EXPECT_EQ(entry->refresh_at, stored + 2400);

  // Cached: every request gets the same token, until two thirds of its life have passed.
  parked();
  clock_.advance(2399s);
  parked();
  EXPECT_EQ(auth->authorization(), first);
  clock_.advance(1s);
  ASSERT_TRUE(renewed([&] { return auth->authorization() != first; }));
  parked();
  entry = p->token_cache().entry(p->cache_key());
  EXPECT_EQ(entry->refresh_at, unix_seconds(clock_) + 2400);  // two thirds of the new life
  EXPECT_EQ(testing::verify_with_jose(idp.issuer(), auth->authorization()->substr(7))["client_id"],
            "svc");
}

TEST_F(ClientCredentialsTest, BeforeTheFirstTokenRequestsGoOutWithoutACredential) {
  log::ScopedCapture capture;
  MockProvider idp;
  idp.script(io_, {{"discovery", {{{"status", 500}, {"body", "<html/>"}}}}});
  config::oidc::Config oidc;
  oidc.issuer_url = idp.issuer();
  oidc.client_id = "id";
  oidc.client_secret = "secret";
  config::ClientConfig c;
  c.auth = oidc;
  c.tls_setting.insecure = true;
  c.headers = {{"authorization", "Configured"}};
  auto auth = io_.run(setup_client_auth(c, clock_));
  ASSERT_TRUE(auth.has_value());  // a failed first fetch does not fail the set-up
  EXPECT_EQ(capture.count(log::Level::Warn, "Warning: Failed to fetch initial token"), 1u);
  EXPECT_EQ(
      capture.count(log::Level::Warn, "Auth is enabled without TLS. This is not recommended."), 1u);
  EXPECT_FALSE(auth->authorization().has_value());
  RequestHeaders h;
  auth->apply(h);
  EXPECT_EQ(h, (RequestHeaders{{"authorization", "Configured"}}));  // left as configured
}

TEST_F(ClientCredentialsTest, TokenRequestAndItsFailures) {
  MockProvider idp;
  const std::string iss = idp.issuer();
  const std::string html = "<html>error</html>";
  const struct {
    const char* name;
    json script;
    std::string issuer_suffix;
    std::optional<std::string> scope;
    std::string result;  // "token", or the error chain
  } kCases[] = {
      {"success", json::object(), "", std::nullopt, "token"},
      {"status 404 with {}",
       {{"discovery", {{{"status", 404}, {"body", "{}"}}}}},
       "",
       std::nullopt,
       "token_endpoint not found in discovery document"},
      {"an error page",
       {{"discovery", {{{"status", 500}, {"body", html}, {"content_type", "text/html"}}}}},
       "",
       std::nullopt,
       "HTTP request error\nCaused by:\n  -> error decoding response body: the body is not JSON"},
      // A redirect is not followed.
      {"redirect",
       {{"discovery", {{{"status", 302}, {"headers", {{"location", iss + "/elsewhere"}}}}}}},
       "",
       std::nullopt,
       "HTTP request error\nCaused by:\n  -> error decoding response body: the body is not JSON"},
      {"token endpoint on another port",
       {{"discovery", {{{"body", json{{"token_endpoint", "http://127.0.0.1:1/token"}}.dump()}}}}},
       "",
       std::nullopt,
       "OIDC discovery field 'token_endpoint' URL 'http://127.0.0.1:1/token' does not share "
       "origin with issuer"},
      {"no authorization endpoint",
       {{"discovery", {{{"body", json{{"token_endpoint", iss + "/token"}}.dump()}}}}},
       "",
       "a b",
       "token"},
      {"bad authorization endpoint",
       {{"discovery",
         {{{"body", json{{"token_endpoint", iss + "/token"}, {"authorization_endpoint", "no url"}}
                        .dump()}}}}},
       "",
       std::nullopt,
       "URL parse error"},
      {"error response",
       {{"token",
         {{{"status", 401},
           {"body",
            json{{"error", "invalid_client"}, {"error_description", "bad secret"}}.dump()}}}}},
       "",
       std::nullopt,
       "OAuth2 request error: Server returned error response: invalid_client: bad secret"},
      {"not a token response",
       {{"token", {{{"body", "not json"}}}}},
       "",
       std::nullopt,
       "OAuth2 request error: Failed to parse server response"},
      {"issuer with a trailing slash", json::object(), "/", std::nullopt, "HTTP request error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    idp.reset(io_);
    idp.script(io_, c.script);
    auto p =
        OidcTokenProvider::make({"my id", "s/ecret", iss + c.issuer_suffix, c.scope, {}}, clock_);
    ASSERT_TRUE(p.has_value());
    auto r = io_.run(p->fetch_client_credentials_token());
    EXPECT_EQ(chain_of(r).substr(0, c.result.size()), c.result) << chain_of(r);
    EXPECT_EQ(p->get_token().has_value(), r.has_value());  // the cache is untouched on failure
    auto seen = idp.requests(io_);
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], c.issuer_suffix + "/.well-known/openid-configuration");
    EXPECT_EQ(seen[0]["user_agent"], "VEXMAR Kova Auth OAuth2");
    if (c.result == "token") {
      ASSERT_EQ(seen.size(), 2u);
      // The client authenticates with HTTP Basic over the form-urlencoded identifier and secret.
      EXPECT_EQ(seen[1]["authorization"],
                "Basic " + crypto::encoding::base64::encode(std::string("my+id:s%2Fecret")));
      EXPECT_EQ(seen[1]["body"], c.scope ? "grant_type=client_credentials&scope=a+b"
                                         : "grant_type=client_credentials");
    }
  }
}

TEST_F(ClientCredentialsTest, LifetimesOfStoredTokens) {
  MockProvider idp;
  const struct {
    json token;  // members replaced in the mock's answer
    std::uint64_t expires, refresh, usable;
  } kCases[] = {
      {{{"expires_in", nullptr}}, 3600, 2400, 3540},
      {{{"expires_in", 90}}, 90, 60, 75},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token.dump());
    idp.script(io_, {{"token", {{{"token", c.token}}}}});
    auto p = OidcTokenProvider::make({"id", "secret", idp.issuer(), std::nullopt, {}}, clock_);
    const std::uint64_t now = unix_seconds(clock_);
    ASSERT_TRUE(io_.run(p->fetch_client_credentials_token()).has_value());
    auto e = p->token_cache().entry(p->cache_key());
    EXPECT_EQ(e->expires_at, now + c.expires);
    EXPECT_EQ(e->refresh_at, now + c.refresh);
    EXPECT_EQ(e->usable_until, now + c.usable);
  }
}

TEST_F(ClientCredentialsTest, RequestsHaveAWholeRequestTimeLimit) {
  MockProvider idp;
  idp.script(io_, {{"discovery", {{{"delay_ms", 60000}, {"body", "{}"}}}}});
  auto p = OidcTokenProvider::make({"id", "secret", idp.issuer(), std::nullopt, {}}, clock_);
  auto pending = asio::co_spawn(io_.io(), p->fetch_client_credentials_token(), asio::use_future);
  ASSERT_TRUE(wait_until([&] { return idp.count(io_, "/.well-known/openid-configuration") == 1; }));
  clock_.advance(kDefaultIdpTimeout - 1s);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<AuthError::HttpError>()) << common::error_chain(r.error());
}

TEST_F(ClientCredentialsTest, RenewsAMissingOrExpiredTokenWithBackOff) {
  log::ScopedCapture capture;
  MockProvider idp;
  const json down = {{"status", 503}, {"body", "<html>down</html>"}, {"content_type", "text/html"}};
  auto outage = [&](int n) { return json{{"discovery", json(std::vector<json>(n, down))}}; };
  idp.script(io_, outage(1));
  auto p = OidcTokenProvider::make({"id", "secret", idp.issuer(), std::nullopt, {}}, clock_, real_);
  io_.run(p->initialize());  // the first fetch fails: initialize still returns
  EXPECT_EQ(capture.count(log::Level::Warn, "Warning: Failed to fetch initial token"), 1u);
  EXPECT_FALSE(p->get_token().has_value());
  io_.run(p->initialize());  // later calls return at once
  parked();
  clock_.advance(kRefreshInterval);  // the missing token is fetched on the next try
  ASSERT_TRUE(wait_until([&] { return p->get_token().has_value(); }));
  const auto first = *p->get_token();

  // An outage across the whole renewal window: every 30 s tick tries, each failure is logged
  // twice, and the token in hand serves until 60 s before its expiry.
  idp.script(io_, outage(100));
  parked();
  clock_.advance(2400s);
  ASSERT_TRUE(wait_until([&] {
    return capture.count(log::Level::Error, "failed to refresh token in background") == 2;
  }));
  EXPECT_EQ(*p->get_token(), first);
  for (int i = 0; i < 40 && p->get_token(); ++i) {
    parked();
    clock_.advance(kRefreshInterval);
    wait_until([&] { return clock_.num_sleepers() == 1; });
  }
  EXPECT_FALSE(p->get_token().has_value());

  // Without a usable token the tries go on, backing off: 30, 60, 120, 240, 300 s apart.
  idp.reset(io_);
  idp.script(io_, outage(100));
  for (int i = 0; i < 20; ++i) {  // 600 s
    parked();
    clock_.advance(kRefreshInterval);
    std::this_thread::sleep_for(20ms);
  }
  const auto tries = idp.count(io_, "/.well-known/openid-configuration");
  EXPECT_GE(tries, 3u);
  EXPECT_LE(tries, 5u);

  // The provider is back: the next try brings a token again, expired entry or not.
  idp.reset(io_);
  for (int i = 0; i < 12 && !p->get_token(); ++i) {
    parked();
    clock_.advance(kRefreshInterval);
    wait_until([&] { return p->get_token().has_value(); }, 200ms);
  }
  ASSERT_TRUE(p->get_token().has_value());
  EXPECT_NE(*p->get_token(), first);
}

TEST_F(ClientCredentialsTest, AShortLivedTokenIsRenewedBeforeItStopsBeingHandedOut) {
  MockProvider idp;
  json short_lived = json::array();
  for (int i = 0; i < 10; ++i) short_lived.push_back({{"token", {{"expires_in", 90}}}});
  idp.script(io_, {{"token", short_lived}});
  auto p = OidcTokenProvider::make({"id", "secret", idp.issuer(), std::nullopt, {}}, clock_, real_);
  io_.run(p->initialize());
  for (int step = 0; step < 20; ++step) {  // 200 s in 10 s steps: never without a token
    parked();
    clock_.advance(10s);
    parked();
    EXPECT_TRUE(p->get_token().has_value()) << "at " << (step + 1) * 10 << " s";
  }
  EXPECT_GE(idp.count(io_, "/token"), 3u);
}

TEST_F(ClientCredentialsTest, RenewalStopsWithTheLastCopyOnly) {
  MockProvider idp;
  std::optional<OidcTokenProvider> first =
      *OidcTokenProvider::make({"id", "secret", idp.issuer(), std::nullopt, {}}, clock_, real_);
  std::optional<OidcTokenProvider> second = *first;  // a copy, as a second connection holds
  io_.run(first->initialize());
  EXPECT_EQ(idp.count(io_, "/token"), 1u);
  first.reset();
  parked();
  clock_.advance(2400s);
  ASSERT_TRUE(renewed([&] { return idp.count(io_, "/token") >= 2; }));
  parked();
  const auto fetched = idp.count(io_, "/token");
  second.reset();
  ASSERT_TRUE(wait_until([&] { return clock_.num_sleepers() == 0; }));
  clock_.advance(4800s);
  // A fresh provider's fetch marks the point: a renewal the clock had woken would have asked for
  // its token before this one does.
  auto marker =
      *OidcTokenProvider::make({"id", "secret", idp.issuer(), std::nullopt, {}}, clock_, real_);
  auto marked = io_.run(marker.fetch_client_credentials_token());
  ASSERT_TRUE(marked.has_value()) << common::error_chain(marked.error());
  EXPECT_EQ(idp.count(io_, "/token"), fetched + 1);
}

}  // namespace
}  // namespace parlanx::fabric::auth
