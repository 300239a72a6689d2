// Groups driven through the engine's API: set-up, membership changes, messages, refusals and
// saved state, for each cipher suite.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/mls/group.h"
#include "vector_support.h"

namespace parlanx::crypto::mls {
namespace {

using Kind = MlsError::Kind;

Bytes b(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

struct Client {
  std::string name;
  SignaturePrivateKey signer;
};

class GroupTest : public ::testing::TestWithParam<CipherSuiteId> {
 protected:
  Client client(std::string name) {
    auto scheme = signature_scheme_of(GetParam());
    EXPECT_TRUE(scheme.has_value());
    auto key = SignaturePrivateKey::generate(*scheme);
    EXPECT_TRUE(key.has_value());
    return Client{std::move(name), std::move(*key)};
  }
  KeyPackageBundle key_package(const Client& c) {
    auto kp = create_key_package(GetParam(), Credential::basic(b(c.name)), c.signer);
    EXPECT_TRUE(kp.has_value()) << kp.error().text();
    return std::move(*kp);
  }
  Group create(const Client& c, GroupOptions options = {}) {
    auto g = Group::create(GetParam(), Credential::basic(b(c.name)), c.signer,
                           basic_identity_validator(), options);
    EXPECT_TRUE(g.has_value()) << g.error().text();
    return std::move(*g);
  }
  // Adds `joiners` to `creator`'s group in one commit; gives their groups.
  std::vector<Group> add(Group& creator, const std::vector<Client>& joiners,
                         std::vector<Group*> others = {}) {
    std::vector<KeyPackageBundle> kps;
    std::vector<Bytes> msgs;
    for (const auto& j : joiners) {
      kps.push_back(key_package(j));
      msgs.push_back(kps.back().message);
    }
    auto out = creator.add_members(msgs);
    EXPECT_TRUE(out.has_value()) << out.error().text();
    EXPECT_TRUE(out->welcome.has_value());
    for (Group* o : others) {
      auto r = o->process(out->commit);
      EXPECT_TRUE(r.has_value()) << r.error().text();
    }
    std::vector<Group> groups;
    for (const auto& kp : kps) {
      auto g = Group::join(*out->welcome, kp, basic_identity_validator());
      EXPECT_TRUE(g.has_value()) << g.error().text();
      groups.push_back(std::move(*g));
    }
    return groups;
  }
  static void expect_in_sync(const Group& a, const Group& b) {
    EXPECT_EQ(a.epoch(), b.epoch());
    EXPECT_EQ(a.tree_hash(), b.tree_hash());
    EXPECT_EQ(a.epoch_authenticator(), b.epoch_authenticator());
  }
};

TEST_P(GroupTest, TwoMembersExchangeMessagesWithAuthenticatedData) {
  Client alice = client("alice"), bob = client("bob");
  Group a = create(alice);
  auto joined = add(a, {bob});
  Group& bg = joined[0];
  expect_in_sync(a, bg);
  EXPECT_EQ(a.epoch(), 1u);
  EXPECT_EQ(bg.own_leaf(), 1u);
  EXPECT_EQ(a.export_secret("label", b("ctx"), 32).value(),
            bg.export_secret("label", b("ctx"), 32).value());
  // HKDF gives at most 255 hash lengths: its block counter is one byte.
  const std::size_t most = 255 * 32;
  auto longest = a.export_secret("label", b("ctx"), most);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->bytes().size(), most);
  auto too_long = a.export_secret("label", b("ctx"), most + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, MlsError::Kind::InvalidState);

  for (int round = 0; round < 3; ++round) {
    auto m = a.seal(b("hello bob"), b("header-aad"));
    ASSERT_TRUE(m.has_value());
    auto r = bg.process(*m);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->kind, ReceivedMessage::Kind::Application);
    EXPECT_EQ(r->data, b("hello bob"));
    EXPECT_EQ(r->authenticated_data, b("header-aad"));
    EXPECT_EQ(r->sender, 0u);
    auto back = bg.seal(b("hi alice"), {});
    ASSERT_TRUE(back.has_value());
    auto r2 = a.process(*back);
    ASSERT_TRUE(r2.has_value()) << r2.error().text();
    EXPECT_EQ(r2->data, b("hi alice"));
    EXPECT_TRUE(r2->authenticated_data.empty());
  }
}

TEST_P(GroupTest, MessagesOpenOnceInAnyOrder) {
  Client alice = client("alice"), bob = client("bob");
  Group a = create(alice);
  Group bg = std::move(add(a, {bob})[0]);
  auto m1 = a.seal(b("one"), {});
  auto m2 = a.seal(b("two"), {});
  ASSERT_TRUE(m1 && m2);
  auto r2 = bg.process(*m2);
  auto r1 = bg.process(*m1);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->data, b("one"));
  EXPECT_EQ(r2->data, b("two"));
  auto again = bg.process(*m1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, Kind::KeyUnavailable);
}

