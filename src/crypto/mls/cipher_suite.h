#pragma once
// The cryptographic functions of an MLS cipher suite (RFC 9420 sections 5 and 8): hash, HMAC,
// HKDF with ExpandWithLabel / DeriveSecret / DeriveTreeSecret, RefHash, the AEAD, HPKE with
// EncryptWithLabel / DecryptWithLabel, and signatures with SignWithLabel / VerifyWithLabel.
//
// Suites offered:
//   1       MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519
//   2       MLS_128_DHKEMP256_AES128GCM_SHA256_P256 (ECDSA P-256 with SHA-256, DER signatures)
//   0xFE4C  X-Wing (X25519 + ML-KEM-768) HPKE, AES-128-GCM, SHA-256, Ed25519 signatures
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "crypto/ct/ct.h"
#include "crypto/ct/hmac.h"
#include "crypto/hpke/hpke.h"
#include "crypto/mls/codec.h"
#include "crypto/mls/error.h"

struct evp_pkey_st;

namespace parlanx::crypto::mls {

using Secret = ct::SecretBytes;
using ct::ct_equal;
using ct::secure_wipe;

enum class CipherSuiteId : std::uint16_t {
  X25519Aes128Sha256Ed25519 = 0x0001,
  P256Aes128Sha256P256 = 0x0002,
  XWingAes128Sha256Ed25519 = 0xFE4C,
};

enum class SignatureScheme { EcdsaP256Sha256, Ed25519 };

/// SignaturePrivateKey is a signing key of one scheme with its public key. The private bytes
/// (the P-256 scalar big-endian, or the Ed25519 seed) are wiped on destruction; the key prints
/// nothing of them.
class SignaturePrivateKey {
 public:
  static MlsResult<SignaturePrivateKey> generate(SignatureScheme scheme);
  /// from_bytes takes the private bytes in the form above and computes the public key.
  static MlsResult<SignaturePrivateKey> from_bytes(SignatureScheme scheme, ByteView priv);

  SignatureScheme scheme() const { return scheme_; }
  const Bytes& public_key() const { return public_key_; }
  const Secret& private_bytes() const { return priv_; }
  /// sign signs `message` (the scheme hashes it itself).
  MlsResult<Bytes> sign(ByteView message) const;
  /// sign signs the message made of `parts` laid end to end (P-256 hashes them in place).
  MlsResult<Bytes> sign(std::span<const ByteView> parts) const;

 private:
  SignaturePrivateKey() = default;
  SignatureScheme scheme_ = SignatureScheme::Ed25519;
  Secret priv_;
  Bytes public_key_;
  std::shared_ptr<void> pkey_;  // the library's key object, built once
};

/// Writes "<redacted>": the private bytes never reach a stream.
std::ostream& operator<<(std::ostream& os, const SignaturePrivateKey& key);

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  friend bool operator==(const HpkeCiphertext&, const HpkeCiphertext&) = default;
};

class CipherSuite {
 public:
  /// get gives the suite of a registry value, or Unsupported.
  static MlsResult<CipherSuite> get(std::uint16_t id);
  static bool supported(std::uint16_t id);

  std::uint16_t id() const { return id_; }
  /// Nh: the hash and KDF output length.
  std::size_t hash_len() const { return 32; }
  std::size_t key_len() const { return 16; }
  std::size_t nonce_len() const { return 12; }
  hpke::Suite hpke_suite() const { return hpke_; }
  SignatureScheme signature_scheme() const { return sig_; }

  Bytes hash(ByteView data) const;
  Bytes mac(ByteView key, ByteView data) const;
  /// verify_mac compares the MAC of `data` with `tag` in constant time.
  bool verify_mac(ByteView key, ByteView data, ByteView tag) const;
  Secret extract(ByteView salt, ByteView ikm) const;
  Secret expand(ByteView prk, ByteView info, std::size_t len) const;
  Secret expand_with_label(ByteView secret, std::string_view label, ByteView context,
                           std::size_t len) const;
  Secret derive_secret(ByteView secret, std::string_view label) const;
  Secret derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                            std::size_t len) const;
  /// The same two from a secret set up once as an HMAC key: for several labels expanded from
  /// one secret (a ratchet's key, nonce and next secret), each then hashes half the blocks.
  Secret expand_with_label(const ct::HmacSha256Key& secret, std::string_view label,
                           ByteView context, std::size_t len) const;
  Secret derive_tree_secret(const ct::HmacSha256Key& secret, std::string_view label,
                            std::uint32_t generation, std::size_t len) const;
  /// expand_with_label into `out` (its length is the length asked for): for a key used at once
  /// and wiped by its caller, that need not live on the heap.
  void expand_with_label(const ct::HmacSha256Key& secret, std::string_view label, ByteView context,
                         std::span<std::uint8_t> out) const;
  Bytes ref_hash(std::string_view label, ByteView value) const;

  MlsResult<Bytes> seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const;
  /// open fails with BadTag when the ciphertext does not authenticate.
  MlsResult<Bytes> open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const;

  MlsResult<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                               ByteView context, ByteView plaintext) const;
  MlsResult<Secret> decrypt_with_label(const hpke::PrivateKey& key, std::string_view label,
                                       ByteView context, ByteView kem_output,
                                       ByteView ciphertext) const;
  MlsResult<hpke::PrivateKey> derive_key_pair(ByteView secret) const;
  MlsResult<hpke::PrivateKey> generate_key_pair() const;
  MlsResult<hpke::PrivateKey> parse_private_key(ByteView priv) const;

  MlsResult<SignaturePrivateKey> generate_signature_key() const;
  MlsResult<SignaturePrivateKey> signature_key(ByteView priv) const;
  MlsResult<Bytes> sign_with_label(const SignaturePrivateKey& key, std::string_view label,
                                   ByteView content) const;
  /// verify_with_label fails with BadSignature (also for a malformed public key or signature).
  MlsResult<void> verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                    ByteView signature) const;

 private:
  CipherSuite(std::uint16_t id, hpke::Suite h, SignatureScheme s) : id_(id), hpke_(h), sig_(s) {}
  std::uint16_t id_;
  hpke::Suite hpke_;
  SignatureScheme sig_;
};

/// random_bytes draws `len` bytes from the system's secure generator.
Bytes random_bytes(std::size_t len);

/// ReuseGuard: the four random bytes a private message's nonce is XORed with.
using ReuseGuard = std::array<std::uint8_t, 4>;
/// random_reuse_guard draws a reuse guard from the system's secure generator, through a small
/// pool per thread (the generator costs as much for four bytes as for a few hundred). A forked
/// child never draws the bytes its parent drew or will draw: the pool it inherits is discarded.
ReuseGuard random_reuse_guard();

/// p256_verification_key is the P-256 public key of the SEC1 point `pub` (uncompressed or
/// compressed), imported and checked once per exact bytes and kept after that (a bounded table
/// shared by the process); null when the bytes are no valid public key.
std::shared_ptr<evp_pkey_st> p256_verification_key(ByteView pub);

}  // namespace parlanx::crypto::mls
