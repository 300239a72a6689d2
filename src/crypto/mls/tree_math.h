#pragma once
// Index arithmetic of the array-based ratchet tree (RFC 9420 appendix C). Leaves sit at even
// node indices (leaf L at node 2L), parents at odd ones; a tree always has a power-of-two
// number of leaves. Every function takes node indices that lie inside the tree.
#include <cstdint>
#include <vector>

namespace parlanx::crypto::mls::tree_math {

using NodeIndex = std::uint32_t;
using LeafIndex = std::uint32_t;

/// level is the height of a node: 0 for leaves.
std::uint32_t level(NodeIndex x);
/// node_width is the number of nodes of a tree with `n_leaves` leaves (0 for none).
std::uint32_t node_width(std::uint32_t n_leaves);
NodeIndex root(std::uint32_t n_leaves);
NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
/// parent and sibling of a node that is not the root.
NodeIndex parent(NodeIndex x);
NodeIndex sibling(NodeIndex x);
inline NodeIndex leaf_to_node(LeafIndex l) {
  return 2 * l;
}
inline LeafIndex node_to_leaf(NodeIndex x) {
  return x / 2;
}
inline bool is_leaf(NodeIndex x) {
  return (x & 1) == 0;
}
/// direct_path lists the ancestors of `x` from its parent up to the root.
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n_leaves);
/// copath lists the sibling of `x` and of each ancestor below the root.
std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n_leaves);
/// is_descendant reports whether `x` lies in the subtree under `ancestor` (itself included).
bool is_descendant(NodeIndex x, NodeIndex ancestor);
/// common_ancestor is the lowest node whose subtree holds both `x` and `y`.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);
/// subtree_leaves is the half-open range of leaf indices under `x`.
struct LeafRange {
  LeafIndex begin;
  LeafIndex end;
};
LeafRange subtree_leaves(NodeIndex x);

}  // namespace parlanx::crypto::mls::tree_math
