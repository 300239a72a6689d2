#pragma once
// Pieces of HPKE shared by its source files and its tests. Not a public API: it pulls in OpenSSL.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <optional>
#include <string_view>

#include "crypto/ct/openssl.h"
#include "crypto/hpke/hpke.h"
#include "crypto/mlkem/mlkem768.h"

namespace parlanx::crypto::hpke {

struct PrivateKey::Impl {
  KemId kem;
  ct::SecretBytes sk;                            // SerializePrivateKey form
  std::vector<std::uint8_t> pk;                  // SerializePublicKey form
  ct::Bn scalar;                                 // DHKEM over a NIST curve
  ct::Pkey x25519;                               // DHKEM(X25519), and the X25519 half of X-Wing
  std::optional<mlkem::DecapsulationKey> mlkem;  // the ML-KEM half of X-Wing
};

struct Context::Impl {
  Suite suite;
  Role role;
  ct::SecretBytes key;
  ct::SecretBytes base_nonce;
  ct::SecretBytes exporter_secret;
  std::uint64_t seq = 0;
};

namespace internal {

template <class Kind>
HpkeError make_error(Kind kind) {
  return HpkeError{kind};
}

/// I2OSP(n, w) appended to `out`.
void append_be(std::vector<std::uint8_t>& out, std::uint64_t n, std::size_t w);
/// append_bytes appends `in` to `out`.
void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> in);

/// The hash of a KDF, with its output length Nh.
struct Hash {
  const EVP_MD* md;
  std::size_t nh;
};
std::expected<Hash, HpkeError> kdf_hash(KdfId kdf);

/// LabeledExtract and LabeledExpand of RFC 9180 over HKDF with `hash`.
ct::SecretBytes labeled_extract(const Hash& hash, std::span<const std::uint8_t> suite_id,
                                std::span<const std::uint8_t> salt, std::string_view label,
                                std::span<const std::uint8_t> ikm);
std::expected<ct::SecretBytes, HpkeError> labeled_expand(
    const Hash& hash, std::span<const std::uint8_t> suite_id, std::span<const std::uint8_t> prk,
    std::string_view label, std::span<const std::uint8_t> info, std::size_t len);

struct Encapsulation {
  std::vector<std::uint8_t> enc;
  ct::SecretBytes shared_secret;
};
/// encap runs Encap (or AuthEncap when `sender` is set). `randomness` empty draws from the
/// system generator; otherwise it is the ephemeral ikm (DHKEM) or encapsulation seed (X-Wing).
std::expected<Encapsulation, HpkeError> encap(KemId kem, std::span<const std::uint8_t> pk_r,
                                              const PrivateKey* sender,
                                              std::span<const std::uint8_t> randomness);
/// decap runs Decap (or AuthDecap when `sender_public_key` is not empty).
std::expected<ct::SecretBytes, HpkeError> decap(KemId kem, std::span<const std::uint8_t> enc,
                                                const PrivateKey& recipient,
                                                std::span<const std::uint8_t> sender_public_key);

/// X25519 helpers shared by DHKEM(X25519) and X-Wing. x25519_from_private wipes nothing of the
/// caller's; null for a key of the wrong length.
ct::Pkey x25519_from_private(std::span<const std::uint8_t> sk);
bool x25519_public(EVP_PKEY* key, std::span<std::uint8_t, 32> out);
/// x25519 computes the shared value with a peer key; false on a bad key or an all-zero result.
bool x25519(EVP_PKEY* own, std::span<const std::uint8_t> peer, std::span<std::uint8_t, 32> out);

}  // namespace internal
}  // namespace parlanx::crypto::hpke
