// The interop vectors that exercise whole groups: welcome, and the three passive-client files
// (join from a Welcome, then follow every commit and compare epoch authenticators).
#include <gtest/gtest.h>

#include "crypto/mls/group.h"
#include "crypto/mls/key_schedule.h"
#include "vector_support.h"

namespace parlanx::crypto::mls {
namespace {

using testing::hex;
using testing::load_vectors;
using testing::PassCount;
using testing::unhex;

// Opens each Welcome by hand instead of through Group::join, so a failure shows which stage broke.
// Each stage feeds the next: the key package reference picks our entry, the init key opens the
// group secrets, the joiner secret in them gives the key for the group info, and the group info
// supplies the context for the epoch secrets.
TEST(MlsVectors, Welcome) {
  PassCount count("welcome.json");
  for (const auto& v : load_vectors("welcome.json")) {
    // A failed ASSERT returns from this lambda only, so the loop still reaches the later vectors.
    count.run(std::to_string(v["cipher_suite"].get<int>()), [&] {
      auto cs = CipherSuite::get(v["cipher_suite"].get<std::uint16_t>());
      ASSERT_TRUE(cs.has_value());
      auto kp_msg = decode_exact<MlsMessage>(unhex(v["key_package"]), "key package");
      auto w_msg = decode_exact<MlsMessage>(unhex(v["welcome"]), "welcome");
      ASSERT_TRUE(kp_msg.has_value() && w_msg.has_value());
      const auto& kp = std::get<KeyPackage>(kp_msg->body);
      const auto& welcome = std::get<Welcome>(w_msg->body);
      // The reference is taken over the KeyPackage body alone; hashing the vector's bytes would
      // include the MlsMessage framing and match no entry.
      const Bytes ref = cs->ref_hash("MLS 1.0 KeyPackage Reference", encode_to_bytes(kp));
      // Points into w_msg, which must outlive it. It stays null when no entry carries our
      // reference.
      const EncryptedGroupSecrets* mine = nullptr;
      for (const auto& e : welcome.secrets)
        if (e.new_member == ref) mine = &e;
      ASSERT_NE(mine, nullptr);
      auto init = cs->parse_private_key(unhex(v["init_priv"]));
      ASSERT_TRUE(init.has_value());
      // The encrypted group info is the context of this decryption, so the group secrets open only
      // beside the group info they were sent with.
      auto gs_bytes = cs->decrypt_with_label(*init, "Welcome", welcome.encrypted_group_info,
                                             mine->encrypted_group_secrets.kem_output,
                                             mine->encrypted_group_secrets.ciphertext);
      ASSERT_TRUE(gs_bytes.has_value());
      auto gs = decode_exact<GroupSecrets>(gs_bytes->bytes(), "group secrets");
      ASSERT_TRUE(gs.has_value());
      WelcomeKey wk = welcome_key(*cs, welcome_secret(*cs, gs->joiner_secret, {}).bytes());
      auto gi_bytes = cs->open(wk.key.bytes(), wk.nonce.bytes(), {}, welcome.encrypted_group_info);
      ASSERT_TRUE(gi_bytes.has_value());
      auto gi = decode_exact<GroupInfo>(*gi_bytes, "group info");
      ASSERT_TRUE(gi.has_value());
      EXPECT_TRUE(cs->verify_with_label(unhex(v["signer_pub"]), "GroupInfoTBS", group_info_tbs(*gi),
                                        gi->signature)
                      .has_value());
      const Bytes ctx = encode_to_bytes(gi->group_context);
      EpochSecrets es = derive_epoch(*cs, gs->joiner_secret, {}, ctx);
      // The tag is a MAC over the confirmed transcript hash, so it matches only if the whole
      // derivation from joiner secret to confirmation key is right.
      EXPECT_TRUE(cs->verify_mac(es.confirmation_key.bytes(),
                                 gi->group_context.confirmed_transcript_hash,
                                 gi->confirmation_tag));
    });
  }
}

// Accepts every credential: the passive-client vectors use identities of their own making.
class AcceptAll final : public IdentityValidator {
 public:
  std::expected<void, std::string> validate(const Credential&, ByteView) const override {
    return {};
  }
  // A Basic credential is identified by its own bytes, any other type by a copy of the signature
  // key, so no credential is refused here either.
  std::expected<Bytes, std::string> identity(const Credential& c, ByteView key) const override {
    return c.type == kCredentialBasic ? c.identity : Bytes(key.begin(), key.end());
  }
};

void run_passive_client(const char* file) {
  PassCount count(file);
  int i = 0;
  for (const auto& v : load_vectors(file)) {
    // The running index keeps labels distinct when a suite occurs more than once: a first vector
    // of suite 1 is "0 (suite 1)".
    count.run(
        std::to_string(i++) + " (suite " + std::to_string(v["cipher_suite"].get<int>()) + ")", [&] {
          auto kp = decode_key_package(unhex(v["key_package"]));
          ASSERT_TRUE(kp.has_value()) << kp.error().text();
          KeyPackageBundle bundle{*kp, unhex(v["key_package"]), Secret(unhex(v["init_priv"])),
                                  Secret(unhex(v["encryption_priv"])),
                                  Secret(unhex(v["signature_priv"]))};
          std::vector<Group::ExternalPsk> psks;
          for (const auto& p : v["external_psks"])
            psks.push_back({unhex(p["psk_id"]), Secret(unhex(p["psk"]))});
          // Owns the tree bytes that join sees through a view, so it is declared outside the call.
          // A null in the vector leaves it empty, and join gets nullopt.
          std::optional<Bytes> tree;
          if (!v["ratchet_tree"].is_null()) tree = unhex(v["ratchet_tree"]);
          auto group = Group::join(unhex(v["welcome"]), bundle, std::make_shared<AcceptAll>(), {},
                                   tree ? std::optional<ByteView>(*tree) : std::nullopt, psks);
          ASSERT_TRUE(group.has_value()) << group.error().text();
          EXPECT_EQ(hex(group->epoch_authenticator().bytes()),
                    v["initial_epoch_authenticator"].get<std::string>());
          int e = 0;
          for (const auto& epoch : v["epochs"]) {
            SCOPED_TRACE("epoch step " + std::to_string(e++));
            // Proposals go in before the commit, which may refer to them by hash alone.
            for (const auto& p : epoch["proposals"]) {
              auto r = group->process(unhex(p));
              ASSERT_TRUE(r.has_value()) << "proposal: " << r.error().text();
            }
            auto r = group->process(unhex(epoch["commit"]));
            // Stops the vector here, since each later epoch builds on the state this commit
            // leaves.
            ASSERT_TRUE(r.has_value()) << "commit: " << r.error().text();
            ASSERT_EQ(r->kind, ReceivedMessage::Kind::Commit);
            EXPECT_EQ(hex(group->epoch_authenticator().bytes()),
                      epoch["epoch_authenticator"].get<std::string>());
          }
        });
  }
}

TEST(MlsVectors, PassiveClientWelcome) {
  run_passive_client("passive-client-welcome.json");
}
TEST(MlsVectors, PassiveClientHandlingCommit) {
  run_passive_client("passive-client-handling-commit.json");
}
TEST(MlsVectors, PassiveClientRandom) {
  run_passive_client("passive-client-random.json");
}

}  // namespace
}  // namespace parlanx::crypto::mls
