/*
 * Checks how build_oidc_token_provider() chooses where an OIDC client's credentials come from: a
 * refresh token file, an inline refresh token, a client secret or, with none of these set, the
 * credentials file under the home directory. The cases start from base(), set the fields they need
 * and look at the built provider or at the text from error_of(). Files are written to the
 * fixture's temporary directory, which ScopedHome can turn into the home directory. Other cases
 * cover the sharing of one refresh token manager and the masking of secrets in diagnostic texts.
 */
#include "fabric/auth/client_provider.h"

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "common/error.h"
#include "log/capture.h"
#include "net_test_util.h"

namespace parlanx::fabric::auth {
namespace {

using net::testing::TempDir;
using testing::ScopedHome;
using testing::write_in_place;

class BuildProviderTest : public ::testing::Test {
 protected:
  std::string path(const char* name) { return (dir_.path() / name).string(); }
  // Sets the issuer alone. Built as it stands, this config has no source of its own and falls
  // through to the stored credentials.
  config::oidc::Config base() {
    config::oidc::Config c;
    c.issuer_url = "https://idp.example.com";
    return c;
  }
  // Can be called repeatedly in a test: an existing directory is no error, and the file then holds
  // the new text. It is found only once the home directory points at dir_.
  void write_credentials(const std::string& yaml) {
    std::filesystem::create_directories(dir_.path() / ".kovactl");
    write_in_place(dir_.path() / ".kovactl" / "credentials.yaml", yaml);
  }
  // Folds both outcomes into one text that a test can compare. The provider is dropped on return,
  // so a successful call here keeps no shared manager alive.
  std::string error_of(const config::oidc::Config& c) {
    auto p = build_oidc_token_provider(c);
    if (p) return "built";
    return common::error_chain(p.error());
  }

