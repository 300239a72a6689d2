#pragma once
// The public ratchet tree of a group (RFC 9420 section 7): nodes in array order, resolutions,
// filtered direct paths, adding and removing leaves with extension and truncation, tree hashes
// (cached per node, so that a change costs the hashes of one path, not of the tree) and parent
// hashes, with their verification when joining.
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/messages.h"
#include "crypto/mls/tree_math.h"

namespace parlanx::crypto::mls {

using tree_math::LeafIndex;
using tree_math::NodeIndex;

class RatchetTree {
 public:
  RatchetTree() = default;
  /// from_nodes takes decoded nodes (padded to a full tree by decode_ratchet_tree) and checks
  /// their shape: leaves at even indices, unmerged leaves sorted, inside the node's subtree and
  /// naming non-blank leaves.
  static MlsResult<RatchetTree> from_nodes(std::vector<OptionalNode> nodes);
  /// decode reads the `ratchet_tree` extension form.
  static MlsResult<RatchetTree> decode(ByteView bytes);
  Bytes encode() const;

  std::uint32_t n_leaves() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t width() const { return static_cast<std::uint32_t>(nodes_.size()); }
  const std::vector<OptionalNode>& nodes() const { return nodes_; }
  bool is_blank(NodeIndex x) const { return x >= nodes_.size() || !nodes_[x].has_value(); }
  const LeafNode* leaf(LeafIndex l) const;
  const ParentNode* parent_node(NodeIndex x) const;
  /// encryption_key of a non-blank node (leaf or parent).
  const Bytes* encryption_key(NodeIndex x) const;

  void set_leaf(LeafIndex l, LeafNode leaf);
  void set_parent(NodeIndex x, ParentNode node);
  void blank(NodeIndex x);
  /// add_leaf puts `leaf` at the leftmost blank leaf (extending the tree when there is none) and
  /// adds it to the unmerged leaves of its non-blank ancestors.
  LeafIndex add_leaf(LeafNode leaf);
  /// remove_leaf blanks the leaf and its direct path, then truncates the tree.
  void remove_leaf(LeafIndex l);
  /// blank_path blanks the direct path of leaf `l`.
  void blank_path(LeafIndex l);

  std::vector<NodeIndex> resolution(NodeIndex x) const;
  /// resolution_excluding is the resolution without the leaves in `excluded` (sorted).
  std::vector<NodeIndex> resolution_excluding(NodeIndex x,
                                              const std::vector<LeafIndex>& excluded) const;
  bool resolution_empty(NodeIndex x) const;
  std::vector<NodeIndex> filtered_direct_path(LeafIndex l) const;

  /// tree_hash is the hash of the root; node_hash the hash of one node's subtree.
  Bytes tree_hash(const CipherSuite& cs) const;
  Bytes node_hash(const CipherSuite& cs, NodeIndex x) const;

  /// parent_hash_of is the parent hash of `parent` with copath child `sibling` in the current
  /// tree (ParentHashInput over its key, its parent_hash field and the sibling's tree hash).
  Bytes parent_hash_of(const CipherSuite& cs, NodeIndex parent, NodeIndex sibling) const;
  /// set_path_parent_hashes fills the parent_hash fields along the filtered direct path of `l`
  /// (its nodes must be set) from the root down, and gives the parent hash the leaf must carry.
  Bytes set_path_parent_hashes(const CipherSuite& cs, LeafIndex l);
  /// verify_parent_hashes checks that every non-blank parent node is parent-hash valid.
  MlsResult<void> verify_parent_hashes(const CipherSuite& cs) const;

  /// Leaves in use, in index order.
  std::vector<LeafIndex> occupied_leaves() const;

 private:
  void invalidate(NodeIndex x);
  void extend();
  void truncate();
  Bytes original_tree_hash(const CipherSuite& cs, NodeIndex x,
                           const std::vector<std::uint32_t>& excluded) const;
  Bytes hash_leaf(const CipherSuite& cs, NodeIndex x, const LeafNode* leaf) const;
  Bytes hash_parent(const CipherSuite& cs, const ParentNode* node, ByteView left,
                    ByteView right) const;

  std::vector<OptionalNode> nodes_;
  mutable std::vector<Bytes> hash_cache_;  // empty: not computed since the last change
};

}  // namespace parlanx::crypto::mls
