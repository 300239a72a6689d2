/*
 * Takes MlsClient from initialisation through group creation, joining, messaging, membership
 * changes and token refresh, with the MLS engine at work and authentication faked. The tests carry
 * messages between clients by hand: a key package goes to the moderator, the welcome it returns
 * goes to the newcomer, and a commit goes to the members already there. Clients in a test share
 * one verifier, so an issuer added or forgotten affects them together. The epoch and the member
 * count show whether a change was applied or refused.
 */
#include "fabric/mls/mls.h"

#include <gtest/gtest.h>

#include "crypto/mls/group.h"
#include "fabric/mls/identity_provider.h"
#include "fakes.h"
#include "log/capture.h"

namespace parlanx::fabric::mls {
namespace {

using testing::FakeProvider;
using testing::FakeVerifier;
using testing::make_member;
using testing::run;
using namespace std::chrono_literals;

namespace engine = crypto::mls;

class MlsClientTest : public ::testing::Test {
 protected:
  // Held as non-const, so that a test can change the known issuers while clients hold the same
  // verifier.
  std::shared_ptr<FakeVerifier> verifier_ = std::make_shared<FakeVerifier>();
};

// joined makes a moderator with a group and a participant admitted by its welcome.
struct Pair {
  testing::Member moderator;
  testing::Member participant;
};

// The order is fixed: the group must exist before add_member, and the participant must have made
// its key package before a welcome can be addressed to it. Afterwards both clients are at epoch 1
// with two members. EXPECT is used because the ASSERT macros return without a value and do not
// compile in a function that returns one.
Pair joined(std::shared_ptr<FakeVerifier> verifier, bool suite_flag = false) {
  Pair p{make_member("moderator", verifier, suite_flag),
         make_member("participant", verifier, suite_flag)};
  EXPECT_TRUE(p.moderator.client->create_group().has_value());
  auto kp = p.participant.client->generate_key_package();
  auto change = p.moderator.client->add_member(*kp);
  EXPECT_TRUE(change.has_value()) << change.error().text();
  auto id = p.participant.client->process_welcome(change->welcome_message);
  EXPECT_TRUE(id.has_value()) << id.error().text();
  return p;
}

TEST_F(MlsClientTest, OperationsBeforeTheirPrerequisites) {
  log::ScopedCapture capture;
  // Built directly because make_member would initialise the client.
  MlsClient client(std::make_shared<FakeProvider>("alice"), verifier_);
  // Each of these calls logs its first event before it checks for initialisation, so the event
  // appears once even though the call is refused.
  const struct {
    const char* first_event;
    std::function<MlsResult<Bytes>()> call;
  } kNotInitialised[] = {
      {"Creating new MLS group", [&] { return client.create_group(); }},
      {"Generating key package", [&] { return client.generate_key_package(); }},
      {"Processing welcome message and joining MLS group",
       [&] {
         return client.process_welcome(Bytes{1, 2});
       }},
  };
  for (const auto& c : kNotInitialised) {
    SCOPED_TRACE(c.first_event);
    // Cleared for each row, so that the count below covers this call alone.
    capture.clear();
    auto got = c.call();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "mls client not initialized");
    EXPECT_EQ(capture.count(log::Level::Debug, c.first_event), 1u);
  }
  // The rows check only that the call fails, for which empty arguments are enough; the error text
  // is checked below for encrypt_message.
  const struct {
    const char* name;
    std::function<bool()> fails_without_group;
  } kNoGroup[] = {
      {"add", [&] { return !client.add_member({}).has_value(); }},
      {"remove", [&] { return !client.remove_member({}).has_value(); }},
      {"rejoin", [&] { return !client.rejoin_member({}, {}).has_value(); }},
      {"commit", [&] { return !client.process_commit({}).has_value(); }},
      {"proposal", [&] { return !client.process_proposal({}, true).has_value(); }},
      {"encrypt", [&] { return !client.encrypt_message({}, {}).has_value(); }},
      {"decrypt", [&] { return !client.decrypt_message({}).has_value(); }},
  };
  for (const auto& c : kNoGroup) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.fails_without_group());
  }
  auto sealed = client.encrypt_message(Bytes{1}, Bytes{2});
  EXPECT_EQ(sealed.error().text(), "mls group does not exist");
  // With the in-memory storage nothing is written, so there is nothing to fail.
  EXPECT_TRUE(client.write_to_storage().has_value());
}

