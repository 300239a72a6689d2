/*
 * Does index arithmetic on a complete binary tree stored in one array, where the number of
 * trailing one bits of an index is the node's height. The child, parent and root functions set or
 * flip bits around that height, and the path, range and ancestor functions build on it. The
 * node_width of zero leaves is 0.
 */
#include "crypto/mls/tree_math.h"

#include <cassert>

namespace parlanx::crypto::mls::tree_math {

std::uint32_t level(NodeIndex x) {
  std::uint32_t k = 0;
  while (((x >> k) & 1) == 1) ++k;
  return k;
}

std::uint32_t node_width(std::uint32_t n_leaves) {
  return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1;
}

NodeIndex root(std::uint32_t n_leaves) {
  const std::uint32_t w = node_width(n_leaves);
  std::uint32_t k = 0;
  while ((1u << (k + 1)) <= w) ++k;
  return (1u << k) - 1;
}

NodeIndex left(NodeIndex x) {
  const std::uint32_t k = level(x);
  assert(k > 0);
  return x ^ (1u << (k - 1));
}

NodeIndex right(NodeIndex x) {
  const std::uint32_t k = level(x);
  assert(k > 0);
  return x ^ (3u << (k - 1));
}

// Sets bit k and clears bit k + 1: for node 5 (binary 101) k is 1 and b is 1, so (5 | 2) ^ 4 gives
// 3.
NodeIndex parent(NodeIndex x) {
  const std::uint32_t k = level(x);
  const std::uint32_t b = (x >> (k + 1)) & 1;
  return (x | (1u << k)) ^ (b << (k + 1));
}

NodeIndex sibling(NodeIndex x) {
  const NodeIndex p = parent(x);
  return x < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  const NodeIndex r = root(n_leaves);
  while (x != r) {
    x = parent(x);
    out.push_back(x);
  }
  return out;
}

std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  const NodeIndex r = root(n_leaves);
  while (x != r) {
    out.push_back(sibling(x));
    x = parent(x);
  }
  return out;
}

LeafRange subtree_leaves(NodeIndex x) {
  const std::uint32_t k = level(x);
  const std::uint32_t first_node = x - ((1u << k) - 1);
  return {first_node / 2, first_node / 2 + (1u << k)};
}

bool is_descendant(NodeIndex x, NodeIndex ancestor) {
  const std::uint32_t k = level(ancestor);
  const std::uint64_t lo = std::uint64_t{ancestor} - ((1ull << k) - 1);
  const std::uint64_t hi = std::uint64_t{ancestor} + ((1ull << k) - 1);
  return x >= lo && x <= hi;
}

// The first two tests catch one node lying above the other. Otherwise both are shifted until
// equal: 0 and 4 meet after k = 3 shifts, giving 0 + 4 - 1 = 3.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  const std::uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  std::uint32_t k = 0;
  while (x != y) {
    x >>= 1;
    y >>= 1;
    ++k;
  }
  return (x << k) + (1u << (k - 1)) - 1;
}

}  // namespace parlanx::crypto::mls::tree_math