  TempDir dir_;
};

TEST_F(BuildProviderTest, TheFirstSourceThatIsSetWins) {
  write_in_place(dir_.path() / "rt", "from-file\n");
  // All three sources are set at once and then removed in order of precedence, so each build shows
  // which one comes next.
  auto c = base();
  c.client_id = "cli";
  c.refresh_token_file = path("rt");
  c.refresh_token = "inline";
  c.client_secret = "secret";
  auto p = build_oidc_token_provider(c);
  ASSERT_TRUE(p.has_value()) << common::error_chain(p.error());
  ASSERT_EQ(p->kind(), OidcClientProvider::Kind::RefreshToken);
  EXPECT_EQ(p->refresh_token()->current_refresh_token(), "from-file");

  c.refresh_token_file.reset();
  // p is still alive with the same issuer and client id, yet this build yields "inline": the two
  // token sources do not share a manager.
  auto inline_p = build_oidc_token_provider(c);
  EXPECT_EQ(inline_p->refresh_token()->current_refresh_token(), "inline");
  c.refresh_token.reset();
  auto cc = build_oidc_token_provider(c);
  ASSERT_EQ(cc->kind(), OidcClientProvider::Kind::ClientCredentials);
  // The key is issuer, client id and scope joined by colons. Without a scope the last part is
  // empty and the key ends in a colon.
  EXPECT_EQ(cc->client_credentials()->cache_key(), "https://idp.example.com:cli:");
  c.scope = "a b";
  EXPECT_EQ(build_oidc_token_provider(c)->client_credentials()->cache_key(),
            "https://idp.example.com:cli:a b");

  // Right after construction there is no token, for either kind.
  EXPECT_EQ(p->get_token().error().text(), "no token available");
  EXPECT_EQ(cc->get_token().error().text(), "no token available");
}

TEST_F(BuildProviderTest, ClientIdIsRequiredByTheFirstThreeSources) {
  write_in_place(dir_.path() / "rt", "r");
  const struct {
    const char* name;
    std::function<void(config::oidc::Config&)> set;
  } kCases[] = {
      {"token file", [&](auto& c) { c.refresh_token_file = path("rt"); }},
      {"inline", [](auto& c) { c.refresh_token = "r"; }},
      {"secret", [](auto& c) { c.client_secret = "s"; }},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Every row starts from a new base(), so exactly one source is set when the client id is found
    // missing.
    auto c = base();
    k.set(c);
    EXPECT_EQ(error_of(c), "client id cannot be empty");
    c.client_id = "";  // an empty text counts as set
    EXPECT_EQ(error_of(c), "built");
  }
}

TEST_F(BuildProviderTest, TokenFiles) {
  log::ScopedCapture capture;
  write_in_place(dir_.path() / "blank", "\n\n  \n");
  auto c = base();
  c.client_id = "cli";
  c.refresh_token_file = path("blank");
  // A file of nothing but white space gives no token. The caller sees only the general error,
  // while the log names the file.
  EXPECT_EQ(error_of(c), "no identity provider configured");
  EXPECT_EQ(capture.count(log::Level::Error, "token file " + path("blank") + " is empty"), 1u);

  // A missing access-token file is logged; the provider starts without an initial token.
  write_in_place(dir_.path() / "rt", "r1");
  c.refresh_token_file = path("rt");
  c.access_token_file = path("missing-at");
  EXPECT_EQ(error_of(c), "built");
  EXPECT_EQ(capture.events().back().level, log::Level::Error);
  // Only the start of the message is compared, because the text after the colon is the reason for
  // the failed read.
  EXPECT_EQ(capture.events().back().message.rfind(
                "failed to read token file " + path("missing-at") + ": ", 0),
            0u);
}

TEST_F(BuildProviderTest, IssuerChecksOfBothKinds) {
  auto c = base();
  c.client_id = "cli";
  c.refresh_token = "r";
  // The refresh token kind drops all the trailing slashes, however many there are.
  c.issuer_url = "https://idp.example.com///";
  EXPECT_EQ(build_oidc_token_provider(c)->refresh_token()->issuer(), "https://idp.example.com");
  // Plain http is accepted for localhost; the private network address below is refused.
  c.issuer_url = "http://localhost:8080";
  EXPECT_EQ(error_of(c), "built");
  c.issuer_url = "http://192.168.1.10//";
  EXPECT_EQ(error_of(c),
            "internal auth error\nCaused by:\n  -> OIDC issuer URL must use https (got: "
            "http://192.168.1.10)");
  // The refresh token has to go first, since it would win over the client secret. This kind then
  // reports the issuer with its slashes, where the other reports it trimmed.
  c.refresh_token.reset();
  c.client_secret = "s";
  EXPECT_EQ(error_of(c),
            "internal auth error\nCaused by:\n  -> OIDC issuer URL must use https (got: "
            "http://192.168.1.10//)");
  c.issuer_url = "http://localhost:8080/";
  EXPECT_EQ(build_oidc_token_provider(c)->client_credentials()->settings().issuer_url,
            "http://localhost:8080/");  // kept as configured
  c.issuer_url = "::not a url";
  EXPECT_EQ(error_of(c).rfind("internal auth error\nCaused by:\n  -> URL parse error\n  -> ", 0),
            0u);
}

TEST_F(BuildProviderTest, StoredCredentials) {
  ScopedHome home(dir_.path().string());
  auto c = base();
  EXPECT_EQ(error_of(c), "no identity provider configured");  // no file

  write_credentials(
      "client_id: stored-cli\nissuer: https://idp.example.com/\nrefresh_token: rt-1\n"
      "access_token: at-1\n");
  EXPECT_EQ(error_of(c), "no identity provider configured");  // a trailing "/" is a mismatch
  // An empty issuer matches whatever the file holds. The stored one is then trimmed like a
  // configured one, so its "/" is gone from the provider.
  c.issuer_url = "";
  auto p = build_oidc_token_provider(c);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->refresh_token()->issuer(), "https://idp.example.com");  // the stored issuer
  EXPECT_EQ(p->refresh_token()->client_id(), "stored-cli");
  c.client_id = "configured-cli";
  // The issuer now equals the stored text, slash included, so the file is accepted and the
  // configured client id takes the place of the stored one.
  c.issuer_url = "https://idp.example.com/";
  write_credentials(
      "client_id: stored-cli\nissuer: https://idp.example.com/\nrefresh_token: rt-2\n");
  EXPECT_EQ(build_oidc_token_provider(c)->refresh_token()->client_id(), "configured-cli");

