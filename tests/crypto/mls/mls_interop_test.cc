// Live interop with ts-mls (interop/mls/mls_peer.mjs) for suites 1, 2 and 0xFE4C: ts-mls joins a
// group we create, we join a group ts-mls creates, application messages with authenticated data
// go both ways, and we follow a ts-mls commit that removes a member with an update path. Every
// leaf carries a Basic credential holding a JWT minted by `jose`; both sides check it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json/document.h"
#include "crypto/ed25519/ed25519.h"
#include "crypto/encoding/base64.h"
#include "crypto/mls/group.h"
#include "support/process.h"
#include "vector_support.h"

namespace parlanx::crypto::mls {
namespace {

using Json = nlohmann::json;
using testing::hex;
using testing::unhex;

// A node process spoken to one JSON line at a time.
class NodePeer {
 public:
  explicit NodePeer(const std::string& script)
      : process_(test_support::line_peer({"node", script}, std::filesystem::current_path())) {}
  Json call(const Json& req) {
    if (!process_.started()) return {{"error", "peer did not start"}};
    const std::string line = req.dump() + "\n";
    if (::write(process_.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return {{"error", "peer does not read: " + process_.errors()}};
    auto reply = process_.next_line(std::chrono::seconds(60));
    if (!reply) return {{"error", "no answer: " + process_.errors()}};
    auto j = Json::parse(*reply, nullptr, false);
    if (j.is_discarded()) return {{"error", "unreadable answer: " + *reply}};
    return j;
  }

 private:
  test_support::Process process_;
};

// Accepts Basic credentials holding a JWT signed by the peer's issuer key whose `pubkey` claim
// is the standard base64 of the leaf's signature key; the identity is the `sub` claim.
class JwtIdentity final : public IdentityValidator {
 public:
  explicit JwtIdentity(ed25519::PublicKey issuer) : issuer_(issuer) {}

  std::expected<void, std::string> validate(const Credential& c, ByteView key) const override {
    auto claims = verified_claims(c);
    if (!claims) return std::unexpected(claims.error());
    if (!(*claims)["pubkey"].is_string() ||
        (*claims)["pubkey"].get<std::string>() != encoding::base64::encode(key))
      return std::unexpected("public key mismatch");
    return {};
  }
  std::expected<Bytes, std::string> identity(const Credential& c, ByteView) const override {
    auto claims = verified_claims(c);
    if (!claims) return std::unexpected(claims.error());
    if (!(*claims)["sub"].is_string()) return std::unexpected("subject not found");
    const std::string sub = (*claims)["sub"];
    return Bytes(sub.begin(), sub.end());
  }

 private:
  std::expected<Json, std::string> verified_claims(const Credential& c) const {
    if (c.type != kCredentialBasic) return std::unexpected("not a basic credential");
    const std::string token(c.identity.begin(), c.identity.end());
    const auto d1 = token.find('.'), d2 = token.rfind('.');
    if (d1 == std::string::npos || d1 == d2) return std::unexpected("not a JWT");
    auto sig = encoding::base64url::decode(token.substr(d2 + 1));
    auto payload = encoding::base64url::decode(token.substr(d1 + 1, d2 - d1 - 1));
    if (!sig || !payload) return std::unexpected("not a JWT");
    const std::string signed_part = token.substr(0, d2);
    if (!ed25519::verify(
            issuer_,
            ByteView(reinterpret_cast<const std::uint8_t*>(signed_part.data()), signed_part.size()),
            *sig))
      return std::unexpected("token signature");
    auto claims = Json::parse(payload->begin(), payload->end(), nullptr, false);
    if (claims.is_discarded() || !claims.is_object()) return std::unexpected("token claims");
    return claims;
  }
  ed25519::PublicKey issuer_;
};

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

class MlsInterop : public ::testing::TestWithParam<CipherSuiteId> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(
        call({{"op", "suite"}, {"suite", static_cast<int>(GetParam())}}).contains("error"));
    auto jwk = call({{"op", "issuer_jwk"}});
    auto x = encoding::base64url::decode(jwk["jwk"]["x"].get<std::string>());
    ASSERT_TRUE(x.has_value());
    auto issuer = ed25519::PublicKey::from_bytes(*x);
    ASSERT_TRUE(issuer.has_value());
    identity_ = std::make_shared<JwtIdentity>(*issuer);
  }

  Json call(const Json& req) {
    Json out = peer_.call(req);
    EXPECT_FALSE(out.contains("error")) << req["op"] << ": " << out["error"];
    return out;
  }

  // Our member `sub`: a signature key of the suite's scheme and a jose token naming it.
  struct Ours {
    SignaturePrivateKey signer;
    Credential credential;
  };
  Ours ours(const std::string& sub) {
    auto key = SignaturePrivateKey::generate(*signature_scheme_of(GetParam()));
    EXPECT_TRUE(key.has_value());
    auto token = call({{"op", "mint"}, {"sub", sub}, {"pubkey", hex(key->public_key())}});
    return Ours{std::move(*key), Credential::basic(text(token["token"].get<std::string>()))};
  }

  // A message from us to the peer member `sub`, and one back, both with authenticated data.
  void exchange(Group& g, const std::string& sub) {
    auto sealed = g.seal(text("from parlanx"), text("aad: parlanx"));
    ASSERT_TRUE(sealed.has_value());
    auto opened = call({{"op", "open"}, {"sub", sub}, {"message", hex(*sealed)}});
    EXPECT_EQ(opened["kind"], "application");
    EXPECT_EQ(opened["data"], hex(text("from parlanx")));
    EXPECT_EQ(opened["aad"], hex(text("aad: parlanx")));
    auto theirs = call({{"op", "seal"},
                        {"sub", sub},
                        {"data", hex(text("from ts-mls"))},
                        {"aad", hex(text("aad: ts-mls"))}});
    auto r = g.process(unhex(theirs["message"]));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->kind, ReceivedMessage::Kind::Application);
    EXPECT_EQ(r->data, text("from ts-mls"));
    EXPECT_EQ(r->authenticated_data, text("aad: ts-mls"));
  }

