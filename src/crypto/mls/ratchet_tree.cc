/*
 * Keeps a group's public tree as one flat array, leaves at even and parents at odd indices, with a
 * hash cache of equal length beside it. Decoded input must pass a shape check before it becomes a
 * tree. Edits clear the cached hashes from the changed node up to the root, and adding or removing
 * leaves may double or halve the array. Hash queries refill the cache on demand; it is not keyed
 * by cipher suite, so a tree must be used with one suite throughout. Resolutions are worked out
 * afresh from the array, and parent hashes build on them and on the subtree hashes.
 */
#include "crypto/mls/ratchet_tree.h"

#include <algorithm>

namespace parlanx::crypto::mls {

namespace tm = tree_math;

namespace {
bool contains_sorted(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::binary_search(v.begin(), v.end(), x);
}
// Only the first element not below r.begin needs testing: if that one is past the range, so are
// the rest. With {1, 5} and the range from 2 up to 4, the search lands on 5 and the answer is
// false.
bool any_in_range(const std::vector<std::uint32_t>& sorted, tm::LeafRange r) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), r.begin);
  return it != sorted.end() && *it < r.end;
}
}  // namespace

MlsResult<RatchetTree> RatchetTree::from_nodes(std::vector<OptionalNode> nodes) {
  RatchetTree t;
  // Full trees have 1, 3, 7, 15 and so on nodes. Five nodes stop the loop at 7 and are refused.
  std::size_t width = 1;
  while (width < nodes.size()) width = 2 * width + 1;
  if (nodes.empty() || width != nodes.size())
    return fail(MlsError::Kind::InvalidTree, "node count is not that of a full tree");
  t.nodes_ = std::move(nodes);
  t.hash_cache_.assign(t.nodes_.size(), {});
  const std::uint32_t n = t.n_leaves();
  for (NodeIndex x = 0; x < t.nodes_.size(); ++x) {
    if (!t.nodes_[x]) continue;
    const bool leaf = std::holds_alternative<LeafNode>(*t.nodes_[x]);
    if (leaf != tm::is_leaf(x)) return fail(MlsError::Kind::InvalidTree, "node of the wrong kind");
    if (leaf) continue;
    const auto& u = std::get<ParentNode>(*t.nodes_[x]).unmerged_leaves;
    const tm::LeafRange range = tm::subtree_leaves(x);
    for (std::size_t i = 0; i < u.size(); ++i) {
      // Strict order also rules out duplicates, and the binary searches on these lists depend on
      // it.
      if (i > 0 && u[i] <= u[i - 1])
        return fail(MlsError::Kind::InvalidTree, "unmerged leaves not sorted");
      // Being inside the subtree also guarantees that the upward walk below reaches x and stops.
      if (u[i] >= n || u[i] < range.begin || u[i] >= range.end || t.is_blank(2 * u[i]))
        return fail(MlsError::Kind::InvalidTree, "unmerged leaf outside the node or blank");
      // Every non-blank node between the leaf and this one lists it too.
      for (NodeIndex a = tm::parent(2 * u[i]); a != x; a = tm::parent(a)) {
        const ParentNode* p = t.parent_node(a);
        if (p != nullptr && !contains_sorted(p->unmerged_leaves, u[i]))
          return fail(MlsError::Kind::InvalidTree, "unmerged leaf missing below its listing");
      }
    }
  }
  return t;
}

MlsResult<RatchetTree> RatchetTree::decode(ByteView bytes) {
  Reader r(bytes);
  std::vector<OptionalNode> nodes;
  decode_ratchet_tree(r, nodes);
  if (!r.finish()) return fail(MlsError::Kind::Malformed, "ratchet tree");
  return from_nodes(std::move(nodes));
}

Bytes RatchetTree::encode() const {
  Writer w;
  encode_ratchet_tree(w, nodes_);
  return w.take();
}

const LeafNode* RatchetTree::leaf(LeafIndex l) const {
  const NodeIndex x = tm::leaf_to_node(l);
  if (is_blank(x)) return nullptr;
  return std::get_if<LeafNode>(&*nodes_[x]);
}

const ParentNode* RatchetTree::parent_node(NodeIndex x) const {
  if (is_blank(x)) return nullptr;
  return std::get_if<ParentNode>(&*nodes_[x]);
}

