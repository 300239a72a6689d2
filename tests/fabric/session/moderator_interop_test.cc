// A ts-mls member (interop/mls/mls_peer.mjs) joins our moderator's group through the welcome the
// session sends it, and opens the data the moderator seals for the group.
#include <gtest/gtest.h>

#include "crypto/ed25519/ed25519.h"
#include "crypto/encoding/base64.h"
#include "moderator_fixture.h"
#include "support/node_peer.h"

namespace parlanx::fabric::session {
namespace moderator_interop_tests {

using moderator_role_tests::key_of;
using moderator_role_tests::Member;
using moderator_role_tests::ModeratorTest;
using T = proto::SessionMessageType;

// The peer's JSON requests carry bytes as text, so each byte becomes two lowercase digits, high
// nibble first: 0x1f gives "1f", and an empty span gives an empty string. unhex reverses this.
std::string hex_of(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto v : b) {
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}
// Reads two digits per byte. The bound i + 1 < size skips an odd last digit, so "abc" yields the
// single byte 0xab, and std::stoi throws on a pair it cannot parse, such as "zz".
proto::Bytes unhex(const std::string& s) {
  proto::Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

/// PeerTokens: the verifier of a session whose members hold the peer's tokens (EdDSA JWTs of
/// its issuer) beside the test's own "valid:" tokens.
class PeerTokens final : public TokenVerifier {
 public:
  explicit PeerTokens(crypto::ed25519::PublicKey issuer) : issuer_(issuer) {}
  auth::AuthResult<nlohmann::json> try_get_claims(std::string_view token) const override {
    // The prefix decides first, so the test's own tokens never reach the JWT splitting below.
    if (token.starts_with("valid:")) return ours_.try_get_claims(token);
    // The first and last dots delimit the payload: in "h.p.s" they are 1 and 3, and substr(2, 1)
    // is "p". With no dot d1 is npos, with a single dot d1 equals d2, and both are refused.
    const auto d1 = token.find('.'), d2 = token.rfind('.');
    if (d1 == std::string_view::npos || d1 == d2)
      return std::unexpected(auth::AuthError::TokenMalformed{});
    auto sig = crypto::encoding::base64url::decode(token.substr(d2 + 1));
    auto payload = crypto::encoding::base64url::decode(token.substr(d1 + 1, d2 - d1 - 1));
    if (!sig || !payload) return std::unexpected(auth::AuthError::TokenMalformed{});
    // A JWT signature covers the encoded text "header.payload" including its dot, not the decoded
    // bytes, so this slice must come from the token as received.
    const auto signed_part = token.substr(0, d2);
    if (!crypto::ed25519::verify(
            issuer_,
            std::span(reinterpret_cast<const std::uint8_t*>(signed_part.data()), signed_part.size()),
            *sig))
      return std::unexpected(auth::AuthError::TokenInvalid{});
    // The last argument turns parse exceptions off. Broken JSON then gives a discarded value that
    // is not an object, so the next check refuses it together with valid JSON such as a bare
    // number.
    auto claims = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
    if (!claims.is_object()) return std::unexpected(auth::AuthError::TokenMalformed{});
    return claims;
  }
  auth::AuthResult<void> try_verify(std::string_view token) const override {
    auto c = try_get_claims(token);
    if (!c) return std::unexpected(c.error());
    return {};
  }
  // The token is taken by value so that it lives in the coroutine frame; a view could dangle if
  // the caller's string ended before the coroutine was resumed.
  boost::asio::awaitable<auth::AuthResult<void>> verify(std::string token) const override {
    co_return try_verify(token);
  }
  boost::asio::awaitable<auth::AuthResult<nlohmann::json>> get_claims(
      std::string token) const override {
    co_return try_get_claims(token);
  }

 private:
  crypto::ed25519::PublicKey issuer_;
  testing::TestVerifier ours_;
};

class ModeratorWithTsMls : public ModeratorTest {
 protected:
  // An error in the reply is recorded without stopping the test, and the reply is returned all the
  // same. A caller that then reads a missing key as a string gets a JSON type exception.
  nlohmann::json call(const nlohmann::json& req) {
    auto out = peer_.call(req);
    EXPECT_FALSE(out.contains("error")) << req["op"] << ": " << out["error"];
    return out;
  }
  // One peer serves the whole test and keeps state between calls: join needs the private half of
  // the key package made earlier, and open needs the group that join entered.
  test_support::NodePeer peer_{std::string(PARLANX_SOURCE_DIR) + "/interop/mls/mls_peer.mjs"};
};

TEST_F(ModeratorWithTsMls, JoinsThroughTheSessionsWelcome) {
  ASSERT_FALSE(call({{"op", "suite"}, {"suite", 2}}).contains("error"));
  auto jwk = call({{"op", "issuer_jwk"}});
  auto x = crypto::encoding::base64url::decode(jwk["jwk"]["x"].get<std::string>());
  ASSERT_TRUE(x.has_value());
  auto issuer = crypto::ed25519::PublicKey::from_bytes(*x);
  ASSERT_TRUE(issuer.has_value());
  // The issuer key is known only once the peer has been asked, so the verifier is built here and
  // put in place before start() brings the moderator up.
  verifier_ = std::make_shared<PeerTokens>(*issuer);
  start();

  // The ts-mls member answers as a participant would, with its own key package.
  Member ts{testing::name_of("tsmls", 2), nullptr, std::nullopt};
  Member a = member("a");
  // Runs one invitation up to the batch that carries the welcome. Each reply repeats the id of the
  // request it answers, since the moderator matches replies by id. The key package is a parameter
  // because ts has no MLS state on this side.
  auto invite = [&](Member& m, const proto::Bytes& kp) {
    auto disc = only(must(south(app_request(T::DiscoveryRequest, key_of(m.name),
                                            proto::DiscoveryRequestPayload{}))),
                     T::DiscoveryRequest);
    auto jr = only(must(north(from(m, T::DiscoveryReply, disc.get_message_id(),
                                   proto::DiscoveryReplyPayload{}))),
                   T::JoinRequest);
    return must(north(from(m, T::JoinReply, jr.get_message_id(),
                           proto::JoinReplyPayload{kp, record_of(m)})));
  };
  auto welcomed = invite(ts, unhex(call({{"op", "key_package"}, {"sub", "tsmls"}})["key_package"]));
  auto welcome = only(welcomed, T::GroupWelcome);
  const auto* payload = *welcome.get_group_welcome_payload();
  ASSERT_TRUE(payload->mls.has_value());
  auto joined = call({{"op", "join"}, {"sub", "tsmls"}, {"welcome", hex_of(payload->mls->mls_content)}});
  // A new MLS group is at epoch 0, and the commit that adds the first member moves it to 1.
  EXPECT_EQ(joined["epoch"], 1);
  // This acknowledgement ends the first invitation. Without it the moderator would still be busy,
  // the invitation of a would be queued, and no discovery request would come out for invite to
  // answer.
  must(north(ack_of(ts, welcome.get_message_id())));
  EXPECT_FALSE(mod_->current_task().has_value());

  // A member of ours joins too: ts-mls follows the group update's commit.
  auto second = invite(a, *a.mls->generate_key_package());
  // The batch now holds a welcome for a and an update for those already in the group; only the
  // update carries the commit that ts-mls has to apply.
  auto update = only(second, T::GroupUpdate);
  auto followed = call({{"op", "open"}, {"sub", "tsmls"},
                        {"message", hex_of((*update.get_group_update_payload())->mls->mls_content)}});
  EXPECT_EQ(followed["kind"], "commit");
  EXPECT_EQ(followed["epoch"], 2);
  // The moderator is at epoch 2 although nobody has acknowledged the second invitation. Data does
  // not wait for the running task, so the message below can be sealed straight away.
  EXPECT_EQ(mod_->epoch(), std::optional<std::uint64_t>(2));

  // Data the moderator seals at that epoch opens on the ts-mls side.
  auto sealed = only(must(south(testing::data_message(self_, destination_, 1, "hello",
                                                       proto::SessionType::Multicast, 7))),
                     T::Msg);
  const auto& blob = std::get<proto::ApplicationPayload>(sealed.get_payload()->content_type).blob;
  // This opens only because the peer applied the commit above: application keys belong to one
  // epoch, and a member still at epoch 1 could not derive them.
  auto opened = call({{"op", "open"}, {"sub", "tsmls"}, {"message", hex_of(blob)}});
  EXPECT_EQ(opened["kind"], "application");
  EXPECT_EQ(opened["data"], hex_of(proto::Bytes{'h', 'e', 'l', 'l', 'o'}));
}

}  // namespace moderator_interop_tests
}  // namespace parlanx::fabric::session
