// The interop vectors of the ratchet tree: validation (resolutions, tree hashes, parent hashes,
// leaf signatures), operations (add, remove, update) and TreeKEM update paths.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/mls/group_internal.h"
#include "crypto/mls/ratchet_tree.h"
#include "crypto/mls/treekem.h"
#include "vector_support.h"

namespace parlanx::crypto::mls {
namespace {

namespace tm = tree_math;
using testing::hex;
using testing::load_vectors;
using testing::PassCount;
using testing::unhex;

// Decodes each tree once and checks it at three levels: every node, the parent hashes of the whole
// tree, and the signature of each occupied leaf.
TEST(MlsVectors, TreeValidation) {
  PassCount count("tree-validation.json");
  int i = 0;
  for (const auto& v : load_vectors("tree-validation.json")) {
    count.run(std::to_string(i++), [&] {
      auto cs = CipherSuite::get(v["cipher_suite"].get<std::uint16_t>());
      ASSERT_TRUE(cs.has_value());
      auto tree = RatchetTree::decode(unhex(v["tree"]));
      ASSERT_TRUE(tree.has_value()) << tree.error().text();
      // An ASSERT, because the loop below uses the tree's width to index the JSON arrays.
      ASSERT_EQ(tree->width(), v["resolutions"].size());
      for (NodeIndex x = 0; x < tree->width(); ++x) {
        // The comparison is by order as well as content, since path secrets are matched to the
        // nodes of a resolution by position. A blank leaf resolves to nothing, so an empty list is
        // a valid expectation.
        std::vector<NodeIndex> want;
        for (const auto& n : v["resolutions"][x]) want.push_back(n.get<NodeIndex>());
        EXPECT_EQ(tree->resolution(x), want) << "node " << x;
        EXPECT_EQ(hex(tree->node_hash(*cs, x)), v["tree_hashes"][x].get<std::string>());
      }
      EXPECT_TRUE(tree->verify_parent_hashes(*cs).has_value());
      const Bytes group_id = unhex(v["group_id"]);
      // Blank leaves hold no node and no signature. Going through the occupied ones is what makes
      // the dereference below valid.
      for (LeafIndex l : tree->occupied_leaves()) {
        const LeafNode& leaf = *tree->leaf(l);
        // The group ID and leaf index are handed to leaf_node_tbs because a leaf made by an update
        // or a commit is signed for its place in one group.
        EXPECT_TRUE(cs->verify_with_label(leaf.signature_key, "LeafNodeTBS",
                                          leaf_node_tbs(leaf, group_id, l), leaf.signature)
                        .has_value())
            << "leaf " << l;
      }
    });
  }
}

TEST(MlsVectors, TreeOperations) {
  PassCount count("tree-operations.json");
  int i = 0;
  for (const auto& v : load_vectors("tree-operations.json")) {
    count.run(std::to_string(i++), [&] {
      auto cs = CipherSuite::get(v["cipher_suite"].get<std::uint16_t>());
      ASSERT_TRUE(cs.has_value());
      auto tree = RatchetTree::decode(unhex(v["tree_before"]));
      ASSERT_TRUE(tree.has_value()) << tree.error().text();
      // Has to run before the proposal changes the tree in place. It also separates a decoding
      // error from an error in the operation.
      EXPECT_EQ(hex(tree->tree_hash(*cs)), v["tree_hash_before"].get<std::string>());
      auto proposal = decode_exact<Proposal>(unhex(v["proposal"]), "proposal");
      ASSERT_TRUE(proposal.has_value());
      // An update replaces the leaf of its sender and does not name it, so the sender must be
      // passed along; a remove carries its own target.
      const auto sender = v["proposal_sender"].get<LeafIndex>();
      // The engine's own tree change, the one every commit it makes or applies goes through.
      group_internal::apply_to_tree(*tree, *proposal, sender);
      EXPECT_EQ(hex(tree->encode()), v["tree_after"].get<std::string>());
      EXPECT_EQ(hex(tree->tree_hash(*cs)), v["tree_hash_after"].get<std::string>());
    });
  }
}

// Each update path is tested twice: first the vector's path against known secrets, then a path
// made here, which every other leaf with private keys must be able to open.
TEST(MlsVectors, TreeKem) {
  PassCount count("treekem.json");
  int i = 0;
  for (const auto& v : load_vectors("treekem.json")) {
    count.run(std::to_string(i++), [&] {
      auto cs = CipherSuite::get(v["cipher_suite"].get<std::uint16_t>());
      ASSERT_TRUE(cs.has_value());
      auto tree = RatchetTree::decode(unhex(v["ratchet_tree"]));
      ASSERT_TRUE(tree.has_value()) << tree.error().text();
      // The tree hash is left out on purpose: it depends on the path, so each path fills it into
      // its own copy.
      GroupContext gc;
      gc.cipher_suite = cs->id();
      gc.group_id = unhex(v["group_id"]);
      gc.epoch = v["epoch"].get<std::uint64_t>();
      gc.confirmed_transcript_hash = unhex(v["confirmed_transcript_hash"]);

      // Private states: the leaf key and the keys derived from the given path secrets.
      std::map<LeafIndex, PrivateKeys> privs;
      std::map<LeafIndex, Bytes> sig_privs;
      for (const auto& lp : v["leaves_private"]) {
        const auto l = lp["index"].get<LeafIndex>();
        auto leaf_key = cs->parse_private_key(unhex(lp["encryption_priv"]));
        ASSERT_TRUE(leaf_key.has_value());
        // Proves that the private key belongs to the public key in the tree, so a later decryption
        // failure cannot come from mismatched test keys. The leaf must be occupied.
        ASSERT_TRUE(std::ranges::equal(leaf_key->public_key(), tree->leaf(l)->encryption_key));
        // Leaf keys and parent keys share one map, so both are stored by node index: leaf 3 goes
        // under node 6.
        privs[l].insert_or_assign(tm::leaf_to_node(l), std::move(*leaf_key));
        sig_privs[l] = unhex(lp["signature_priv"]);
        for (const auto& ps : lp["path_secrets"]) {
          const auto node = ps["node"].get<NodeIndex>();
          // A path secret is not itself the seed of the key pair; the node secret derived from it
          // is.
          Secret node_secret = cs->derive_secret(unhex(ps["path_secret"]), "node");
          auto key = cs->derive_key_pair(node_secret.bytes());
          ASSERT_TRUE(key.has_value());
          // Checked first because the next assertion dereferences the parent, which is null for a
          // blank node. The key is compared before it is moved into the map.
          ASSERT_NE(tree->parent_node(node), nullptr);
          ASSERT_TRUE(
              std::ranges::equal(key->public_key(), tree->parent_node(node)->encryption_key));
          privs[l].insert_or_assign(node, std::move(*key));
        }
      }

      for (const auto& up : v["update_paths"]) {
        const auto sender = up["sender"].get<LeafIndex>();
        SCOPED_TRACE("sender " + std::to_string(sender));
        auto path = decode_exact<UpdatePath>(unhex(up["update_path"]), "update path");
        ASSERT_TRUE(path.has_value());
        // Each path applies to the original tree. Without the copy, the second path would be
        // merged on top of the first.
        RatchetTree after = *tree;
        auto merged = merge_path(*cs, after, sender, *path, {});
        ASSERT_TRUE(merged.has_value()) << merged.error().text();
        EXPECT_EQ(hex(after.tree_hash(*cs)), up["tree_hash_after"].get<std::string>());
        GroupContext ctx = gc;
        // The path secrets are encrypted under a context that holds the hash of the tree after the
        // merge. Merge, hash, encode and decrypt must therefore run in this order.
        ctx.tree_hash = after.tree_hash(*cs);
        const Bytes ctx_bytes = encode_to_bytes(ctx);
        for (const auto& [j, keys] : privs) {
          if (j == sender) continue;
          auto d = decrypt_path(*cs, after, sender, j, *path, {}, keys, ctx_bytes);
          ASSERT_TRUE(d.has_value()) << "leaf " << j << ": " << d.error().text();
          // The path secret depends on where the receiver's path meets the sender's, so it is
          // looked up by leaf; the commit secret is one value for all receivers.
          EXPECT_EQ(hex(d->path_secret.bytes()), up["path_secrets"][j].get<std::string>());
          EXPECT_EQ(hex(d->commit_secret.bytes()), up["commit_secret"].get<std::string>());
        }

        // A path of our own from the same sender decrypts to one commit secret everywhere.
        auto signer = cs->signature_key(sig_privs[sender]);
        ASSERT_TRUE(signer.has_value());
        RatchetTree ours = *tree;
        // Changes ours to the sender's new tree, while the old leaf is read from the untouched
        // original. Its hash is taken next, because encrypt_path needs the finished context.
        auto secrets = prepare_path(*cs, ours, sender, *tree->leaf(sender), *signer, gc.group_id);
        ASSERT_TRUE(secrets.has_value()) << secrets.error().text();
        GroupContext new_ctx = gc;
        new_ctx.tree_hash = ours.tree_hash(*cs);
        const Bytes new_ctx_bytes = encode_to_bytes(new_ctx);
        auto new_path = encrypt_path(*cs, ours, sender, *secrets, {}, new_ctx_bytes);
        ASSERT_TRUE(new_path.has_value());
        for (const auto& [j, keys] : privs) {
          if (j == sender) continue;
          // Each receiver merges into its own copy, as separate members would.
          RatchetTree theirs = *tree;
          auto m = merge_path(*cs, theirs, sender, *new_path, {});
          ASSERT_TRUE(m.has_value()) << m.error().text();
          // Receivers reuse the sender's context bytes below. Equal hashes show that they would
          // have built the same context themselves.
          EXPECT_EQ(theirs.tree_hash(*cs), new_ctx.tree_hash);
          auto d = decrypt_path(*cs, theirs, sender, j, *new_path, {}, keys, new_ctx_bytes);
          ASSERT_TRUE(d.has_value()) << d.error().text();
          // The path is freshly generated, so no vector value exists; the sender's own secret is
          // the reference.
          EXPECT_EQ(d->commit_secret, secrets->commit_secret);
        }
      }
    });
  }
}

}  // namespace
}  // namespace parlanx::crypto::mls