// Every member can derive every leaf's message keys: only the signature tells who sealed a
// message. One sealed under bob's leaf with another key decrypts, and is refused by process and
// by the check open_unchecked hands out (run on another thread, as a session runs it); bob's own
// messages pass both ways.
TEST_P(GroupTest, AMessageWhoseSignatureDoesNotHoldIsRefusedCheckedHereOrElsewhere) {
  Client alice = client("alice"), bob = client("bob"), mallory = client("mallory");
  Group a = create(alice);
  Group bg = std::move(add(a, {bob})[0]);
  // Bob's state with mallory's signing key in his place: his leaf, his keys, not his signature.
  const Secret saved = bg.save();
  Bytes forged(saved.bytes().begin(), saved.bytes().end());
  const auto own = bob.signer.private_bytes().bytes();
  const auto other = mallory.signer.private_bytes().bytes();
  ASSERT_EQ(own.size(), other.size());
  auto at = std::search(forged.begin(), forged.end(), own.begin(), own.end());
  ASSERT_NE(at, forged.end());
  std::copy(other.begin(), other.end(), at);
  auto impostor = Group::restore(forged, basic_identity_validator());
  ASSERT_TRUE(impostor.has_value()) << impostor.error().text();

  auto decoded = [](const MlsResult<Bytes>& m) {
    EXPECT_TRUE(m.has_value());
    auto d = decode_exact<MlsMessage>(*m, "MLSMessage");
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  };
  // Generations 0 and 1 from the impostor, 2 from bob.
  const MlsMessage bad = decoded(impostor->seal(b("not from bob"), b("aad")));
  const MlsMessage bad_again = decoded(impostor->seal(b("not from bob either"), {}));
  for (int skipped = 0; skipped < 2; ++skipped) ASSERT_TRUE(bg.seal(b("skipped"), {}));
  const MlsMessage good = decoded(bg.seal(b("from bob"), b("aad")));

  auto opened = a.open_unchecked(bad);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();  // it decrypts
  MlsResult<void> checked;
  std::thread elsewhere([&] { checked = opened->check.run(); });
  elsewhere.join();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, Kind::BadSignature);
  EXPECT_EQ(a.process(bad_again).error().kind, Kind::BadSignature);

  auto fine = a.open_unchecked(good);
  ASSERT_TRUE(fine.has_value()) << fine.error().text();
  EXPECT_TRUE(fine->check.run().has_value());
  EXPECT_EQ(fine->message.data, b("from bob"));
  EXPECT_EQ(fine->message.authenticated_data, b("aad"));
  EXPECT_EQ(fine->message.sender, 1u);
  // Only application messages are opened unchecked.
  Client carol = client("carol");
  auto out = a.add_members({key_package(carol).message});
  ASSERT_TRUE(out.has_value());
  auto commit = decode_exact<MlsMessage>(out->commit, "MLSMessage");
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(bg.open_unchecked(*commit).error().kind, Kind::Malformed);
  EXPECT_TRUE(bg.process(*commit).has_value());  // refused unprocessed
}

