// Identity checks of inbound control messages: signatures, the subject pinned per source name
// (never evicted while the session lives), replay memory; and outbound signing, which never lets
// a control message leave unsigned.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "crypto/mls/cipher_suite.h"
#include "fabric/session/identity.h"
#include "fakes.h"
#include "rt/clock.h"
#include "rt/spawn.h"
#include "support/session_identity_fakes.h"

namespace parlanx::fabric::session {
namespace {

using namespace std::chrono_literals;
using testing::name_of;
using testing::TestProvider;
using testing::TestVerifier;

/// control: a JoinRequest from `source` under `id`, carrying the token of `signer` and signed
/// with its key (unless `sign` is false).
proto::Message control(const proto::Name& source, std::uint32_t id, const TestProvider& signer,
                       bool sign = true) {
  auto m =
      proto::MessageBuilder()
          .source(source)
          .destination(name_of("me"))
          .identity(*signer.get_token())
          .session_type(proto::SessionType::PointToPoint)
          .session_message_type(proto::SessionMessageType::JoinRequest)
          .session_id(1)
          .message_id(id)
          .payload(proto::Content{proto::CommandPayload{proto::JoinRequestPayload{
              proto::TimerSettings{1000, 3}, std::nullopt, std::nullopt, proto::MlsSettings{}}}})
          .build_publish();
  if (sign) {
    EXPECT_TRUE(sign_control_header(*m, signer).has_value());
  }
  return *m;
}

class GuardTest : public ::testing::Test {
 protected:
  std::string check(const proto::Message& m) {
    auto r = rt::block_on(ctx_, guard_.check(m));
    return r ? "ok" : r.error().text();
  }

  boost::asio::io_context ctx_;
  rt::VirtualClock clock_{ctx_};
  InboundGuard guard_{std::make_shared<TestVerifier>(), true, kDefaultReplayMemorySize, clock_,
                      10s};
  TestProvider alice_{"did:alice"};
  TestProvider mallory_{"did:mallory"};
};

TEST_F(GuardTest, SourceNameKeepsTheFirstVerifiedSubject) {
  const proto::Name peer = name_of("peer");
  const std::string refused =
      "auth error: " + auth::AuthError(auth::AuthError::TokenInvalid{}).text();
  EXPECT_EQ(check(control(peer, 1, alice_)), "ok");
  // A valid token and signature of someone else under the pinned name.
  EXPECT_EQ(check(control(peer, 2, mallory_)), refused);
  EXPECT_EQ(check(control(peer, 3, alice_)), "ok");
  EXPECT_EQ(check(control(peer, 3, alice_)), "duplicate control message replay: message_id=3");
  // Unsigned, or signed by a key its token does not name: refused whatever the name.
  EXPECT_EQ(check(control(name_of("other"), 4, alice_, false)), refused);
  auto forged = control(name_of("other"), 5, alice_);
  forged.get_kova_header_mut().identity = *mallory_.get_token();
  EXPECT_NE(check(forged), "ok");
  // A data message carries no signature and pins nothing.
  auto data = testing::data_message(peer, name_of("me"), 6);
  data.get_kova_header_mut().identity = *mallory_.get_token();
  EXPECT_EQ(check(data), "ok");
  // Once the name has left (forget), it may be pinned afresh.
  guard_.forget(peer);
  EXPECT_EQ(check(control(peer, 7, mallory_)), "ok");
  EXPECT_EQ(check(control(peer, 8, alice_)), refused);
}

TEST_F(GuardTest, PinsAreNeverEvictedANewNamePastTheCapIsRefused) {
  for (std::size_t i = 0; i < InboundGuard::kMaxPins; ++i) {
    ASSERT_EQ(check(control(name_of("flood-" + std::to_string(i)), 1, mallory_)), "ok") << i;
  }
  EXPECT_EQ(guard_.num_pins(), InboundGuard::kMaxPins);
  const proto::Name victim = name_of("flood-0");
  EXPECT_EQ(check(control(name_of("late"), 1, alice_)),
            "control message from a new source refused: the session already pins the identities "
            "of 1024 sources");
  // The oldest pin is still there: another subject under its name is refused.
  EXPECT_EQ(check(control(victim, 2, alice_)),
            "auth error: " + auth::AuthError(auth::AuthError::TokenInvalid{}).text());
  EXPECT_EQ(check(control(victim, 3, mallory_)), "ok");
  guard_.forget(victim);
  EXPECT_EQ(check(control(name_of("late"), 2, alice_)), "ok");
}

TEST(Signing, AControlMessageThatCannotBeSignedStopsTheWholeBatch) {
  TestProvider keyless("did:keyless", false);
  TestProvider signer("did:alice");
  SessionOutputBatch batch;
  batch.emplace_back(ToKova{testing::data_message(name_of("me"), name_of("peer"), 1)});
  batch.emplace_back(ToKova{control(name_of("me"), 2, signer, false)});
  SessionOutputBatch kept = batch;
  auto r = stamp_and_sign(batch, keyless);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().name(), "SignatureKeyIsEmpty");
  EXPECT_EQ(batch.size(), kept.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& h = std::get<ToKova>(batch[i]).message.get_kova_header();
    EXPECT_EQ(h.identity, std::get<ToKova>(kept[i]).message.get_kova_header().identity);
    EXPECT_FALSE(h.e2e_header_sig.has_value());
  }
  // With a key, every control message is signed and verifies; the data message only carries
  // the token.
  ASSERT_TRUE(stamp_and_sign(batch, signer).has_value());
  EXPECT_FALSE(std::get<ToKova>(batch[0]).message.get_kova_header().e2e_header_sig.has_value());
  boost::asio::io_context ctx;
  TestVerifier verifier;
  auto v = rt::block_on(ctx, verify_identity(std::get<ToKova>(batch[1]).message, verifier));
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ((*v)->subject, "did:alice");
}

// Header signatures of both schemes verify under their own public key only, again and again (the
// verification key is kept after its first import), and a key that does not import is refused
// every time.
TEST(Signing, HeaderSignaturesVerifyUnderTheirOwnKeyOnly) {
  using crypto::mls::SignaturePrivateKey;
  using crypto::mls::SignatureScheme;
  const std::vector<std::uint8_t> aad{1, 2, 3, 4, 5};
  const std::vector<std::uint8_t> other_aad{1, 2, 3, 4, 6};
  for (auto scheme : {SignatureScheme::Ed25519, SignatureScheme::EcdsaP256Sha256}) {
    SCOPED_TRACE(scheme == SignatureScheme::Ed25519 ? "Ed25519" : "P-256");
    auto a = SignaturePrivateKey::generate(scheme);
    auto b = SignaturePrivateKey::generate(scheme);
    ASSERT_TRUE(a.has_value() && b.has_value());
    auto sig = sign_header_aad(aad, a->private_bytes().bytes(), a->public_key());
    ASSERT_TRUE(sig.has_value());
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(verify_header_aad(aad, *sig, a->public_key()).has_value());
      EXPECT_FALSE(verify_header_aad(aad, *sig, b->public_key()).has_value());
      EXPECT_FALSE(verify_header_aad(other_aad, *sig, a->public_key()).has_value());
      std::vector<std::uint8_t> off_curve = a->public_key();
      off_curve.back() ^= 1;
      if (scheme == SignatureScheme::EcdsaP256Sha256) {
        EXPECT_FALSE(verify_header_aad(aad, *sig, off_curve).has_value());
      }
    }
  }
}

