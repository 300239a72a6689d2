/*
 * Derives message keys for each leaf from a single secret placed at the root. The tree is expanded
 * on a leaf's first use; secrets that have been split are deleted, and the leaf ends up with
 * separate handshake and application ratchets. Keys are taken in order with next or by generation
 * with get, while peek reads a key that consume uses up later. Keys passed over wait in the
 * ratchet's skipped store until they are used or pushed out. The whole state can be written out
 * and read back.
 */
#include "crypto/mls/secret_tree.h"

#include <string>

namespace parlanx::crypto::mls {

using tree_math::LeafIndex;
using tree_math::NodeIndex;

SecretTree::SecretTree(const CipherSuite& cs, ByteView encryption_secret, std::uint32_t n_leaves)
    : n_leaves_(n_leaves) {
  node_secrets_.emplace(tree_math::root(n_leaves), Secret(encryption_secret));
}

// Returns the leaf's ratchets, creating them on first use. In a tree of 4 leaves with only root 3
// held, leaf 0 has the path 0, 1, 3: node 3 is split into 1 and 5, node 1 into 0 and 2, and node 0
// becomes the ratchets. Nodes 2 and 5 stay for the other leaves, so a later call for leaf 2 starts
// at node 5.
MlsResult<SecretTree::LeafRatchets*> SecretTree::leaf_ratchets(const CipherSuite& cs,
                                                               LeafIndex leaf) {
  if (leaf >= n_leaves_) return fail(MlsError::Kind::MemberNotFound, "leaf outside the tree");
  if (auto it = leaves_.find(leaf); it != leaves_.end()) return &it->second;
  const NodeIndex target = tree_math::leaf_to_node(leaf);
  // The lowest ancestor (or the leaf itself) whose secret is still held.
  std::vector<NodeIndex> path{target};
  for (NodeIndex x : tree_math::direct_path(target, n_leaves_)) path.push_back(x);
  std::size_t i = 0;
  while (i < path.size() && !node_secrets_.contains(path[i])) ++i;
  if (i == path.size())
    return fail(MlsError::Kind::KeyUnavailable, "secret tree node already consumed");
  // Walk down: derive both children, keep them, delete the parent.
  for (std::size_t j = i; j > 0; --j) {
    const NodeIndex p = path[j];
    // The extracted handle keeps the secret alive for both derivations, although it has left the
    // map, and drops it at the end of the iteration.
    auto node = node_secrets_.extract(p);
    const Secret& s = node.mapped();
    // The lengths 4 and 5 leave out the terminating zero, which would change the derived secrets.
    node_secrets_.insert_or_assign(
        tree_math::left(p),
        cs.expand_with_label(s.bytes(), "tree",
                             ByteView(reinterpret_cast<const std::uint8_t*>("left"), 4),
                             cs.hash_len()));
    node_secrets_.insert_or_assign(
        tree_math::right(p),
        cs.expand_with_label(s.bytes(), "tree",
                             ByteView(reinterpret_cast<const std::uint8_t*>("right"), 5),
                             cs.hash_len()));
  }
  // The leaf secret is out of the tree from here on, so both ratchets have to be derived before
  // this handle goes away.
  auto leaf_node = node_secrets_.extract(target);
  LeafRatchets r;
  r.handshake.secret =
      cs.expand_with_label(leaf_node.mapped().bytes(), "handshake", {}, cs.hash_len());
  r.application.secret =
      cs.expand_with_label(leaf_node.mapped().bytes(), "application", {}, cs.hash_len());
  return &leaves_.emplace(leaf, std::move(r)).first->second;
}

// Does not move the ratchet, so a caller that hands the key out must also call advance, or the
// same key comes out twice. The HMAC key must be built from the current r.secret.
MessageKey SecretTree::derive_key(const CipherSuite& cs, const Ratchet& r,
                                  const ct::HmacSha256Key& secret) {
  return {r.next_generation, cs.derive_tree_secret(secret, "key", r.next_generation, cs.key_len()),
          cs.derive_tree_secret(secret, "nonce", r.next_generation, cs.nonce_len())};
}

// Overwriting the secret is what gives forward secrecy: earlier keys cannot be derived from the
// new one. The derivation takes the generation being left, so the increment comes last.
void SecretTree::advance(const CipherSuite& cs, Ratchet& r, const ct::HmacSha256Key& secret) {
  r.secret = cs.derive_tree_secret(secret, "secret", r.next_generation, cs.hash_len());
  ++r.next_generation;
}

MlsResult<MessageKey> SecretTree::next(const CipherSuite& cs, LeafIndex leaf, RatchetType type) {
  auto lr = leaf_ratchets(cs, leaf);
  if (!lr) return std::unexpected(lr.error());
  Ratchet& r = type == RatchetType::Handshake ? (*lr)->handshake : (*lr)->application;
  // Refusing the last counter value keeps the increment in advance from wrapping to 0 here.
  if (r.next_generation == UINT32_MAX)
    return fail(MlsError::Kind::KeyUnavailable, "ratchet exhausted");
  const ct::HmacSha256Key secret(r.secret.bytes());
  MessageKey k = derive_key(cs, r, secret);
  advance(cs, r, secret);
  return k;
}

MlsResult<MessageKey> SecretTree::get(const CipherSuite& cs, LeafIndex leaf, RatchetType type,
                                      std::uint32_t generation) {
  // With want_key true, use fills the optional whenever it succeeds, so the double dereference
  // below is valid.
  auto k = use(cs, leaf, type, generation, true);
  if (!k) return std::unexpected(k.error());
  return std::move(**k);
}

// Uses up a key that peek returned. If the ratchet still stands at that generation, the successor
// derived by peek is installed directly. If generation 5 was peeked and a message at 7 has since
// moved the ratchet to 8, key 5 sits in skipped and use erases it. Consuming the same generation
// twice fails with KeyUnavailable.
MlsResult<void> SecretTree::consume(const CipherSuite& cs, LeafIndex leaf, RatchetType type,
                                    PeekedKey peeked) {
  const std::uint32_t generation = peeked.key.generation;
  if (peeked.next_secret) {
    auto lr = leaf_ratchets(cs, leaf);
    if (!lr) return std::unexpected(lr.error());
    Ratchet& r = type == RatchetType::Handshake ? (*lr)->handshake : (*lr)->application;
    // Only advance changes the secret, and it moves the generation on: the same next generation
    // is the same secret the peek derived from.
    if (r.next_generation == generation) {
      r.secret = std::move(*peeked.next_secret);
      ++r.next_generation;
      return {};
    }
  }
  auto k = use(cs, leaf, type, generation, false);
  if (!k) return std::unexpected(k.error());
  return {};
}

MlsResult<std::optional<MessageKey>> SecretTree::use(const CipherSuite& cs, LeafIndex leaf,
                                                     RatchetType type, std::uint32_t generation,
                                                     bool want_key) {
  auto lr = leaf_ratchets(cs, leaf);
  if (!lr) return std::unexpected(lr.error());
  Ratchet& r = type == RatchetType::Handshake ? (*lr)->handshake : (*lr)->application;
  // A generation behind the ratchet can only come from skipped, and erasing it there makes it work
  // once.
  if (generation < r.next_generation) {
    auto it = r.skipped.find(generation);
    if (it == r.skipped.end())
      return fail(MlsError::Kind::KeyUnavailable,
                  "generation " + std::to_string(generation) + " already used or expired");
    MessageKey k = std::move(it->second);
    r.skipped.erase(it);
    return k;
  }
  // The subtraction cannot wrap, as smaller generations have returned above. The limit bounds the
  // derivations one request can cause; a distance of exactly kMaxForward is accepted. Nothing has
  // advanced yet, so a refusal leaves the ratchet as it was.
  if (generation - r.next_generation > kMaxForward)
    return fail(MlsError::Kind::KeyUnavailable,
                "generation " + std::to_string(generation) + " too far ahead");
  // Stores the keys passed over for messages that arrive late. From next generation 3, a request
  // for 5 stores 3 and 4, uses 5 and leaves the ratchet at 6.
  while (r.next_generation < generation) {
    const ct::HmacSha256Key secret(r.secret.bytes());
    r.skipped.insert_or_assign(r.next_generation, derive_key(cs, r, secret));
    // A key dropped here is lost for good, and its generation is then reported as already used or
    // expired.
    if (r.skipped.size() > kMaxSkippedKeys) r.skipped.erase(r.skipped.begin());
    advance(cs, r, secret);
  }
  const ct::HmacSha256Key secret(r.secret.bytes());
  std::optional<MessageKey> k;
  // consume needs only the step, so it is spared deriving the key and nonce.
  if (want_key) k = derive_key(cs, r, secret);
  advance(cs, r, secret);
  return k;
}

// Finds the same key as use but leaves the ratchet and its skipped keys unchanged, so a peek can
// be repeated or abandoned without losing a key. It may still expand the tree for a leaf not used
// before, which does not alter the keys that come out.
MlsResult<PeekedKey> SecretTree::peek(const CipherSuite& cs, LeafIndex leaf, RatchetType type,
                                      std::uint32_t generation) {
  auto lr = leaf_ratchets(cs, leaf);
  if (!lr) return std::unexpected(lr.error());
  const Ratchet& r = type == RatchetType::Handshake ? (*lr)->handshake : (*lr)->application;
  if (generation < r.next_generation) {
    auto it = r.skipped.find(generation);
    if (it == r.skipped.end())
      return fail(MlsError::Kind::KeyUnavailable,
                  "generation " + std::to_string(generation) + " already used or expired");
    // A copy is returned and the entry stays until consume erases it.
    return PeekedKey{MessageKey{it->second.generation, it->second.key, it->second.nonce}, {}};
  }
  if (generation - r.next_generation > kMaxForward)
    return fail(MlsError::Kind::KeyUnavailable,
                "generation " + std::to_string(generation) + " too far ahead");
  if (generation == r.next_generation) {
    // The message in order: no copy of the secret, and the next one derived with the same
    // HMAC key for consume.
    const ct::HmacSha256Key secret(r.secret.bytes());
    PeekedKey out{derive_key(cs, r, secret), {}};
    // This is the derivation advance makes, with the same generation, so consume can install the
    // result as it is.
    out.next_secret = cs.derive_tree_secret(secret, "secret", r.next_generation, cs.hash_len());
    return out;
  }
  // Steps a scratch copy, keeping none of the keys passed over. With next_secret left empty,
  // consume goes through use, which moves the real ratchet and stores those keys.
  Ratchet ahead{r.secret, r.next_generation, {}};
  while (ahead.next_generation < generation)
    advance(cs, ahead, ct::HmacSha256Key(ahead.secret.bytes()));
  return PeekedKey{derive_key(cs, ahead, ct::HmacSha256Key(ahead.secret.bytes())), {}};
}

namespace {
void encode_ratchet_key(Writer& w, const MessageKey& k) {
  w.u32(k.generation);
  w.opaque(k.key.bytes());
  w.opaque(k.nonce.bytes());
}
}  // namespace

// Fields carry no tags, so decode must read them in exactly this order, with handshake before
// application. The output contains live secrets.
void SecretTree::encode(Writer& w) const {
  w.u32(n_leaves_);
  w.vec([&](Writer& b) {
    for (const auto& [node, secret] : node_secrets_) {
      b.u32(node);
      b.opaque(secret.bytes());
    }
  });
  auto ratchet = [](Writer& b, const Ratchet& r) {
    b.opaque(r.secret.bytes());
    b.u32(r.next_generation);
    b.vec([&](Writer& s) {
      for (const auto& [g, k] : r.skipped) encode_ratchet_key(s, k);
    });
  };
  w.vec([&](Writer& b) {
    for (const auto& [leaf, lr] : leaves_) {
      b.u32(leaf);
      ratchet(b, lr.handshake);
      ratchet(b, lr.application);
    }
  });
}

// Entries are added to whatever `out` already holds, so it should start empty. When a node, leaf
// or generation is repeated, the last one read wins.
bool SecretTree::decode(Reader& r, SecretTree& out) {
  out.n_leaves_ = r.u32();
  Reader nodes = r.vec();
  while (nodes.more()) {
    const NodeIndex n = nodes.u32();
    out.node_secrets_.insert_or_assign(n, Secret(nodes.opaque()));
  }
  auto ratchet = [](Reader& b, Ratchet& rt) {
    rt.secret = Secret(b.opaque());
    rt.next_generation = b.u32();
    Reader s = b.vec();
    while (s.more()) {
      MessageKey k;
      k.generation = s.u32();
      k.key = Secret(s.opaque());
      k.nonce = Secret(s.opaque());
      // Copied first, so that the map key is not read from an object being moved.
      const std::uint32_t g = k.generation;
      rt.skipped.insert_or_assign(g, std::move(k));
    }
  };
  Reader leaves = r.vec();
  while (leaves.more()) {
    const LeafIndex l = leaves.u32();
    LeafRatchets lr;
    ratchet(leaves, lr.handshake);
    ratchet(leaves, lr.application);
    out.leaves_.insert_or_assign(l, std::move(lr));
  }
  return r.ok();
}

}  // namespace parlanx::crypto::mls