// A message framed, signed on another thread and sealed later opens as one sealed at once,
// whatever the order of the signatures. One framed before a commit and sealed after it is
// framed and signed again in the new epoch, which is the one the members that followed the
// commit open (they no longer open the old one's); one framed by a member that was removed
// before it was sealed never leaves.
TEST_P(GroupTest, FramedMessagesSignedElsewhereAreSealedInTheEpochTheyLeaveIn) {
  Client alice = client("alice"), bob = client("bob");
  Group a = create(alice);
  Group bg = std::move(add(a, {bob})[0]);
  std::vector<UnsignedApplication> framed;
  for (const char* text : {"one", "two", "three"}) {
    auto f = a.frame(b(text), b(std::string("aad ") + text));
    ASSERT_TRUE(f.has_value()) << f.error().text();
    framed.push_back(std::move(*f));
  }
  std::thread elsewhere([&] {
    framed[2].sign();
    framed[1].sign();
  });
  elsewhere.join();
  for (std::size_t i = 0; i < framed.size(); ++i) {
    auto sealed = a.seal_signed(std::move(framed[i]));  // the first one is signed here
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    auto opened = bg.process(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    const std::string text = i == 0 ? "one" : i == 1 ? "two" : "three";
    EXPECT_EQ(opened->data, b(text));
    EXPECT_EQ(opened->authenticated_data, b("aad " + text));
  }

  auto before = a.frame(b("framed in epoch 1"), b("aad"));
  ASSERT_TRUE(before.has_value());
  before->sign();
  auto old_epoch = a.seal(b("sealed in epoch 1"), {});
  ASSERT_TRUE(old_epoch.has_value());
  auto up = a.update();
  ASSERT_TRUE(up.has_value()) << up.error().text();
  ASSERT_TRUE(bg.process(up->commit).has_value());
  ASSERT_EQ(bg.epoch(), 2u);
  EXPECT_EQ(bg.process(*old_epoch).error().kind, Kind::WrongEpoch);
  auto sealed = a.seal_signed(std::move(*before));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  auto opened = bg.process(*sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->data, b("framed in epoch 1"));
  EXPECT_EQ(opened->authenticated_data, b("aad"));

  auto from_bob = bg.frame(b("from a member about to go"), {});
  ASSERT_TRUE(from_bob.has_value());
  auto removal = a.remove_members({1});
  ASSERT_TRUE(removal.has_value());
  auto processed = bg.process(removal->commit);
  ASSERT_TRUE(processed.has_value());
  ASSERT_TRUE(processed->removed_self);
  EXPECT_EQ(bg.seal_signed(std::move(*from_bob)).error().kind, Kind::InvalidState);
}

TEST_P(GroupTest, AlteredMessagesAreRefused) {
  Client alice = client("alice"), bob = client("bob");
  Group a = create(alice, {.handshake_format = WireFormat::PublicMessage});
  Group bg = std::move(add(a, {bob})[0]);
  auto m = a.seal(b("data"), b("aad"));
  ASSERT_TRUE(m.has_value());
  Bytes flipped = *m;
  flipped[flipped.size() - 3] ^= 1;
  auto r = bg.process(flipped);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::BadTag);
  Bytes trailing = *m;
  trailing.push_back(0);
  EXPECT_EQ(bg.process(trailing).error().kind, Kind::Malformed);
  EXPECT_TRUE(bg.process(*m).has_value());  // the refusals consumed nothing

  // A public commit whose membership tag does not match.
  Client carol = client("carol");
  auto kp = key_package(carol);
  auto out = a.add_members({kp.message});
  ASSERT_TRUE(out.has_value());
  Bytes bad = out->commit;
  bad.back() ^= 1;
  EXPECT_EQ(bg.process(bad).error().kind, Kind::BadTag);
  EXPECT_TRUE(bg.process(out->commit).has_value());
  expect_in_sync(a, bg);
}

