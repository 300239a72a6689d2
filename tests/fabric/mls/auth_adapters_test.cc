// The real token providers and verifiers serving group security: members whose leaves carry
// tokens signed by a JWT signer or a shared secret form a group, and leaves whose tokens the
// verifier refuses (tampered, expired, for another audience, keys only a download could give)
// are refused with the identity provider's texts, by the provider and by the group.
#include "fabric/mls/auth_adapters.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "common/json/document.h"
#include "crypto/encoding/base64.h"
#include "fabric/auth/jwt.h"
#include "fabric/mls/identity_provider.h"
#include "fabric/mls/mls.h"
#include "fakes.h"
#include "rt/clock.h"

namespace parlanx::fabric::mls {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::run;
using testing::text_of;

// Opening of the text that both the identity provider and the group give for a refused token. The
// tests append a cause and compare the whole string, so a change to this wording must be made here
// too.
constexpr std::string_view kRefused =
    "identity verification failed: could not get claims from token: ";

// HS256 is symmetric: the same secret wrapped as Encoding signs and wrapped as Decoding verifies,
// so this one helper serves both sides. The secret is given inline as data.
config::Key hs256(std::string secret) {
  return config::Key{config::Algorithm::HS256,
                     config::KeyFormat::Pem,
                     {config::KeyData::Kind::Data, std::move(secret)}};
}

// The application's authentication set-up: one JWT issuer (its signing secret, audience and
// issuer name) and one shared secret, with a virtual calendar clock for token times.
class AuthAdaptersTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kJwtSecret = "jwt-signing-secret-of-the-test-issuer-0123";
  static constexpr std::string_view kNodeSecret = "shared-secret-of-the-fabric-nodes-0123456789";

  // The default lifetime of 36000 s is 10 h, so default tokens outlive the 2 h by which the tests
  // advance the clock, while a 60 s token does not. An empty subject leaves the claim unset, as
  // the verifier's config and the "no subject" case need.
  config::jwt::Config jwt_config(std::string subject, std::string audience = "fabric",
                                 std::uint64_t lifetime_secs = 36000) {
    config::jwt::Config c;
    c.claims.issuer = "https://issuer.test";
    c.claims.audience = std::vector<std::string>{std::move(audience)};
    if (!subject.empty()) c.claims.subject = std::move(subject);
    c.duration = config::Duration::seconds(lifetime_secs);
    // The signing key is only the default; callers that verify, discover keys or sign with another
    // secret overwrite it after the call.
    c.key = config::jwt_key::Encoding{hs256(std::string(kJwtSecret))};
    return c;
  }
  // Set-up failures throw, because a gtest ASSERT cannot be used in a function that returns a
  // value.
  std::shared_ptr<auth::AuthProvider> jwt_provider(config::jwt::Config c) {
    auto jwt = auth::build_jwt_signer(io_.get_executor(), c, &clock_);
    if (!jwt) throw std::runtime_error(jwt.error().text());
    return auth::make_jwt_auth_provider(*std::move(jwt));
  }
  // Starts from the signer's own config so that issuer and audience match what jwt_provider puts
  // into tokens, and swaps only the key. No subject is set, so one verifier serves the tokens of
  // alice and bob alike.
  std::shared_ptr<const auth::AuthVerifier> jwt_verifier() {
    config::jwt::Config c = jwt_config("");
    c.key = config::jwt_key::Decoding{hs256(std::string(kJwtSecret))};
    auto jwt = auth::build_jwt_verifier(io_.get_executor(), c, &clock_);
    if (!jwt) throw std::runtime_error(jwt.error().text());
    return auth::make_jwt_auth_verifier(*std::move(jwt));
  }
  // Each instance has the same secret and differs only in its id, which is why the one made for
  // "verifier" can check tokens issued by "alice" or "bob".
  std::shared_ptr<auth::SharedSecret> shared_secret(std::string id) {
    auth::SharedSecretSettings s(std::move(id), std::string(kNodeSecret));
    // Token times must come from the fixture's virtual clock; otherwise advancing it would have no
    // bearing on these tokens.
    s.clock = &clock_;
    auto secret = auth::SharedSecret::make(std::move(s));
    if (!secret) throw std::runtime_error(secret.error().text());
    return *std::move(secret);
  }
  // client: an initialised MLS client over `provider` and `verifier`.
  std::unique_ptr<MlsClient> client(std::shared_ptr<auth::AuthProvider> provider,
                                    std::shared_ptr<const auth::AuthVerifier> verifier,
                                    bool suite_flag = false) {
    auto c = std::make_unique<MlsClient>(make_credential_source(std::move(provider)),
                                         make_claims_verifier(std::move(verifier)));
    // Set before initialize, so that the client's start-up already runs with the chosen suite.
    c->set_mls_suite_flag(suite_flag);
    auto ok = run(c->initialize());
    if (!ok) throw std::runtime_error(ok.error().text());
    return c;
  }