TEST_F(MlsClientTest, InitializeFailuresComeFromTheProvider) {
  // A static-token provider refuses to hand out or to install a key pair, so initialisation cannot
  // obtain a signature key.
  MlsClient static_client(std::make_shared<FakeProvider>("alice", /*static_token=*/true),
                          verifier_);
  auto refused = run(static_client.initialize());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "identity provider error: MLS is not supported by this provider");
  ASSERT_TRUE(refused.error().is<MlsError::IdentityProviderError>());
  // The provider's error is kept as a typed cause, so callers can tell it apart without parsing
  // the text.
  EXPECT_TRUE(std::get<MlsError::IdentityProviderError>(refused.error().kind)
                  .cause.is<auth::AuthError::MlsNotSupported>());

  // An empty subject makes the fake's get_id fail, and the failed initialisation must leave no
  // identity behind.
  MlsClient nameless(std::make_shared<FakeProvider>(""), verifier_);
  auto no_sub = run(nameless.initialize());
  ASSERT_FALSE(no_sub.has_value());
  EXPECT_EQ(no_sub.error().text(), "identity provider error: token invalid: missing subject claim");
  EXPECT_FALSE(nameless.identity().has_value());
}

TEST_F(MlsClientTest, TheSignatureKeyFollowsTheSuite) {
  const struct {
    bool flag;
    // Scheme of the pair that the provider holds before initialisation; nullopt means it holds
    // none.
    std::optional<engine::SignatureScheme> held;
    int installs;
    // An uncompressed P-256 point takes 65 bytes, a 0x04 prefix and two coordinates of 32 bytes,
    // while an Ed25519 public key takes 32. The length therefore tells which scheme was used.
    std::size_t public_len;
    std::uint16_t suite;
  } kCases[] = {
      {false, std::nullopt, 1, 65, kSuiteP256},
      {true, std::nullopt, 1, 32, kSuiteXWing},
      // A pair of the suite's scheme is used as the provider holds it...
      {false, engine::SignatureScheme::EcdsaP256Sha256, 0, 65, kSuiteP256},
      {true, engine::SignatureScheme::Ed25519, 0, 32, kSuiteXWing},
      // ...one of another scheme is replaced by a pair of the suite's.
      {true, engine::SignatureScheme::EcdsaP256Sha256, 1, 32, kSuiteXWing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "flag " << c.flag << " held " << c.held.has_value());
    auto provider = std::make_shared<FakeProvider>("alice");
    // hold sets the pair without counting an install, so `installs` counts what the client did.
    if (c.held) provider->hold(*c.held);
    // Copied before initialisation, which may replace the pair.
    const Bytes held_key = provider->pair() ? provider->pair()->public_key : Bytes{};
    MlsClient client(provider, verifier_);
    // The flag has to be set before initialize(), which chooses the signature scheme by it.
    client.set_mls_suite_flag(c.flag);
    ASSERT_TRUE(run(client.initialize()).has_value());
    EXPECT_EQ(provider->installs, c.installs);
    EXPECT_EQ(provider->pair()->public_key.size(), c.public_len);
    // Without an install the held pair must be untouched; equal length alone would not show that.
    if (c.installs == 0) {
      EXPECT_EQ(provider->pair()->public_key, held_key);
    }
    EXPECT_EQ(client.cached_identity()->signature_public_key, provider->pair()->public_key);
    auto kp = client.generate_key_package();
    ASSERT_TRUE(kp.has_value());
    // The suite is read back from the encoded key package, which is what other members get to see.
    EXPECT_EQ(engine::decode_key_package(*kp)->cipher_suite, c.suite);
  }
}

