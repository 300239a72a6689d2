/*
 * Builds an agent identity from a seed, a member list and a name, turns it into a provider and a
 * verifier configuration, and checks what each one carries. The provider gets the agent's own
 * private key and DID, while the verifier gets only the members' public keys. The remaining tests
 * cover the three-piece agent name: which texts parse, and what the refusal says.
 */
#include "korvo_identity/fabric_auth.h"

#include <gtest/gtest.h>

#include "korvo_identity/agent_name.h"
#include "korvo_identity/did_key.h"
#include "test_support.h"

namespace parlanx::korvo_identity {
namespace {

namespace config = fabric::config;

TEST(FabricAuthConfigs, ProviderSignsAsTheAgentVerifierChecksMembers) {
  auto identity = AgentIdentity::from_parts(
      "seed", did_key_from_public_key(testing::key_from_byte(1).public_key()), "agent");
  ASSERT_TRUE(identity.has_value());
  auto configs = fabric_auth_configs(*identity);

  // The key is a variant, so get_if returns null if the provider holds another alternative, and
  // the assertion stops the test before enc is read.
  const auto* enc = std::get_if<config::jwt_key::Encoding>(&configs.provider.key);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->algorithm, config::Algorithm::EdDSA);
  EXPECT_EQ(enc->format, config::KeyFormat::Pem);
  EXPECT_EQ(enc->key.kind, config::KeyData::Kind::Data);
  EXPECT_EQ(enc->key.text, identity->private_key_pem().view());
  EXPECT_EQ(configs.provider.claims.issuer, identity->did());
  EXPECT_EQ(configs.provider.claims.subject, identity->did());
  EXPECT_FALSE(configs.provider.claims.audience.has_value());
  EXPECT_EQ(configs.provider.duration, config::Duration::seconds(300));

  const auto* dec = std::get_if<config::jwt_key::Decoding>(&configs.verifier.key);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(dec->algorithm, config::Algorithm::EdDSA);
  EXPECT_EQ(dec->format, config::KeyFormat::Jwks);
  EXPECT_EQ(dec->key.kind, config::KeyData::Kind::Data);
  EXPECT_EQ(dec->key.text, identity->member_jwks());
  // Default claims mean the verifier configuration itself pins no issuer or subject; what ties a
  // token to a member here is the key set.
  EXPECT_EQ(configs.verifier.claims, config::jwt::Claims{});
  EXPECT_EQ(configs.verifier.duration, config::Duration::seconds(300));
  // The key material never shows in the diagnostic text.
  EXPECT_EQ(config::debug_text(configs.provider.key).find("PRIVATE"), std::string::npos);
}

TEST(AgentName, ParsesThreeNonEmptyPieces) {
  auto name = parse_agent_name("  vexmar/korvo/agent-a2a  ");
  ASSERT_TRUE(name.has_value()) << name.error().text();
  auto parts = name->string_components();
  EXPECT_EQ(parts[0], "vexmar");
  EXPECT_EQ(parts[1], "korvo");
  EXPECT_EQ(parts[2], "agent-a2a");
  EXPECT_EQ(*name, fabric::proto::Name::from_strings("vexmar", "korvo", "agent-a2a"));
  // Pieces are not trimmed again.
  auto spaced = parse_agent_name("a / b/c");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->string_components()[0], "a ");
}

TEST(AgentName, RefusesOtherShapes) {
  // Blank text trims to nothing, and "a/b/c/" splits into four pieces with an empty last one, so
  // both are refused.
  for (std::string in : {"vexmar//x", "a/b", "", "   ", "a/b/c/", "/a/b", "a/b/c/d", " a/b "}) {
    SCOPED_TRACE(in);
    auto r = parse_agent_name(in);
    ASSERT_FALSE(r.has_value());
    // The message quotes the input as given: " a/b " keeps its outer blanks although parsing trims
    // them first.
    EXPECT_EQ(r.error().text(), "Invalid argument: expected \"org/namespace/agent\", got " + in);
  }
}

}  // namespace
}  // namespace parlanx::korvo_identity
