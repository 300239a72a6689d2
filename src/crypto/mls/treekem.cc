/*
 * Makes, encrypts, merges and decrypts the chain of secrets that gives a committer's path in the
 * ratchet tree new keys. The committer calls prepare_path, which changes the tree, and then
 * encrypt_path, which reads the new keys from it. A receiver calls merge_path first and
 * decrypt_path second, since derive_path_keys compares the derived keys with those merged into the
 * tree. Both sides must use the same sorted list of new leaves, because ciphertexts are matched to
 * resolution nodes by position alone.
 */
#include "crypto/mls/treekem.h"

#include <algorithm>
#include <unordered_set>

namespace parlanx::crypto::mls {

namespace tm = tree_math;

namespace {
// Gives the child of `parent` that does not hold the leaf, so its subtree is the one that needs
// the path secret of `parent`.
NodeIndex copath_child(NodeIndex parent, NodeIndex leaf_node) {
  return tm::is_descendant(leaf_node, tm::left(parent)) ? tm::right(parent) : tm::left(parent);
}
}  // namespace

MlsResult<PathSecrets> prepare_path(const CipherSuite& cs, RatchetTree& tree, LeafIndex sender,
                                    LeafNode leaf, const SignaturePrivateKey& signer,
                                    ByteView group_id) {
  PathSecrets out;
  out.nodes = tree.filtered_direct_path(sender);
  // Only the nodes in out.nodes get new keys below, so ancestors that the filter left out stay
  // blank.
  tree.blank_path(sender);
  Secret ps(random_bytes(cs.hash_len()));
  for (NodeIndex x : out.nodes) {
    Secret node_secret = cs.derive_secret(ps.bytes(), "node");
    auto key = cs.derive_key_pair(node_secret.bytes());
    if (!key) return std::unexpected(key.error());
    tree.set_parent(x,
                    ParentNode{Bytes(key->public_key().begin(), key->public_key().end()), {}, {}});
    out.private_keys.insert_or_assign(x, std::move(*key));
    // Each secret is stored before it is stepped on. With two nodes the chain is s0, s1, s2: s0
    // and s1 belong to the nodes and s2 becomes the commit secret. With no nodes the random start
    // itself is the commit secret.
    out.path_secrets.push_back(ps);
    ps = cs.derive_secret(ps.bytes(), "path");
  }
  out.commit_secret = std::move(ps);

  auto leaf_key = cs.generate_key_pair();
  if (!leaf_key) return std::unexpected(leaf_key.error());
  leaf.encryption_key.assign(leaf_key->public_key().begin(), leaf_key->public_key().end());
  leaf.source = LeafNodeSource::Commit;
  leaf.lifetime = {};
  // The parent hash depends on the path keys set above, and the signature covers the leaf, so the
  // order is path keys, leaf fields, parent hash, signature.
  leaf.parent_hash = tree.set_path_parent_hashes(cs, sender);
  auto sig = cs.sign_with_label(signer, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, sender));
  if (!sig) return std::unexpected(sig.error());
  leaf.signature = std::move(*sig);
  tree.set_leaf(sender, std::move(leaf));
  out.private_keys.insert_or_assign(tm::leaf_to_node(sender), std::move(*leaf_key));
  return out;
}

MlsResult<UpdatePath> encrypt_path(const CipherSuite& cs, const RatchetTree& tree, LeafIndex sender,
                                   const PathSecrets& secrets,
                                   const std::vector<LeafIndex>& new_leaves,
                                   ByteView group_context) {
  UpdatePath path;
  // The leaf already carries its new key and signature here, because prepare_path has stored it in
  // the tree.
  path.leaf_node = *tree.leaf(sender);
  const NodeIndex leaf_node = tm::leaf_to_node(sender);
  for (std::size_t i = 0; i < secrets.nodes.size(); ++i) {
    const NodeIndex x = secrets.nodes[i];
    UpdatePathNode node;
    node.encryption_key = tree.parent_node(x)->encryption_key;
    // Ciphertexts are added in the order of the resolution, and decrypt_path picks its own by that
    // index. The leaves in new_leaves get none here.
    for (NodeIndex r : tree.resolution_excluding(copath_child(x, leaf_node), new_leaves)) {
      auto ct = cs.encrypt_with_label(*tree.encryption_key(r), "UpdatePathNode", group_context,
                                      secrets.path_secrets[i].bytes());
      if (!ct) return std::unexpected(ct.error());
      node.encrypted_path_secret.push_back(std::move(*ct));
    }
    path.nodes.push_back(std::move(node));
  }
  return path;
}

