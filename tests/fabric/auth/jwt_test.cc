#include "fabric/auth/jwt.h"

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "common/error.h"
#include "common/json/document.h"
#include "crypto/encoding/base64.h"
#include "crypto/jose/jws.h"
#include "fabric/auth/auth_provider.h"
#include "fabric/auth/signing_keys.h"
#include "fabric/auth/token_cache.h"
#include "log/capture.h"
#include "net_test_util.h"
#include "verifier_test_util.h"

namespace parlanx::fabric::auth {
namespace {

namespace jose = crypto::jose;
using net::testing::IoThread;
using net::testing::TempDir;
using testing::inline_key;
using testing::replace_by_rename;
using testing::wait_until;
using testing::write_in_place;
using namespace std::chrono_literals;

config::Key file_key(config::Algorithm alg, config::KeyFormat format,
                     const std::filesystem::path& p) {
  return config::Key{alg, format, {config::KeyData::Kind::File, p.string()}};
}

// An unsigned token with the given payload (the signature is not looked at when reading).
std::string token_with(const std::string& payload_json) {
  return crypto::encoding::base64url::encode(std::string(R"({"alg":"HS256","typ":"JWT"})")) + "." +
         crypto::encoding::base64url::encode(payload_json) + ".c2ln";
}

nlohmann::json payload_of(const std::string& token) {
  auto decoded = jose::decode_unverified(token);
  EXPECT_TRUE(decoded.has_value());
  return nlohmann::json::parse(decoded->payload);
}

class JwtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TempDir;
    net::testing::make_test_pki(pki_->path());
  }
  static void TearDownTestSuite() { delete pki_; }
  static std::string pem(const char* name) { return net::testing::read_file(pki_->path() / name); }
  static jose::DecodingKey ec_public(const char* cert) {
    return *jose::DecodingKey::from_ec_pem(pem(cert));
  }
  static bool verifies(const std::string& token, const jose::DecodingKey& key) {
    auto v = jose::Validation::for_algorithm(jose::Algorithm::ES256);
    v.validate_exp = false;
    v.validate_aud = false;
    return jose::decode(token, key, v).has_value();
  }

  static TempDir* pki_;
  TempDir dir_;
  IoThread io_;
  rt::VirtualClock clock_;
};
TempDir* JwtTest::pki_ = nullptr;

TEST_F(JwtTest, SignedTokenClaimsHeaderAndPublicKey) {
  config::MetadataMap custom;
  custom.inner["role"] = config::MetadataValue{std::string("reader")};
  custom.inner["pubkey"] = config::MetadataValue{std::string("forged")};
  auto build = [&] {
    JwtBuilder b;
    b.issuer("iss-1").audience({"aud-1"}).subject("svc-a").custom_claims(custom).clock(clock_);
    b.private_key(inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "s3cret"));
    return std::move(b).build(io_.executor());
  };
  auto jwt = build();
  ASSERT_TRUE(jwt.has_value()) << jwt.error().text();
  auto token = jwt->get_token();
  ASSERT_TRUE(token.has_value());
  auto header = jose::decode_header(*token);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->kid, "svc-a");
  EXPECT_EQ(header->typ, "JWT");

  auto decoded = jose::decode_unverified(*token);
  const std::uint64_t now = unix_seconds(clock_);
  const std::string pubkey = crypto::encoding::base64::encode(jwt->signature_public_key());
  EXPECT_EQ(decoded->payload, R"({"iss":"iss-1","sub":"svc-a","aud":["aud-1"],"exp":)" +
                                  std::to_string(now + 3600) + R"(,"iat":)" + std::to_string(now) +
                                  R"(,"nbf":)" + std::to_string(now) + R"(,"pubkey":")" + pubkey +
                                  R"(","role":"reader"})");
  EXPECT_EQ(jwt->signature_public_key().size(), 65u);  // an uncompressed P-256 point
  auto v = jwt->validation();
  v.validate_exp = false;
  EXPECT_TRUE(jose::decode(*token, *jose::DecodingKey::from_secret("s3cret"), v).has_value());

  // Another Jwt from the same settings has its own key pair; within one second the claims of
  // two tokens are the same.
  auto other = build();
  EXPECT_NE(other->signature_public_key(), jwt->signature_public_key());
  EXPECT_EQ(payload_of(*jwt->get_token())["iat"], payload_of(*token)["iat"]);
  clock_.advance(1s);
  EXPECT_EQ(payload_of(*jwt->get_token())["iat"].get<std::uint64_t>(), now + 1);

  JwtBuilder plain;
  plain.private_key(inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "k"));
  auto no_sub = std::move(plain).build(io_.executor());
  EXPECT_FALSE(jose::decode_header(*no_sub->get_token())->kid.has_value());
  EXPECT_FALSE(payload_of(*no_sub->get_token()).contains("sub"));
}