// An altered copy of a message, refused, leaves its key to the genuine one, whether the message
// comes ahead of its turn, in it, or after a later one; each genuine message opens once, and the
// ratchet goes on from there: the next message in order opens too.
TEST_P(GroupTest, AnAlteredCopySpendsNoKeyInAnyOrder) {
  Client alice = client("alice"), bob = client("bob");
  Group a = create(alice);
  Group bg = std::move(add(a, {bob})[0]);
  std::vector<Bytes> sealed;
  for (const char* text : {"zero", "one", "two", "three"}) {
    auto m = a.seal(b(text), {});
    ASSERT_TRUE(m.has_value());
    sealed.push_back(std::move(*m));
  }
  const struct {
    std::size_t index;
    const char* text;
    const char* turn;
  } order[] = {{2, "two", "ahead"},
               {0, "zero", "in order"},
               {1, "one", "skipped"},
               {3, "three", "in order after the skipped"}};
  for (const auto& c : order) {
    SCOPED_TRACE(c.turn);
    Bytes flipped = sealed[c.index];
    flipped[flipped.size() - 3] ^= 1;
    auto refused = bg.process(flipped);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::BadTag);
    auto r = bg.process(sealed[c.index]);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->data, b(c.text));
    EXPECT_EQ(bg.process(sealed[c.index]).error().kind, Kind::KeyUnavailable);
  }
  auto next = a.seal(b("four"), {});
  ASSERT_TRUE(next.has_value());
  auto r = bg.process(*next);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->data, b("four"));
}

TEST_P(GroupTest, RemovedMemberLosesTheGroup) {
  Client alice = client("alice"), bob = client("bob"), carol = client("carol");
  Group a = create(alice);
  auto joined = add(a, {bob, carol});
  Group &bg = joined[0], &cg = joined[1];
  auto old_message = cg.seal(b("late"), {});
  auto out = a.remove_members({*a.find_member(b("bob"))});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_FALSE(out->welcome.has_value());
  auto rc = cg.process(out->commit);
  ASSERT_TRUE(rc.has_value()) << rc.error().text();
  EXPECT_FALSE(rc->removed_self);
  auto rb = bg.process(out->commit);
  ASSERT_TRUE(rb.has_value()) << rb.error().text();
  EXPECT_TRUE(rb->removed_self);
  EXPECT_FALSE(bg.active());
  EXPECT_EQ(bg.seal(b("x"), {}).error().kind, Kind::InvalidState);
  expect_in_sync(a, cg);
  EXPECT_EQ(a.members().size(), 2u);
  EXPECT_FALSE(a.find_member(b("bob")).has_value());
  // A message of the previous epoch is refused by epoch.
  EXPECT_EQ(a.process(*old_message).error().kind, Kind::WrongEpoch);
  // The remaining members still talk.
  auto m = cg.seal(b("after"), {});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(a.process(*m)->data, b("after"));
  EXPECT_EQ(a.remove_members({7}).error().kind, Kind::MemberNotFound);
}

