// Providers and verifiers behind AuthProvider and AuthVerifier: construction from settings,
// what each kind answers, shared state between copies, and the application's auth set-up.
#include "fabric/auth/auth_provider.h"

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "common/json/document.h"
#include "net_test_util.h"
#include "verifier_test_util.h"

namespace parlanx::fabric::auth {
namespace {

using json = nlohmann::json;
using net::testing::IoThread;
using net::testing::TempDir;
using testing::inline_key;

// Both sides have to hold the same secret. It is 32 characters long; the five of "short" further
// down are refused.
const identity::SharedSecret kShared{"node", std::string(32, 's')};

// HS256 uses one key for signing and verifying, so the results for true and false form a matching
// pair. The flag decides only whether the key is wrapped as an encoding or a decoding key.
config::jwt::Config jwt_settings(bool signing) {
  config::jwt::Config c;
  auto key = inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "k");
  if (signing) {
    c.key = config::jwt_key::Encoding{key};
  } else {
    c.key = config::jwt_key::Decoding{key};
  }
  c.claims.subject = "svc";
  return c;
}

// A test's locals are destroyed before the fixture, so providers and verifiers go before the
// thread whose executor they were given.
class DispatchTest : public ::testing::Test {
 protected:
  IoThread io_;
};

TEST_F(DispatchTest, SharedSecretProviderAndVerifierTalkToEachOther) {
  auto provider = bindings_auth_provider(io_.executor(), kShared);
  auto verifier = bindings_auth_verifier(io_.executor(), kShared);
  ASSERT_TRUE(provider.has_value() && verifier.has_value());
  auto token = (*provider)->get_token();
  ASSERT_TRUE(token.has_value());
  // try_verify() answers directly, while verify() and get_claims() are awaited on the I/O thread.
  // One token passes all three, so being verified does not use it up.
  EXPECT_TRUE((*verifier)->try_verify(*token).has_value());
  EXPECT_TRUE(io_.run((*verifier)->verify(*token)).has_value());
  auto claims = io_.run((*verifier)->get_claims(*token));
  ASSERT_TRUE(claims.has_value());
  auto identity = identity_from_claims(*claims);
  ASSERT_TRUE(identity.has_value());
  // The first half of the identity is the token's subject, which has to be the provider's own id
  // for peers to recognise it.
  EXPECT_EQ(identity->first, *(*provider)->get_id());
  EXPECT_TRUE((*provider)->has_signing_keys());

  // A restored identity keeps the id and makes tokens the same verifier accepts.
  auto exported = (*provider)->export_identity();
  ASSERT_TRUE(exported.has_value());
  auto restored = (*provider)->with_exported_identity(*exported);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*(*restored)->get_id(), *(*provider)->get_id());
  EXPECT_TRUE((*verifier)->try_verify(*(*restored)->get_token()).has_value());
}

TEST_F(DispatchTest, JwtProviderAndVerifier) {
  auto provider = bindings_auth_provider(io_.executor(), jwt_settings(true));
  auto verifier = bindings_auth_verifier(io_.executor(), jwt_settings(false));
  ASSERT_TRUE(provider.has_value() && verifier.has_value());
  const std::string token = *(*provider)->get_token();
  auto claims = (*verifier)->try_get_claims(token);
  ASSERT_TRUE(claims.has_value());
  auto identity = identity_from_claims(*claims);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->first, "svc");

  // Installed keys are what tokens advertise, and what export gives.
  auto fresh = generate_signing_key_pair();
  // Copied before the pair is moved into the provider, because the checks below still need the
  // public key.
  const auto pub = fresh->public_key;
  ASSERT_TRUE((*provider)->install_signing_keys(*std::move(fresh)).has_value());
  // The token is still signed with the HMAC key, so the verifier accepts it unchanged. The
  // installed pair shows up only in its "pubkey" claim.
  auto after = (*verifier)->try_get_claims(*(*provider)->get_token());
  EXPECT_EQ((*after)["pubkey"], crypto::encoding::base64::encode(pub));
  EXPECT_EQ((*provider)->export_identity()->signature_public_key, pub);
  EXPECT_EQ((*provider)->export_identity()->id, "svc");

  // A signer without subject has no id but still exports an identity.
  auto anonymous_settings = jwt_settings(true);
  // The missing subject is an error for get_id() but only an empty id for export_identity().
  anonymous_settings.claims.subject.reset();
  auto anonymous = bindings_auth_provider(io_.executor(), anonymous_settings);
  EXPECT_EQ((*anonymous)->get_id().error().text(), "token invalid: missing subject claim");
  EXPECT_EQ((*anonymous)->export_identity()->id, "");
}