  boost::asio::io_context io_;
  // Signers, verifiers and shared secrets are given this clock's address. Tests keep them in
  // locals, which are destroyed before the fixture's members.
  rt::VirtualClock clock_;
};

// Each case runs the full path with fresh clients: alice creates the group, adds bob from his key
// package, bob joins through the welcome, and only then can he open what alice encrypts.
TEST_F(AuthAdaptersTest, MembersWithRealTokensFormAGroup) {
  // The qualified call is needed because the local has the method's name and already hides it
  // inside its own initialiser.
  const auto jwt_verifier = this->jwt_verifier();
  const auto node_verifier = auth::make_shared_secret_verifier(shared_secret("verifier"));
  const struct {
    const char* name;
    std::shared_ptr<auth::AuthProvider> alice, bob;
    std::shared_ptr<const auth::AuthVerifier> verifier;
    bool suite_flag;
    // Left empty for the shared-secret cases, where bob's identity is compared only with what his
    // provider reports, not with a fixed string.
    std::string bob_subject;
  } kCases[] = {
      {"jwt, P-256 suite", jwt_provider(jwt_config("alice")), jwt_provider(jwt_config("bob")),
       jwt_verifier, false, "bob"},
      {"jwt, X-Wing suite", jwt_provider(jwt_config("alice")), jwt_provider(jwt_config("bob")),
       jwt_verifier, true, "bob"},
      {"shared secret, P-256 suite", auth::make_shared_secret_provider(shared_secret("alice")),
       auth::make_shared_secret_provider(shared_secret("bob")), node_verifier, false, ""},
      {"shared secret, X-Wing suite", auth::make_shared_secret_provider(shared_secret("alice")),
       auth::make_shared_secret_provider(shared_secret("bob")), node_verifier, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto alice = client(c.alice, c.verifier, c.suite_flag);
    auto bob = client(c.bob, c.verifier, c.suite_flag);
    ASSERT_TRUE(alice->create_group().has_value());
    auto kp = bob->generate_key_package();
    ASSERT_TRUE(kp.has_value()) << kp.error().text();
    auto added = alice->add_member(*kp);
    ASSERT_TRUE(added.has_value()) << added.error().text();
    const std::string bob_id = *c.bob->get_id();
    // The member's identity comes out of adding his key package, so this shows that the group and
    // bob's provider agree on who he is.
    EXPECT_EQ(text_of(added->member_identity), bob_id);
    if (!c.bob_subject.empty()) {
      EXPECT_EQ(bob_id, c.bob_subject);
    }
    ASSERT_TRUE(bob->process_welcome(added->welcome_message).has_value());
    auto sealed = alice->encrypt_message(bytes_of("hello bob"), bytes_of("aad"));
    ASSERT_TRUE(sealed.has_value());
    auto opened = bob->decrypt_message(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(text_of(opened->plaintext), "hello bob");

    // The pair the client signs with is the provider's, and the provider's tokens name it.
    const auto keys = c.bob->signing_keys();
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->public_key, bob->cached_identity()->signature_public_key);
    auto claims = c.verifier->try_get_claims(*c.bob->get_token());
    ASSERT_TRUE(claims.has_value());
    auto named = auth::identity_from_claims(*claims);
    ASSERT_TRUE(named.has_value());
    // The second part of the identity is the public key in base64. The match ties the token to the
    // key in the leaf, so a token cannot simply be paired with some other key.
    EXPECT_EQ(named->second, crypto::encoding::base64::encode(keys->public_key));
  }
}

// Calls the identity provider directly, with no group involved. Tokens that must age are made
// before the clock advances; those in the table for another key or audience are made after it, so
// expiry cannot be what refuses them.
TEST_F(AuthAdaptersTest, RefusedTokensGiveTheProvidersTexts) {
  const auto verifier = jwt_verifier();
  const KovaIdentityProvider ids(make_claims_verifier(verifier));
  const auto node_verifier = auth::make_shared_secret_verifier(shared_secret("verifier"));
  const KovaIdentityProvider node_ids(make_claims_verifier(node_verifier));

  const std::string good = *jwt_provider(jwt_config("alice"))->get_token();
  // flip changes one character inside a token's final tag (not its last one, whose low bits
  // are only padding).
  const auto flip = [](std::string t) {
    char& c = t[t.size() - 10];
    // Choosing between two letters guarantees a change whatever the character was: 'A' becomes
    // 'B', anything else becomes 'A'.
    c = c == 'A' ? 'B' : 'A';
    return t;
  };
  const std::string tampered = flip(good);
  std::string tampered_claims = good;  // the payload's first character changed
  const auto dot = tampered_claims.find('.');
  // The payload begins after the first dot. Its JSON opens with '{"', which base64url encodes with
  // a leading 'e', so here 'e' becomes 'f' while the signature still covers the old text.
  tampered_claims[dot + 1] = tampered_claims[dot + 1] == 'e' ? 'f' : 'e';
  config::jwt::Config other_key = jwt_config("alice");
  other_key.key = config::jwt_key::Encoding{hs256("another-signing-secret-0123456789abcdef")};
  // Valid for 60 s from now, so it has to be issued before the advance below; issued afterwards it
  // would still be fresh.
  const std::string short_lived = *jwt_provider(jwt_config("alice", "fabric", 60))->get_token();
  const std::string node_token =
      flip(*auth::make_shared_secret_provider(shared_secret("n"))->get_token());

  // A verifier that finds keys through the issuer's discovery has none cached yet.
  config::jwt::Config discovery = jwt_config("");
  discovery.key = config::jwt_key::Autoresolve{};
  auto resolving = auth::build_jwt_verifier(io_.get_executor(), discovery, &clock_);
  ASSERT_TRUE(resolving.has_value());
  const KovaIdentityProvider resolving_ids(
      make_claims_verifier(auth::make_jwt_auth_verifier(*std::move(resolving))));

  clock_.advance(2h);  // the short-lived token is past its expiry and leeway
  const struct {
    const char* name;
    const KovaIdentityProvider* ids;
    std::string token;
    std::string cause;
  } kCases[] = {
      {"signature tampered", &ids, tampered, "token invalid"},
      {"claims tampered", &ids, tampered_claims, "token invalid"},
      {"signed with another key", &ids, *jwt_provider(other_key)->get_token(), "token invalid"},
      {"expired", &ids, short_lived, "token invalid"},
      {"wrong audience", &ids, *jwt_provider(jwt_config("alice", "elsewhere"))->get_token(),
       "token invalid"},
      {"keys only a download gives", &resolving_ids, good,
       "operation would block on async I/O; call async variant"},
      {"shared-secret tag tampered", &node_ids, node_token, "token invalid"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A basic credential carries the token's bytes as its identity, the form in which the provider
    // reads a token from a leaf.
    auto got = c.ids->identity_from_credential(crypto::mls::Credential::basic(bytes_of(c.token)));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<MlsError::VerificationFailed>());
    EXPECT_EQ(got.error().text(), std::string(kRefused) + c.cause);
  }
  // The untouched long-lived token still passes the same provider.
  auto alice = ids.identity_from_credential(crypto::mls::Credential::basic(bytes_of(good)));
  // At 2 h into its 10 h lifetime this token is still good, which shows that the refusals above
  // come from the tokens and not from the provider or the moved clock.
  ASSERT_TRUE(alice.has_value()) << alice.error().text();
  EXPECT_EQ(alice->subject, "alice");
}

// The same refusals seen through add_member, with a check that a failed add leaves the group as it
// was.
TEST_F(AuthAdaptersTest, GroupRefusesKeyPackagesOfRefusedTokens) {
  const auto verifier = jwt_verifier();
  auto alice = client(jwt_provider(jwt_config("alice")), verifier);
  ASSERT_TRUE(alice->create_group().has_value());
  // Carol's client starts and makes a key package although the verifier does not accept her
  // audience; the refusal comes only when alice tries to add her.
  auto for_elsewhere = client(jwt_provider(jwt_config("carol", "elsewhere")), verifier);
  auto short_lived = client(jwt_provider(jwt_config("dave", "fabric", 60)), verifier);
  const auto kp_elsewhere = for_elsewhere->generate_key_package();
  const auto kp_short = short_lived->generate_key_package();
  ASSERT_TRUE(kp_elsewhere.has_value() && kp_short.has_value());
  // Moved only after both key packages exist, so dave's carries a token that has since expired:
  // 7200 s have passed against a lifetime of 60 s.
  clock_.advance(2h);
  for (const auto* kp : {&*kp_elsewhere, &*kp_short}) {
    auto refused = alice->add_member(*kp);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), std::string(kRefused) + "token invalid");
  }
  // Alice is still alone and no commit has moved the epoch on from 0, the value of a newly created
  // group.
  EXPECT_EQ(alice->num_members(), 1u);
  EXPECT_EQ(alice->epoch(), 0u);
}

