// The interop vectors of message protection and of the wire structures' encodings.
#include <gtest/gtest.h>

#include "crypto/mls/framing.h"
#include "crypto/mls/messages.h"
#include "vector_support.h"

namespace parlanx::crypto::mls {
namespace {

using testing::hex;
using testing::load_vectors;
using testing::PassCount;
using testing::unhex;

// Decodes the hex in one field as T, then demands the same bytes back from the encoder, so a
// decoder that drops or normalises something fails here. The ASSERT leaves only this helper: the
// caller still goes on to its next field.
template <class T>
void expect_round_trip(const nlohmann::json& v, const char* field) {
  SCOPED_TRACE(field);
  const Bytes in = unhex(v[field]);
  auto decoded = decode_exact<T>(in, field);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(encode_to_bytes(*decoded), in);
  // One byte fewer never decodes to the same value; one more is trailing data.
  Bytes longer = in;
  longer.push_back(0);
  EXPECT_FALSE(decode_exact<T>(longer, field).has_value());
}

// Gives the bare node list a type of its own, so that a ratchet tree can go through
// expect_round_trip like the other structures, by way of the two overloads below.
struct RatchetTreeBytes {
  std::vector<OptionalNode> nodes;
};
void decode(Reader& r, RatchetTreeBytes& t) {
  decode_ratchet_tree(r, t.nodes);
}
void encode(Writer& w, const RatchetTreeBytes& t) {
  encode_ratchet_tree(w, t.nodes);
}

TEST(MlsVectors, Messages) {
  PassCount count("messages.json");
  int i = 0;
  for (const auto& v : load_vectors("messages.json")) {
    count.run(std::to_string(i++), [&] {
      // T has to match how much framing the field carries. Welcome, group info, key package and
      // the public and private messages come inside an MLSMessage; the rest are bare structures,
      // so add_proposal is read as Add and not as Proposal, which would expect a proposal type in
      // front.
      expect_round_trip<MlsMessage>(v, "mls_welcome");
      expect_round_trip<MlsMessage>(v, "mls_group_info");
      expect_round_trip<MlsMessage>(v, "mls_key_package");
      expect_round_trip<RatchetTreeBytes>(v, "ratchet_tree");
      expect_round_trip<GroupSecrets>(v, "group_secrets");
      expect_round_trip<Add>(v, "add_proposal");
      expect_round_trip<Update>(v, "update_proposal");
      expect_round_trip<Remove>(v, "remove_proposal");
      expect_round_trip<PreSharedKey>(v, "pre_shared_key_proposal");
      expect_round_trip<ReInit>(v, "re_init_proposal");
      expect_round_trip<ExternalInit>(v, "external_init_proposal");
      expect_round_trip<GroupContextExtensions>(v, "group_context_extensions_proposal");
      expect_round_trip<Commit>(v, "commit");
      expect_round_trip<MlsMessage>(v, "public_message_application");
      expect_round_trip<MlsMessage>(v, "public_message_proposal");
      expect_round_trip<MlsMessage>(v, "public_message_commit");
      expect_round_trip<MlsMessage>(v, "private_message");
    });
  }
}

// The keys and context of one vector case, with the steps to open and build messages under them.
// It keeps a reference to the cipher suite, which must outlive it; ctx is the encoded form of gc,
// and signing and verifying must both use it.
struct ProtectionCase {
  const CipherSuite& cs;
  GroupContext gc;
  Bytes ctx;
  Bytes sig_pub;
  SignaturePrivateKey sig_priv;
  Bytes encryption_secret;
  Bytes sender_data_secret;
  Bytes membership_key;

  // Gives a new two-leaf tree at each call, so every ratchet starts from its first generation and
  // no message finds its key spent by an earlier one.
  SecretTree tree() const { return SecretTree(cs, encryption_secret, 2); }

  // Opens a public message in the order a receiver would: decode, unprotect with the membership
  // key, then check the signature. The first failure is returned as it is. std::get throws if the
  // message decodes to another wire format.
  MlsResult<AuthenticatedContent> open_pub(const Bytes& msg) const {
    auto m = decode_exact<MlsMessage>(msg, "public message");
    if (!m) return std::unexpected(m.error());
    auto ac = unprotect_public(cs, membership_key, std::get<PublicMessage>(m->body), ctx);
    if (!ac) return ac;
    if (auto ok = verify_content(cs, sig_pub, *ac, ctx); !ok) return std::unexpected(ok.error());
    return ac;
  }

  MlsResult<AuthenticatedContent> open_priv(const Bytes& msg) const {
    auto m = decode_exact<MlsMessage>(msg, "private message");
    if (!m) return std::unexpected(m.error());
    SecretTree t = tree();
    auto ac = unprotect_private(cs, t, sender_data_secret, std::get<PrivateMessage>(m->body),
                                [](std::uint32_t) { return true; });
    if (!ac) return ac;
    if (auto ok = verify_content(cs, sig_pub, *ac, ctx); !ok) return std::unexpected(ok.error());
    return ac;
  }