TEST_F(MlsClientTest, InitializeTwiceKeepsTheGroupAndTheInstalledPair) {
  auto m = make_member("alice", verifier_);
  auto id = m.client->create_group();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(run(m.client->initialize()).has_value());
  // The first initialisation installed a pair that the second one finds and keeps. A new pair here
  // would leave the group's leaf with a key that the provider no longer holds.
  EXPECT_EQ(m.provider->installs, 1);
  EXPECT_EQ(m.client->group_id(), *id);
  // The generation stays at 1 through the second initialize() and moves to 2 with the explicit
  // fetch_credential(true).
  EXPECT_EQ(m.client->cached_identity()->generation, 1u);
  EXPECT_TRUE(m.client->fetch_credential(true).has_value());
  EXPECT_EQ(m.client->cached_identity()->generation, 2u);
}

TEST_F(MlsClientTest, CreateGroupLogsItsIdInHex) {
  log::ScopedCapture capture;
  auto m = make_member("alice", verifier_);
  auto id = m.client->create_group();
  ASSERT_TRUE(id.has_value());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Writes the high four bits first and keeps leading zeros, so the byte 0x0a becomes "0a".
  for (auto b : *id) hex += {kDigits[b >> 4], kDigits[b & 15]};
  EXPECT_EQ(capture.find("MLS group created successfully")->field("id"), hex);
  // A new group starts at epoch 0, and each commit that is applied adds one.
  EXPECT_EQ(m.client->epoch(), 0u);
}

TEST_F(MlsClientTest, MembersJoinAndExchangeMessagesInBothSuites) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    auto p = joined(verifier_, flag);
    EXPECT_EQ(p.moderator.client->group_id(), p.participant.client->group_id());
    // The commit that added the participant moved the group from 0 to 1, and the welcome places
    // the newcomer straight in epoch 1.
    EXPECT_EQ(p.participant.client->epoch(), 1u);
    EXPECT_EQ(p.participant.client->num_members(), 2u);

    // The second argument is authenticated along with the message and comes back apart from the
    // plaintext.
    auto sealed =
        p.moderator.client->encrypt_message(testing::bytes_of("hello"), testing::bytes_of("aad"));
    ASSERT_TRUE(sealed.has_value());
    auto opened = p.participant.client->decrypt_message(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(testing::text_of(opened->plaintext), "hello");
    EXPECT_EQ(testing::text_of(opened->authenticated_data), "aad");

    // The other direction shows that a member admitted by a welcome can send as well as receive.
    auto back = p.participant.client->encrypt_message(testing::bytes_of("hi"), {});
    auto got = p.moderator.client->decrypt_message(*back);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(testing::text_of(got->plaintext), "hi");
  }
}

TEST_F(MlsClientTest, AddMemberGivesTheSubjectAndRefusesASubjectAlreadyInTheGroup) {
  auto p = joined(verifier_);
  auto bob = make_member("bob", verifier_);
  // The moderator applies its own commit at once. The participant is not given this commit and
  // stays at epoch 1, which does not matter here because only the moderator is asked afterwards.
  auto change = p.moderator.client->add_member(*bob.client->generate_key_package());
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(testing::text_of(change->member_identity), "bob");
  EXPECT_EQ(p.moderator.client->epoch(), 2u);

  // A second client of the participant's subject: it would be added without identity and could
  // never be removed, so it is refused before any commit.
  auto twin = make_member("participant", verifier_);
  auto refused = p.moderator.client->add_member(*twin.client->generate_key_package());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "identity verification failed: a member with this identity is already in the group");
  // The refusal must leave the group as it was: epoch 2, with the moderator, the participant and
  // bob.
  EXPECT_EQ(p.moderator.client->epoch(), 2u);
  EXPECT_EQ(p.moderator.client->num_members(), 3u);

  // Bytes that are no key package come back as a wrapped engine error, unlike the duplicate
  // subject above, which is an identity verification failure.
  auto garbage = p.moderator.client->add_member(Bytes{0, 1, 2});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().is<MlsError::Mls>());
}

