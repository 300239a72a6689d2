// The verifier an agent's fabric app is made with: a member's token is accepted only when its
// issuer and subject are the DID whose key verified it, so that one member cannot speak for
// another.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "crypto/jose/jws.h"
#include "fabric/auth/auth_provider.h"
#include "korvo_identity/did_key.h"
#include "korvo_identity/fabric_auth.h"
#include "korvo_identity/identity.h"

namespace parlanx::korvo_a2a::fabric {
namespace {

namespace auth = ::parlanx::fabric::auth;
namespace jose = crypto::jose;

constexpr std::string_view kSeed = "the human seed of the member token test";

korvo_identity::AgentIdentity identity_of(std::string_view agent, std::string_view members) {
  auto id = korvo_identity::AgentIdentity::from_parts(kSeed, members, agent);
  EXPECT_TRUE(id.has_value()) << id.error().text();
  return *id;
}

std::string did_of(std::string_view agent) {
  auto key = korvo_identity::derive_agent_key(kSeed, agent);
  EXPECT_TRUE(key.has_value());
  return korvo_identity::did_key_from_public_key(key->public_key());
}

// A token signed with `signer`'s key under the header `kid` (none when empty), with the claims
// given.
std::string forged(const korvo_identity::AgentIdentity& signer, const std::string& kid,
                   const std::string& iss, const std::string& sub) {
  auto key = jose::EncodingKey::from_pem(jose::Algorithm::EdDSA,
                                         std::string(signer.private_key_pem().view()));
  EXPECT_TRUE(key.has_value());
  auto header = jose::Header::for_algorithm(jose::Algorithm::EdDSA);
  if (!kid.empty()) header.kid = kid;
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto token = jose::sign_compact(
      header,
      fmt::format(R"({{"iss":"{}","sub":"{}","exp":{},"iat":{}}})", iss, sub, now + 300, now),
      *key);
  EXPECT_TRUE(token.has_value());
  return *token;
}

TEST(MemberTokens, IssuerAndSubjectMustBeTheVerifyingKeysDid) {
  boost::asio::io_context io;
  const std::string a = did_of("agent-a"), b = did_of("agent-b");
  const std::string members = a + "," + b;
  const auto alice = identity_of("agent-a", members);
  const auto bob = identity_of("agent-b", members);

  auto configs = korvo_identity::fabric_auth_configs(alice);
  ASSERT_TRUE(configs.verifier.require_iss_sub_kid);
  auto verifier = auth::build_jwt_verifier(io.get_executor(), configs.verifier);
  ASSERT_TRUE(verifier.has_value()) << verifier.error().text();
  auto lenient_config = configs.verifier;
  lenient_config.require_iss_sub_kid = false;
  auto lenient = auth::build_jwt_verifier(io.get_executor(), lenient_config);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().text();

  // Bob's own token, as his app signs it.
  auto signer =
      auth::build_jwt_signer(io.get_executor(), korvo_identity::fabric_auth_configs(bob).provider);
  ASSERT_TRUE(signer.has_value()) << signer.error().text();
  auto own = signer->get_token();
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_TRUE(verifier->try_verify(*own).has_value());

  const struct {
    const char* what;
    std::string token;
    const char* refusal;  // nullptr: accepted
  } kCases[] = {
      {"bob as himself", forged(bob, b, b, b), nullptr},
      {"bob claims alice as issuer", forged(bob, b, a, b), "InvalidIssuer"},
      {"bob claims alice as subject", forged(bob, b, b, a), "InvalidSubject"},
      {"bob claims to be alice", forged(bob, b, a, a), "InvalidIssuer"},
      // Without a kid every member key is tried: the one that verifies must be named.
      {"bob without a kid", forged(bob, "", b, b), nullptr},
      {"bob without a kid, as alice", forged(bob, "", a, a), "InvalidIssuer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto checked = verifier->try_get_claims<auth::StandardClaims>(c.token);
    if (!c.refusal) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    const auto* invalid = std::get_if<auth::AuthError::JwtTokenInvalid>(&checked.error().kind);
    ASSERT_NE(invalid, nullptr) << checked.error().text();
    EXPECT_EQ(invalid->cause.is(jose::JoseError::Kind::InvalidIssuer),
              std::string_view(c.refusal) == "InvalidIssuer");
    EXPECT_EQ(invalid->cause.is(jose::JoseError::Kind::InvalidSubject),
              std::string_view(c.refusal) == "InvalidSubject");
    // The same token passes a verifier without the rule: the rule is what refuses it.
    EXPECT_TRUE(lenient->try_verify(c.token).has_value());
  }
}

}  // namespace
}  // namespace parlanx::korvo_a2a::fabric