  // Builds signed content from leaf 1, the second leaf of the two-leaf tree. The wire format is
  // filled in before signing because the MLS signature covers it: content made for one format does
  // not verify when sent in the other.
  AuthenticatedContent make(WireFormat wf, std::variant<Bytes, Proposal, Commit> body) const {
    AuthenticatedContent ac;
    ac.wire_format = wf;
    ac.content.group_id = gc.group_id;
    ac.content.epoch = gc.epoch;
    ac.content.sender = Sender{SenderType::Member, 1};
    ac.content.content = std::move(body);
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(sign_content(cs, sig_priv, ac, ctx).has_value());
    // The signature does not cover the confirmation tag, so it can be set after signing. Only
    // commits carry one, and its value is free here because no call in this test is given a
    // confirmation key.
    if (ac.content.content_type() == ContentType::Commit) ac.auth.confirmation_tag = Bytes(32, 7);
    return ac;
  }
};

TEST(MlsVectors, MessageProtection) {
  PassCount count("message-protection.json");
  for (const auto& v : load_vectors("message-protection.json")) {
    count.run(std::to_string(v["cipher_suite"].get<int>()), [&] {
      auto cs = CipherSuite::get(v["cipher_suite"].get<std::uint16_t>());
      ASSERT_TRUE(cs.has_value());
      auto sig_priv = cs->signature_key(unhex(v["signature_priv"]));
      ASSERT_TRUE(sig_priv.has_value());
      GroupContext gc;
      gc.cipher_suite = cs->id();
      gc.group_id = unhex(v["group_id"]);
      gc.epoch = v["epoch"].get<std::uint64_t>();
      gc.tree_hash = unhex(v["tree_hash"]);
      gc.confirmed_transcript_hash = unhex(v["confirmed_transcript_hash"]);
      // The initialisers follow the field order of ProtectionCase. Several neighbours are plain
      // Bytes, so two swapped secrets would still compile and show only as failures to open.
      ProtectionCase pc{*cs,
                        gc,
                        encode_to_bytes(gc),
                        unhex(v["signature_pub"]),
                        std::move(*sig_priv),
                        unhex(v["encryption_secret"]),
                        unhex(v["sender_data_secret"]),
                        unhex(v["membership_key"])};

      auto proposal = decode_exact<Proposal>(unhex(v["proposal"]), "proposal");
      auto commit = decode_exact<Commit>(unhex(v["commit"]), "commit");
      ASSERT_TRUE(proposal.has_value() && commit.has_value());
      const Bytes application = unhex(v["application"]);

      // The published messages open to the published contents.
      for (const char* f : {"proposal_pub", "proposal_priv"}) {
        // Index 9 is the first letter after "proposal_": "proposal_pub" has 'p', 'u' there and
        // "proposal_priv" has 'p', 'r', so the second letter decides which way to open.
        auto ac =
            f[9] == 'p' && f[10] == 'u' ? pc.open_pub(unhex(v[f])) : pc.open_priv(unhex(v[f]));
        // The streamed part is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(ac.has_value()) << f << ": " << ac.error().text();
        EXPECT_EQ(std::get<Proposal>(ac->content.content), *proposal);
      }
      for (const char* f : {"commit_pub", "commit_priv"}) {
        auto ac =
            std::string(f) == "commit_pub" ? pc.open_pub(unhex(v[f])) : pc.open_priv(unhex(v[f]));
        ASSERT_TRUE(ac.has_value()) << f << ": " << ac.error().text();
        EXPECT_EQ(std::get<Commit>(ac->content.content), *commit);
      }
      // MLS allows application data only in a PrivateMessage, so it has no public counterpart
      // here, nor in the first loop below.
      auto app = pc.open_priv(unhex(v["application_priv"]));
      ASSERT_TRUE(app.has_value()) << app.error().text();
      EXPECT_EQ(std::get<Bytes>(app->content.content), application);

      // What we protect opens again.
      for (auto body : std::vector<std::variant<Bytes, Proposal, Commit>>{*proposal, *commit}) {
        auto pub = pc.make(WireFormat::PublicMessage, body);
        const Bytes pub_msg = encode_to_bytes(
            MlsMessage{kProtocolVersionMls10, protect_public(*cs, pc.membership_key, pub, pc.ctx)});
        auto back = pc.open_pub(pub_msg);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        // Compares the framed content alone; the signature and confirmation tag in auth are not
        // part of it.
        EXPECT_EQ(back->content, pub.content);
      }
      for (auto body :
           std::vector<std::variant<Bytes, Proposal, Commit>>{*proposal, *commit, application}) {
        auto ac = pc.make(WireFormat::PrivateMessage, body);
        // Sealing uses this tree and open_priv makes its own from the same secret, so both sides
        // derive the same keys independently, as two members would.
        SecretTree t = pc.tree();
        auto priv = protect_private(*cs, t, pc.sender_data_secret, ac, 5);
        ASSERT_TRUE(priv.has_value());
        auto back = pc.open_priv(encode_to_bytes(MlsMessage{kProtocolVersionMls10, *priv}));
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(back->content, ac.content);
      }
    });
  }
}

}  // namespace
}  // namespace parlanx::crypto::mls
