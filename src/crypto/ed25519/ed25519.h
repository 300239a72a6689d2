#pragma once
// Ed25519 (RFC 8032) keys, signing, and two verifications: the ordinary one (S below the group
// order, the recomputed R equal to the signature's R byte for byte) and a strict one that also
// refuses a public key or R of small order. Signing and the equation itself run in OpenSSL; the
// encoding checks it does not make are ours (point.h).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <span>

#include "crypto/ct/ct.h"
#include "crypto/ed25519/error.h"

struct evp_pkey_st;

namespace parlanx::crypto::ed25519 {

inline constexpr std::size_t kPublicKeyLen = 32;
inline constexpr std::size_t kSeedLen = 32;
inline constexpr std::size_t kSignatureLen = 64;

using Signature = std::array<std::uint8_t, kSignatureLen>;

/// PublicKey is the 32-byte compressed Edwards point of RFC 8032.
struct PublicKey {
  std::array<std::uint8_t, kPublicKeyLen> bytes{};

  /// from_bytes accepts exactly 32 bytes that decompress to a curve point (small-order points
  /// included). Fails with InvalidLength or PointDecompression.
  static std::expected<PublicKey, Ed25519Error> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

/// SigningKey holds the 32-byte secret seed of RFC 8032 and its public key. The seed is wiped
/// when the key goes; the key prints as "<redacted>". The key the library signs with is made
/// once, from the seed, and shared by the copies of a key.
class SigningKey {
 public:
  /// from_seed derives the key pair from a 32-byte seed. Fails with InvalidLength, or Crypto
  /// when the library refuses.
  static std::expected<SigningKey, Ed25519Error> from_seed(std::span<const std::uint8_t> seed);
  /// generate makes a key from the system's secure random generator.
  static std::expected<SigningKey, Ed25519Error> generate();

  const PublicKey& public_key() const { return public_key_; }
  /// seed gives the secret seed, for writing the key out (PKCS#8) and nothing else.
  std::span<const std::uint8_t> seed() const { return seed_.bytes(); }

  /// sign makes the deterministic pure-Ed25519 signature of `message`.
  std::expected<Signature, Ed25519Error> sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey(ct::SecretBytes seed, PublicKey pk, std::shared_ptr<evp_pkey_st> pkey)
      : seed_(std::move(seed)), public_key_(pk), pkey_(std::move(pkey)) {}
  ct::SecretBytes seed_;
  PublicKey public_key_;
  std::shared_ptr<evp_pkey_st> pkey_;  // read-only once made: safe to sign with from any thread
};

std::ostream& operator<<(std::ostream& os, const SigningKey& key);

/// verify is RFC 8032 verification: `signature` must be 64 bytes (InvalidLength), its S below
/// the group order (NonCanonicalScalar), `key` a curve point (PointDecompression), and
/// [S]B - [k]A must encode to R exactly (VerificationFailed). Small-order points are accepted.
std::expected<void, Ed25519Error> verify(const PublicKey& key,
                                         std::span<const std::uint8_t> message,
                                         std::span<const std::uint8_t> signature);

/// verify_strict is `verify` that also requires R to decode to a curve point and refuses a
/// public key or an R of small order (SmallOrderPoint). No cofactor is applied.
std::expected<void, Ed25519Error> verify_strict(const PublicKey& key,
                                                std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t> signature);

/// is_small_order reports whether `key` is one of the eight points of order dividing 8.
bool is_small_order(const PublicKey& key);

}  // namespace parlanx::crypto::ed25519