// ECDSA signatures are randomised, so equal bytes show a token handed out again. Within one
// second a signer gives its token again; the next second, a new signing key or another key pair
// gives a new token.
TEST_F(JwtTest, TokenOfTheSecondIsHandedOutAgain) {
  const auto file = dir_.path() / "signing.pem";
  write_in_place(file, pem("server.key"));
  JwtBuilder b;
  b.subject("svc-a").clock(clock_);
  b.private_key(file_key(config::Algorithm::ES256, config::KeyFormat::Pem, file));
  auto jwt = std::move(b).build(io_.executor());
  ASSERT_TRUE(jwt.has_value()) << jwt.error().text();

  const std::string first = *jwt->get_token();
  EXPECT_EQ(*jwt->get_token(), first);
  const Jwt copy = *jwt;
  EXPECT_EQ(*copy.get_token(), first);

  // Another key pair names another "pubkey", in the same second too; the first pair's token
  // stays as it was.
  auto other_pair = generate_signing_key_pair();
  ASSERT_TRUE(other_pair.has_value());
  const Jwt moved = jwt->with_signing_keys(*other_pair);
  const std::string moved_token = *moved.get_token();
  EXPECT_EQ(payload_of(moved_token)["pubkey"],
            crypto::encoding::base64::encode(other_pair->public_key));
  EXPECT_EQ(*moved.get_token(), moved_token);
  EXPECT_EQ(*jwt->get_token(), first);

  clock_.advance(1s);
  const std::string next = *jwt->get_token();
  EXPECT_NE(next, first);
  EXPECT_EQ(payload_of(next)["iat"].get<std::uint64_t>(),
            payload_of(first)["iat"].get<std::uint64_t>() + 1);

  // A reloaded signing key signs the next token, within the same second.
  replace_by_rename(file, pem("ca.key"));
  EXPECT_TRUE(wait_until([&] { return verifies(*jwt->get_token(), ec_public("ca.crt")); }));
  EXPECT_EQ(payload_of(*jwt->get_token())["iat"], payload_of(next)["iat"]);
}