TEST_P(GroupTest, ReplaceMemberKeepsTheIdentity) {
  Client alice = client("alice"), bob = client("bob"), carol = client("carol");
  Group a = create(alice);
  auto joined = add(a, {bob, carol});
  Group& cg = joined[1];
  const LeafIndex bob_leaf = *a.find_member(b("bob"));

  // A key package of another identity is refused and nothing changes.
  Client mallory = client("mallory");
  auto other = key_package(mallory);
  const auto epoch = a.epoch();
  auto refused = a.replace_member(bob_leaf, other.message);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::IdentityRejected);
  EXPECT_EQ(refused.error().text(),
            "identity rejected: key package names another identity than the member");
  EXPECT_EQ(a.epoch(), epoch);

  // Bob comes back with a new key package (a new device key), in the same commit.
  Client bob2 = client("bob");
  auto kp = key_package(bob2);
  EXPECT_EQ(*a.key_package_identity(kp.message), b("bob"));
  auto out = a.replace_member(bob_leaf, kp.message);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_TRUE(out->welcome.has_value());
  EXPECT_EQ(out->added, std::vector<LeafIndex>{bob_leaf});
  ASSERT_TRUE(cg.process(out->commit).has_value());
  auto bg2 = Group::join(*out->welcome, kp, basic_identity_validator());
  ASSERT_TRUE(bg2.has_value()) << bg2.error().text();
  expect_in_sync(a, *bg2);
  expect_in_sync(a, cg);
  EXPECT_EQ(a.members().size(), 3u);
  EXPECT_EQ(*a.member_identity(bob_leaf), b("bob"));
}

/// VersionedIdentity: a credential "name|version" names "name"; "name|stale" is refused (a
/// token that has expired).
class VersionedIdentity final : public IdentityValidator {
 public:
  std::expected<void, std::string> validate(const Credential& c, ByteView) const override {
    const std::string text(c.identity.begin(), c.identity.end());
    if (text.ends_with("|stale")) return std::unexpected(std::string("stale credential"));
    return {};
  }
  std::expected<Bytes, std::string> identity(const Credential& c, ByteView) const override {
    const std::string text(c.identity.begin(), c.identity.end());
    return b(text.substr(0, text.find('|')));
  }
};

TEST_P(GroupTest, UpdateRenewsTheCommittersCredential) {
  auto ids = std::make_shared<VersionedIdentity>();
  Client alice = client("alice"), bob = client("bob");
  auto a = Group::create(GetParam(), Credential::basic(b("alice|1")), alice.signer, ids);
  ASSERT_TRUE(a.has_value());
  auto kp = create_key_package(GetParam(), Credential::basic(b("bob|1")), bob.signer);
  ASSERT_TRUE(kp.has_value());
  auto added = a->add_members({kp->message});
  ASSERT_TRUE(added.has_value()) << added.error().text();
  auto bg = Group::join(*added->welcome, *kp, ids);
  ASSERT_TRUE(bg.has_value()) << bg.error().text();

  // Bob renews his credential: alice takes the commit and sees the new one in bob's leaf.
  auto renewed = bg->update(Credential::basic(b("bob|2")));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
  ASSERT_TRUE(a->process(renewed->commit).has_value());
  expect_in_sync(*a, *bg);
  for (const Group* g : {&*a, &*bg}) {
    const auto members = g->members();
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const Member& m) { return m.leaf == bg->own_leaf(); });
    ASSERT_NE(it, members.end());
    EXPECT_EQ(it->credential, Credential::basic(b("bob|2")));
  }
  EXPECT_EQ(*a->find_member(b("bob")), bg->own_leaf());

  // A credential of another identity, or one the hooks refuse, is refused before anything is
  // committed.
  const struct {
    const char* credential;
    const char* error;
  } kRefused[] = {
      {"mallory|1", "identity rejected: the credential names another identity"},
      {"bob|stale", "identity rejected: stale credential"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.credential);
    const auto epoch = bg->epoch();
    auto refused = bg->update(Credential::basic(b(c.credential)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), c.error);
    EXPECT_EQ(bg->epoch(), epoch);
  }
}

