/*
 * Checks how an agent identity comes about, either from three environment variables or directly
 * from a seed, a member list and a name. Both routes must give the same DID, private key PEM and
 * member JWKS for equal inputs. The environment tests share a fixture that starts from cleared
 * variables, and each test then sets what its case needs. The later tests pin the order of the
 * errors, the printed form, the splitting of the member list and the exact JWKS text.
 */
#include "korvo_identity/identity.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/json/document.h"
#include "korvo_identity/did_key.h"
#include "test_support.h"

namespace parlanx::korvo_identity {
namespace {

using testing::error_text;
using testing::key_from_byte;
using testing::ScopedEnv;

class IdentityEnvTest : public ::testing::Test {
 protected:
  // The three variables are unset first, so values from the shell that runs the tests cannot
  // decide a case.
  void SetUp() override {
    did_a_ = did_key_from_public_key(key_from_byte(1).public_key());
    did_b_ = did_key_from_public_key(key_from_byte(2).public_key());
    env_.set(std::string(kAuthModeEnv), std::nullopt);
    env_.set(std::string(kHumanSeedEnv), std::nullopt);
    env_.set(std::string(kMemberDidsEnv), std::nullopt);
  }
  void set_full_env() {
    env_.set(std::string(kAuthModeEnv), "did");
    env_.set(std::string(kHumanSeedEnv), "human seed");
    env_.set(std::string(kMemberDidsEnv), did_a_);
  }
  ScopedEnv env_;
  std::string did_a_, did_b_;
};

// Seed and members are set for every case, so the mode alone decides the outcome. It matches "did"
// in either letter case but is not trimmed: "dId" turns DID authentication on, " did" leaves it
// off.
TEST_F(IdentityEnvTest, AuthModeSelection) {
  env_.set(std::string(kHumanSeedEnv), "human seed");
  env_.set(std::string(kMemberDidsEnv), did_a_);
  const struct {
    std::optional<std::string> mode;
    bool on;
  } kCases[] = {
      {"did", true},   {"DID", true},           {"dId", true}, {std::nullopt, false},
      {" did", false}, {"did ", false},         {"", false},   {"jwt", false},
      {"didd", false}, {"\xff\xfe\xfd", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode.value_or("<unset>"));
    env_.set(std::string(kAuthModeEnv), c.mode);
    auto r = AgentIdentity::from_env("agent");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // from_env nests two answers: the outer result reports errors, and the inner optional is empty
    // when the mode is off. An off mode is therefore a success here, while require_from_env turns
    // the same state into an error.
    EXPECT_EQ(r->has_value(), c.on);
    auto required = AgentIdentity::require_from_env("agent");
    if (c.on) {
      EXPECT_TRUE(required.has_value()) << error_text(required);
    } else {
      EXPECT_EQ(error_text(required),
                "auth configuration error: coding-agent adapters must authenticate via DID (set "
                "KORVO_KOVA_AUTH=did, KOVA_HUMAN_SEED, KOVA_MEMBER_DIDS); shared secrets are not "
                "permitted");
    }
  }
}

// The checks run in a fixed order, seed before member list, so with both missing the error names
// the seed. Each step below supplies one more value and expects the next complaint.
TEST_F(IdentityEnvTest, MissingVariablesAreNamedSeedFirst) {
  env_.set(std::string(kAuthModeEnv), "did");
  EXPECT_EQ(error_text(AgentIdentity::from_env("agent")),
            "auth configuration error: KORVO_KOVA_AUTH=did requires KOVA_HUMAN_SEED");
  // An empty seed counts as missing: it would make every agent key public.
  env_.set(std::string(kHumanSeedEnv), "");
  EXPECT_EQ(error_text(AgentIdentity::require_from_env("agent")),
            "auth configuration error: KORVO_KOVA_AUTH=did requires KOVA_HUMAN_SEED");
  env_.set(std::string(kHumanSeedEnv), "human seed");
  EXPECT_EQ(error_text(AgentIdentity::from_env("agent")),
            "auth configuration error: KORVO_KOVA_AUTH=did requires KOVA_MEMBER_DIDS");
  // The variable is present here, but splitting leaves no entry, so the error speaks of an empty
  // list rather than a missing variable.
  env_.set(std::string(kMemberDidsEnv), " , ,, ");
  // The agent name is empty too, yet the list is what gets reported, because it is checked before
  // the name.
  EXPECT_EQ(error_text(AgentIdentity::from_env("")),
            "auth configuration error: member DID allow-list is empty");
}

TEST_F(IdentityEnvTest, EnvironmentIdentityMatchesFromParts) {
  set_full_env();
  auto from_env = AgentIdentity::require_from_env("agent-1");
  ASSERT_TRUE(from_env.has_value()) << from_env.error().text();
  auto from_parts = AgentIdentity::from_parts("human seed", did_a_, "agent-1");
  ASSERT_TRUE(from_parts.has_value());
  EXPECT_EQ(from_env->did(), from_parts->did());
  EXPECT_EQ(from_env->private_key_pem(), from_parts->private_key_pem());
  EXPECT_EQ(from_env->member_jwks(), from_parts->member_jwks());
  // Read afresh on every call.
  env_.set(std::string(kHumanSeedEnv), "another seed");
  // Only the seed changed between the two calls, so a differing DID shows that the first seed was
  // not cached.
  EXPECT_NE(AgentIdentity::require_from_env("agent-1")->did(), from_env->did());
}

TEST(AgentIdentity, FromPartsIsDeterministicAndConsistent) {
  const auto member = did_key_from_public_key(key_from_byte(1).public_key());
  auto a = AgentIdentity::from_parts("seed", member, "agent-a");
  auto again = AgentIdentity::from_parts("seed", member, "agent-a");
  auto b = AgentIdentity::from_parts("seed", member, "agent-b");
  // All three results are tested together because the lines below dereference each of them.
  ASSERT_TRUE(a && again && b);
  EXPECT_EQ(a->did(), again->did());
  EXPECT_EQ(a->private_key_pem(), again->private_key_pem());
  EXPECT_NE(a->did(), b->did());
  // The DID names the key inside the PEM.
  auto key = decode_private_key_pem(a->private_key_pem().view());
  // Decoding the PEM and deriving the DID again ties the two fields together. An identity that
  // announced one key and signed with another would fail here.
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(did_key_from_public_key(key->public_key()), a->did());
  EXPECT_EQ(a->did(), did_key_from_public_key(derive_agent_key("seed", "agent-a")->public_key()));
}

TEST(AgentIdentity, FromPartsErrorsInOrder) {
  const auto member = did_key_from_public_key(key_from_byte(1).public_key());
  // The allow-list is checked before the name.
  EXPECT_EQ(error_text(AgentIdentity::from_parts("seed", ",", " ")),
            "auth configuration error: member DID allow-list is empty");
  // A name of blanks alone counts as empty. The member list is valid in this case, so the name is
  // the first thing to fail.
  EXPECT_EQ(error_text(AgentIdentity::from_parts("seed", member, " ")),
            "key generation failed: agent name cannot be empty");
  // The message quotes only the offending entry, not the whole list, and the valid first entry
  // does not save the result.
  EXPECT_EQ(error_text(AgentIdentity::from_parts("seed", member + ",did:web:x", "a")),
            "invalid did:key: not a did:key: did:web:x");
}

TEST(AgentIdentity, PrintsNoSecret) {
  auto id = AgentIdentity::from_parts(
      "seed", did_key_from_public_key(key_from_byte(1).public_key()), "agent");
  ASSERT_TRUE(id.has_value());
  std::ostringstream out;
  out << *id;
  EXPECT_NE(out.str().find("<redacted>"), std::string::npos);
  EXPECT_NE(out.str().find(id->did()), std::string::npos);
  // "PRIVATE" is part of a PEM private key's header line, so its absence shows that the PEM text
  // was not printed.
  EXPECT_EQ(out.str().find("PRIVATE"), std::string::npos);
}

// Entries are split at commas, trimmed and dropped when empty. Order and repeats are kept: " a , b
// ,a" gives a, b, a. Trimming also covers Unicode white space, such as the no-break space U+00A0
// and the ideographic space U+3000.
TEST(MemberDids, SplitTrimAndDrop) {
  const struct {
    std::string_view in;
    std::vector<std::string> out;
  } kCases[] = {
      {"", {}},
      {" , ,,\t", {}},
      {"a", {"a"}},
      {" a , b ,a", {"a", "b", "a"}},
      {"a,,b,", {"a", "b"}},
      {"\u00a0a\u3000", {"a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_member_dids(c.in), c.out);
  }
}

TEST(MemberJwks, OneJwkPerDidInOrder) {
  const auto a = did_key_from_public_key(key_from_byte(1).public_key());
  const auto b = did_key_from_public_key(key_from_byte(2).public_key());
  // The list names b before a, so the positions checked below show that the keys follow the input
  // and are not put in an order of their own.
  auto jwks = build_member_jwks(parse_member_dids("  " + b + " ,\t" + a + " "));
  ASSERT_TRUE(jwks.has_value()) << jwks.error().text();
  EXPECT_EQ(jwks->find(' '), std::string::npos);
  auto parsed = nlohmann::json::parse(*jwks);
  ASSERT_EQ(parsed["keys"].size(), 2u);
  EXPECT_EQ(parsed["keys"][0]["kid"], b);
  EXPECT_EQ(parsed["keys"][1]["kid"], a);
  // Exact text of one key: members sorted by name, x the raw key in unpadded base64url.
  auto one = build_member_jwks({a});
  ASSERT_TRUE(one.has_value());
  const auto x = parsed["keys"][1]["x"].get<std::string>();
  // A raw Ed25519 key has 32 bytes, which base64 writes as 44 characters with one "=" at the end;
  // without the padding 43 remain.
  EXPECT_EQ(x.size(), 43u);
  EXPECT_EQ(*one, R"({"keys":[{"alg":"EdDSA","crv":"Ed25519","kid":")" + a +
                      R"(","kty":"OKP","use":"sig","x":")" + x + R"("}]})");
}

TEST(MemberJwks, OneBadEntryFailsTheWhole) {
  const auto a = did_key_from_public_key(key_from_byte(1).public_key());
  // The middle entry is bad because base58 has no "0". The byte position counts from after the "z"
  // prefix: in "6Mk0" the "0" is at index 3. The valid entries around it do not produce a partial
  // key set.
  auto r = build_member_jwks({a, "did:key:z6Mk0", a});
  EXPECT_EQ(error_text(r),
            "invalid did:key: base58: provided string contained invalid character '0' at byte 3");
}

}  // namespace
}  // namespace parlanx::korvo_identity
