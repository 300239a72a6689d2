#pragma once
// What the parts of the JWS keys share: the key material behind EncodingKey and DecodingKey,
// its import from PEM texts, JWKs and raw bytes (key_import.cc) and its export as a public JWK.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/ct/ct.h"
#include "crypto/ct/hmac.h"
#include "crypto/ct/openssl.h"
#include "crypto/ed25519/ed25519.h"
#include "crypto/jose/algorithm.h"
#include "crypto/jose/error.h"
#include "crypto/jose/jwk.h"
#include "crypto/jose/keys.h"

namespace parlanx::crypto::jose::detail {

struct KeyMaterial {
  AlgorithmFamily family = AlgorithmFamily::Hmac;
  ct::SecretBytes secret;  // Hmac
  // Hmac: the key per digest (SHA-256, -384, -512), keyed with `secret` at its first use and
  // never changed after; `hmac_mu` guards the look-up.
  mutable std::mutex hmac_mu;
  mutable std::array<std::optional<ct::KeyedHmac>, 3> hmac_keyed;
  ct::Pkey pkey;                                  // Ec, Rsa
  int ec_bits = 0;                                // Ec: 256 or 384
  std::optional<ed25519::SigningKey> ed_signing;  // Ed, private
  ed25519::PublicKey ed_public;                   // Ed
};

using Material = std::expected<std::shared_ptr<KeyMaterial>, JoseError>;

/// fail is the error of `kind` with `detail`; it clears the library's queue of reasons.
std::unexpected<JoseError> fail(JoseError::Kind kind, std::string detail = {});

/// bytes_of is the bytes of a text.
std::span<const std::uint8_t> bytes_of(std::string_view s);

/// hmac_key is an HMAC secret; an empty one is refused.
Material hmac_key(std::span<const std::uint8_t> secret);
/// private_pem_key reads a private key of `family` from PEM (PKCS#8, or SEC1 and PKCS#1).
Material private_pem_key(std::string_view pem, AlgorithmFamily family);
/// public_pem_key reads a public key of `family` from a public key or certificate PEM.
Material public_pem_key(std::string_view pem, AlgorithmFamily family);
/// ed25519_public_key is a raw 32-byte Ed25519 public key.
Material ed25519_public_key(std::span<const std::uint8_t> raw);
/// pem_key is a PEM key text of `alg`'s family; for HMAC the text's bytes are the secret.
Material pem_key(Algorithm alg, std::string_view text, bool want_private);
/// from_jwk reads an EC, RSA, OKP or oct JWK, with its private members when `want_private`.
Material from_jwk(const Jwk& jwk, bool want_private);
/// public_jwk_of is the public JWK of the material; HMAC keys are not exported.
std::expected<Jwk, JoseError> public_jwk_of(const KeyMaterial& m);

}  // namespace parlanx::crypto::jose::detail