TEST(Signing, ABatchOfDataIsStampedWithoutASigningKey) {
  TestProvider keyless("did:keyless", false);
  SessionOutputBatch batch;
  batch.emplace_back(ToKova{testing::data_message(name_of("me"), name_of("peer"), 1)});
  batch.emplace_back(ToApp{AppItem(testing::data_message(name_of("peer"), name_of("me"), 2))});
  ASSERT_TRUE(stamp_and_sign(batch, keyless).has_value());
  const auto& h = std::get<ToKova>(batch[0]).message.get_kova_header();
  EXPECT_EQ(h.identity, *keyless.get_token());
  EXPECT_FALSE(h.e2e_header_sig.has_value());
}

// CountingProvider: a TestProvider that counts the tokens it makes.
class CountingProvider final : public TokenProvider {
 public:
  explicit CountingProvider(std::string subject) : inner_(std::move(subject)) {}
  auth::AuthResult<std::string> get_id() const override { return inner_.get_id(); }
  auth::AuthResult<std::string> get_token() const override {
    ++tokens;
    return inner_.get_token();
  }
  bool has_mls_key_pair() const override { return inner_.has_mls_key_pair(); }
  auth::AuthResult<mls::MlsKeyPair> mls_key_pair() const override { return inner_.mls_key_pair(); }
  boost::asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(
      mls::MlsKeyPair pair) override {
    return inner_.install_mls_key_pair(std::move(pair));
  }
  std::optional<ExportedIdentity> export_identity() const override { return std::nullopt; }
  auth::AuthResult<std::shared_ptr<TokenProvider>> with_exported_identity(
      const ExportedIdentity& id) const override {
    return inner_.with_exported_identity(id);
  }
  mutable int tokens = 0;

 private:
  TestProvider inner_;
};

// A token is made once per batch that sends something to the fabric, and only then: a batch
// only delivered to the application (or empty) is left as it was, and takes none.
TEST(Signing, OnlyABatchBoundForTheFabricTakesAToken) {
  using Stamp = SessionResult<void> (*)(SessionOutputBatch&, const TokenProvider&);
  const std::pair<const char*, Stamp> stamps[] = {{"stamp_identity", &stamp_identity},
                                                  {"stamp_and_sign", &stamp_and_sign}};
  const auto to_app = [](std::uint32_t id) {
    return ToApp{AppItem(testing::data_message(name_of("peer"), name_of("me"), id))};
  };
  for (const auto& [name, stamp] : stamps) {
    SCOPED_TRACE(name);
    CountingProvider provider("did:alice");
    SessionOutputBatch empty;
    ASSERT_TRUE(stamp(empty, provider).has_value());
    SessionOutputBatch app_only;
    app_only.emplace_back(to_app(1));
    app_only.emplace_back(to_app(2));
    ASSERT_TRUE(stamp(app_only, provider).has_value());
    EXPECT_EQ(provider.tokens, 0);
    ASSERT_EQ(app_only.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ToApp>(app_only[0]));

    SessionOutputBatch mixed;
    mixed.emplace_back(to_app(3));
    mixed.emplace_back(ToKova{testing::data_message(name_of("me"), name_of("peer"), 4)});
    mixed.emplace_back(ToKova{testing::data_message(name_of("me"), name_of("peer"), 5)});
    ASSERT_TRUE(stamp(mixed, provider).has_value());
    EXPECT_EQ(provider.tokens, 1);
    // One token for both: the identity of each is the same, made by this provider.
    const auto& first = std::get<ToKova>(mixed[1]).message.get_kova_header().identity;
    EXPECT_TRUE(first.starts_with("valid:did:alice|")) << first;
    EXPECT_EQ(std::get<ToKova>(mixed[2]).message.get_kova_header().identity, first);
  }
}

}  // namespace
}  // namespace parlanx::fabric::session
