#pragma once
// The X25519MLKEM768 key exchange of TLS 1.3 (group 0x11EC): ML-KEM-768 (ours) combined with
// X25519 (the TLS library's), as a KEM.
//
//   client share  = ML-KEM-768 encapsulation key (1184) || X25519 public key (32)   = 1216 bytes
//   server share  = ML-KEM-768 ciphertext (1088)        || X25519 public key (32)   = 1120 bytes
//   shared secret = ML-KEM-768 shared secret (32)       || X25519 shared secret (32) = 64 bytes
//
// The server checks the client's encapsulation key (the modulus check of ML-KEM) and both sides
// refuse an X25519 share that gives the all-zero secret. Secret material wipes itself and prints
// as "<redacted>"; the ML-KEM half runs in constant time (see crypto/mlkem).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/mlkem/mlkem768.h"
#include "crypto/tls_hybrid/error.h"

struct evp_pkey_st;

namespace parlanx::crypto::tls_hybrid {

/// The group's name and code point in the TLS Supported Groups registry.
inline constexpr std::string_view kGroupName = "X25519MLKEM768";
inline constexpr std::uint16_t kGroupId = 0x11EC;

inline constexpr std::size_t kX25519Len = 32;
inline constexpr std::size_t kClientShareLen = mlkem::kEncapsulationKeyLen + kX25519Len;
inline constexpr std::size_t kServerShareLen = mlkem::kCiphertextLen + kX25519Len;
inline constexpr std::size_t kSharedSecretLen = mlkem::kSharedSecretLen + kX25519Len;
static_assert(kClientShareLen == 1216 && kServerShareLen == 1120 && kSharedSecretLen == 64);

using ClientShare = std::array<std::uint8_t, kClientShareLen>;
using ServerShare = std::array<std::uint8_t, kServerShareLen>;
/// A shared secret: kSharedSecretLen bytes.
using SharedSecret = ct::SecretBytes;
/// An X25519 private key in its kX25519Len-byte form (tests and derived protocols only).
using X25519Private = ct::SecretBytes;

/// What the server sends back and keeps: its share and the shared secret.
struct Encapsulation {
  ServerShare share;
  SharedSecret secret;
};

/// PeerClientShare is a client share that passed the server's checks: the right length and an
/// ML-KEM-768 encapsulation key whose coefficients are all reduced modulo q.
class PeerClientShare {
 public:
  static std::expected<PeerClientShare, HybridError> parse(std::span<const std::uint8_t> share);

  const ClientShare& bytes() const { return bytes_; }

  /// encapsulate answers the share with fresh randomness: a new ML-KEM encapsulation and a new
  /// X25519 key. Fails when the X25519 secret is all zero or randomness is unavailable.
  std::expected<Encapsulation, HybridError> encapsulate() const;
  /// encapsulate_derand uses the given ML-KEM randomness `m` and X25519 private key.
  std::expected<Encapsulation, HybridError> encapsulate_derand(
      std::span<const std::uint8_t, mlkem::kEncapsulationEntropyLen> m,
      const X25519Private& x25519_private) const;

 private:
  friend class ClientKey;
  PeerClientShare(const mlkem::EncapsulationKey& ek, std::span<const std::uint8_t> x25519);
  // The server share and secret for one ML-KEM encapsulation and our X25519 key `own`.
  std::expected<Encapsulation, HybridError> answer(
      std::shared_ptr<evp_pkey_st> own, const mlkem::EncapsulationKey::Encapsulation& kem) const;
  mlkem::EncapsulationKey ek_;
  ClientShare bytes_;
};

/// ClientKey is the client's ephemeral key pair: an ML-KEM-768 decapsulation key and an X25519
/// private key. Copies share the X25519 key (the TLS library's object is immutable).
class ClientKey {
 public:
  static std::expected<ClientKey, HybridError> generate();
  /// from_seeds derives the key pair from the ML-KEM seed d || z (64 bytes) and an X25519
  /// private key (deterministic; tests and derived protocols).
  static std::expected<ClientKey, HybridError> from_seeds(std::span<const std::uint8_t> mlkem_seed,
                                                          const X25519Private& x25519_private);

  const ClientShare& share() const { return share_; }
  /// public_share is this key's own share as a server would hold it after parsing.
  PeerClientShare public_share() const;

  /// decapsulate refuses a server share of the wrong length and an X25519 share that gives the
  /// all-zero secret. A wrong ML-KEM ciphertext of the right length yields an unrelated secret
  /// (implicit rejection): the handshake then fails on the peer's Finished message.
  std::expected<SharedSecret, HybridError> decapsulate(
      std::span<const std::uint8_t> server_share) const;

 private:
  ClientKey(mlkem::DecapsulationKey dk, std::shared_ptr<evp_pkey_st> x25519);
  mlkem::DecapsulationKey dk_;
  std::shared_ptr<evp_pkey_st> x25519_;
  ClientShare share_;
};

}  // namespace parlanx::crypto::tls_hybrid
