/*
 * Implements both ends of a key exchange whose shares and secrets are an ML-KEM-768 part followed
 * by a 32-byte X25519 part. A client makes a ClientKey and sends its share. The server parses
 * those bytes into a PeerClientShare, whose encapsulate calls both end in answer, giving the reply
 * share and the server's copy of the secret. The client's decapsulate then rebuilds that secret
 * from the reply. The X25519 half runs through OpenSSL's EVP calls on the default library context,
 * and failures come back as HybridError values.
 */
#include "crypto/tls_hybrid/x25519_mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto/ct/openssl.h"

namespace parlanx::crypto::tls_hybrid {
namespace {

HybridError bad_length(const char* what, std::size_t expected, std::size_t actual) {
  return HybridError{HybridError::BadLength{what, expected, actual}};
}

// A null key becomes an empty pointer, so callers learn that OpenSSL could not make the key by
// testing the result. Otherwise the key is freed when its last copy goes.
std::shared_ptr<EVP_PKEY> own_key(EVP_PKEY* key) {
  return key == nullptr ? nullptr : std::shared_ptr<EVP_PKEY>(key, ct::FreeWith<EVP_PKEY_free>{});
}

std::shared_ptr<EVP_PKEY> x25519_generate() {
  return own_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
}

std::shared_ptr<EVP_PKEY> x25519_from_private(const X25519Private& key) {
  return own_key(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, key.bytes().data(), key.size()));
}

bool x25519_public(EVP_PKEY* key, std::span<std::uint8_t, kX25519Len> out) {
  // len goes in as the room available and comes back as the bytes written, so a key that does not
  // give exactly 32 bytes is refused.
  std::size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
}

// The X25519 function of our key and the peer's public value, into `out`. The all-zero result
// (a peer value of small order) is refused, as TLS 1.3 requires: OpenSSL's derive step refuses
// it already, and the check here keeps that rule whatever the library does.
std::expected<void, HybridError> x25519_derive(EVP_PKEY* own,
                                               std::span<const std::uint8_t, kX25519Len> peer,
                                               std::span<std::uint8_t, kX25519Len> out) {
  ct::Pkey peer_key(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer.data(), peer.size()));
  // ctx stays null when the peer key could not be made, so the !ctx test below covers both
  // failures.
  ct::PkeyCtx ctx(peer_key ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(HybridError{HybridError::X25519Failed{}});
  }
  std::size_t len = out.size();
  const bool derived = EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  // Whatever a failed derive left on this thread's error queue goes here, so that later OpenSSL or
  // TLS calls do not take it for their own.
  ERR_clear_error();
  // The OR runs over all 32 bytes with no early exit, so its time does not depend on where the
  // first nonzero byte of the secret lies.
  std::uint8_t any = 0;
  for (std::uint8_t b : out) any |= b;
  if (!derived || any == 0) {
    // OPENSSL_cleanse is not dropped by the compiler as a plain memset might be, so a refused
    // result does not linger in the caller's buffer.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(HybridError{HybridError::X25519AllZero{}});
  }
  return {};
}

}  // namespace

// ---- PeerClientShare ----

PeerClientShare::PeerClientShare(const mlkem::EncapsulationKey& ek,
                                 std::span<const std::uint8_t> x25519)
    : ek_(ek) {
  std::memcpy(bytes_.data(), ek.bytes().data(), mlkem::kEncapsulationKeyLen);
  // The span carries no fixed length, so callers must pass at least 32 bytes: parse does so
  // through its length check, public_share by slicing a full-size array.
  std::memcpy(bytes_.data() + mlkem::kEncapsulationKeyLen, x25519.data(), kX25519Len);
}

std::expected<PeerClientShare, HybridError> PeerClientShare::parse(
    std::span<const std::uint8_t> share) {
  // This must come first, since first() and subspan() below are undefined on a shorter span. Once
  // it passes, 1216 - 1184 leaves exactly 32 bytes for X25519.
  if (share.size() != kClientShareLen)
    return std::unexpected(bad_length("client share", kClientShareLen, share.size()));
  auto ek = mlkem::EncapsulationKey::parse(share.first(mlkem::kEncapsulationKeyLen));
  if (!ek) return std::unexpected(HybridError{HybridError::MlKem{ek.error()}});
  return PeerClientShare(*ek, share.subspan(mlkem::kEncapsulationKeyLen));
}

std::expected<Encapsulation, HybridError> PeerClientShare::encapsulate_derand(
    std::span<const std::uint8_t, mlkem::kEncapsulationEntropyLen> m,
    const X25519Private& x25519_private) const {
  return answer(x25519_from_private(x25519_private), ek_.encapsulate_derand(m));
}