TEST_F(DispatchTest, StaticTokenProvidersHaveNoSigningKeys) {
  TempDir dir;
  // The text is no decodable JWT, and the provider hands it out all the same, without the line
  // break.
  testing::write_in_place(dir.path() / "token", "a.b.c\n");
  auto provider =
      bindings_auth_provider(io_.executor(), identity::StaticJwt{(dir.path() / "token").string()});
  ASSERT_TRUE(provider.has_value());
  EXPECT_FALSE((*provider)->has_signing_keys());
  EXPECT_EQ((*provider)->signing_keys().error().text(), "MLS is not supported by this provider");
  EXPECT_EQ((*provider)->install_signing_keys({}).error().text(),
            "MLS is not supported by this provider");
  EXPECT_FALSE((*provider)->export_identity().has_value());
  // Taking over an identity succeeds here although exporting one fails. The empty identity changes
  // nothing, and the token still comes from the file.
  EXPECT_EQ(*(*(*provider)->with_exported_identity({}))->get_token(), "a.b.c");
}

TEST_F(DispatchTest, SettingsOfKindNoneAndFailedConstructions) {
  auto no_provider = bindings_auth_provider(io_.executor(), identity::None{});
  EXPECT_EQ(no_provider.error().message, "Cannot create AuthProvider from None variant");
  auto no_verifier = bindings_auth_verifier(io_.executor(), identity::None{});
  EXPECT_EQ(no_verifier.error().kind, BindingsProviderError::Kind::InvalidArgument);
  EXPECT_EQ(no_verifier.error().message, "Cannot create AuthVerifier from None variant");
  auto short_secret = bindings_auth_verifier(io_.executor(), identity::SharedSecret{"n", "short"});
  EXPECT_EQ(short_secret.error().message, "hmac key is too short");
  // The same key bytes could verify HS256, but they are wrapped as an encoding key, and the
  // verifier accepts only a decoding key or a resolver.
  auto signer_as_verifier = bindings_auth_verifier(io_.executor(), jwt_settings(true));
  EXPECT_EQ(signer_as_verifier.error().message, "missing decoding key or autoresolve is disabled");

  // An application whose provider cannot make a token is refused before it exists.
  auto refused = io_.run(prepare_app_auth(io_.executor(), jwt_settings(false), kShared));
  EXPECT_EQ(refused.error().message, "no private key available for signing");
  auto ready = io_.run(prepare_app_auth(io_.executor(), kShared, kShared));
  ASSERT_TRUE(ready.has_value());
  // Both sides were given kShared, so the application can verify its own token.
  EXPECT_TRUE(ready->verifier->try_verify(*ready->provider->get_token()).has_value());
}

TEST_F(DispatchTest, VerifierCopiesShareTheVerifiedTokenCache) {
  auto jwt = build_jwt_verifier(io_.executor(), jwt_settings(false));
  ASSERT_TRUE(jwt.has_value());
  auto verifier = make_jwt_auth_verifier(*jwt);
  // The copy is made before any token is verified, and the verifier holds another. The count of 1
  // seen through the copy can therefore only come from a shared cache.
  const Jwt copy = *jwt;
  // The key matches jwt_settings(). The expiry counts seconds from 1970 and lies in the year 2100,
  // so the token does not run out.
  auto token = testing::mint({{"sub", "x"}, {"exp", 4102444800}}, testing::hmac_key("k"));
  EXPECT_TRUE(verifier->try_verify(token).has_value());
  EXPECT_EQ(copy.num_verified_tokens(), 1u);
}

}  // namespace
}  // namespace parlanx::fabric::auth