  write_credentials("client_id: cli\nissuer: https://idp.example.com\naccess_token: at\n");
  c.issuer_url = "https://idp.example.com";
  EXPECT_EQ(error_of(c), "no identity provider configured");  // no refresh token
  write_credentials("client_id: cli\nissuer: https://idp.example.com\nrefresh_token: null\n");
  EXPECT_EQ(error_of(c), "no identity provider configured");
  write_credentials("client_id: cli\nissuer: x\nissuer: y\nrefresh_token: r\n");
  EXPECT_EQ(error_of(c), "no identity provider configured");  // a key given twice
  // The config still has "configured-cli" as its client id, yet the file is refused: a configured
  // id replaces a stored one but does not make up for its absence.
  write_credentials("issuer: https://idp.example.com\nrefresh_token: r\n");
  EXPECT_EQ(error_of(c), "no identity provider configured");  // no client_id
}

TEST_F(BuildProviderTest, OnlyANonEmptyHomeNamesTheCredentialsFile) {
  // A credentials file in the working directory is never taken for the user's.
  write_credentials("client_id: cli\nissuer: https://idp.example.com\nrefresh_token: r\n");
  const auto cwd = std::filesystem::current_path();
  // Joining an empty home with the relative path would find the file just written. Its issuer
  // matches and it has a refresh token, so error_of() would then say "built".
  std::filesystem::current_path(dir_.path());
  {
    ScopedHome empty(std::string(""));
    EXPECT_EQ(error_of(base()), "no identity provider configured");
  }
  {
    ScopedHome unset(std::nullopt);
    EXPECT_EQ(error_of(base()), "no identity provider configured");
  }
  // The working directory belongs to the whole process, so later tests would otherwise start in
  // this one's directory. The checks above use EXPECT, so a failed one still gets here.
  std::filesystem::current_path(cwd);
}

TEST_F(BuildProviderTest, ConnectionsOfOneSourceShareOneManager) {
  write_in_place(dir_.path() / "rt", "r");
  auto c = base();
  c.client_id = "cli";
  c.refresh_token_file = path("rt");
  // Held as optionals so that the test can drop both copies before its end.
  std::optional<OidcClientProvider> a = *build_oidc_token_provider(c);
  std::optional<OidcClientProvider> b = *build_oidc_token_provider(c);
  EXPECT_TRUE(*a->refresh_token() == *b->refresh_token());
  c.refresh_token_file = (dir_.path() / "." / "rt").string();  // the same file, spelt otherwise
  EXPECT_TRUE(*build_oidc_token_provider(c)->refresh_token() == *a->refresh_token());
  // The client id is part of what makes a source the same; the file path alone is not enough.
  c.client_id = "other";
  EXPECT_FALSE(*build_oidc_token_provider(c)->refresh_token() == *a->refresh_token());

  // Once every copy is gone, the next build starts afresh from the file.
  c.client_id = "cli";
  a.reset();
  b.reset();
  // The file is rewritten only after both resets. With a copy still alive, the build would join
  // the shared manager, which holds "r".
  write_in_place(dir_.path() / "rt", "r2");
  EXPECT_EQ(build_oidc_token_provider(c)->refresh_token()->current_refresh_token(), "r2");
}

TEST_F(BuildProviderTest, DiagnosticTextsMaskSecrets) {
  RefreshTokenSettings s;
  s.refresh_token = "rt-secret";
  s.issuer = "https://idp";
  s.client_id = "cli";
  s.client_secret = "cs-secret";
  s.initial_access_token = "at-secret";
  // The whole text is compared, so a field added to the output has to be added here too. An
  // optional secret shows that it is set, as Some(<redacted>), but not its value.
  EXPECT_EQ(debug_text(s),
            "RefreshTokenSettings { refresh_token: <redacted>, issuer: \"https://idp\", client_id: "
            "\"cli\", client_secret: Some(<redacted>), initial_access_token: Some(<redacted>), "
            "persister: None, reloader: None }");
  EXPECT_EQ(debug_text(OidcProviderSettings{"cli", "abc", "https://idp", std::nullopt, {}}),
            "OidcTokenProvider { client_id: \"cli\", client_secret: <redacted>, issuer_url: "
            "\"https://idp\", scope: None }");
}

}  // namespace
}  // namespace parlanx::fabric::auth