const Bytes* RatchetTree::encryption_key(NodeIndex x) const {
  if (is_blank(x)) return nullptr;
  if (const auto* l = std::get_if<LeafNode>(&*nodes_[x])) return &l->encryption_key;
  return &std::get<ParentNode>(*nodes_[x]).encryption_key;
}

// Clears x and all its ancestors, since each of those hashes covers x. The node must already lie
// inside the array.
void RatchetTree::invalidate(NodeIndex x) {
  const NodeIndex r = tm::root(n_leaves());
  for (;;) {
    hash_cache_[x].clear();
    if (x == r) break;
    x = tm::parent(x);
  }
}

void RatchetTree::set_leaf(LeafIndex l, LeafNode leaf) {
  const NodeIndex x = tm::leaf_to_node(l);
  nodes_[x] = Node(std::move(leaf));
  invalidate(x);
}

void RatchetTree::set_parent(NodeIndex x, ParentNode node) {
  nodes_[x] = Node(std::move(node));
  invalidate(x);
}

void RatchetTree::blank(NodeIndex x) {
  // A node that is already blank changes no hash, so the cache is kept.
  if (!nodes_[x]) return;
  nodes_[x].reset();
  invalidate(x);
}

// Adds one level above the old root and keeps existing indices: 3 nodes become 7, old root 1 turns
// into the left child of new root 3, and the right half starts blank.
void RatchetTree::extend() {
  const std::size_t w = nodes_.size();
  nodes_.resize(w == 0 ? 1 : 2 * w + 1);
  hash_cache_.resize(nodes_.size());
  // The old root's ancestors are new; its own subtree and hashes stay as they were.
}

// Halves the tree while everything right of the root is blank. Of 7 nodes with 4 to 6 blank, the
// first 3 stay and root 3 goes too; remove_leaf has blanked it by then, as the root lies on every
// direct path. Cached hashes of the left subtree stay valid because nothing in it changes.
void RatchetTree::truncate() {
  while (nodes_.size() > 1) {
    const std::size_t half = (nodes_.size() - 1) / 2;
    bool right_blank = true;
    for (std::size_t x = half + 1; x < nodes_.size() && right_blank; ++x)
      right_blank = !nodes_[x].has_value();
    if (!right_blank) break;
    nodes_.resize(half);
    hash_cache_.resize(half);
  }
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
  LeafIndex l = 0;
  while (l < n_leaves() && !is_blank(tm::leaf_to_node(l))) ++l;
  // With no free leaf, l ends at n_leaves(), which is 0 for an empty tree. The first new leaf then
  // takes the old leaf count as its index: a full tree of 2 leaves grows to 4 and returns leaf 2.
  if (nodes_.empty() || l == n_leaves()) {
    const std::uint32_t old = nodes_.empty() ? 0 : n_leaves();
    extend();
    l = old;
  }
  const NodeIndex x = tm::leaf_to_node(l);
  for (NodeIndex p : tm::direct_path(x, n_leaves())) {
    if (is_blank(p)) continue;
    auto& u = std::get<ParentNode>(*nodes_[p]).unmerged_leaves;
    // A refilled gap can have a lower index than leaves already listed, so appending would break
    // the order.
    u.insert(std::upper_bound(u.begin(), u.end(), l), l);
    hash_cache_[p].clear();
  }
  set_leaf(l, std::move(leaf));
  return l;
}

void RatchetTree::blank_path(LeafIndex l) {
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(l), n_leaves())) blank(p);
}

// Blanking must come first, because truncate looks for blank nodes. Remaining leaves keep their
// indices, and a gap in the middle stays until add_leaf fills it.
void RatchetTree::remove_leaf(LeafIndex l) {
  blank(tm::leaf_to_node(l));
  blank_path(l);
  truncate();
}

