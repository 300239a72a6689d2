/*
 * Checks how long a cached access token is handed out and when it is due for renewal, and which
 * issuer and endpoint URLs are accepted. make_cached_token turns a storage time and a lifetime
 * into three absolute times in seconds, and TokenCache compares the caller's `now` with them, so
 * no clock is needed here. The URL tests cover the rule that an issuer must use https unless its
 * host is loopback, and the comparison of two URLs by scheme, host and port.
 */
#include "fabric/auth/token_cache.h"

#include <gtest/gtest.h>

#include "fabric/auth/url.h"

namespace parlanx::fabric::auth {
namespace {

TEST(TokenCache, HandsOutUntilTheMarginAndRenewsFromTwoThirds) {
  TokenCache cache;
  EXPECT_TRUE(cache.token("k", 1000).error().is<AuthError::GetTokenError>());
  EXPECT_FALSE(cache.entry("k").has_value());

  cache.insert("k", make_cached_token("t1", 1000, 3600));
  auto e = cache.entry("k");
  EXPECT_EQ(e->expires_at, 4600u);
  EXPECT_EQ(e->refresh_at, 3400u);                   // two thirds in
  EXPECT_EQ(*cache.token("k", 4539), "t1");          // 61 s of life left
  EXPECT_FALSE(cache.token("k", 4540).has_value());  // 60 s left: no longer handed out

  // One entry per key; the replaced token is gone.
  cache.insert("k", make_cached_token("t2", 2000, 3600));
  // The first token would still be usable at 2000, so getting "t2" shows that insert replaced it.
  EXPECT_EQ(*cache.token("k", 2000), "t2");
  EXPECT_FALSE(cache.token("other", 2000).has_value());
}

TEST(TokenCache, ShortLivedTokensKeepARenewalWindow) {
  // lifetime, refresh at, handed out until (relative to storage at 0)
  const struct {
    std::uint64_t lifetime, refresh, usable;
  } kCases[] = {
      {3600, 2400, 3540}, {360, 240, 300}, {180, 120, 150}, {90, 60, 75}, {30, 20, 25}, {0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lifetime);
    auto t = make_cached_token("t", 0, c.lifetime);
    EXPECT_EQ(t.refresh_at, c.refresh);
    EXPECT_EQ(t.usable_until, c.usable);
    // With a lifetime of zero both times are 0, so the strict order cannot hold.
    if (c.lifetime >= 6) {
      EXPECT_LT(t.refresh_at, t.usable_until);
    }
  }
  // The debug text must show the times but not the token itself.
  EXPECT_EQ(debug_text(make_cached_token("secret-token", 0, 90)),
            "CachedToken { token: <redacted>, expires_at: 90, refresh_at: 60, usable_until: 75 }");
}

TEST(IssuerUrl, SchemeAndLoopbackRules) {
  const struct {
    const char* url;
    const char* error;  // nullptr: accepted
  } kCases[] = {
      {"https://idp.example.com", nullptr},
      {"http://localhost:8080", nullptr},
      {"http://127.0.0.1", nullptr},
      {"http://[::1]:9000/realms/x", nullptr},
      {"ftp://localhost", nullptr},  // any scheme on a loopback host
      {"http://10.0.0.7", "OIDC issuer URL must use https (got: http://10.0.0.7)"},
      {"http://idp.example.com", "OIDC issuer URL must use https (got: http://idp.example.com)"},
      {"not a url", "URL parse error"},
      {"", "URL parse error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto r = validate_issuer_url(c.url);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(IssuerUrl, SameOrigin) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } kCases[] = {
      {"https://idp.example.com", "https://idp.example.com:443/token", true},
      {"https://IDP.example.com/realm", "https://idp.example.com/token", true},
      {"https://idp.example.com", "https://idp.example.com:8443/token", false},
      {"https://idp.example.com", "http://idp.example.com/token", false},
      {"http://127.0.0.1:80", "http://127.0.0.1/token", true},
      {"http://[::1]:9000", "http://[0:0:0:0:0:0:0:1]:9000/t", true},
      {"http://localhost:9000", "http://127.0.0.1:9000/t", false},
      {"custom://h:1", "custom://h:1/x", true},
      {"custom://h", "custom://h:1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(same_origin(*parse_url_origin(c.a), *parse_url_origin(c.b)), c.same);
  }
}

}  // namespace
}  // namespace parlanx::fabric::auth