TEST_P(GroupTest, ManyMembersFollowCommitsFromAnyone) {
  Client alice = client("alice");
  Group a = create(alice);
  std::vector<Client> others;
  for (int i = 0; i < 6; ++i) others.push_back(client("member" + std::to_string(i)));
  auto groups = add(a, others);
  // Every member commits once; all others follow.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    auto out = groups[i].update();
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_TRUE(a.process(out->commit).has_value());
    for (std::size_t j = 0; j < groups.size(); ++j) {
      if (j == i) continue;
      auto r = groups[j].process(out->commit);
      ASSERT_TRUE(r.has_value()) << i << "->" << j << ": " << r.error().text();
    }
  }
  for (const auto& g : groups) expect_in_sync(a, g);
  // A joiner after the tree has filled verifies every parent hash.
  Client late = client("late");
  std::vector<Group*> existing{};
  for (auto& g : groups) existing.push_back(&g);
  auto joined = add(groups[2], {late}, {&a});
  expect_in_sync(a, joined[0]);
  auto m = joined[0].seal(b("from the newcomer"), {});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(a.process(*m)->data, b("from the newcomer"));
}

TEST_P(GroupTest, ProposalsByReferenceAreCommittedByAnotherMember) {
  Client alice = client("alice"), bob = client("bob"), carol = client("carol"),
         dave = client("dave");
  Group a = create(alice);
  auto joined = add(a, {bob, carol});
  Group &bg = joined[0], &cg = joined[1];
  // Bob proposes removing carol and adding dave; alice commits both by reference.
  auto dave_kp = key_package(dave);
  auto p1 = bg.propose_remove(*bg.find_member(b("carol")));
  auto p2 = bg.propose_add(dave_kp.message);
  ASSERT_TRUE(p1.has_value() && p2.has_value());
  for (Group* g : {&a, &cg}) {
    for (const auto& p : {*p1, *p2}) {
      auto r = g->process(p);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->kind, ReceivedMessage::Kind::Proposal);
    }
  }
  EXPECT_EQ(a.pending_proposals(), 2u);
  auto out = a.commit_pending();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_TRUE(out->welcome.has_value());
  EXPECT_EQ(a.pending_proposals(), 0u);
  auto rb = bg.process(out->commit);
  ASSERT_TRUE(rb.has_value()) << rb.error().text();
  EXPECT_TRUE(cg.process(out->commit)->removed_self);
  auto dg = Group::join(*out->welcome, dave_kp, basic_identity_validator());
  ASSERT_TRUE(dg.has_value()) << dg.error().text();
  expect_in_sync(a, bg);
  expect_in_sync(a, *dg);
  EXPECT_FALSE(a.find_member(b("carol")).has_value());
  EXPECT_TRUE(a.find_member(b("dave")).has_value());
  // A commit naming a proposal the receiver never saw is refused.
  auto p3 = bg.propose_remove(*bg.find_member(b("dave")));
  ASSERT_TRUE(p3.has_value());
  auto out2 = bg.commit_pending();
  ASSERT_TRUE(out2.has_value()) << out2.error().text();
  auto r = a.process(out2->commit);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::InvalidCommit);
}

