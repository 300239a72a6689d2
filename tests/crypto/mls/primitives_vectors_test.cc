// The interop vectors of the building blocks: tree math, varint headers, crypto basics, the key
// schedule, pre-shared keys, the secret tree and transcript hashes.
#include <gtest/gtest.h>

#include <optional>

#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/key_schedule.h"
#include "crypto/mls/messages.h"
#include "crypto/mls/secret_tree.h"
#include "crypto/mls/tree_math.h"
#include "vector_support.h"

namespace parlanx::crypto::mls {
namespace {

using testing::hex;
using testing::load_vectors;
using testing::PassCount;
using testing::unhex;

// Null in the JSON becomes nullopt, so a node that lacks a relative compares equal to the nullopt
// that TreeMath expects for it. A string or an object here makes get throw instead of giving a
// number.
std::optional<std::uint32_t> opt(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint32_t>();
}

// Checks the node arithmetic against tables indexed by node number. With 4 leaves the width is 7
// and the root is 3; node 1 then has left 0, right 2, parent 3 and sibling 5.
TEST(MlsVectors, TreeMath) {
  PassCount count("tree-math.json");
  for (const auto& v : load_vectors("tree-math.json")) {
    const auto n = v["n_leaves"].get<std::uint32_t>();
    count.run(std::to_string(n), [&] {
      EXPECT_EQ(tree_math::node_width(n), v["n_nodes"].get<std::uint32_t>());
      EXPECT_EQ(tree_math::root(n), v["root"].get<std::uint32_t>());
      const std::uint32_t w = tree_math::node_width(n);
      // The four arrays must hold w entries each, because indexing a const JSON array past its end
      // is not checked.
      for (std::uint32_t x = 0; x < w; ++x) {
        const bool leaf = tree_math::is_leaf(x);
        const bool root = x == tree_math::root(n);
        // The conditional also keeps left and right from being called on a leaf, where they have
        // no answer. With one leaf, node 0 is both leaf and root, so all four expected values are
        // null.
        EXPECT_EQ(leaf ? std::nullopt : std::optional(tree_math::left(x)), opt(v["left"][x]));
        EXPECT_EQ(leaf ? std::nullopt : std::optional(tree_math::right(x)), opt(v["right"][x]));
        EXPECT_EQ(root ? std::nullopt : std::optional(tree_math::parent(x)), opt(v["parent"][x]));
        EXPECT_EQ(root ? std::nullopt : std::optional(tree_math::sibling(x)), opt(v["sibling"][x]));
      }
    });
  }
}

TEST(MlsVectors, Deserialization) {
  PassCount count("deserialization.json");
  for (const auto& v : load_vectors("deserialization.json")) {
    const Bytes header = unhex(v["vlbytes_header"]);
    count.run(hex(header), [&] {
      Reader r(header);
      // The header is tested in both directions. Reading accepts it as the length, and writing
      // that length must give the same bytes, so the writer also has to pick the same size of
      // header: 63 still fits in one byte (3f), while 64 needs two (40 40).
      EXPECT_EQ(r.varint(), v["length"].get<std::uint32_t>());
      EXPECT_TRUE(r.finish());
      Writer w;
      w.varint(v["length"].get<std::uint32_t>());
      EXPECT_EQ(w.bytes(), header);
    });
  }
}

TEST(MlsVectors, CryptoBasics) {
  PassCount count("crypto-basics.json");
  for (const auto& v : load_vectors("crypto-basics.json")) {
    count.run(std::to_string(v["cipher_suite"].get<int>()), [&] {
      auto cs = CipherSuite::get(v["cipher_suite"].get<std::uint16_t>());
      // A failed ASSERT returns from the lambda only. The rest of this case is skipped, PassCount
      // sees the new failure, and the loop goes on to the next vector.
      ASSERT_TRUE(cs.has_value());
      const auto& rh = v["ref_hash"];
      EXPECT_EQ(hex(cs->ref_hash(rh["label"].get<std::string>(), unhex(rh["value"]))),
                rh["out"].get<std::string>());
      const auto& ewl = v["expand_with_label"];
      // Labels are used as plain text, while secrets and contexts are decoded from hex. The
      // results are compared as hex text, so hex must write its digits in the same letter case as
      // the vectors.
      EXPECT_EQ(hex(cs->expand_with_label(unhex(ewl["secret"]), ewl["label"].get<std::string>(),
                                          unhex(ewl["context"]), ewl["length"].get<std::size_t>())
                        .bytes()),
                ewl["out"].get<std::string>());
      const auto& ds = v["derive_secret"];
      EXPECT_EQ(hex(cs->derive_secret(unhex(ds["secret"]), ds["label"].get<std::string>()).bytes()),
                ds["out"].get<std::string>());
      const auto& dts = v["derive_tree_secret"];
      EXPECT_EQ(hex(cs->derive_tree_secret(unhex(dts["secret"]), dts["label"].get<std::string>(),
                                           dts["generation"].get<std::uint32_t>(),
                                           dts["length"].get<std::size_t>())
                        .bytes()),
                dts["out"].get<std::string>());

      const auto& swl = v["sign_with_label"];
      const std::string label = swl["label"].get<std::string>();
      const Bytes content = unhex(swl["content"]);
      // The vector's signature is verified rather than reproduced, because some signature schemes
      // are randomized and signing again would give other bytes. Our own signature is then checked
      // by a round trip through the same public key.
      EXPECT_TRUE(cs->verify_with_label(unhex(swl["pub"]), label, content, unhex(swl["signature"]))
                      .has_value());
      auto key = cs->signature_key(unhex(swl["priv"]));
      ASSERT_TRUE(key.has_value()) << key.error().text();
      // Ties the loaded private key to the vector's public key, so a failure further down points
      // at signing and not at key loading.
      EXPECT_EQ(key->public_key(), unhex(swl["pub"]));
      auto sig = cs->sign_with_label(*key, label, content);
      ASSERT_TRUE(sig.has_value());
      EXPECT_TRUE(cs->verify_with_label(unhex(swl["pub"]), label, content, *sig).has_value());
      // One flipped bit in the middle byte (byte 32 of a 64-byte signature) must be refused.
      // Without this, a verifier that accepts everything would pass the checks above.
      Bytes bad = *sig;
      bad[bad.size() / 2] ^= 1;
      EXPECT_FALSE(cs->verify_with_label(unhex(swl["pub"]), label, content, bad).has_value());

      const auto& e = v["encrypt_with_label"];
      auto priv = cs->parse_private_key(unhex(e["priv"]));
      ASSERT_TRUE(priv.has_value()) << priv.error().text();
      const std::string elabel = e["label"].get<std::string>();
      const Bytes ctx = unhex(e["context"]);
      // The fixed ciphertext comes first: it proves that decryption agrees with other
      // implementations, which a round trip through our own code alone could not show.
      auto pt = cs->decrypt_with_label(*priv, elabel, ctx, unhex(e["kem_output"]),
                                       unhex(e["ciphertext"]));
      ASSERT_TRUE(pt.has_value()) << pt.error().text();
      EXPECT_EQ(hex(pt->bytes()), e["plaintext"].get<std::string>());
      // Encryption uses a fresh ephemeral key, so its output cannot be compared with the vector.
      // Opening it with the key that was just proven on the vector's ciphertext is the check.
      auto ct = cs->encrypt_with_label(unhex(e["pub"]), elabel, ctx, unhex(e["plaintext"]));
      ASSERT_TRUE(ct.has_value());
      auto pt2 = cs->decrypt_with_label(*priv, elabel, ctx, ct->kem_output, ct->ciphertext);
      ASSERT_TRUE(pt2.has_value());
      EXPECT_EQ(hex(pt2->bytes()), e["plaintext"].get<std::string>());
    });
  }
}

// The epochs of a vector form a chain: each one starts from the init secret that the one before it
// derived. They must run in array order, and a wrong init secret also spoils the epochs after it.
TEST(MlsVectors, KeySchedule) {
  PassCount count("key-schedule.json");
  for (const auto& v : load_vectors("key-schedule.json")) {
    count.run(std::to_string(v["cipher_suite"].get<int>()), [&] {
      auto cs = CipherSuite::get(v["cipher_suite"].get<std::uint16_t>());
      ASSERT_TRUE(cs.has_value());
      Secret init(unhex(v["initial_init_secret"]));
      std::uint64_t epoch = 0;
      for (const auto& e : v["epochs"]) {
        // The trace is built before the post-increment below, so it names the same epoch number
        // that goes into the context.
        SCOPED_TRACE("epoch " + std::to_string(epoch));
        // A new context for each epoch. Fields that are not set here keep their defaults, and the
        // comparison of the encoded bytes covers those too.
        GroupContext gc;
        gc.cipher_suite = cs->id();
        gc.group_id = unhex(v["group_id"]);
        gc.epoch = epoch++;
        gc.tree_hash = unhex(e["tree_hash"]);
        gc.confirmed_transcript_hash = unhex(e["confirmed_transcript_hash"]);
        const Bytes ctx = encode_to_bytes(gc);
        // Compared before any secret, since these bytes feed both the joiner secret and the epoch
        // secrets. If this line fails, the mismatches below are most likely its consequence.
        EXPECT_EQ(hex(ctx), e["group_context"].get<std::string>());
        // The previous init secret and the commit secret are joined first; derive_epoch then
        // brings in the PSK secret. It has to hand the joiner secret back in its result, where it
        // is compared with the vector.
        Secret joiner = joiner_secret(*cs, init.bytes(), unhex(e["commit_secret"]), ctx);
        EpochSecrets s = derive_epoch(*cs, joiner.bytes(), unhex(e["psk_secret"]), ctx);
        EXPECT_EQ(hex(s.joiner_secret.bytes()), e["joiner_secret"].get<std::string>());
        EXPECT_EQ(hex(s.welcome_secret.bytes()), e["welcome_secret"].get<std::string>());
        EXPECT_EQ(hex(s.init_secret.bytes()), e["init_secret"].get<std::string>());
        EXPECT_EQ(hex(s.sender_data_secret.bytes()), e["sender_data_secret"].get<std::string>());
        EXPECT_EQ(hex(s.encryption_secret.bytes()), e["encryption_secret"].get<std::string>());
        EXPECT_EQ(hex(s.exporter_secret.bytes()), e["exporter_secret"].get<std::string>());
        EXPECT_EQ(hex(s.epoch_authenticator.bytes()), e["epoch_authenticator"].get<std::string>());
        EXPECT_EQ(hex(s.external_secret.bytes()), e["external_secret"].get<std::string>());
        EXPECT_EQ(hex(s.confirmation_key.bytes()), e["confirmation_key"].get<std::string>());
        EXPECT_EQ(hex(s.membership_key.bytes()), e["membership_key"].get<std::string>());
        EXPECT_EQ(hex(s.resumption_psk.bytes()), e["resumption_psk"].get<std::string>());
        // The external public key is not among the epoch secrets. It is the public half of the key
        // pair derived from the external secret, so this checks that derivation as well.
        auto ext = cs->derive_key_pair(s.external_secret.bytes());
        ASSERT_TRUE(ext.has_value());
        EXPECT_EQ(hex(ext->public_key()), e["external_pub"].get<std::string>());
        const auto& x = e["exporter"];
        EXPECT_EQ(hex(exporter(*cs, s.exporter_secret.bytes(), x["label"].get<std::string>(),
                               unhex(x["context"]), x["length"].get<std::size_t>())
                          .bytes()),
                  x["secret"].get<std::string>());
        // Must stay the last step: the joiner secret of this epoch needs the old value, and the
        // next round needs the new one.
        init = s.init_secret;
      }
    });
  }
}

TEST(MlsVectors, PskSecret) {
  PassCount count("psk_secret.json");
  int i = 0;
  for (const auto& v : load_vectors("psk_secret.json")) {
    count.run(std::to_string(i++), [&] {
      auto cs = CipherSuite::get(v["cipher_suite"].get<std::uint16_t>());
      ASSERT_TRUE(cs.has_value());
      // The order of the vector is kept, because each key's position and the total count enter the
      // derivation; swapping two keys would give another secret. An empty list is passed on as it
      // is.
      std::vector<PskInput> psks;
      for (const auto& p : v["psks"]) {
        PreSharedKeyId id;
        // The vectors describe external keys, so the ID and the nonce are all that is filled in
        // besides the type.
        id.type = PskType::External;
        id.psk_id = unhex(p["psk_id"]);
        id.psk_nonce = unhex(p["psk_nonce"]);
        psks.push_back({id, Secret(unhex(p["psk"]))});
      }
      EXPECT_EQ(hex(psk_secret(*cs, psks).bytes()), v["psk_secret"].get<std::string>());
    });
  }
}

TEST(MlsVectors, SecretTree) {
  PassCount count("secret-tree.json");
  int i = 0;
  for (const auto& v : load_vectors("secret-tree.json")) {
    count.run(std::to_string(i++), [&] {
      auto cs = CipherSuite::get(v["cipher_suite"].get<std::uint16_t>());
      ASSERT_TRUE(cs.has_value());
      const auto& sd = v["sender_data"];
      const Bytes sample = unhex(sd["ciphertext"]);
      // The sample is the start of the ciphertext, at most one hash length. With a 32-byte hash,
      // 77 bytes give the first 32, while 20 bytes are taken whole; without the min, first would
      // run past the end. The view points into sample, which must outlive it.
      const ByteView s = ByteView(sample).first(std::min(sample.size(), cs->hash_len()));
      // Key and nonce come from the same secret and sample. The label and the output length are
      // what separates them.
      EXPECT_EQ(hex(cs->expand_with_label(unhex(sd["sender_data_secret"]), "key", s, cs->key_len())
                        .bytes()),
                sd["key"].get<std::string>());
      EXPECT_EQ(
          hex(cs->expand_with_label(unhex(sd["sender_data_secret"]), "nonce", s, cs->nonce_len())
                  .bytes()),
          sd["nonce"].get<std::string>());
      const auto n = static_cast<std::uint32_t>(v["leaves"].size());
      // One tree serves all leaves of the case, so ratchet state carries over from one request to
      // the next. If a leaf lists generation 0 and then 15, the second request has to step over
      // those between.
      SecretTree tree(*cs, unhex(v["encryption_secret"]), n);
      for (std::uint32_t leaf = 0; leaf < n; ++leaf) {
        for (const auto& g : v["leaves"][leaf]) {
          const auto gen = g["generation"].get<std::uint32_t>();
          // Both ratchets are asked for the same generation. They advance separately, so taking
          // the handshake key must not use up the application key.
          auto hs = tree.get(*cs, leaf, RatchetType::Handshake, gen);
          auto app = tree.get(*cs, leaf, RatchetType::Application, gen);
          ASSERT_TRUE(hs.has_value() && app.has_value());
          EXPECT_EQ(hex(hs->key.bytes()), g["handshake_key"].get<std::string>());
          EXPECT_EQ(hex(hs->nonce.bytes()), g["handshake_nonce"].get<std::string>());
          EXPECT_EQ(hex(app->key.bytes()), g["application_key"].get<std::string>());
          EXPECT_EQ(hex(app->nonce.bytes()), g["application_nonce"].get<std::string>());
          // A generation is given out once.
          EXPECT_FALSE(tree.get(*cs, leaf, RatchetType::Application, gen).has_value());
        }
      }
    });
  }
}

TEST(MlsVectors, TranscriptHashes) {
  PassCount count("transcript-hashes.json");
  for (const auto& v : load_vectors("transcript-hashes.json")) {
    count.run(std::to_string(v["cipher_suite"].get<int>()), [&] {
      auto cs = CipherSuite::get(v["cipher_suite"].get<std::uint16_t>());
      ASSERT_TRUE(cs.has_value());
      auto ac = decode_exact<AuthenticatedContent>(unhex(v["authenticated_content"]), "content");
      ASSERT_TRUE(ac.has_value());
      // The hashes below are defined over a commit, so another content type would make the
      // comparisons meaningless.
      ASSERT_EQ(ac->content.content_type(), ContentType::Commit);
      // The confirmed hash covers the wire format, content and signature but not the confirmation
      // tag. The tag is a MAC over this very hash, so it can enter only afterwards, through the
      // interim hash.
      const Bytes confirmed =
          confirmed_transcript_hash(*cs, unhex(v["interim_transcript_hash_before"]),
                                    ac->wire_format, ac->content, ac->auth.signature);
      EXPECT_EQ(hex(confirmed), v["confirmed_transcript_hash_after"].get<std::string>());
      EXPECT_TRUE(
          cs->verify_mac(unhex(v["confirmation_key"]), confirmed, ac->auth.confirmation_tag));
      EXPECT_EQ(hex(interim_transcript_hash(*cs, confirmed, ac->auth.confirmation_tag)),
                v["interim_transcript_hash_after"].get<std::string>());
    });
  }
}

}  // namespace
}  // namespace parlanx::crypto::mls
