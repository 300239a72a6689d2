/*
 * Drives setup_client_auth() through a fixture that gives every set-up the same two configured
 * headers and varies only the auth settings and the insecure flag. The cases look at what apply()
 * or authorization() then yields, at the error chain of a failed set-up and at how often the
 * warning is logged. The fixture's virtual clock goes into the set-up as well, so a test can move
 * the signing time by hand. The header value rule is checked on its own at the end.
 */
#include "fabric/auth/client_auth.h"

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "common/error.h"
#include "common/json/document.h"
#include "crypto/encoding/base64.h"
#include "crypto/jose/jws.h"
#include "log/capture.h"
#include "net_test_util.h"

namespace parlanx::fabric::auth {
namespace {

using net::testing::IoThread;
using net::testing::TempDir;
using testing::replace_by_rename;
using testing::wait_until;
using testing::write_in_place;
using namespace std::chrono_literals;

constexpr std::string_view kWarning = "Auth is enabled without TLS. This is not recommended.";

// The third part is a fixed text, not a signature over the other two, so these tokens suit only
// code that does not verify them. The subject goes into the JSON unescaped and must hold no quote
// or backslash.
std::string token_with_sub(const std::string& sub) {
  return crypto::encoding::base64url::encode(std::string(R"({"alg":"HS256"})")) + "." +
         crypto::encoding::base64url::encode(R"({"sub":")" + sub + R"("})") + ".c2ln";
}

// Names are compared exactly and the first match wins, so callers pass lower case, the form in
// which apply() leaves the names.
std::optional<std::string> header(const RequestHeaders& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return std::nullopt;
}

class ClientAuthTest : public ::testing::Test {
 protected:
  std::expected<ClientAuth, ClientAuthError> setup(config::AuthenticationConfig auth,
                                                   bool insecure = false) {
    config::ClientConfig c;
    c.auth = std::move(auth);
    c.tls_setting.insecure = insecure;
    // The names are in mixed case while the tests expect lower case. The configured Authorization
    // shows whether a scheme's own value replaces it.
    c.headers = {{"X-Tenant", "t1"}, {"Authorization", "Configured"}};
    return io_.run(setup_client_auth(c, clock_));
  }

  TempDir dir_;
  IoThread io_;
  rt::VirtualClock clock_;
};

TEST_F(ClientAuthTest, NoneSendsTheConfiguredHeadersOnlyAndNeverWarns) {
  log::ScopedCapture capture;
  auto auth = setup(config::AuthNone{}, /*insecure=*/true);
  ASSERT_TRUE(auth.has_value());
  // The old x-tenant value has to give way to the configured one instead of standing beside it,
  // while te, which is not configured, has to survive.
  RequestHeaders h{{"x-tenant", "old"}, {"te", "trailers"}};
  auth->apply(h);
  EXPECT_EQ(
      h, (RequestHeaders{{"te", "trailers"}, {"authorization", "Configured"}, {"x-tenant", "t1"}}));
  EXPECT_EQ(capture.count(log::Level::Warn, kWarning), 0u);
}

TEST_F(ClientAuthTest, BasicReplacesAConfiguredAuthorizationAndIsBuiltOnce) {
  log::ScopedCapture capture;
  // The password holds a colon. In Basic credentials the first colon ends the user name, so
  // "user:p:ss" still splits into "user" and "p:ss".
  auto auth = setup(config::basic::Config{"user", "p:ss"}, /*insecure=*/true);
  ASSERT_TRUE(auth.has_value());
  const std::string expected =
      "Basic " + crypto::encoding::base64::encode(std::string("user:p:ss"));
  for (int i = 0; i < 2; ++i) {
    RequestHeaders h;
    auth->apply(h);
    EXPECT_EQ(header(h, "authorization"), expected);
    EXPECT_EQ(header(h, "x-tenant"), "t1");
  }
  // Two apply() calls and one warning: it is not repeated for each request.
  EXPECT_EQ(capture.count(log::Level::Warn, kWarning), 1u);
}

TEST_F(ClientAuthTest, SetUpFailuresAreConfigurationErrorsWithoutAWarning) {
  log::ScopedCapture capture;
  config::jwt::Config decoding;
  decoding.key = config::jwt_key::Decoding{config::Key{
      config::Algorithm::HS256, config::KeyFormat::Pem, {config::KeyData::Kind::Data, "k"}}};
  // Each row gives the whole chain. With both fields empty only the username is reported, because
  // it is checked before the password.
  const struct {
    const char* name;
    config::AuthenticationConfig auth;
    std::string chain;
  } kCases[] = {
      {"both empty", config::basic::Config{"", ""},
       "auth config error\nCaused by:\n  -> username cannot be empty"},
      {"no password", config::basic::Config{"u", ""},
       "auth config error\nCaused by:\n  -> password cannot be empty"},
      {"decoding key", decoding,
       "auth config error\nCaused by:\n  -> internal auth error\n  -> no private key available "
       "for signing"},
      {"no token file", config::static_jwt::Config{{(dir_.path() / "none").string()}},
       "auth config error\nCaused by:\n  -> internal auth error\n  -> file watcher error\n  -> "
       "watch error\n  -> error reading token file: No such file or directory (" +
           (dir_.path() / "none").string() + ")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto auth = setup(c.auth, /*insecure=*/true);
    ASSERT_FALSE(auth.has_value());
    EXPECT_EQ(common::error_chain(auth.error()), c.chain);
  }
  EXPECT_EQ(capture.count(log::Level::Warn, kWarning), 0u);
}

TEST_F(ClientAuthTest, StaticTokenFollowsItsFileWithoutReconnecting) {
  const auto file = dir_.path() / "token";
  write_in_place(file, token_with_sub("a") + "\n");  // the line break is not sent
  auto auth = setup(config::static_jwt::Config{{file.string()}});
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->authorization(), "Bearer " + token_with_sub("a"));
  // A rename puts a different file under the same path, so the new token is seen only if the path
  // is followed and not the file first opened.
  replace_by_rename(file, token_with_sub("b"));
  EXPECT_TRUE(wait_until([&] { return auth->authorization() == "Bearer " + token_with_sub("b"); }));
}

TEST_F(ClientAuthTest, JwtSignsEachRequestAfresh) {
  config::jwt::Config signer;
  signer.claims.subject = "svc";
  signer.key = config::jwt_key::Encoding{config::Key{
      config::Algorithm::HS256, config::KeyFormat::Pem, {config::KeyData::Kind::Data, "k"}}};
  auto auth = setup(signer);
  ASSERT_TRUE(auth.has_value());
  // Reads the issue time out of a newly requested token; 7 is the length of "Bearer ".
  auto iat = [&] {
    auto value = auth->authorization();
    EXPECT_EQ(value->rfind("Bearer ", 0), 0u);
    auto decoded = crypto::jose::decode_unverified(value->substr(7));
    return nlohmann::json::parse(decoded->payload)["iat"].get<std::uint64_t>();
  };
  const auto first = iat();
  clock_.advance(2s);
  // A token kept from the first call would still carry the first time; signing again after the 2 s
  // step gives exactly first + 2.
  EXPECT_EQ(iat(), first + 2);
}

TEST_F(ClientAuthTest, HeaderValueRule) {
  EXPECT_TRUE(is_valid_header_value("Bearer a.b\tc"));
  EXPECT_FALSE(is_valid_header_value("Bearer a\n"));
  EXPECT_FALSE(is_valid_header_value("Bearer a\x7f"));
}

}  // namespace
}  // namespace parlanx::fabric::auth