  NodePeer peer_{std::string(PARLANX_SOURCE_DIR) + "/interop/mls/mls_peer.mjs"};
  std::shared_ptr<JwtIdentity> identity_;
};

TEST_P(MlsInterop, TsMlsJoinsOurGroup) {
  Ours alice = ours("alice");
  auto g = Group::create(GetParam(), alice.credential, alice.signer, identity_);
  ASSERT_TRUE(g.has_value()) << g.error().text();
  auto kp = call({{"op", "key_package"}, {"sub", "bob"}});
  auto out = g->add_members({unhex(kp["key_package"])});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_TRUE(out->welcome.has_value());
  EXPECT_EQ(*g->member_identity(out->added[0]), text("bob"));
  auto joined = call({{"op", "join"}, {"sub", "bob"}, {"welcome", hex(*out->welcome)}});
  EXPECT_EQ(joined["epoch"], 1);
  exchange(*g, "bob");

  // Messages framed, signed on another thread and sealed in turn, as a session sends them; the
  // last one framed before our update commit and sealed after it, in the new epoch.
  std::vector<UnsignedApplication> framed;
  for (const char* t : {"framed one", "framed two", "framed across the commit"}) {
    auto f = g->frame(text(t), text(std::string("aad: ") + t));
    ASSERT_TRUE(f.has_value()) << f.error().text();
    framed.push_back(std::move(*f));
  }
  std::thread([&] {
    for (auto& f : framed) f.sign();
  }).join();
  for (int i = 0; i < 2; ++i) {
    auto sealed = g->seal_signed(std::move(framed[i]));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    auto opened = call({{"op", "open"}, {"sub", "bob"}, {"message", hex(*sealed)}});
    EXPECT_EQ(opened["kind"], "application");
    EXPECT_EQ(opened["data"], hex(text(i == 0 ? "framed one" : "framed two")));
  }

  // Our update commit, followed by ts-mls; messages go on in the new epoch.
  auto up = g->update();
  ASSERT_TRUE(up.has_value());
  auto processed = call({{"op", "open"}, {"sub", "bob"}, {"message", hex(up->commit)}});
  EXPECT_EQ(processed["kind"], "commit");
  EXPECT_EQ(processed["epoch"], 2);
  auto across = g->seal_signed(std::move(framed[2]));
  ASSERT_TRUE(across.has_value()) << across.error().text();
  auto opened = call({{"op", "open"}, {"sub", "bob"}, {"message", hex(*across)}});
  EXPECT_EQ(opened["kind"], "application");
  EXPECT_EQ(opened["data"], hex(text("framed across the commit")));
  EXPECT_EQ(opened["aad"], hex(text("aad: framed across the commit")));
  exchange(*g, "bob");
}

TEST_P(MlsInterop, WeJoinTsMlsGroupAndFollowARemoveWithPath) {
  call({{"op", "create"}, {"sub", "carol"}, {"group_id", "interop-group"}});
  Ours dave = ours("dave");
  auto kp = create_key_package(GetParam(), dave.credential, dave.signer);
  ASSERT_TRUE(kp.has_value());
  auto added = call({{"op", "add"}, {"sub", "carol"}, {"key_package", hex(kp->message)}});
  ASSERT_TRUE(added.contains("welcome"));
  auto g = Group::join(unhex(added["welcome"]), *kp, identity_);
  ASSERT_TRUE(g.has_value()) << g.error().text();
  EXPECT_EQ(g->epoch(), 1u);
  EXPECT_EQ(g->members().size(), 2u);
  exchange(*g, "carol");

  // ts-mls adds erin; we follow; then it removes erin with an update path, and we follow that.
  auto erin = call({{"op", "key_package"}, {"sub", "erin"}});
  auto add_erin = call({{"op", "add"}, {"sub", "carol"}, {"key_package", erin["key_package"]}});
  auto r = g->process(unhex(add_erin["commit"]));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  call({{"op", "join"}, {"sub", "erin"}, {"welcome", add_erin["welcome"]}});
  auto erin_leaf = g->find_member(text("erin"));
  ASSERT_TRUE(erin_leaf.has_value());
  auto removal = call({{"op", "remove"}, {"sub", "carol"}, {"leaf", *erin_leaf}});
  // A remove requires an update path: the engine refuses a commit with a Remove and none.
  auto r2 = g->process(unhex(removal["commit"]));
  ASSERT_TRUE(r2.has_value()) << r2.error().text();
  EXPECT_EQ(r2->kind, ReceivedMessage::Kind::Commit);
  EXPECT_EQ(r2->sender, 0u);
  EXPECT_EQ(g->epoch(), 3u);
  EXPECT_FALSE(g->find_member(text("erin")).has_value());
  EXPECT_EQ(g->members().size(), 2u);
  exchange(*g, "carol");
}

INSTANTIATE_TEST_SUITE_P(Suites, MlsInterop,
                         ::testing::Values(CipherSuiteId::X25519Aes128Sha256Ed25519,
                                           CipherSuiteId::P256Aes128Sha256P256,
                                           CipherSuiteId::XWingAes128Sha256Ed25519),
                         [](const auto& info) {
                           return "Suite" + std::to_string(static_cast<int>(info.param));
                         });

}  // namespace
}  // namespace parlanx::crypto::mls
