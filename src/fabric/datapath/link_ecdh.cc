/*
 * Produces the keys that two ends of a link use to authenticate headers. Each end makes an X25519
 * pair, and in the hybrid form one end also makes an ML-KEM-768 pair to which the other
 * encapsulates a secret. The derive functions pass the agreed secret through hkdf_link_key, which
 * ends in LinkMacKey::from_bytes. Both ends reach the same key only with the same link id and the
 * same form, classical or hybrid. Failures come back as HeaderMacError values, except in mac(),
 * which has no error to return.
 */
#include "fabric/datapath/link_ecdh.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <ostream>

#include "crypto/ct/openssl.h"
#include "fabric/datapath/link_labels.h"

namespace parlanx::fabric::datapath {

namespace {

// Bad peer lengths, unparseable keys and library failures all give this one error, so a caller
// cannot tell from it which step refused.
HeaderMacError key_agreement() {
  return HeaderMacError{HeaderMacError::KeyAgreement{}};
}
// Every caller here passes a string literal, so the text of `step` outlives the error however it
// is held.
HeaderMacError keygen_failed(const char* step) {
  return HeaderMacError{HeaderMacError::KeyGenerationFailed{step}};
}

using PkeyPtr = crypto::ct::Pkey;
using CtxPtr = crypto::ct::PkeyCtx;

}  // namespace

// ---- LinkMacKey --------------------------------------------------------------------------

MacResult<LinkMacKey> LinkMacKey::from_bytes(std::span<const std::uint8_t> key) {
  // The length is checked before any HMAC state is built; a key longer than the minimum is taken
  // whole, not cut.
  if (key.size() < kMinLinkMacKeyLen)
    return std::unexpected(HeaderMacError{HeaderMacError::KeyTooShort{}});
  auto keyed = crypto::ct::KeyedHmac::make(crypto::ct::HmacDigest::Sha256, key);
  if (!keyed) return std::unexpected(keygen_failed("HMAC context set-up failed"));
  return LinkMacKey(crypto::ct::SecretBytes(key), *std::move(keyed));
}

std::array<std::uint8_t, kHeaderMacTagLen> LinkMacKey::mac(
    std::span<const std::uint8_t> data) const {
  // Left uninitialised because each path that returns has overwritten the whole tag, with the MAC
  // or with random bytes.
  std::array<std::uint8_t, kHeaderMacTagLen> out;
  if (keyed_.mac_reusing(data, out)) return out;
  // Not reached with a working library. A tag nobody can predict fails wherever it is checked,
  // where zeros would match a forged zero tag; without a random source the process cannot go on.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
  return out;
}

// The key parameter is unnamed, so streaming an object that holds a key prints the fixed text and
// never its bytes.
std::ostream& operator<<(std::ostream& os, const LinkMacKey&) {
  return os << "<redacted>";
}

// ---- X25519 ------------------------------------------------------------------------------

struct EcdhPrivateKey::Impl {
  PkeyPtr key;
};

EcdhPrivateKey::EcdhPrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EcdhPrivateKey::EcdhPrivateKey(EcdhPrivateKey&&) noexcept = default;
EcdhPrivateKey& EcdhPrivateKey::operator=(EcdhPrivateKey&&) noexcept = default;
// EVP_PKEY_free wipes the private scalar.
EcdhPrivateKey::~EcdhPrivateKey() = default;

MacResult<std::pair<EcdhPrivateKey, std::vector<std::uint8_t>>> generate_ecdh_keypair() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return std::unexpected(keygen_failed("private key generation failed"));
  std::vector<std::uint8_t> pub(kX25519KeyLen);
  // `len` carries the buffer's capacity into the call and the count written out of it, which is
  // why it is compared again afterwards.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != kX25519KeyLen)
    return std::unexpected(keygen_failed("public key generation failed"));
  auto impl = std::make_unique<EcdhPrivateKey::Impl>();
  impl->key = std::move(key);
  return std::pair{EcdhPrivateKey(std::move(impl)), std::move(pub)};
}

// Taking the move-only key by value spends it: one pair serves one agreement, and a failed attempt
// uses it up as well. A moved-from key has a null `impl_` and is refused before it is
// dereferenced.
MacResult<crypto::ct::SecretBytes> x25519_agree(EcdhPrivateKey key,
                                                std::span<const std::uint8_t> peer) {
  // The private key is released on every path when `key` goes out of scope.
  if (peer.size() != kX25519KeyLen || !key.impl_ || !key.impl_->key)
    return std::unexpected(key_agreement());
  PkeyPtr peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!peer_key) return std::unexpected(key_agreement());
  CtxPtr ctx(EVP_PKEY_CTX_new(key.impl_->key.get(), nullptr));
  // The order matters: a null context stops the chain, and the context must be initialised for
  // derivation before it accepts a peer.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1)
    return std::unexpected(key_agreement());
  std::array<std::uint8_t, kX25519KeyLen> secret{};
  std::size_t len = secret.size();
  // OpenSSL refuses an all-zero result (a low-order peer point).
  const bool ok = EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1 && len == kX25519KeyLen;
  // The secret is moved into its holder before `ok` is looked at, so the stack buffer is wiped on
  // success and failure alike.
  crypto::ct::SecretBytes out(std::span<const std::uint8_t>(secret.data(), len));
  crypto::ct::secure_wipe(secret.data(), secret.size());
  if (!ok) return std::unexpected(key_agreement());
  return out;
}

