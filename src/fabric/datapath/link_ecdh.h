#pragma once
// The key agreement of a link negotiation: ephemeral X25519, optionally combined with
// ML-KEM-768 into a hybrid agreement, through HKDF-SHA256 (salt: the link id; info: the labels
// of link_labels.h) into the 32-byte HMAC-SHA256 key of the link's header MACs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/ct/ct.h"
#include "crypto/ct/hmac.h"
#include "crypto/mlkem/mlkem768.h"
#include "fabric/datapath/header_mac_error.h"

namespace parlanx::fabric::datapath {

inline constexpr std::size_t kX25519KeyLen = 32;
inline constexpr std::size_t kKemEncapsulationKeyLen = crypto::mlkem::kEncapsulationKeyLen;
inline constexpr std::size_t kKemCiphertextLen = crypto::mlkem::kCiphertextLen;
inline constexpr std::size_t kKemSharedSecretLen = crypto::mlkem::kSharedSecretLen;
inline constexpr std::size_t kLinkMacKeyLen = 32;
inline constexpr std::size_t kHeaderMacTagLen = 32;

template <class T>
using MacResult = std::expected<T, HeaderMacError>;

/// LinkMacKey: the HMAC-SHA256 key of one link. Immutable; it wipes itself and prints as
/// "<redacted>". The MAC state keyed with it is made once and shared by its copies, so that a tag
/// costs only the hashing of its input; any number of threads may make tags at once.
class LinkMacKey {
 public:
  /// from_bytes takes key material of at least kMinLinkMacKeyLen bytes (KeyTooShort otherwise).
  static MacResult<LinkMacKey> from_bytes(std::span<const std::uint8_t> key);

  /// mac is HMAC-SHA256 of `data` under this key. Should the crypto library fail, the tag is
  /// random bytes instead: a failed MAC never yields a tag that a peer's or an attacker's could
  /// match.
  std::array<std::uint8_t, kHeaderMacTagLen> mac(std::span<const std::uint8_t> data) const;

  friend bool operator==(const LinkMacKey& a, const LinkMacKey& b) { return a.key_ == b.key_; }

 private:
  LinkMacKey(crypto::ct::SecretBytes key, crypto::ct::KeyedHmac keyed)
      : key_(std::move(key)), keyed_(std::move(keyed)) {}
  crypto::ct::SecretBytes key_;
  crypto::ct::KeyedHmac keyed_;
};
std::ostream& operator<<(std::ostream& os, const LinkMacKey&);

/// EcdhPrivateKey: an X25519 private key for one negotiation; consumed by a derivation.
class EcdhPrivateKey {
 public:
  EcdhPrivateKey(EcdhPrivateKey&&) noexcept;
  EcdhPrivateKey& operator=(EcdhPrivateKey&&) noexcept;
  ~EcdhPrivateKey();

  struct Impl;

 private:
  friend MacResult<std::pair<EcdhPrivateKey, std::vector<std::uint8_t>>> generate_ecdh_keypair();
  friend MacResult<crypto::ct::SecretBytes> x25519_agree(EcdhPrivateKey key,
                                                         std::span<const std::uint8_t> peer);
  explicit EcdhPrivateKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using KemDecapsulationKey = crypto::mlkem::DecapsulationKey;

struct KemEncapsulation {
  std::vector<std::uint8_t> ciphertext;
  crypto::mlkem::SharedSecret shared_secret;
};

/// generate_ecdh_keypair: a fresh X25519 private key and its 32-byte public key.
MacResult<std::pair<EcdhPrivateKey, std::vector<std::uint8_t>>> generate_ecdh_keypair();
/// generate_kem_keypair: a fresh ML-KEM-768 decapsulation key and its 1184-byte
/// encapsulation key.
MacResult<std::pair<KemDecapsulationKey, std::vector<std::uint8_t>>> generate_kem_keypair();
/// kem_encapsulate to the peer's 1184-byte encapsulation key (KeyAgreement otherwise).
MacResult<KemEncapsulation> kem_encapsulate(std::span<const std::uint8_t> peer_key);
/// kem_decapsulate a 1088-byte ciphertext (KeyAgreement otherwise); the key is consumed.
MacResult<crypto::mlkem::SharedSecret> kem_decapsulate(KemDecapsulationKey key,
                                                       std::span<const std::uint8_t> ciphertext);
/// x25519_agree: the 32-byte shared secret with the peer's 32-byte public key (KeyAgreement
/// for a key of another length, or an agreement that fails, such as a low-order point).
MacResult<crypto::ct::SecretBytes> x25519_agree(EcdhPrivateKey key,
                                                std::span<const std::uint8_t> peer);
/// derive_link_mac_key: the classical link key.
MacResult<LinkMacKey> derive_link_mac_key(EcdhPrivateKey key, std::span<const std::uint8_t> peer,
                                          std::string_view link_id);
/// derive_hybrid_link_mac_key: the hybrid link key (X25519 secret, then the ML-KEM secret).
MacResult<LinkMacKey> derive_hybrid_link_mac_key(EcdhPrivateKey key,
                                                 std::span<const std::uint8_t> peer,
                                                 const crypto::mlkem::SharedSecret& kem_secret,
                                                 std::string_view link_id);
/// hkdf_link_key: HKDF-SHA256 of `ikm` with the link id as salt and `info`, to a link key.
MacResult<LinkMacKey> hkdf_link_key(std::span<const std::uint8_t> ikm, std::string_view link_id,
                                    std::string_view info);

}  // namespace parlanx::fabric::datapath