TEST_F(MlsClientTest, RemoveMember) {
  auto p = joined(verifier_);
  auto unknown = p.moderator.client->remove_member(testing::bytes_of("nobody"));
  ASSERT_FALSE(unknown.has_value());
  // The alternative is asserted first because std::get throws when the variant holds another one.
  ASSERT_TRUE(unknown.error().is<MlsError::Mls>());
  EXPECT_EQ(std::get<MlsError::Mls>(unknown.error().kind).cause.kind,
            engine::MlsError::Kind::MemberNotFound);
  // A failed removal must not advance the epoch, or the moderator would drift away from the other
  // members.
  EXPECT_EQ(p.moderator.client->epoch(), 1u);

  auto commit = p.moderator.client->remove_member(testing::bytes_of("participant"));
  ASSERT_TRUE(commit.has_value());
  // The moderator's count drops as soon as the commit is made, before the removed member has
  // processed it.
  EXPECT_EQ(p.moderator.client->num_members(), 1u);
  // The removed member learns of it by processing the commit.
  EXPECT_TRUE(p.participant.client->process_commit(*commit).has_value());
}

TEST_F(MlsClientTest, AMemberWhoseTokenNoLongerVerifiesIsRemovedByItsLeaf) {
  // The participant's token comes from an issuer the verifier stops accepting, as a token
  // that has expired: its leaf can no longer be told by its identity, only by its index.
  verifier_->add_issuer("https://short.test", "short-lived-issuer-secret-0123456789");
  Pair p{make_member("moderator", verifier_), make_member("participant", verifier_)};
  const auto key = p.participant.provider->pair()->public_key;
  // The token names the participant's real key, since a leaf whose token names another key is
  // refused. It is set before the key package is generated so that the leaf carries this token.
  p.participant.provider->token_override =
      testing::sign_token(testing::member_claims("participant", key, "https://short.test"),
                          "short-lived-issuer-secret-0123456789");
  ASSERT_TRUE(p.moderator.client->create_group().has_value());
  auto change = p.moderator.client->add_member(*p.participant.client->generate_key_package());
  ASSERT_TRUE(change.has_value()) << change.error().text();
  ASSERT_TRUE(p.participant.client->process_welcome(change->welcome_message).has_value());
  // The creator holds leaf 0, so the first member added gets leaf 1.
  EXPECT_EQ(change->leaf, 1u);
  // Forgotten only after the join, because admitting the participant needs a token that still
  // verifies.
  verifier_->forget_issuer("https://short.test");

  auto by_identity = p.moderator.client->remove_member(testing::bytes_of("participant"));
  ASSERT_FALSE(by_identity.has_value());
  // Leaf 0 is the moderator's own. A member cannot remove itself with its own commit, and the
  // client reports this as MemberNotFound.
  auto own = p.moderator.client->remove_member_at(0);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(std::get<MlsError::Mls>(own.error().kind).cause.kind,
            engine::MlsError::Kind::MemberNotFound);
  auto by_leaf = p.moderator.client->remove_member_at(change->leaf);
  ASSERT_TRUE(by_leaf.has_value()) << by_leaf.error().text();
  EXPECT_EQ(p.moderator.client->num_members(), 1u);
  // The removed member can still process the commit, as the moderator's token comes from an issuer
  // that is still known.
  EXPECT_TRUE(p.participant.client->process_commit(*by_leaf).has_value());
}