MlsResult<void> merge_path(const CipherSuite& cs, RatchetTree& tree, LeafIndex sender,
                           const UpdatePath& path, const std::vector<LeafIndex>& new_leaves) {
  const NodeIndex leaf_node = tm::leaf_to_node(sender);
  const auto fdp = tree.filtered_direct_path(sender);
  if (path.nodes.size() != fdp.size())
    return fail(MlsError::Kind::InvalidCommit, "update path length does not fit the tree");
  // No public key of the path may already appear in the tree.
  std::unordered_set<std::string> keys;
  // The sender's old leaf and path are still in the tree at this point, so bringing back one of
  // their keys is refused too.
  for (const auto& n : tree.nodes()) {
    if (!n) continue;
    const Bytes& k = std::holds_alternative<LeafNode>(*n) ? std::get<LeafNode>(*n).encryption_key
                                                          : std::get<ParentNode>(*n).encryption_key;
    keys.emplace(k.begin(), k.end());
  }
  // Testing a key also adds it to the set, so a key that appears twice within the path itself is
  // caught as well.
  auto seen = [&](const Bytes& k) { return !keys.emplace(k.begin(), k.end()).second; };
  if (seen(path.leaf_node.encryption_key))
    return fail(MlsError::Kind::InvalidCommit, "update path reuses an encryption key");
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    const auto expected = tree.resolution_excluding(copath_child(fdp[i], leaf_node), new_leaves);
    // This count lets decrypt_path index the ciphertexts by resolution position without a bounds
    // check of its own.
    if (path.nodes[i].encrypted_path_secret.size() != expected.size())
      return fail(MlsError::Kind::InvalidCommit,
                  "update path ciphertext count does not fit the resolution");
    if (seen(path.nodes[i].encryption_key))
      return fail(MlsError::Kind::InvalidCommit, "update path reuses an encryption key");
  }
  // The checks above leave the tree untouched. The parent hash can be computed only once the new
  // keys are in place, so a mismatch below returns with the tree already changed.
  tree.blank_path(sender);
  for (std::size_t i = 0; i < fdp.size(); ++i)
    tree.set_parent(fdp[i], ParentNode{path.nodes[i].encryption_key, {}, {}});
  const Bytes ph = tree.set_path_parent_hashes(cs, sender);
  if (path.leaf_node.source != LeafNodeSource::Commit || path.leaf_node.parent_hash != ph)
    return fail(MlsError::Kind::InvalidCommit, "leaf parent hash does not match the path");
  tree.set_leaf(sender, path.leaf_node);
  return {};
}

// Walks from `from` to the top of the path, repeating the derivation steps of prepare_path. Keys
// found before a failure stay in `out`.
MlsResult<Secret> derive_path_keys(const CipherSuite& cs, const RatchetTree& tree, LeafIndex sender,
                                   NodeIndex from, const Secret& path_secret, PrivateKeys& out) {
  const auto fdp = tree.filtered_direct_path(sender);
  auto it = std::find(fdp.begin(), fdp.end(), from);
  if (it == fdp.end())
    return fail(MlsError::Kind::InvalidCommit, "path secret for a node off the committer's path");
  Secret ps = path_secret;
  for (; it != fdp.end(); ++it) {
    Secret node_secret = cs.derive_secret(ps.bytes(), "node");
    auto key = cs.derive_key_pair(node_secret.bytes());
    if (!key) return std::unexpected(key.error());
    const ParentNode* node = tree.parent_node(*it);
    // Decryption alone does not show that the secret belongs to this path; the derived public key
    // must equal the one the committer published.
    if (node == nullptr || !std::ranges::equal(node->encryption_key, key->public_key()))
      return fail(MlsError::Kind::InvalidCommit, "path secret does not give the path's key");
    out.insert_or_assign(*it, std::move(*key));
    ps = cs.derive_secret(ps.bytes(), "path");
  }
  return ps;
}

MlsResult<DecryptedPath> decrypt_path(const CipherSuite& cs, const RatchetTree& tree,
                                      LeafIndex sender, LeafIndex receiver, const UpdatePath& path,
                                      const std::vector<LeafIndex>& new_leaves,
                                      const PrivateKeys& own_keys, ByteView group_context) {
  const NodeIndex sender_node = tm::leaf_to_node(sender);
  const NodeIndex receiver_node = tm::leaf_to_node(receiver);
  const auto fdp = tree.filtered_direct_path(sender);
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    const NodeIndex c = copath_child(fdp[i], sender_node);
    // The copath subtrees do not overlap, so the receiver lies under exactly one of them, and
    // failing to find a key there ends the search.
    if (!tm::is_descendant(receiver_node, c)) continue;
    const auto res = tree.resolution_excluding(c, new_leaves);
    for (std::size_t j = 0; j < res.size(); ++j) {
      // The receiver may hold the key of its own leaf or of a parent above it; the first
      // resolution node with a known key is used.
      auto key = own_keys.find(res[j]);
      if (key == own_keys.end()) continue;
      const HpkeCiphertext& ct = path.nodes[i].encrypted_path_secret[j];
      auto ps = cs.decrypt_with_label(key->second, "UpdatePathNode", group_context, ct.kem_output,
                                      ct.ciphertext);
      if (!ps) return std::unexpected(ps.error());
      DecryptedPath out;
      out.path_secret = *ps;
      auto commit = derive_path_keys(cs, tree, sender, fdp[i], *ps, out.private_keys);
      if (!commit) return std::unexpected(commit.error());
      out.commit_secret = std::move(*commit);
      return out;
    }
    return fail(MlsError::Kind::InvalidCommit, "no private key for the path secret meant for us");
  }
  return fail(MlsError::Kind::InvalidCommit, "receiver is not under the committer's path");
}

}  // namespace parlanx::crypto::mls