TEST_F(AuthAdaptersTest, ProviderFailuresReachTheClient) {
  // A static token can take no key pair; a signer without subject has no identity.
  std::string dir = (std::filesystem::temp_directory_path() / "mls-adapters-XXXXXX").string();
  // mkdtemp replaces the X characters in place, hence the mutable string; afterwards dir holds the
  // real path.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::filesystem::path path = std::filesystem::path(dir) / "token";
  // The temporary stream is closed at the end of this statement, so the token is fully on disk
  // before the provider reads it.
  std::ofstream(path) << *jwt_provider(jwt_config("erin"))->get_token() << "\n";
  auto static_jwt = auth::static_jwt_provider_from_file(io_.get_executor(), path.string());
  std::filesystem::remove_all(dir);  // the token was read when the provider was made
  ASSERT_TRUE(static_jwt.has_value()) << static_jwt.error().text();
  const struct {
    const char* name;
    std::shared_ptr<auth::AuthProvider> provider;
    std::string text;
  } kCases[] = {
      {"static token", auth::make_jwt_auth_provider(*std::move(static_jwt)),
       "identity provider error: MLS is not supported by this provider"},
      {"no subject", jwt_provider(jwt_config("")),
       "identity provider error: token invalid: missing subject claim"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built directly and not through client(), which would throw on the very failure this case is
    // meant to inspect.
    MlsClient m(make_credential_source(c.provider), make_claims_verifier(jwt_verifier()));
    auto got = run(m.initialize());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.text);
  }
}

}  // namespace
}  // namespace parlanx::fabric::mls