TEST_F(MlsClientTest, ALeafIsRefreshedPastHalfItsTokensLifetime) {
  auto p = joined(verifier_);
  // One reading of the clock serves both the tokens and `now`, and leaf_needs_refresh takes the
  // time as an argument, so the limits are tested exactly and without waiting.
  const std::int64_t t = crypto::jose::now_unix();
  const std::chrono::system_clock::time_point now{std::chrono::seconds(t)};
  const auto key = p.participant.provider->pair()->public_key;
  auto token_with = [&](nlohmann::json extra) {
    auto claims = testing::member_claims("participant", key);
    claims.update(extra);
    return testing::sign_token(claims);
  };
  // Each token is put in the participant's leaf by a refresh the moderator applies.
  const struct {
    const char* what;
    nlohmann::json claims;
    std::chrono::seconds at;
    // An hour's token has its half at 1800 seconds: 29 minutes is too early and 30 minutes is due,
    // the limit included. Without an issue time there is no lifetime to halve, and the last minute
    // decides: at 58 minutes 120 seconds remain, at 59 minutes 60 remain and the leaf is due.
    bool due;
  } kCases[] = {
      {"an hour's token, 29 minutes on", {{"iat", t}, {"exp", t + 3600}}, 29min, false},
      {"an hour's token, 30 minutes on", {{"iat", t}, {"exp", t + 3600}}, 30min, true},
      {"no issue time, two minutes before expiry", {{"exp", t + 3600}}, 58min, false},
      {"no issue time, in its last minute", {{"exp", t + 3600}}, 59min, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    nlohmann::json claims = testing::member_claims("participant", key);
    // update replaces the default expiry and adds an issue time where the row has one;
    // member_claims itself sets none.
    claims.update(c.claims);
    p.participant.provider->token_override = testing::sign_token(claims);
    auto commit = p.participant.client->refresh_leaf();
    ASSERT_TRUE(commit.has_value()) << commit.error().text();
    // The moderator has to apply every refresh, since a commit is valid only in the epoch it was
    // made for and the next row's commit builds on this one.
    ASSERT_TRUE(p.moderator.client->process_commit(*commit).has_value());
    EXPECT_EQ(p.moderator.client->epoch(), p.participant.client->epoch());
    EXPECT_EQ(p.participant.client->leaf_needs_refresh(now + c.at), c.due);
  }
  // A token the verifier refuses is due at once; a token of another subject cannot be put in
  // the member's leaf.
  p.participant.provider->token_override = token_with({{"sub", "mallory"}});
  // The key still matches and only the subject differs, so the refusal comes from the rule that a
  // leaf keeps its identity.
  auto refused = p.participant.client->refresh_leaf();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<MlsError::Mls>(refused.error().kind).cause.kind,
            engine::MlsError::Kind::IdentityRejected);
  // Comes last because every token in this test has this issuer. The leaf still holds the last
  // row's token, which has an hour left at `now`, so it is the verifier's refusal that makes it
  // due.
  verifier_->forget_issuer(testing::kIssuer);
  EXPECT_TRUE(p.participant.client->leaf_needs_refresh(now));
}

TEST_F(MlsClientTest, RejoinReplacesTheMemberOnlyWithItsOwnIdentity) {
  auto p = joined(verifier_);
  // A second client with the same subject but a key pair of its own, like a member that has lost
  // its state.
  auto again = make_member("participant", verifier_);
  auto change = p.moderator.client->rejoin_member(testing::bytes_of("participant"),
                                                  *again.client->generate_key_package());
  ASSERT_TRUE(change.has_value()) << change.error().text();
  EXPECT_EQ(testing::text_of(change->member_identity), "participant");
  // The old leaf goes and the new one comes in the same change, so the count stays at two. A plain
  // add_member would refuse this subject as already present.
  EXPECT_EQ(p.moderator.client->num_members(), 2u);
  EXPECT_TRUE(again.client->process_welcome(change->welcome_message).has_value());
  EXPECT_EQ(again.client->epoch(), p.moderator.client->epoch());

  // A key package of another identity cannot take the member's place.
  auto mallory = make_member("mallory", verifier_);
  const auto epoch = p.moderator.client->epoch();
  auto refused = p.moderator.client->rejoin_member(testing::bytes_of("participant"),
                                                   *mallory.client->generate_key_package());
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<MlsError::Mls>());
  EXPECT_EQ(std::get<MlsError::Mls>(refused.error().kind).cause.kind,
            engine::MlsError::Kind::IdentityRejected);
  // The unchanged epoch shows that the old leaf was not removed before the new identity was
  // rejected.
  EXPECT_EQ(p.moderator.client->epoch(), epoch);
}