TEST_F(JwtTest, KeyLoadingFailures) {
  using A = config::Algorithm;
  using F = config::KeyFormat;
  write_in_place(dir_.path() / "latin1.pem", "\xff\xfe not utf-8");
  const struct {
    const char* name;
    config::Key key;
    bool signer;
    std::string expected;  // the error chain
  } kCases[] = {
      // Refused before the (missing) file is read.
      {"jwk for signing", file_key(A::ES256, F::Jwk, dir_.path() / "missing"), true,
       "JWK format not supported for encoding (signing) keys"},
      // An empty HMAC secret is a key anyone holds: refused.
      {"empty hmac", inline_key(A::HS256, F::Pem, ""), true, "hmac key is missing"},
      {"empty hmac verifier", inline_key(A::HS384, F::Pem, ""), false, "hmac key is missing"},
      {"bad pem", inline_key(A::ES256, F::Pem, "-----BEGIN PRIVATE KEY-----\nAA==\n"), true,
       "token invalid\nCaused by:\n  -> "},
      {"missing file", file_key(A::ES256, F::Pem, dir_.path() / "missing"), true,
       "file watcher error\nCaused by:\n  -> watch error\n  -> error reading key file: "},
      {"not utf-8", file_key(A::ES256, F::Pem, dir_.path() / "latin1.pem"), false,
       "file watcher error\nCaused by:\n  -> watch error\n  -> error reading key file: stream did "
       "not contain valid UTF-8"},
      {"jwk not json", inline_key(A::ES256, F::Jwk, "{"), false,
       "JSON serialization error\nCaused by:\n  -> "},
      {"jwks not a set", inline_key(A::ES256, F::Jwks, R"({"keys":5})"), false,
       "JSON serialization error\nCaused by:\n  -> "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    JwtBuilder b;
    if (c.signer) {
      b.private_key(c.key);
    } else {
      b.public_key(c.key);
    }
    auto built = std::move(b).build(io_.executor());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(common::error_chain(built.error()).rfind(c.expected, 0), 0u)
        << common::error_chain(built.error());
  }
}

TEST_F(JwtTest, AnyNonEmptyTextIsAnHmacSecretAndAJwksFormatSignerTakesPem) {
  for (const char* secret : {"x", " ", "\xe2\x82\xac"}) {
    JwtBuilder b;
    b.private_key(inline_key(config::Algorithm::HS512, config::KeyFormat::Pem, secret));
    auto jwt = std::move(b).build(io_.executor());
    ASSERT_TRUE(jwt.has_value());
    EXPECT_TRUE(jwt->get_token().has_value());
  }
  JwtBuilder b;
  b.private_key(inline_key(config::Algorithm::ES256, config::KeyFormat::Jwks, pem("server.key")));
  auto jwt = std::move(b).build(io_.executor());
  ASSERT_TRUE(jwt.has_value()) << jwt.error().text();
  EXPECT_TRUE(verifies(*jwt->get_token(), ec_public("server.crt")));
}

TEST_F(JwtTest, AWatchedSigningKeySurvivesABadRewrite) {
  log::ScopedCapture capture;
  const auto file = dir_.path() / "signing.pem";
  write_in_place(file, pem("server.key"));
  JwtBuilder b;
  b.private_key(file_key(config::Algorithm::ES256, config::KeyFormat::Pem, file));
  auto jwt = std::move(b).build(io_.executor());
  ASSERT_TRUE(jwt.has_value()) << jwt.error().text();
  EXPECT_TRUE(verifies(*jwt->get_token(), ec_public("server.crt")));

  write_in_place(file, "not a key");
  ASSERT_TRUE(wait_until(
      [&] { return capture.count(log::Level::Error, "failed to reload watched file") >= 1; }));
  EXPECT_EQ(capture.find("failed to reload watched file")
                ->field("error")
                ->rfind("error processing new key: ", 0),
            0u);
  EXPECT_TRUE(verifies(*jwt->get_token(), ec_public("server.crt")));  // the old key signs

  // The watch went on: a good key, even put in place by a rename, is taken.
  replace_by_rename(file, pem("ca.key"));
  EXPECT_TRUE(wait_until([&] { return verifies(*jwt->get_token(), ec_public("ca.crt")); }));
}

TEST_F(JwtTest, VerifierKinds) {
  const auto key_file = dir_.path() / "verify.pem";
  write_in_place(key_file, net::testing::read_file(pki_->path() / "server.crt"));
  JwtBuilder single;
  single.audience({"a", "b"}).issuer("https://idp");
  single.public_key(file_key(config::Algorithm::ES256, config::KeyFormat::Pem, key_file));
  auto verifier = std::move(single).build(io_.executor());
  ASSERT_TRUE(verifier.has_value()) << verifier.error().text();
  EXPECT_EQ(verifier->kind(), Jwt::Kind::Verifier);
  EXPECT_EQ(verifier->validation().audiences, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(verifier->validation().issuers, (std::set<std::string>{"https://idp"}));
  const auto before = verifier->decoding_key()->to_jwk()->x;
  replace_by_rename(key_file, net::testing::read_file(pki_->path() / "ca.crt"));
  EXPECT_TRUE(wait_until([&] { return verifier->decoding_key()->to_jwk()->x != before; }));

  // A key set is never watched, even from a file.
  const auto set_file = dir_.path() / "keys.json";
  auto jwk = ec_public("server.crt").to_jwk();
  write_in_place(set_file, jose::to_json(jose::JwkSet{{*jwk}}));
  JwtBuilder set;
  set.public_key(file_key(config::Algorithm::ES256, config::KeyFormat::Jwks, set_file));
  auto from_set = std::move(set).build(io_.executor());
  ASSERT_TRUE(from_set.has_value());
  EXPECT_EQ(from_set->kind(), Jwt::Kind::KeySetVerifier);
  EXPECT_EQ(from_set->key_set_source()->key_set->keys.size(), 1u);

  JwtBuilder automatic;
  automatic.auto_resolve_keys(true);
  auto resolved = std::move(automatic).build(io_.executor());
  ASSERT_TRUE(resolved.has_value());
  EXPECT_FALSE(resolved->key_set_source()->key_set.has_value());

  auto none = JwtBuilder().build(io_.executor());
  EXPECT_TRUE(none.error().is<AuthError::JwtMissingDecodingKeyOrKeyResolver>());
}

TEST_F(JwtTest, StaticTokenIsTrimmedAndFollowsItsFile) {
  log::ScopedCapture capture;
  const auto file = dir_.path() / "token.jwt";
  write_in_place(file, token_with(R"({"sub":"svc-a","exp":1})") + "\n");
  auto jwt = static_jwt_provider_from_file(io_.executor(), file.string());
  ASSERT_TRUE(jwt.has_value()) << jwt.error().text();
  auto provider = make_jwt_auth_provider(*jwt);
  // The trailing line break would make the bearer header invalid: it is not part of the token.
  EXPECT_EQ(*provider->get_token(), token_with(R"({"sub":"svc-a","exp":1})"));
  EXPECT_EQ(*provider->get_id(), "svc-a");  // an expired token still names its subject

  replace_by_rename(file, token_with(R"({"sub":"svc-b"})"));
  EXPECT_TRUE(wait_until([&] { return provider->get_id() == std::string("svc-b"); }));
  // Emptied in place (the first step of a rewrite): the token in hand stays.
  write_in_place(file, "");
  ASSERT_TRUE(wait_until(
      [&] { return capture.count(log::Level::Error, "failed to reload watched file") > 0; }));
  EXPECT_EQ(*provider->get_id(), "svc-b");

  auto empty = dir_.path() / "empty.jwt";
  write_in_place(empty, " \n");
  EXPECT_EQ(
      common::error_chain(static_jwt_provider_from_file(io_.executor(), empty.string()).error()),
      "file watcher error\nCaused by:\n  -> watch error\n  -> error reading token file: the "
      "file is empty (" +
          empty.string() + ")");
}

TEST_F(JwtTest, StaticTokenFollowsAKubernetesProjectedVolume) {
  testing::KubeVolume volume(dir_.path(), {{"token", token_with(R"({"sub":"k8s-1"})")}});
  auto jwt = static_jwt_provider_from_file(io_.executor(), volume.path("token").string());
  ASSERT_TRUE(jwt.has_value()) << jwt.error().text();
  auto provider = make_jwt_auth_provider(*jwt);
  EXPECT_EQ(*provider->get_id(), "k8s-1");
  volume.update({{"token", token_with(R"({"sub":"k8s-2"})")}});
  EXPECT_TRUE(wait_until([&] { return provider->get_id() == std::string("k8s-2"); }));
  EXPECT_EQ(*provider->get_token(), token_with(R"({"sub":"k8s-2"})"));
}

TEST_F(JwtTest, StaticTokenIdentity) {
  const struct {
    std::string token;
    std::string expected;  // identity, or the error text
  } kCases[] = {
      {"no-dots-at-all", "token invalid"},
      {token_with(R"({"sub":42})"), "token invalid: missing subject claim"},
      {token_with(R"({"iss":"x"})"), "token invalid: missing subject claim"},
      {token_with(R"({"sub":"svc-c"})"), "svc-c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    const auto file = dir_.path() / "t";
    write_in_place(file, c.token);
    auto jwt = static_jwt_provider_from_file(io_.executor(), file.string());
    ASSERT_TRUE(jwt.has_value());
    auto id = make_jwt_auth_provider(*jwt)->get_id();
    EXPECT_EQ(id ? *id : id.error().text(), c.expected);
  }
}

TEST_F(JwtTest, ProviderConstructors) {
  config::jwt::Config signer;
  signer.key =
      config::jwt_key::Encoding{inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "k")};
  auto p = auth_provider_from_config(io_.executor(), signer);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->get_token().has_value());
  EXPECT_EQ((*p)->get_id().error().text(), "token invalid: missing subject claim");
  signer.claims.subject = "svc-x";
  EXPECT_EQ(*(*auth_provider_from_config(io_.executor(), signer))->get_id(), "svc-x");

  EXPECT_EQ(auth_provider_from_config(io_.executor(), identity::None{}).error().text(),
            "no identity provider configured");
  config::jwt::Config decoding;
  decoding.key =
      config::jwt_key::Decoding{inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "k")};
  auto refused = auth_provider_from_config(io_.executor(), decoding);
  EXPECT_EQ(refused.error().text(), "internal auth error");
  EXPECT_EQ(refused.error().cause_chain(),
            (std::vector<std::string>{"no private key available for signing"}));

  auto none = bindings_auth_provider(io_.executor(), identity::None{});
  EXPECT_EQ(none.error().kind, BindingsProviderError::Kind::InvalidArgument);
  EXPECT_EQ(none.error().message, "Cannot create AuthProvider from None variant");
  auto failed =
      bindings_auth_provider(io_.executor(), identity::StaticJwt{(dir_.path() / "none").string()});
  EXPECT_EQ(failed.error().kind, BindingsProviderError::Kind::AuthError);
  EXPECT_EQ(failed.error().message, "file watcher error");
}

}  // namespace
}  // namespace parlanx::fabric::auth