TEST_P(GroupTest, SavedStateRestoresAndGoesOn) {
  Client alice = client("alice"), bob = client("bob");
  Group a = create(alice);
  Group bg = std::move(add(a, {bob})[0]);
  ASSERT_TRUE(bg.process(*a.seal(b("one"), {})).has_value());
  const Secret saved = bg.save();
  std::ostringstream printed;
  printed << saved;
  EXPECT_EQ(printed.str(), "<redacted>");
  auto restored = Group::restore(saved.bytes(), basic_identity_validator());
  ASSERT_TRUE(restored.has_value()) << restored.error().text();
  expect_in_sync(a, *restored);
  auto out = a.update();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(restored->process(out->commit).has_value());
  auto m = restored->seal(b("after restore"), b("aad"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(a.process(*m)->data, b("after restore"));
  // Truncated or extended saved state is refused.
  EXPECT_FALSE(Group::restore(saved.bytes().first(saved.size() - 1), nullptr).has_value());
  Bytes longer(saved.bytes().begin(), saved.bytes().end());
  longer.push_back(0);
  EXPECT_FALSE(Group::restore(longer, nullptr).has_value());
}

TEST_P(GroupTest, WelcomeAndKeyPackageRefusals) {
  Client alice = client("alice"), bob = client("bob"), carol = client("carol");
  Group a = create(alice);
  auto bob_kp = key_package(bob);
  auto carol_kp = key_package(carol);
  auto out = a.add_members({bob_kp.message});
  ASSERT_TRUE(out.has_value());
  auto wrong = Group::join(*out->welcome, carol_kp, nullptr);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, Kind::InvalidWelcome);

  // A key package whose signature does not verify, or with trailing bytes.
  Bytes bad_sig = carol_kp.message;
  bad_sig[bad_sig.size() - 2] ^= 1;
  EXPECT_EQ(a.add_members({bad_sig}).error().kind, Kind::InvalidKeyPackage);
  Bytes trailing = carol_kp.message;
  trailing.push_back(1);
  EXPECT_EQ(a.add_members({trailing}).error().kind, Kind::Malformed);
  // A client already in the group (same signature key) is refused.
  auto again = key_package(bob);
  EXPECT_EQ(a.add_members({again.message}).error().kind, Kind::InvalidLeafNode);
  // A commit or welcome is not a key package.
  EXPECT_EQ(a.add_members({*out->welcome}).error().kind, Kind::Malformed);
}

TEST_P(GroupTest, ExternalSendersAreRefused) {
  Client alice = client("alice");
  Writer ext;
  ext.vec([](Writer& w) {
    w.opaque(Bytes(32, 1));  // signature key
    encode(w, Credential::basic(b("outsider")));
  });
  auto g = Group::create(GetParam(), Credential::basic(b("alice")), alice.signer, nullptr, {}, {},
                         {Extension{extension_type::kExternalSenders, ext.take()}});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind, Kind::SenderRefused);
  EXPECT_EQ(g.error().text(), "sender refused: external senders are not supported");
}

INSTANTIATE_TEST_SUITE_P(Suites, GroupTest,
                         ::testing::Values(CipherSuiteId::X25519Aes128Sha256Ed25519,
                                           CipherSuiteId::P256Aes128Sha256P256,
                                           CipherSuiteId::XWingAes128Sha256Ed25519),
                         [](const auto& info) {
                           return "Suite" + std::to_string(static_cast<int>(info.param));
                         });

TEST(MlsKeyPackage, SuiteAndSchemeMustAgree) {
  auto ed = SignaturePrivateKey::generate(SignatureScheme::Ed25519);
  ASSERT_TRUE(ed.has_value());
  auto g =
      Group::create(CipherSuiteId::P256Aes128Sha256P256, Credential::basic(b("a")), *ed, nullptr);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind, Kind::InvalidState);
  EXPECT_EQ(*signature_scheme_of(CipherSuiteId::XWingAes128Sha256Ed25519),
            SignatureScheme::Ed25519);
  EXPECT_EQ(*signature_scheme_of(CipherSuiteId::P256Aes128Sha256P256),
            SignatureScheme::EcdsaP256Sha256);
  EXPECT_EQ(CipherSuite::get(3).error().text(), "unsupported: cipher suite 3");
  std::ostringstream printed;
  printed << *ed;
  EXPECT_EQ(printed.str(), "<redacted>");
}

// RFC 4231 test cases 1, 2 and 6 (the last with a key longer than a SHA-256 block, which is
// hashed first), and the empty key, which is 32 zero bytes to HMAC.
TEST(MlsCipherSuite, HmacSha256MatchesPublishedValues) {
  auto cs = CipherSuite::get(2);
  ASSERT_TRUE(cs.has_value());
  struct Case {
    Bytes key;
    Bytes data;
    std::string mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), b("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {b("Jefe"), b("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), b("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(testing::hex(cs->mac(c.key, c.data)), c.mac);
    EXPECT_TRUE(cs->verify_mac(c.key, c.data, testing::unhex(c.mac)));
  }
  EXPECT_EQ(cs->mac({}, b("data")), cs->mac(Bytes(32, 0), b("data")));
}