TEST_F(MlsClientTest, DecryptRefusesHandshakeMessagesWithoutApplyingThem) {
  auto p = joined(verifier_);
  auto bob = make_member("bob", verifier_);
  auto change = p.moderator.client->add_member(*bob.client->generate_key_package());
  ASSERT_TRUE(change.has_value());
  // A commit is a valid group message, but decrypt_message accepts application messages only.
  auto refused = p.participant.client->decrypt_message(change->commit_message);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "identity verification failed: Message was not an application message");
  // Had the refused call applied the commit, the epoch would be 2 here and processing the same
  // commit below would fail.
  EXPECT_EQ(p.participant.client->epoch(), 1u);
  // Through the commit path the same commit applies.
  EXPECT_TRUE(p.participant.client->process_commit(change->commit_message).has_value());
  EXPECT_EQ(p.participant.client->epoch(), 2u);
}

TEST_F(MlsClientTest, WelcomesThatDoNotAdmitThisClient) {
  auto p = joined(verifier_);
  auto bob = make_member("bob", verifier_);
  // Carol has a key package of her own outstanding, so the first welcome fails because it is
  // addressed to bob's, not because she has none.
  auto carol = make_member("carol", verifier_);
  (void)carol.client->generate_key_package();
  auto change = p.moderator.client->add_member(*bob.client->generate_key_package());
  for (const Bytes& welcome : {change->welcome_message, Bytes{9, 9, 9}}) {
    auto got = carol.client->process_welcome(welcome);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<MlsError::Mls>());
  }
  // A failed join must leave no group behind, partly joined or otherwise.
  EXPECT_FALSE(carol.client->group_id().has_value());
}

TEST_F(MlsClientTest, ProposalsFromAMemberAreCommittedOnRequest) {
  auto moderator = make_member("moderator", verifier_);
  ASSERT_TRUE(moderator.client->create_group().has_value());
  // A member that proposes: an engine group with the same identity hooks.
  auto signer = engine::SignaturePrivateKey::generate(engine::SignatureScheme::EcdsaP256Sha256);
  auto credential = engine::Credential::basic(testing::bytes_of(
      testing::sign_token(testing::member_claims("proposer", signer->public_key()))));
  // The bundle keeps the private keys that belong to the key package; join needs them below to
  // open the welcome.
  auto bundle =
      engine::create_key_package(engine::CipherSuiteId::P256Aes128Sha256P256, credential, *signer);
  auto change = moderator.client->add_member(bundle->message);
  ASSERT_TRUE(change.has_value()) << change.error().text();
  auto proposer = engine::Group::join(change->welcome_message, *bundle,
                                      std::make_shared<const KovaIdentityProvider>(verifier_));
  ASSERT_TRUE(proposer.has_value()) << proposer.error().text();

  auto bob = make_member("bob", verifier_);
  auto carol = make_member("carol", verifier_);
  auto first = proposer->propose_add(*bob.client->generate_key_package());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  log::ScopedCapture capture;
  // With `false` the proposal is kept for later, and success is reported as an empty commit. A
  // caller must therefore check for empty bytes before sending the result on.
  auto held = moderator.client->process_proposal(*first, false);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_TRUE(held->empty());
  EXPECT_EQ(moderator.client->epoch(), 1u);
  EXPECT_EQ(capture.count(log::Level::Debug,
                          "process proposal but do not create commit. return empty commit"),
            1u);

  // The held proposal did not change the epoch, so this one is still made for epoch 1, where the
  // moderator can commit both.
  auto second = proposer->propose_add(*carol.client->generate_key_package());
  auto commit = moderator.client->process_proposal(*second, true);
  ASSERT_TRUE(commit.has_value()) << commit.error().text();
  EXPECT_EQ(moderator.client->epoch(), 2u);
  // One commit covers the held proposal and the new one: the group goes from two members to four,
  // with bob and carol, in a single step from epoch 1 to 2.
  EXPECT_EQ(moderator.client->num_members(), 4u);
  // The proposer can apply the commit because it knows the proposals it made itself.
  ASSERT_TRUE(proposer->process(*commit).has_value());
  EXPECT_EQ(proposer->epoch(), 2u);
}

}  // namespace
}  // namespace parlanx::fabric::mls
