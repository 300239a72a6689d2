/*
 * Signs and verifies JWS messages with HMAC, Ed25519, ECDSA or RSA keys. A factory asks the import
 * functions for key material, and KeyAccess::wrap puts it behind a shared pointer to const or
 * hands the import error on. sign and verify first run check_key_for, then branch on the
 * material's family; the digest and curve choices further down lean on that check. HMAC uses a
 * keyed state cached in the material, Ed25519 its own module, and EC and RSA go through OpenSSL,
 * with ECDSA signatures converted between DER and raw form on the way.
 */
#include "crypto/jose/keys.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "crypto/jose/key_material.h"

namespace parlanx::crypto::jose {
namespace {

using detail::bytes_of;
using detail::ed25519_public_key;
using detail::fail;
using detail::hmac_key;
using detail::KeyMaterial;
using detail::Material;
using detail::pem_key;
using detail::private_pem_key;
using detail::public_jwk_of;
using detail::public_pem_key;
using Kind = JoseError::Kind;

using ct::Bn;
using ct::EcdsaSig;
using ct::MdCtx;

// EdDSA has no digest here because the Ed25519 module takes the message itself: sign and verify
// branch off to it before digest_init would ask for one.
const EVP_MD* digest_of(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS256:
    case Algorithm::ES256:
    case Algorithm::RS256:
    case Algorithm::PS256:
      return EVP_sha256();
    case Algorithm::HS384:
    case Algorithm::ES384:
    case Algorithm::RS384:
    case Algorithm::PS384:
      return EVP_sha384();
    case Algorithm::HS512:
    case Algorithm::RS512:
    case Algorithm::PS512:
      return EVP_sha512();
    case Algorithm::EdDSA:
      return nullptr;
  }
  return nullptr;
}

bool is_pss(Algorithm alg) {
  return alg == Algorithm::PS256 || alg == Algorithm::PS384 || alg == Algorithm::PS512;
}

// ES384 maps to 384 and everything else to 256, so the answer means something only for an ECDSA
// algorithm; check_key_for establishes that by comparing families first.
int ec_bits_of(Algorithm alg) {
  return alg == Algorithm::ES384 ? 384 : 256;
}

// The key matches `alg` when its family does and, for ECDSA, its curve is the algorithm's.
std::expected<void, JoseError> check_key_for(const KeyMaterial& m, Algorithm alg) {
  if (m.family != algorithm_family(alg))
    return fail(Kind::InvalidAlgorithm,
                "key does not match algorithm " + std::string(algorithm_name(alg)));
  // A P-384 key asked for ES256 stops here, since 384 != 256. The key's width also sets the raw
  // signature's length, so letting it pass would give 96 bytes where ES256 has 64.
  if (m.family == AlgorithmFamily::Ec && m.ec_bits != ec_bits_of(alg))
    return fail(Kind::InvalidAlgorithm,
                "EC key curve does not match algorithm " + std::string(algorithm_name(alg)));
  return {};
}

// ECDSA in JWS is the fixed-width R || S (RFC 7518 section 3.4); OpenSSL speaks DER.
std::expected<std::vector<std::uint8_t>, JoseError> ecdsa_der_to_raw(
    std::span<const std::uint8_t> der, int bits) {
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return fail(Kind::Crypto, "ECDSA signature conversion failed");
  // Bytes per number: 256 bits give 32 and a 64-byte signature, 384 bits give 48 and 96.
  const std::size_t half = static_cast<std::size_t>(bits / 8);
  std::vector<std::uint8_t> raw(2 * half);
  // DER drops leading zero bytes, so R or S may be shorter than `half`. BN_bn2binpad pads on the
  // left to the full width, which keeps S at a fixed offset, and returns -1 for a number that does
  // not fit.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), static_cast<int>(half)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + half, static_cast<int>(half)) < 0)
    return fail(Kind::Crypto, "ECDSA signature conversion failed");
  return raw;
}

std::optional<std::vector<std::uint8_t>> ecdsa_raw_to_der(std::span<const std::uint8_t> raw,
                                                          int bits) {
  const std::size_t half = static_cast<std::size_t>(bits / 8);
  // The exact length is required before the split, as both reads below take `half` bytes
  // unconditionally. For P-256, 63 or 65 bytes are refused.
  if (raw.size() != 2 * half) return std::nullopt;
  EcdsaSig sig(ECDSA_SIG_new());
  Bn r(BN_bin2bn(raw.data(), static_cast<int>(half), nullptr));
  Bn s(BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
  // ECDSA_SIG_set0 takes ownership only when it succeeds. On the early return r and s still belong
  // to their wrappers, which free them; releasing them before this call would leak on failure.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  // The signature owns both numbers now.
  r.release();
  s.release();
  // The first call, without a buffer, only measures: the DER length varies with the leading bytes
  // of R and S.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return std::nullopt;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  // i2d_ECDSA_SIG moves `out` past what it wrote, so a separate pointer is passed and `der` is
  // returned from its start.
  unsigned char* out = der.data();
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

// Sets up `ctx` for `alg` over an RSA or EC key; PSS uses a salt as long as the digest.
bool digest_init(EVP_MD_CTX* ctx, Algorithm alg, EVP_PKEY* pkey, bool for_signing) {
  // Filled in by the init call and owned by `ctx`, so it is not freed here; the padding can be set
  // only after that call.
  EVP_PKEY_CTX* pctx = nullptr;
  int ok = for_signing ? EVP_DigestSignInit(ctx, &pctx, digest_of(alg), nullptr, pkey)
                       : EVP_DigestVerifyInit(ctx, &pctx, digest_of(alg), nullptr, pkey);
  if (ok != 1) return false;
  if (is_pss(alg)) {
    // The salt rule holds for verification too: a PS256 signature whose salt is not 32 bytes long
    // does not verify.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)
      return false;
  } else if (algorithm_family(alg) == AlgorithmFamily::Rsa) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  return true;
}

// keyed_hmac is the material's HMAC key for `alg`'s digest, keyed at the first call; null
// when the library refuses. A lock is cheaper here than std::call_once, which sets up its
// thread-local call on every pass.
const ct::KeyedHmac* keyed_hmac(const KeyMaterial& m, Algorithm alg) {
  // HS384 takes slot 1, HS512 slot 2 and anything else slot 0, so callers must have checked that
  // `alg` is an HMAC algorithm.
  const std::size_t slot = alg == Algorithm::HS384 ? 1 : alg == Algorithm::HS512 ? 2 : 0;
  const ct::HmacDigest digest = slot == 1   ? ct::HmacDigest::Sha384
                                : slot == 2 ? ct::HmacDigest::Sha512
                                            : ct::HmacDigest::Sha256;
  std::lock_guard lock(m.hmac_mu);
  auto& keyed = m.hmac_keyed[slot];
  // A failed make leaves the slot empty, so the next call tries again. Once filled, the slot is
  // not assigned again, which is why the pointer returned below stays usable after the lock is
  // dropped, for as long as the material lives.
  if (!keyed) keyed = ct::KeyedHmac::make(digest, m.secret.bytes());
  return keyed ? &*keyed : nullptr;
}

std::expected<std::vector<std::uint8_t>, JoseError> hmac(Algorithm alg, const KeyMaterial& m,
                                                         std::span<const std::uint8_t> message) {
  // The lock is held just for the look-up; the MAC itself is computed outside it, so signers
  // sharing one material do not wait for each other's messages.
  const ct::KeyedHmac* keyed = keyed_hmac(m, alg);
  if (!keyed) return fail(Kind::Crypto, "HMAC failed");
  std::vector<std::uint8_t> mac(keyed->tag_len());
  if (!keyed->mac(message, mac)) return fail(Kind::Crypto, "HMAC failed");
  return mac;
}

}  // namespace

namespace detail {

// Builds the public key types from material; their constructors are private.
struct KeyAccess {
  template <class Key>
  static std::expected<Key, JoseError> wrap(Material m) {
    // An import error passes through unchanged, so a key object is built only from material that
    // was imported successfully. The move hands over the shared pointer, and the key then sees the
    // material as const.
    if (!m) return std::unexpected(m.error());
    return Key(*std::move(m));
  }
};

}  // namespace detail

using detail::KeyAccess;

// ---- EncodingKey ----------------------------------------------------------------------------

std::expected<EncodingKey, JoseError> EncodingKey::from_secret(
    std::span<const std::uint8_t> secret) {
  return KeyAccess::wrap<EncodingKey>(hmac_key(secret));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_secret(std::string_view secret) {
  // The conversion to a byte span selects the other overload; passing the string_view on as it is
  // would make this function call itself without end.
  return from_secret(bytes_of(secret));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_ec_pem(std::string_view pem) {
  return KeyAccess::wrap<EncodingKey>(private_pem_key(pem, AlgorithmFamily::Ec));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_rsa_pem(std::string_view pem) {
  return KeyAccess::wrap<EncodingKey>(private_pem_key(pem, AlgorithmFamily::Rsa));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_ed_pem(std::string_view pem) {
  return KeyAccess::wrap<EncodingKey>(private_pem_key(pem, AlgorithmFamily::Ed));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_pem(Algorithm alg, std::string_view text) {
  // The family follows from `alg`, unlike in the three PEM factories above, which fix it
  // themselves.
  return KeyAccess::wrap<EncodingKey>(pem_key(alg, text, /*want_private=*/true));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_jwk(const Jwk& jwk) {
  // The detail:: qualifier is needed: inside the class the plain name finds this static member,
  // which takes one argument.
  return KeyAccess::wrap<EncodingKey>(detail::from_jwk(jwk, /*want_private=*/true));
}

AlgorithmFamily EncodingKey::family() const {
  return m_->family;
}

std::expected<Jwk, JoseError> EncodingKey::public_jwk() const {
  return public_jwk_of(*m_);
}

std::expected<std::vector<std::uint8_t>, JoseError> EncodingKey::sign(
    Algorithm alg, std::span<const std::uint8_t> message) const {
  // Must come first: the code below picks the digest from `alg` but the key from the material, and
  // trusts the two to fit.
  if (auto ok = check_key_for(*m_, alg); !ok) return std::unexpected(ok.error());
  switch (m_->family) {
    case AlgorithmFamily::Hmac:
      return hmac(alg, *m_, message);
    case AlgorithmFamily::Ed: {
      // Relies on the private import having set ed_signing, which is optional because public
      // material lacks it.
      auto sig = m_->ed_signing->sign(message);
      if (!sig) return fail(Kind::Crypto, sig.error().text());
      return std::vector<std::uint8_t>(sig->begin(), sig->end());
    }
    case AlgorithmFamily::Ec:
    case AlgorithmFamily::Rsa: {
      MdCtx ctx(EVP_MD_CTX_new());
      std::size_t len = 0;
      // With a null buffer EVP_DigestSign reports the largest possible signature size and signs
      // nothing; a 2048-bit RSA key gives 256.
      if (!ctx || !digest_init(ctx.get(), alg, m_->pkey.get(), true) ||
          EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
        return fail(Kind::Crypto, "signing failed");
      std::vector<std::uint8_t> sig(len);
      if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
        return fail(Kind::Crypto, "signing failed");
      // For ECDSA the reported size was an upper bound, so the vector is cut to the bytes really
      // written before it is parsed as DER.
      sig.resize(len);
      if (m_->family == AlgorithmFamily::Ec) return ecdsa_der_to_raw(sig, m_->ec_bits);
      return sig;
    }
  }
  return fail(Kind::InvalidAlgorithm);
}

std::ostream& operator<<(std::ostream& os, const EncodingKey&) {
  return os << "<redacted>";
}

// ---- DecodingKey ----------------------------------------------------------------------------

std::expected<DecodingKey, JoseError> DecodingKey::from_secret(
    std::span<const std::uint8_t> secret) {
  return KeyAccess::wrap<DecodingKey>(hmac_key(secret));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_secret(std::string_view secret) {
  // As in EncodingKey, the span conversion is what reaches the other overload.
  return from_secret(bytes_of(secret));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_ec_pem(std::string_view pem) {
  return KeyAccess::wrap<DecodingKey>(public_pem_key(pem, AlgorithmFamily::Ec));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_rsa_pem(std::string_view pem) {
  return KeyAccess::wrap<DecodingKey>(public_pem_key(pem, AlgorithmFamily::Rsa));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_ed_pem(std::string_view pem) {
  return KeyAccess::wrap<DecodingKey>(public_pem_key(pem, AlgorithmFamily::Ed));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_pem(Algorithm alg, std::string_view text) {
  return KeyAccess::wrap<DecodingKey>(pem_key(alg, text, /*want_private=*/false));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_ed25519(std::span<const std::uint8_t> key) {
  return KeyAccess::wrap<DecodingKey>(ed25519_public_key(key));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_jwk(const Jwk& jwk) {
  return KeyAccess::wrap<DecodingKey>(detail::from_jwk(jwk, /*want_private=*/false));
}

AlgorithmFamily DecodingKey::family() const {
  return m_->family;
}

std::expected<Jwk, JoseError> DecodingKey::to_jwk() const {
  return public_jwk_of(*m_);
}

std::expected<void, JoseError> DecodingKey::verify(Algorithm alg,
                                                   std::span<const std::uint8_t> message,
                                                   std::span<const std::uint8_t> signature) const {
  if (auto ok = check_key_for(*m_, alg); !ok) return ok;
  switch (m_->family) {
    case AlgorithmFamily::Hmac: {
      // HMAC has no separate verify step: the tag is computed again and compared. A library
      // failure keeps its Crypto kind, so it is not mistaken for a wrong tag.
      auto mac = hmac(alg, *m_, message);
      if (!mac) return std::unexpected(mac.error());
      if (!ct::ct_equal(*mac, signature)) return fail(Kind::InvalidSignature);
      return {};
    }
    case AlgorithmFamily::Ed:
      if (!ed25519::verify(m_->ed_public, message, signature)) return fail(Kind::InvalidSignature);
      return {};
    case AlgorithmFamily::Ec:
    case AlgorithmFamily::Rsa: {
      // Declared outside the branch because `sig` may point into it and must stay valid until
      // EVP_DigestVerify has run.
      std::vector<std::uint8_t> der;
      std::span<const std::uint8_t> sig = signature;
      if (m_->family == AlgorithmFamily::Ec) {
        auto converted = ecdsa_raw_to_der(signature, m_->ec_bits);
        // A signature of the wrong length comes from the input, not from the library, so it is
        // reported as InvalidSignature.
        if (!converted) return fail(Kind::InvalidSignature);
        der = *std::move(converted);
        sig = der;
      }
      MdCtx ctx(EVP_MD_CTX_new());
      if (!ctx || !digest_init(ctx.get(), alg, m_->pkey.get(), false))
        return fail(Kind::Crypto, "verification set-up failed");
      // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other
      // errors; comparing with 1 rejects both, while a plain truth test would accept the negative
      // ones.
      if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) != 1)
        return fail(Kind::InvalidSignature);
      return {};
    }
  }
  return fail(Kind::InvalidAlgorithm);
}

}  // namespace parlanx::crypto::jose
