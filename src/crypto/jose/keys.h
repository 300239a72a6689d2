#pragma once
// Signing and verification keys for the JWS algorithms. Both are cheap to copy (they share
// immutable key material) and keep OpenSSL out of this header. An EncodingKey prints as
// "<redacted>".
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/jose/algorithm.h"
#include "crypto/jose/error.h"
#include "crypto/jose/jwk.h"

namespace parlanx::crypto::jose {

namespace detail {
struct KeyMaterial;
struct KeyAccess;
}  // namespace detail

class EncodingKey {
 public:
  /// from_secret makes an HMAC key of the secret's bytes. An empty secret is refused
  /// (EmptyHmacKey): it is a key that anyone holds.
  static std::expected<EncodingKey, JoseError> from_secret(std::span<const std::uint8_t> secret);
  static std::expected<EncodingKey, JoseError> from_secret(std::string_view secret);
  /// from_ec_pem reads a P-256 or P-384 private key: PKCS#8 ("PRIVATE KEY") or SEC 1
  /// ("EC PRIVATE KEY").
  static std::expected<EncodingKey, JoseError> from_ec_pem(std::string_view pem);
  /// from_rsa_pem reads an RSA private key: PKCS#8 or PKCS#1 ("RSA PRIVATE KEY").
  static std::expected<EncodingKey, JoseError> from_rsa_pem(std::string_view pem);
  /// from_ed_pem reads an Ed25519 private key in PKCS#8, version 1 or 2.
  static std::expected<EncodingKey, JoseError> from_ed_pem(std::string_view pem);
  /// from_pem reads `text` the way `alg`'s family keeps keys: the HMAC secret's bytes, or a
  /// private key PEM of the EC, RSA or Ed25519 kind.
  static std::expected<EncodingKey, JoseError> from_pem(Algorithm alg, std::string_view text);
  /// from_jwk builds a signing key from a JWK with its private members.
  static std::expected<EncodingKey, JoseError> from_jwk(const Jwk& jwk);

  AlgorithmFamily family() const;
  /// public_jwk gives the public half as a JWK (EC, RSA or OKP); HMAC keys have none
  /// (UnsupportedKeyType).
  std::expected<Jwk, JoseError> public_jwk() const;

  /// sign signs `message` with `alg`. The key must be of `alg`'s family (and for EC, of its
  /// curve); otherwise InvalidAlgorithm.
  std::expected<std::vector<std::uint8_t>, JoseError> sign(
      Algorithm alg, std::span<const std::uint8_t> message) const;

 private:
  friend struct detail::KeyAccess;
  explicit EncodingKey(std::shared_ptr<const detail::KeyMaterial> m) : m_(std::move(m)) {}
  std::shared_ptr<const detail::KeyMaterial> m_;
};

std::ostream& operator<<(std::ostream& os, const EncodingKey& key);

class DecodingKey {
 public:
  /// from_secret: the HMAC secret; an empty one is refused (EmptyHmacKey).
  static std::expected<DecodingKey, JoseError> from_secret(std::span<const std::uint8_t> secret);
  static std::expected<DecodingKey, JoseError> from_secret(std::string_view secret);
  /// from_ec_pem reads a P-256 or P-384 public key ("PUBLIC KEY" or a "CERTIFICATE").
  static std::expected<DecodingKey, JoseError> from_ec_pem(std::string_view pem);
  /// from_rsa_pem reads an RSA public key ("PUBLIC KEY", "RSA PUBLIC KEY" or a "CERTIFICATE").
  static std::expected<DecodingKey, JoseError> from_rsa_pem(std::string_view pem);
  /// from_ed_pem reads an Ed25519 public key ("PUBLIC KEY" or a "CERTIFICATE").
  static std::expected<DecodingKey, JoseError> from_ed_pem(std::string_view pem);
  /// from_pem reads `text` the way `alg`'s family keeps verification keys (HMAC: the bytes).
  static std::expected<DecodingKey, JoseError> from_pem(Algorithm alg, std::string_view text);
  /// from_ed25519 takes a raw 32-byte Ed25519 public key, which must be a curve point.
  static std::expected<DecodingKey, JoseError> from_ed25519(std::span<const std::uint8_t> key);
  /// from_jwk builds a verification key from a JWK's public members (private ones, if any,
  /// are ignored; an oct JWK gives an HMAC key).
  static std::expected<DecodingKey, JoseError> from_jwk(const Jwk& jwk);

  AlgorithmFamily family() const;
  /// to_jwk gives the key as a public JWK; HMAC keys are not exported (UnsupportedKeyType).
  std::expected<Jwk, JoseError> to_jwk() const;

  /// verify checks `signature` over `message` with `alg`. A signature that does not verify is
  /// InvalidSignature; a key of another family or curve than `alg` is InvalidAlgorithm. HMAC
  /// tags are compared in constant time.
  std::expected<void, JoseError> verify(Algorithm alg, std::span<const std::uint8_t> message,
                                        std::span<const std::uint8_t> signature) const;

 private:
  friend struct detail::KeyAccess;
  explicit DecodingKey(std::shared_ptr<const detail::KeyMaterial> m) : m_(std::move(m)) {}
  std::shared_ptr<const detail::KeyMaterial> m_;
};

}  // namespace parlanx::crypto::jose
