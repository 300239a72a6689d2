#pragma once
// The secret tree of an epoch (RFC 9420 section 9): node secrets derived lazily from the
// encryption secret down to the leaf a message needs, then per-leaf handshake and application
// hash ratchets. Consumed secrets are deleted at once (section 9.2): a parent's secret goes
// when both children are derived, a ratchet secret when the next one is. Receiving keeps the
// keys of skipped generations, at most kMaxSkippedKeys per ratchet, for messages that arrive
// out of order, and refuses a generation more than kMaxForward ahead or one already used.
#include <cstdint>
#include <map>
#include <optional>

#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/codec.h"
#include "crypto/mls/tree_math.h"

namespace parlanx::crypto::mls {

enum class RatchetType : std::uint8_t { Handshake = 0, Application = 1 };

struct MessageKey {
  std::uint32_t generation = 0;
  Secret key;
  Secret nonce;
};

/// PeekedKey: the key of a generation peeked for opening a message, and, when that generation
/// is the ratchet's next one, the ratchet's secret after it, derived with the key so that using
/// the key up does not derive it again.
struct PeekedKey {
  MessageKey key;
  std::optional<Secret> next_secret;
};

class SecretTree {
 public:
  static constexpr std::uint32_t kMaxForward = 1024;
  static constexpr std::size_t kMaxSkippedKeys = 256;

  SecretTree() = default;
  SecretTree(const CipherSuite& cs, ByteView encryption_secret, std::uint32_t n_leaves);

  /// next gives the key of the next unused generation of our own ratchet and advances it.
  MlsResult<MessageKey> next(const CipherSuite& cs, tree_math::LeafIndex leaf, RatchetType type);
  /// get gives the key of `generation` of a sender's ratchet for opening a message, and deletes
  /// it: a second get of the same generation fails with KeyUnavailable.
  MlsResult<MessageKey> get(const CipherSuite& cs, tree_math::LeafIndex leaf, RatchetType type,
                            std::uint32_t generation);
  /// peek gives the same key as get without using it up: a message is opened with a peeked key
  /// and the key is used up (consume) only when the message authenticates, so that an altered
  /// copy cannot spend the key of the genuine one.
  /// consume uses up the key of `peeked` as get does, without handing it out: the ratchet takes
  /// the secret peek derived when it has not moved since (the generation was its next one and
  /// still is), else the key is used up as get uses it.
  MlsResult<PeekedKey> peek(const CipherSuite& cs, tree_math::LeafIndex leaf, RatchetType type,
                            std::uint32_t generation);
  MlsResult<void> consume(const CipherSuite& cs, tree_math::LeafIndex leaf, RatchetType type,
                          PeekedKey peeked);

  std::uint32_t n_leaves() const { return n_leaves_; }

  void encode(Writer& w) const;
  static bool decode(Reader& r, SecretTree& out);

 private:
  struct Ratchet {
    Secret secret;  // the secret of generation `next_generation`
    std::uint32_t next_generation = 0;
    std::map<std::uint32_t, MessageKey> skipped;
  };
  struct LeafRatchets {
    Ratchet handshake;
    Ratchet application;
  };

  MlsResult<LeafRatchets*> leaf_ratchets(const CipherSuite& cs, tree_math::LeafIndex leaf);
  MlsResult<std::optional<MessageKey>> use(const CipherSuite& cs, tree_math::LeafIndex leaf,
                                           RatchetType type, std::uint32_t generation,
                                           bool want_key);
  // derive_key gives the key and nonce of generation `r.next_generation`, and advance replaces
  // the ratchet's secret by the next one; `secret` is r.secret set up as an HMAC key, shared
  // by the three expansions of a generation.
  static MessageKey derive_key(const CipherSuite& cs, const Ratchet& r,
                               const ct::HmacSha256Key& secret);
  static void advance(const CipherSuite& cs, Ratchet& r, const ct::HmacSha256Key& secret);

  std::uint32_t n_leaves_ = 0;
  std::map<tree_math::NodeIndex, Secret> node_secrets_;
  std::map<tree_math::LeafIndex, LeafRatchets> leaves_;
};

}  // namespace parlanx::crypto::mls