// ---- ML-KEM-768 --------------------------------------------------------------------------

MacResult<std::pair<KemDecapsulationKey, std::vector<std::uint8_t>>> generate_kem_keypair() {
  auto dk = crypto::mlkem::DecapsulationKey::generate();
  if (!dk) return std::unexpected(keygen_failed("ml-kem-768 keygen"));
  auto ek = dk->encapsulation_key().bytes();
  std::vector<std::uint8_t> pub(ek.begin(), ek.end());
  // This is the length kem_encapsulate demands, so a key handed out here is not refused by that
  // check at the far end.
  if (pub.size() != kKemEncapsulationKeyLen)
    return std::unexpected(keygen_failed("ml-kem-768 pk bytes"));
  return std::pair{std::move(*dk), std::move(pub)};
}

// Run by the end that received the encapsulation key: the ciphertext goes back to the key's owner,
// while the shared secret stays here for derive_hybrid_link_mac_key.
MacResult<KemEncapsulation> kem_encapsulate(std::span<const std::uint8_t> peer_key) {
  if (peer_key.size() != kKemEncapsulationKeyLen) return std::unexpected(key_agreement());
  auto ek = crypto::mlkem::EncapsulationKey::parse(peer_key);
  if (!ek) return std::unexpected(key_agreement());
  auto enc = ek->encapsulate();
  if (!enc) return std::unexpected(key_agreement());
  return KemEncapsulation{std::vector<std::uint8_t>(enc->ciphertext.begin(), enc->ciphertext.end()),
                          enc->shared_secret};
}

MacResult<crypto::mlkem::SharedSecret> kem_decapsulate(KemDecapsulationKey key,
                                                       std::span<const std::uint8_t> ciphertext) {
  // ML-KEM rejects implicitly: an altered ciphertext of the right length yields a different
  // secret, not an error, so the mismatch shows only later, when the two ends' MACs disagree.
  auto ss = key.decapsulate(ciphertext);
  if (!ss) return std::unexpected(key_agreement());
  return *ss;
}

// ---- derivation --------------------------------------------------------------------------

MacResult<LinkMacKey> hkdf_link_key(std::span<const std::uint8_t> ikm, std::string_view link_id,
                                    std::string_view info) {
  CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::array<std::uint8_t, kLinkMacKeyLen> okm{};
  std::size_t len = okm.size();
  // HKDF-SHA256 with the link id as salt, so the same secret gives different keys on different
  // links. The && chain keeps a null context from being used and sets each input before the derive
  // call; a short output counts as failure.
  const bool ok =
      ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(link_id.data()),
                                  static_cast<int>(link_id.size())) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) == 1 &&
      EVP_PKEY_derive(ctx.get(), okm.data(), &len) == 1 && len == okm.size();
  if (!ok) {
    crypto::ct::secure_wipe(okm.data(), okm.size());
    return std::unexpected(key_agreement());
  }
  auto key = LinkMacKey::from_bytes(okm);
  // The wipe waits until from_bytes has returned, because that call reads `okm` through a span.
  crypto::ct::secure_wipe(okm.data(), okm.size());
  return key;
}

MacResult<LinkMacKey> derive_link_mac_key(EcdhPrivateKey key, std::span<const std::uint8_t> peer,
                                          std::string_view link_id) {
  auto secret = x25519_agree(std::move(key), peer);
  if (!secret) return std::unexpected(secret.error());
  return hkdf_link_key(secret->bytes(), link_id, kLinkKeyInfoClassical);
}

MacResult<LinkMacKey> derive_hybrid_link_mac_key(EcdhPrivateKey key,
                                                 std::span<const std::uint8_t> peer,
                                                 const crypto::mlkem::SharedSecret& kem_secret,
                                                 std::string_view link_id) {
  auto secret = x25519_agree(std::move(key), peer);
  if (!secret) return std::unexpected(secret.error());
  std::vector<std::uint8_t> ikm(secret->bytes().begin(), secret->bytes().end());
  // Both ends must join the secrets in this order, X25519 first: 32 bytes followed by ML-KEM's 32
  // make 64 bytes of key material, and swapping them would derive another key.
  ikm.insert(ikm.end(), kem_secret.bytes().begin(), kem_secret.bytes().end());
  crypto::ct::SecretBytes material(ikm);  // wiped when freed
  crypto::ct::secure_wipe(ikm.data(), ikm.size());
  return hkdf_link_key(material.bytes(), link_id, kLinkKeyInfoHybrid);
}

}  // namespace parlanx::fabric::datapath