// A non-blank node stands for its subtree, followed by its unmerged leaves, which do not know its
// private key. A blank parent is replaced by the resolutions of its children, left first, and a
// blank leaf gives nothing. Keep this order: in MLS the ciphertexts of a path node are matched to
// the resolution by position.
std::vector<NodeIndex> RatchetTree::resolution(NodeIndex x) const {
  std::vector<NodeIndex> out;
  if (!is_blank(x)) {
    out.push_back(x);
    if (const ParentNode* p = parent_node(x))
      for (auto l : p->unmerged_leaves) out.push_back(tm::leaf_to_node(l));
    return out;
  }
  if (tm::is_leaf(x)) return out;
  out = resolution(tm::left(x));
  auto r = resolution(tm::right(x));
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

std::vector<NodeIndex> RatchetTree::resolution_excluding(
    NodeIndex x, const std::vector<LeafIndex>& excluded) const {
  auto res = resolution(x);
  if (excluded.empty()) return res;
  std::erase_if(res, [&](NodeIndex n) {
    return tm::is_leaf(n) && contains_sorted(excluded, tm::node_to_leaf(n));
  });
  return res;
}

// Any non-blank node in the subtree makes the resolution non-empty, so a scan of the index range
// is enough. A node at level k spans 2^k - 1 indices on each side: node 5 at level 1 covers 4 to
// 6.
bool RatchetTree::resolution_empty(NodeIndex x) const {
  const std::uint32_t k = tm::level(x);
  const NodeIndex lo = x - ((1u << k) - 1), hi = x + ((1u << k) - 1);
  for (NodeIndex i = lo; i <= hi && i < nodes_.size(); ++i)
    if (nodes_[i]) return false;
  return true;
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex l) const {
  std::vector<NodeIndex> out;
  NodeIndex child = tm::leaf_to_node(l);
  for (NodeIndex p : tm::direct_path(child, n_leaves())) {
    const NodeIndex copath_child = tm::sibling(child);
    // A parent is left out when its other child has nobody to encrypt to. The climb still passes
    // through it, so that the next sibling is the right one.
    if (!resolution_empty(copath_child)) out.push_back(p);
    child = p;
  }
  return out;
}

Bytes RatchetTree::hash_leaf(const CipherSuite& cs, NodeIndex x, const LeafNode* leaf) const {
  Writer w;
  // The leading 1 here and 2 in hash_parent keep leaf and parent inputs apart, and the next flag
  // byte marks whether a node follows.
  w.u8(1);
  w.u32(tm::node_to_leaf(x));
  w.u8(leaf != nullptr ? 1 : 0);
  if (leaf != nullptr) mls::encode(w, *leaf);
  return cs.hash(w.bytes());
}

Bytes RatchetTree::hash_parent(const CipherSuite& cs, const ParentNode* node, ByteView left,
                               ByteView right) const {
  Writer w;
  w.u8(2);
  w.u8(node != nullptr ? 1 : 0);
  if (node != nullptr) mls::encode(w, *node);
  w.opaque(left);
  w.opaque(right);
  return cs.hash(w.bytes());
}

Bytes RatchetTree::node_hash(const CipherSuite& cs, NodeIndex x) const {
  // An empty entry means not computed yet. This writes the cache although it is const, so
  // concurrent callers need a lock.
  if (!hash_cache_[x].empty()) return hash_cache_[x];
  Bytes h = tm::is_leaf(x) ? hash_leaf(cs, x, leaf(tm::node_to_leaf(x)))
                           : hash_parent(cs, parent_node(x), node_hash(cs, tm::left(x)),
                                         node_hash(cs, tm::right(x)));
  hash_cache_[x] = h;
  return h;
}

Bytes RatchetTree::tree_hash(const CipherSuite& cs) const {
  return node_hash(cs, tm::root(n_leaves()));
}

// Hashes the subtree as if the excluded leaves were blank and listed nowhere. Parts without such a
// leaf come from the cache; the others are recomputed and not stored, since they describe a
// different tree. With leaf 2 excluded under root 3, node 1 is taken from node_hash, while 5 and 3
// are hashed anew.
Bytes RatchetTree::original_tree_hash(const CipherSuite& cs, NodeIndex x,
                                      const std::vector<std::uint32_t>& excluded) const {
  if (!any_in_range(excluded, tm::subtree_leaves(x))) return node_hash(cs, x);
  if (tm::is_leaf(x)) return hash_leaf(cs, x, nullptr);
  const ParentNode* p = parent_node(x);
  std::optional<ParentNode> trimmed;
  if (p != nullptr) {
    trimmed = *p;
    std::erase_if(trimmed->unmerged_leaves,
                  [&](std::uint32_t l) { return contains_sorted(excluded, l); });
  }
  return hash_parent(cs, trimmed ? &*trimmed : nullptr,
                     original_tree_hash(cs, tm::left(x), excluded),
                     original_tree_hash(cs, tm::right(x), excluded));
}

namespace {
// Shared by setting and verifying, so both hash the same fields in the same order.
Bytes parent_hash_input(const CipherSuite& cs, const ParentNode& p, ByteView sibling_hash) {
  Writer w;
  w.opaque(p.encryption_key);
  w.opaque(p.parent_hash);
  w.opaque(sibling_hash);
  return cs.hash(w.bytes());
}
}  // namespace

Bytes RatchetTree::parent_hash_of(const CipherSuite& cs, NodeIndex parent,
                                  NodeIndex sibling) const {
  return parent_hash_input(cs, *parent_node(parent), node_hash(cs, sibling));
}

Bytes RatchetTree::set_path_parent_hashes(const CipherSuite& cs, LeafIndex l) {
  const NodeIndex leaf_node = tm::leaf_to_node(l);
  const auto fdp = filtered_direct_path(l);
  Bytes ph;
  // Runs from the top down because a node's parent hash covers its own parent_hash field, which
  // must be filled first. The topmost node gets an empty one. With an empty filtered path the
  // result is empty as well.
  for (auto it = fdp.rbegin(); it != fdp.rend(); ++it) {
    const NodeIndex p = *it;
    ParentNode node = *parent_node(p);
    node.parent_hash = ph;
    set_parent(p, std::move(node));
    const NodeIndex s = tm::is_descendant(leaf_node, tm::left(p)) ? tm::right(p) : tm::left(p);
    ph = parent_hash_of(cs, p, s);
  }
  return ph;
}

// For each parent, searches the resolutions of both children for a node whose stored parent hash
// matches the one computed from the parent and the opposite child. The sibling is hashed without
// the parent's unmerged leaves, as they joined after the parent was set.
MlsResult<void> RatchetTree::verify_parent_hashes(const CipherSuite& cs) const {
  for (NodeIndex x = 1; x < nodes_.size(); x += 2) {
    const ParentNode* p = parent_node(x);
    if (p == nullptr) continue;
    int valid = 0;
    for (int side = 0; side < 2; ++side) {
      const NodeIndex c = side == 0 ? tm::left(x) : tm::right(x);
      const NodeIndex s = side == 0 ? tm::right(x) : tm::left(x);
      const auto res = resolution(c);
      const tm::LeafRange cr = tm::subtree_leaves(c);
      std::vector<NodeIndex> unmerged_in_c;
      for (auto l : p->unmerged_leaves)
        if (l >= cr.begin && l < cr.end) unmerged_in_c.push_back(tm::leaf_to_node(l));
      Bytes expected;
      for (NodeIndex d : res) {
        // res minus d must be exactly the unmerged leaves of x under c.
        std::vector<NodeIndex> rest;
        for (NodeIndex n : res)
          if (n != d) rest.push_back(n);
        std::sort(rest.begin(), rest.end());
        if (rest != unmerged_in_c) continue;
        // Among leaves, only those with source Commit carry a parent hash to compare.
        const Bytes* field = nullptr;
        if (const ParentNode* dp = parent_node(d)) {
          field = &dp->parent_hash;
        } else if (const LeafNode* dl = leaf(tm::node_to_leaf(d));
                   dl != nullptr && dl->source == LeafNodeSource::Commit) {
          field = &dl->parent_hash;
        }
        if (field == nullptr) continue;
        // The expected value depends on the side and not on d, so it is computed once, and only
        // when a candidate turns up.
        if (expected.empty())
          expected = parent_hash_input(cs, *p, original_tree_hash(cs, s, p->unmerged_leaves));
        if (*field == expected) ++valid;
      }
    }
    if (valid != 1)
      return fail(MlsError::Kind::InvalidTree,
                  "parent node " + std::to_string(x) + " is not parent-hash valid");
  }
  return {};
}

std::vector<LeafIndex> RatchetTree::occupied_leaves() const {
  std::vector<LeafIndex> out;
  for (LeafIndex l = 0; l < n_leaves(); ++l)
    if (!is_blank(tm::leaf_to_node(l))) out.push_back(l);
  return out;
}

}  // namespace parlanx::crypto::mls