std::expected<Encapsulation, HybridError> PeerClientShare::encapsulate() const {
  auto kem = ek_.encapsulate();
  if (!kem) return std::unexpected(HybridError{HybridError::RandomFailed{}});
  // x25519_generate may return null here, which answer turns into X25519Failed.
  return answer(x25519_generate(), *kem);
}

std::expected<Encapsulation, HybridError> PeerClientShare::answer(
    std::shared_ptr<evp_pkey_st> own, const mlkem::EncapsulationKey::Encapsulation& kem) const {
  if (!own) {
    ERR_clear_error();
    return std::unexpected(HybridError{HybridError::X25519Failed{}});
  }
  Encapsulation out;
  out.secret = SharedSecret(kSharedSecretLen);
  auto secret = out.secret.mutable_bytes();
  const std::span<const std::uint8_t, kX25519Len> peer_x25519(
      bytes_.data() + mlkem::kEncapsulationKeyLen, kX25519Len);
  // The X25519 secret goes straight into bytes 32 to 63 of the result, and the ML-KEM secret is
  // copied into bytes 0 to 31 at the end. The order of the halves is part of the protocol, so both
  // sides must keep it.
  if (auto r = x25519_derive(own.get(), peer_x25519, secret.last<kX25519Len>()); !r)
    return std::unexpected(r.error());
  if (!x25519_public(own.get(), std::span(out.share).last<kX25519Len>()))
    return std::unexpected(HybridError{HybridError::X25519Failed{}});
  std::memcpy(out.share.data(), kem.ciphertext.data(), mlkem::kCiphertextLen);
  std::memcpy(secret.data(), kem.shared_secret.bytes().data(), mlkem::kSharedSecretLen);
  return out;
}

// ---- ClientKey ----

ClientKey::ClientKey(mlkem::DecapsulationKey dk, std::shared_ptr<evp_pkey_st> x25519)
    : dk_(std::move(dk)), x25519_(std::move(x25519)) {
  // Fills the first 1184 bytes only. The last 32 hold no value until generate or from_seeds writes
  // the X25519 public key, so neither returns the key before that has succeeded.
  std::memcpy(share_.data(), dk_.encapsulation_key().bytes().data(), mlkem::kEncapsulationKeyLen);
}

std::expected<ClientKey, HybridError> ClientKey::generate() {
  auto dk = mlkem::DecapsulationKey::generate();
  if (!dk) return std::unexpected(HybridError{HybridError::MlKem{dk.error()}});
  auto x = x25519_generate();
  ClientKey key(std::move(*dk), std::move(x));
  // The null test stands first because x25519_public hands its key to OpenSSL unchecked.
  if (!key.x25519_ || !x25519_public(key.x25519_.get(), std::span(key.share_).last<kX25519Len>())) {
    ERR_clear_error();
    return std::unexpected(HybridError{HybridError::X25519Failed{}});
  }
  return key;
}

std::expected<ClientKey, HybridError> ClientKey::from_seeds(
    std::span<const std::uint8_t> mlkem_seed, const X25519Private& x25519_private) {
  auto dk = mlkem::DecapsulationKey::from_seed(mlkem_seed);
  if (!dk) return std::unexpected(HybridError{HybridError::MlKem{dk.error()}});
  ClientKey key(std::move(*dk), x25519_from_private(x25519_private));
  if (!key.x25519_ || !x25519_public(key.x25519_.get(), std::span(key.share_).last<kX25519Len>())) {
    ERR_clear_error();
    return std::unexpected(HybridError{HybridError::X25519Failed{}});
  }
  return key;
}

PeerClientShare ClientKey::public_share() const {
  return PeerClientShare(dk_.encapsulation_key(),
                         std::span(share_).subspan(mlkem::kEncapsulationKeyLen));
}

std::expected<SharedSecret, HybridError> ClientKey::decapsulate(
    std::span<const std::uint8_t> server_share) const {
  if (server_share.size() != kServerShareLen)
    return std::unexpected(bad_length("server share", kServerShareLen, server_share.size()));
  SharedSecret out(kSharedSecretLen);
  auto secret = out.mutable_bytes();
  const std::span<const std::uint8_t, kX25519Len> peer_x25519(
      server_share.data() + mlkem::kCiphertextLen, kX25519Len);
  // The peer's X25519 value sits at bytes 1088 to 1119, after the ciphertext. A refused value
  // returns before the ML-KEM decapsulation runs.
  if (auto r = x25519_derive(x25519_.get(), peer_x25519, secret.last<kX25519Len>()); !r)
    return std::unexpected(r.error());
  auto kem = dk_.decapsulate(server_share.first(mlkem::kCiphertextLen));
  if (!kem) return std::unexpected(HybridError{HybridError::MlKem{kem.error()}});
  std::memcpy(secret.data(), kem->bytes().data(), mlkem::kSharedSecretLen);
  return out;
}

}  // namespace parlanx::crypto::tls_hybrid