// Verification keys are kept once imported: a signature still checks only under the key that
// made it, however often both keys were used, and the compressed form of a key checks the same.
TEST(MlsCipherSuite, KeptVerificationKeysAreNeverConfused) {
  auto cs = CipherSuite::get(2);
  ASSERT_TRUE(cs.has_value());
  auto a = SignaturePrivateKey::generate(SignatureScheme::EcdsaP256Sha256);
  auto other = SignaturePrivateKey::generate(SignatureScheme::EcdsaP256Sha256);
  ASSERT_TRUE(a && other);
  const Bytes& pub = a->public_key();
  ASSERT_EQ(pub.size(), 65u);
  Bytes compressed{static_cast<std::uint8_t>(0x02 | (pub[64] & 1))};
  compressed.insert(compressed.end(), pub.begin() + 1, pub.begin() + 33);
  auto sig = cs->sign_with_label(*a, "Label", b("content"));
  ASSERT_TRUE(sig.has_value());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(cs->verify_with_label(pub, "Label", b("content"), *sig).has_value());
    EXPECT_TRUE(cs->verify_with_label(compressed, "Label", b("content"), *sig).has_value());
    EXPECT_FALSE(cs->verify_with_label(other->public_key(), "Label", b("content"), *sig));
    EXPECT_FALSE(cs->verify_with_label(pub, "Label", b("altered"), *sig));
    Bytes not_a_point = pub;
    not_a_point[64] ^= 1;
    EXPECT_FALSE(cs->verify_with_label(not_a_point, "Label", b("content"), *sig));
  }
}

// One key signs and checks from several threads at once (they share the library's key object):
// every signature checks under its own content and no other.
TEST(MlsCipherSuite, OneKeySignsAndChecksFromSeveralThreads) {
  auto cs = CipherSuite::get(2);
  ASSERT_TRUE(cs.has_value());
  auto key = SignaturePrivateKey::generate(SignatureScheme::EcdsaP256Sha256);
  ASSERT_TRUE(key.has_value());
  constexpr int kThreads = 4, kRounds = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const Bytes content = b("message " + std::to_string(t) + "/" + std::to_string(i));
        auto sig = cs->sign_with_label(*key, "Label", content);
        if (sig && cs->verify_with_label(key->public_key(), "Label", content, *sig) &&
            !cs->verify_with_label(key->public_key(), "Label", b("other"), *sig))
          ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kRounds);
}

// Reuse guards are drawn ahead into a pool per thread. Draws that run across refills of the
// pool keep differing; a forked child, which starts with a copy of its parent's pool, draws other
// guards than the parent does after the fork (else two processes sealing under one cloned group
// state would reuse a nonce).
TEST(MlsCipherSuite, ReuseGuardsDifferAcrossRefillsAndForks) {
  std::set<ReuseGuard> seen;
  constexpr int kDraws = 200;  // more than one pool's worth
  for (int i = 0; i < kDraws; ++i) seen.insert(random_reuse_guard());
  EXPECT_EQ(seen.size(), std::size_t{kDraws});

  using Draws = std::array<ReuseGuard, 8>;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    Draws drawn;
    for (auto& g : drawn) g = random_reuse_guard();
    const bool sent = write(fds[1], drawn.data(), sizeof(drawn)) == ssize_t(sizeof(drawn));
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  Draws in_child{};
  std::size_t got = 0;
  while (got < sizeof(in_child)) {
    const ssize_t n =
        read(fds[0], reinterpret_cast<char*>(in_child.data()) + got, sizeof(in_child) - got);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof(in_child));
  Draws in_parent;
  for (auto& g : in_parent) g = random_reuse_guard();
  EXPECT_NE(in_child, in_parent);
}

}  // namespace
}  // namespace parlanx::crypto::mls
