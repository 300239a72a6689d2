/*
 * Makes Ed25519 keys and signatures and checks signatures, leaving the arithmetic of signing and
 * of the verification equation to OpenSSL. A seed becomes an OpenSSL key once, in from_seed, which
 * generate also goes through, and sign then reuses that key. Both verifications run precheck first
 * and verify_equation last; the strict one puts its tests on R and on small order in between.
 * Failures come back as Ed25519Error values.
 */
#include "crypto/ed25519/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <ostream>
#include <string>

#include "crypto/ct/openssl.h"
#include "crypto/ed25519/point.h"

namespace parlanx::crypto::ed25519 {
namespace {

using ct::MdCtx;
using ct::Pkey;

// OpenSSL keeps errors in a per-thread queue; emptying it here keeps a failure already reported
// from being taken for that of a later call.
std::unexpected<Ed25519Error> crypto_error(const char* what) {
  ERR_clear_error();
  return std::unexpected(Ed25519Error{Ed25519Error::Crypto{what}});
}

std::unexpected<Ed25519Error> bad_length(const char* what, std::size_t expected, std::size_t got) {
  return std::unexpected(Ed25519Error{Ed25519Error::InvalidLength{what, expected, got}});
}

}  // namespace

std::expected<PublicKey, Ed25519Error> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kPublicKeyLen) return bad_length("public key", kPublicKeyLen, bytes.size());
  PublicKey pk;
  std::copy(bytes.begin(), bytes.end(), pk.bytes.begin());
  if (!decompresses(pk.bytes))
    return std::unexpected(Ed25519Error{Ed25519Error::PointDecompression{}});
  return pk;
}

std::expected<SigningKey, Ed25519Error> SigningKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedLen) return bad_length("seed", kSeedLen, seed.size());
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return crypto_error("Ed25519 key from seed failed");
  PublicKey pk;
  std::size_t len = pk.bytes.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pk.bytes.data(), &len) != 1 || len != kPublicKeyLen)
    return crypto_error("Ed25519 public key derivation failed");
  // release gives up the unique owner as the shared one takes over, so the key is freed once, when
  // its last holder goes.
  std::shared_ptr<evp_pkey_st> shared(pkey.release(), EVP_PKEY_free);
  return SigningKey(ct::SecretBytes(seed), pk, std::move(shared));
}

std::expected<SigningKey, Ed25519Error> SigningKey::generate() {
  std::array<std::uint8_t, kSeedLen> seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    return crypto_error("random generator failed");
  auto key = from_seed(seed);
  // Runs whether or not from_seed succeeded, so the stack copy of the seed does not outlive this
  // call.
  ct::secure_wipe(seed.data(), seed.size());
  return key;
}

std::expected<Signature, Ed25519Error> SigningKey::sign(
    std::span<const std::uint8_t> message) const {
  // Null once this key was moved from, as moving a shared_ptr empties it.
  if (!pkey_) return crypto_error("Ed25519 key from seed failed");
  MdCtx ctx(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t len = sig.size();
  // The digest argument is null because Ed25519 fixes its own hash, and the message goes in with
  // one call. len enters as the room in sig, 64, and leaves as the bytes written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != kSignatureLen)
    return crypto_error("Ed25519 signing failed");
  return sig;
}

std::ostream& operator<<(std::ostream& os, const SigningKey&) {
  return os << "<redacted>";
}

namespace {

// The checks both verifications share, then the equation in OpenSSL: it recomputes R from S,
// the key and SHA-512(R || A || M), encodes it and compares the bytes with the signature's R.
std::expected<void, Ed25519Error> verify_equation(
    const PublicKey& key, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t, kSignatureLen> sig) {
  Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
  if (!pkey) return crypto_error("Ed25519 public key import failed");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return crypto_error("Ed25519 verification set-up failed");
  int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size());
  ERR_clear_error();
  // A mismatch (0) and a library error (negative) both end as VerificationFailed; only exactly 1
  // accepts.
  if (rc != 1) return std::unexpected(Ed25519Error{Ed25519Error::VerificationFailed{}});
  return {};
}

// The length is tested first because the fixed-size span and its subspans need all 64 bytes. The
// result views the caller's signature without copying, so that buffer must outlive it.
std::expected<std::span<const std::uint8_t, kSignatureLen>, Ed25519Error> precheck(
    const PublicKey& key, std::span<const std::uint8_t> signature) {
  if (signature.size() != kSignatureLen)
    return bad_length("signature", kSignatureLen, signature.size());
  std::span<const std::uint8_t, kSignatureLen> sig(signature.data(), kSignatureLen);
  if (!scalar_is_canonical(sig.subspan<32, 32>()))
    return std::unexpected(Ed25519Error{Ed25519Error::NonCanonicalScalar{}});
  // PublicKey's bytes are a public field, so a key need not have come through from_bytes.
  if (!decompresses(key.bytes))
    return std::unexpected(Ed25519Error{Ed25519Error::PointDecompression{}});
  return sig;
}

}  // namespace

std::expected<void, Ed25519Error> verify(const PublicKey& key,
                                         std::span<const std::uint8_t> message,
                                         std::span<const std::uint8_t> signature) {
  auto sig = precheck(key, signature);
  if (!sig) return std::unexpected(sig.error());
  return verify_equation(key, message, *sig);
}

std::expected<void, Ed25519Error> verify_strict(const PublicKey& key,
                                                std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t> signature) {
  auto sig = precheck(key, signature);
  if (!sig) return std::unexpected(sig.error());
  auto r = sig->subspan<0, 32>();
  // The equation only compares R's encoding, so an R that is no curve point is reported here as
  // PointDecompression rather than later as VerificationFailed.
  if (!decompresses(r)) return std::unexpected(Ed25519Error{Ed25519Error::PointDecompression{}});
  if (has_small_order(key.bytes) || has_small_order(r))
    return std::unexpected(Ed25519Error{Ed25519Error::SmallOrderPoint{}});
  return verify_equation(key, message, *sig);
}

bool is_small_order(const PublicKey& key) {
  return has_small_order(key.bytes);
}

}  // namespace parlanx::crypto::ed25519
