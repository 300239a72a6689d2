// The KEMs of HPKE: DHKEM over NIST curves and X25519, and X-Wing; and PrivateKey.
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "crypto/hpke/internal.h"
#include "crypto/keccak/keccak.h"

namespace parlanx::crypto::hpke {
namespace {

using internal::Hash;
using internal::make_error;

// Produces the shared secrets that the key schedule starts from and holds the key pairs behind
// them. internal::encap and internal::decap choose by KemId: a DHKEM runs one or two
// Diffie-Hellman steps through dh and hashes them with the public keys in extract_and_expand,
// while X-Wing joins an ML-KEM and an X25519 secret in combine_xwing. A PrivateKey is made by
// putting its serialized bytes into Impl::sk and calling fill, which works out the public key and
// the key objects. Both sides must hash the same bytes in the same order, or their secrets differ
// without an error.
constexpr std::string_view kXWingLabel = "\\.//^\\";  // the 6 bytes 5c 2e 2f 2f 5e 5c
constexpr std::size_t kXWingSeedLen = 32;
// The first 32 bytes drive the ML-KEM encapsulation; the last 32 are the ephemeral X25519 private
// key.
constexpr std::size_t kXWingEncapsSeedLen = 64;
constexpr std::size_t kX25519Len = 32;

// Lengths are in bytes. npk is 1 + 2 * nsk, a format byte and two coordinates: 65 for P-256 and
// 133 for P-521. PrivateKey::derive applies bitmask to the top byte of a candidate scalar.
struct CurveParams {
  int nid;
  std::size_t nsk;  // also Ndh
  std::size_t npk;  // also Nenc: uncompressed point
  std::uint8_t bitmask;
  KdfId kdf;
};

// An empty result means the KEM is not a DHKEM over a NIST curve; fill and dh choose their branch
// by it.
std::optional<CurveParams> curve_params(KemId kem) {
  switch (kem) {
    case KemId::DhkemP256Sha256:
      return CurveParams{NID_X9_62_prime256v1, 32, 65, 0xff, KdfId::HkdfSha256};
    case KemId::DhkemP384Sha384:
      return CurveParams{NID_secp384r1, 48, 97, 0xff, KdfId::HkdfSha384};
    case KemId::DhkemP521Sha512:
      // 521 bits fill 65 bytes and one bit of the 66th, hence the mask 0x01.
      return CurveParams{NID_secp521r1, 66, 133, 0x01, KdfId::HkdfSha512};
    default:
      return std::nullopt;
  }
}

// One group object per curve for the life of the process; EC_GROUP is safe to share read-only.
const EC_GROUP* new_group(int nid) {
  const EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  if (g == nullptr) std::abort();  // the NIST curves are built into every OpenSSL
  return g;
}

// The first call builds all three groups, whichever curve it asks for. Pass only a nid from
// curve_params, because the default branch answers any other value with P-521.
const EC_GROUP* group_of(int nid) {
  static const EC_GROUP* p256 = new_group(NID_X9_62_prime256v1);
  static const EC_GROUP* p384 = new_group(NID_secp384r1);
  static const EC_GROUP* p521 = new_group(NID_secp521r1);
  switch (nid) {
    case NID_X9_62_prime256v1:
      return p256;
    case NID_secp384r1:
      return p384;
    default:
      return p521;
  }
}

// Five bytes, for example 4b 45 4d 00 10 for P-256. The prefix differs from that of hpke_suite_id,
// which separates the KEM's derivations from those of the key schedule.
std::vector<std::uint8_t> kem_suite_id(KemId kem) {
  std::vector<std::uint8_t> id = {'K', 'E', 'M'};
  internal::append_be(id, static_cast<std::uint16_t>(kem), 2);
  return id;
}

// The KDF of a DHKEM's own key derivations (not the suite's KDF).
Hash dhkem_hash(KemId kem) {
  // X25519 has no CurveParams and takes the SHA-256 fallback. X-Wing does not get here, as encap,
  // decap and derive branch off earlier.
  const auto c = curve_params(kem);
  return *internal::kdf_hash(c ? c->kdf : KdfId::HkdfSha256);
}

// Fills a NIST-curve key from its scalar bytes: range check, then the public point.
std::expected<void, HpkeError> ec_fill(PrivateKey::Impl& impl, const CurveParams& c) {
  // Expects exactly nsk big-endian bytes in impl.sk; parse checks that length and derive requests
  // it.
  const EC_GROUP* group = group_of(c.nid);
  impl.scalar.reset(BN_secure_new());
  BIGNUM* scalar = impl.scalar.get();
  if (scalar == nullptr) return std::unexpected(make_error(HpkeError::Crypto{"bignum"}));
  // Set before the secret is loaded; the flag asks OpenSSL's big-number code for its constant-time
  // paths.
  BN_set_flags(scalar, BN_FLG_CONSTTIME);
  if (BN_bin2bn(impl.sk.bytes().data(), static_cast<int>(impl.sk.size()), scalar) == nullptr)
    return std::unexpected(make_error(HpkeError::Crypto{"bignum"}));
  // The scalar must lie between 1 and order - 1. derive relies on this particular error to tell a
  // candidate it may skip from a library failure.
  if (BN_is_zero(scalar) || BN_cmp(scalar, EC_GROUP_get0_order(group)) >= 0)
    return std::unexpected(make_error(HpkeError::InvalidPrivateKey{}));
  ct::BnCtx bn(BN_CTX_new());
  ct::EcPoint pub(EC_POINT_new(group));
  // With the scalar as third argument and no point given, EC_POINT_mul multiplies the curve's
  // generator.
  if (bn == nullptr || pub == nullptr ||
      EC_POINT_mul(group, pub.get(), scalar, nullptr, nullptr, bn.get()) != 1)
    return std::unexpected(make_error(HpkeError::Crypto{"public key"}));
  impl.pk.resize(c.npk);
  if (EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, impl.pk.data(), c.npk,
                         bn.get()) != c.npk)
    return std::unexpected(make_error(HpkeError::Crypto{"public key"}));
  return {};
}

// There is no range check as on the NIST curves: X25519 takes any 32 bytes as a private key.
std::expected<void, HpkeError> x25519_fill(PrivateKey::Impl& impl) {
  impl.x25519 = internal::x25519_from_private(impl.sk.bytes());
  impl.pk.resize(kX25519Len);
  if (impl.x25519 == nullptr ||
      !internal::x25519_public(impl.x25519.get(), std::span<std::uint8_t, 32>(impl.pk.data(), 32)))
    return std::unexpected(make_error(HpkeError::Crypto{"x25519 key"}));
  return {};
}

// X-Wing expands its 32-byte seed with SHAKE256 into an ML-KEM-768 seed (64 bytes) and an
// X25519 private key (32 bytes); the public key is the ML-KEM key followed by the X25519 key.
std::expected<void, HpkeError> xwing_fill(PrivateKey::Impl& impl) {
  // 64 + 32 = 96 bytes, the ML-KEM seed first. Moving the split would turn stored seeds into other
  // key pairs.
  ct::SecretBytes expanded(mlkem::kSeedLen + kX25519Len);
  keccak::shake256({impl.sk.bytes()}, expanded.mutable_bytes());
  auto dk = mlkem::DecapsulationKey::from_seed(expanded.bytes().first(mlkem::kSeedLen));
  if (!dk) return std::unexpected(make_error(HpkeError::Crypto{"ml-kem key"}));
  impl.mlkem.emplace(std::move(*dk));
  impl.x25519 = internal::x25519_from_private(expanded.bytes().subspan(mlkem::kSeedLen));
  const auto ek = impl.mlkem->encapsulation_key().bytes();
  // xwing_encap and xwing_decap split the public key at this same offset, so the ML-KEM part must
  // stay in front.
  impl.pk.assign(ek.begin(), ek.end());
  impl.pk.resize(ek.size() + kX25519Len);
  if (impl.x25519 == nullptr ||
      !internal::x25519_public(impl.x25519.get(),
                               std::span<std::uint8_t, 32>(impl.pk.data() + ek.size(), 32)))
    return std::unexpected(make_error(HpkeError::Crypto{"x25519 key"}));
  return {};
}

// Completes an Impl whose kem and sk are set. The last branch takes X-Wing for granted, which
// holds because new_impl refuses unknown ids. After a failure the Impl may be half filled and is
// not usable as a key.
std::expected<void, HpkeError> fill(PrivateKey::Impl& impl) {
  if (auto c = curve_params(impl.kem)) return ec_fill(impl, *c);
  if (impl.kem == KemId::DhkemX25519Sha256) return x25519_fill(impl);
  return xwing_fill(impl);
}

// DH(sk, pk) for a NIST curve: the x-coordinate of sk * pk, refusing a point that is not an
// uncompressed point on the curve.
std::expected<ct::SecretBytes, HpkeError> ec_dh(const PrivateKey::Impl& own,
                                                std::span<const std::uint8_t> peer,
                                                const CurveParams& c, HpkeError bad_peer) {
  const EC_GROUP* group = group_of(c.nid);
  // The length test comes first, so peer[0] is not read from an empty span. The 0x04 test also
  // refuses the hybrid encodings, which have the same length but start with 06 or 07.
  if (peer.size() != c.npk || peer[0] != 0x04) return std::unexpected(bad_peer);
  ct::BnCtx bn(BN_CTX_new());
  ct::EcPoint p(EC_POINT_new(group));
  ct::EcPoint shared(EC_POINT_new(group));
  ct::Bn x(BN_new());
  ct::SecretBytes out(c.nsk);
  bool ok = bn != nullptr && p != nullptr && shared != nullptr && x != nullptr;
  // Decoding includes the check that the point is on the curve. A failure is blamed on the peer's
  // value, while the later steps report KeyAgreementFailed.
  if (ok && EC_POINT_oct2point(group, p.get(), peer.data(), peer.size(), bn.get()) != 1)
    return std::unexpected(bad_peer);
  // Here the scalar multiplies the peer's point, not the generator. The point at infinity has no
  // x-coordinate and is excluded before the read. BN_bn2binpad keeps leading zeros: on P-256 an x
  // that fits in 31 bytes still gives 32, so both sides hash the same length.
  ok = ok && EC_POINT_mul(group, shared.get(), nullptr, p.get(), own.scalar.get(), bn.get()) == 1 &&
       EC_POINT_is_at_infinity(group, shared.get()) == 0 &&
       EC_POINT_get_affine_coordinates(group, shared.get(), x.get(), nullptr, bn.get()) == 1 &&
       BN_bn2binpad(x.get(), out.mutable_bytes().data(), static_cast<int>(c.nsk)) ==
           static_cast<int>(c.nsk);
  if (!ok) return std::unexpected(make_error(HpkeError::KeyAgreementFailed{}));
  return out;
}

// Chooses the curve by own.kem, so the caller must already have matched the key to the KEM in use.
// bad_peer lets the caller name the culprit: encap passes InvalidPublicKey, and decap passes
// InvalidEncapsulatedKey for enc.
std::expected<ct::SecretBytes, HpkeError> dh(const PrivateKey::Impl& own,
                                             std::span<const std::uint8_t> peer,
                                             HpkeError bad_peer) {
  if (auto c = curve_params(own.kem)) return ec_dh(own, peer, *c, bad_peer);
  // x25519 answers every failure with false, so a wrong length is caught here to return the more
  // exact error.
  if (peer.size() != kX25519Len) return std::unexpected(bad_peer);
  ct::SecretBytes out(kX25519Len);
  if (!internal::x25519(own.x25519.get(), peer, out.mutable_bytes().first<32>()))
    return std::unexpected(make_error(HpkeError::KeyAgreementFailed{}));
  return out;
}

// The authenticated modes feed DH(skE, pkR) || DH(skS, pkR) to ExtractAndExpand.
ct::SecretBytes concat(const ct::SecretBytes& a, const ct::SecretBytes& b) {
  // The ephemeral value goes first on both sides; swapped parts would give another secret.
  ct::SecretBytes both(a.size() + b.size());
  std::memcpy(both.mutable_bytes().data(), a.bytes().data(), a.size());
  std::memcpy(both.mutable_bytes().data() + a.size(), b.bytes().data(), b.size());
  return both;
}

// ExtractAndExpand of DHKEM.
std::expected<ct::SecretBytes, HpkeError> extract_and_expand(
    KemId kem, const ct::SecretBytes& dh_value, std::span<const std::uint8_t> kem_context) {
  // The public keys in kem_context become part of the derivation, so a changed key changes the
  // secret. The output is one hash length: 32 bytes for P-256 and 64 for P-521, as kem_sizes says.
  const Hash hash = dhkem_hash(kem);
  const auto suite_id = kem_suite_id(kem);
  const ct::SecretBytes prk =
      internal::labeled_extract(hash, suite_id, {}, "eae_prk", dh_value.bytes());
  return internal::labeled_expand(hash, suite_id, prk.bytes(), "shared_secret", kem_context,
                                  hash.nh);
}

// Returns an owning raw pointer. parse and derive wrap it in a unique_ptr before any later return
// could leak it.
std::expected<PrivateKey::Impl*, HpkeError> new_impl(KemId kem) {
  if (!kem_sizes(kem)) return std::unexpected(kem_sizes(kem).error());
  auto* impl = new PrivateKey::Impl;
  impl->kem = kem;
  return impl;
}

// Hashes four 32-byte values and the 6-byte label, 134 bytes in all. pk_x is the recipient's
// X25519 public key on both sides; the ML-KEM ciphertext is not an input.
ct::SecretBytes combine_xwing(std::span<const std::uint8_t> ss_m,
                              std::span<const std::uint8_t> ss_x,
                              std::span<const std::uint8_t> ct_x,
                              std::span<const std::uint8_t> pk_x) {
  const std::span<const std::uint8_t> label(
      reinterpret_cast<const std::uint8_t*>(kXWingLabel.data()), kXWingLabel.size());
  auto digest = keccak::sha3_256({ss_m, ss_x, ct_x, pk_x, label});
  ct::SecretBytes out(digest);
  // out has its own storage, so the array on the stack still holds the secret and is wiped
  // separately.
  OPENSSL_cleanse(digest.data(), digest.size());
  return out;
}

// Encapsulates to both halves of pk_r. enc is the ML-KEM ciphertext followed by the ephemeral
// X25519 public key, the layout xwing_decap takes apart.
std::expected<internal::Encapsulation, HpkeError> xwing_encap(
    std::span<const std::uint8_t> pk_r, std::span<const std::uint8_t> randomness) {
  if (pk_r.size() != mlkem::kEncapsulationKeyLen + kX25519Len)
    return std::unexpected(make_error(HpkeError::InvalidPublicKey{}));
  auto ek = mlkem::EncapsulationKey::parse(pk_r.first(mlkem::kEncapsulationKeyLen));
  if (!ek) return std::unexpected(make_error(HpkeError::InvalidPublicKey{}));
  const auto pk_x = pk_r.subspan(mlkem::kEncapsulationKeyLen);

  ct::SecretBytes seed(kXWingEncapsSeedLen);
  if (randomness.empty()) {
    if (RAND_bytes(seed.mutable_bytes().data(), static_cast<int>(seed.size())) != 1)
      return std::unexpected(make_error(HpkeError::Crypto{"random"}));
  } else if (randomness.size() == kXWingEncapsSeedLen) {
    seed = ct::SecretBytes(randomness);
  } else {
    return std::unexpected(
        make_error(HpkeError::Misuse{"x-wing encapsulation seed must be 64 bytes"}));
  }
  const ct::Pkey eph = internal::x25519_from_private(seed.bytes().subspan(32));
  std::array<std::uint8_t, 32> ct_x;
  ct::SecretBytes ss_x(kX25519Len);
  // A small-order pk_x fails in this step, so it is reported as KeyAgreementFailed and not as
  // InvalidPublicKey.
  const bool ok = eph != nullptr && internal::x25519_public(eph.get(), ct_x) &&
                  internal::x25519(eph.get(), pk_x, ss_x.mutable_bytes().first<32>());
  if (!ok) return std::unexpected(make_error(HpkeError::KeyAgreementFailed{}));
  const auto m = ek->encapsulate_derand(seed.bytes().first<32>());
  internal::Encapsulation out;
  out.enc.resize(mlkem::kCiphertextLen + kX25519Len);
  std::memcpy(out.enc.data(), m.ciphertext.data(), mlkem::kCiphertextLen);
  std::memcpy(out.enc.data() + mlkem::kCiphertextLen, ct_x.data(), kX25519Len);
  out.shared_secret = combine_xwing(m.shared_secret.bytes(), ss_x.bytes(), ct_x, pk_x);
  return out;
}

// decap must have checked the key's KEM first: own.mlkem is filled for X-Wing keys alone and is
// dereferenced here untested.
std::expected<ct::SecretBytes, HpkeError> xwing_decap(std::span<const std::uint8_t> enc,
                                                      const PrivateKey::Impl& own) {
  if (enc.size() != mlkem::kCiphertextLen + kX25519Len)
    return std::unexpected(make_error(HpkeError::InvalidEncapsulatedKey{}));
  const auto ct_x = enc.subspan(mlkem::kCiphertextLen);
  auto ss_m = own.mlkem->decapsulate(enc.first(mlkem::kCiphertextLen));
  if (!ss_m) return std::unexpected(make_error(HpkeError::InvalidEncapsulatedKey{}));
  ct::SecretBytes ss_x(kX25519Len);
  if (!internal::x25519(own.x25519.get(), ct_x, ss_x.mutable_bytes().first<32>()))
    return std::unexpected(make_error(HpkeError::KeyAgreementFailed{}));
  // xwing_encap took these bytes from pk_r; they are the same when enc was made for this key.
  const auto pk_x = std::span(own.pk).subspan(mlkem::kEncapsulationKeyLen);
  return combine_xwing(ss_m->bytes(), ss_x.bytes(), ct_x, pk_x);
}

}  // namespace

// ---- sizes ----

std::expected<KemSizes, HpkeError> kem_sizes(KemId kem) {
  // The values stand in the order public key, private key, enc, secret. A DHKEM's enc is itself a
  // public key, so the first and third agree. P-521's secret is 64 bytes, the SHA-512 output,
  // although its private key has 66.
  switch (kem) {
    case KemId::DhkemP256Sha256:
      return KemSizes{65, 32, 65, 32};
    case KemId::DhkemP384Sha384:
      return KemSizes{97, 48, 97, 48};
    case KemId::DhkemP521Sha512:
      return KemSizes{133, 66, 133, 64};
    case KemId::DhkemX25519Sha256:
      return KemSizes{32, 32, 32, 32};
    case KemId::XWing:
      return KemSizes{mlkem::kEncapsulationKeyLen + kX25519Len, kXWingSeedLen,
                      mlkem::kCiphertextLen + kX25519Len, 32};
  }
  return std::unexpected(
      make_error(HpkeError::UnsupportedSuite{static_cast<std::uint16_t>(kem), 0, 0}));
}

// ---- X25519 over OpenSSL ----

namespace internal {

ct::Pkey x25519_from_private(std::span<const std::uint8_t> sk) {
  if (sk.size() != kX25519Len) return nullptr;
  return ct::Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size()));
}

// len goes in as the buffer size and comes back as the number of bytes written, hence the
// comparison.
bool x25519_public(EVP_PKEY* key, std::span<std::uint8_t, 32> out) {
  std::size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
}

bool x25519(EVP_PKEY* own, std::span<const std::uint8_t> peer, std::span<std::uint8_t, 32> out) {
  if (peer.size() != kX25519Len) return false;
  const ct::Pkey peer_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  // A bad peer key leaves ctx null too, so one test below covers both failures.
  const ct::PkeyCtx ctx(peer_key == nullptr ? nullptr : EVP_PKEY_CTX_new(own, nullptr));
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result (a small-order peer key) in the derive step.
  return ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) == 1 &&
         EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

// ---- Encap and Decap ----

std::expected<Encapsulation, HpkeError> encap(KemId kem, std::span<const std::uint8_t> pk_r,
                                              const PrivateKey* sender,
                                              std::span<const std::uint8_t> randomness) {
  if (kem == KemId::XWing) {
    // Refused, not ignored: otherwise the caller would take an unauthenticated encapsulation for
    // an authenticated one.
    if (sender != nullptr) return std::unexpected(make_error(HpkeError::UnsupportedMode{}));
    return xwing_encap(pk_r, randomness);
  }
  // Fixed randomness gives the same ephemeral key each time. Repeating it with the same other
  // inputs repeats the whole context, nonces included, so a value should serve one set-up.
  auto eph = randomness.empty() ? PrivateKey::generate(kem) : PrivateKey::derive(kem, randomness);
  if (!eph) return std::unexpected(eph.error());
  // dh follows the sender key's own KEM, so a key of another KEM has to be stopped here.
  if (sender != nullptr && sender->kem() != kem)
    return std::unexpected(make_error(HpkeError::InvalidPrivateKey{}));

  auto dh1 = dh(eph->impl(), pk_r, make_error(HpkeError::InvalidPublicKey{}));
  if (!dh1) return std::unexpected(dh1.error());
  Encapsulation out;
  out.enc.assign(eph->public_key().begin(), eph->public_key().end());
  // Holds enc, pk_r and, when authenticated, the sender's public key; decap must build the same
  // order. For P-256 that is 130 or 195 bytes.
  std::vector<std::uint8_t> kem_context = out.enc;
  internal::append_bytes(kem_context, pk_r);
  ct::SecretBytes dh_value = std::move(*dh1);
  if (sender != nullptr) {
    auto dh2 = dh(sender->impl(), pk_r, make_error(HpkeError::InvalidPublicKey{}));
    if (!dh2) return std::unexpected(dh2.error());
    dh_value = concat(dh_value, *dh2);
    internal::append_bytes(kem_context, sender->public_key());
  }
  auto ss = extract_and_expand(kem, dh_value, kem_context);
  if (!ss) return std::unexpected(ss.error());
  out.shared_secret = std::move(*ss);
  return out;
}

std::expected<ct::SecretBytes, HpkeError> decap(KemId kem, std::span<const std::uint8_t> enc,
                                                const PrivateKey& recipient,
                                                std::span<const std::uint8_t> sender_public_key) {
  // Guards the branches below: they use the Impl fields of this KEM, which a key of another KEM
  // leaves empty.
  if (recipient.kem() != kem) return std::unexpected(make_error(HpkeError::InvalidPrivateKey{}));
  if (kem == KemId::XWing) {
    if (!sender_public_key.empty())
      return std::unexpected(make_error(HpkeError::UnsupportedMode{}));
    return xwing_decap(enc, recipient.impl());
  }
  // enc is the ephemeral public key, so the recipient's scalar times enc equals the value encap
  // got from the ephemeral scalar and pk_r.
  auto dh1 = dh(recipient.impl(), enc, make_error(HpkeError::InvalidEncapsulatedKey{}));
  if (!dh1) return std::unexpected(dh1.error());
  std::vector<std::uint8_t> kem_context(enc.begin(), enc.end());
  const auto pk_r = recipient.public_key();
  internal::append_bytes(kem_context, pk_r);
  ct::SecretBytes dh_value = std::move(*dh1);
  if (!sender_public_key.empty()) {
    // Gives the value that encap computed from the sender's private key and pk_r. A valid key of
    // some other sender raises no error; it yields a different secret, and open then fails.
    auto dh2 = dh(recipient.impl(), sender_public_key, make_error(HpkeError::InvalidPublicKey{}));
    if (!dh2) return std::unexpected(dh2.error());
    dh_value = concat(dh_value, *dh2);
    internal::append_bytes(kem_context, sender_public_key);
  }
  return extract_and_expand(kem, dh_value, kem_context);
}

}  // namespace internal

// ---- PrivateKey ----

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from key holds no Impl, so its accessors must not be called.
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

KemId PrivateKey::kem() const {
  return impl_->kem;
}
// The span points into the Impl. It stays valid when the key is moved and ends with the key that
// owns the Impl.
std::span<const std::uint8_t> PrivateKey::public_key() const {
  return impl_->pk;
}
// For X-Wing this is the 32-byte seed, not the expanded keys; parse rebuilds them from it.
ct::SecretBytes PrivateKey::serialize() const {
  return impl_->sk;
}

// Checks the length, then leaves the value to fill. On a NIST curve, zero or a scalar not below
// the order comes back as InvalidPrivateKey.
std::expected<PrivateKey, HpkeError> PrivateKey::parse(KemId kem,
                                                       std::span<const std::uint8_t> bytes) {
  auto raw = new_impl(kem);
  if (!raw) return std::unexpected(raw.error());
  std::unique_ptr<Impl> impl(*raw);
  if (bytes.size() != kem_sizes(kem)->private_key_len)
    return std::unexpected(make_error(HpkeError::InvalidPrivateKey{}));
  impl->sk = ct::SecretBytes(bytes);
  if (auto r = fill(*impl); !r) return std::unexpected(r.error());
  return PrivateKey(std::move(impl));
}

std::expected<PrivateKey, HpkeError> PrivateKey::generate(KemId kem) {
  auto sizes = kem_sizes(kem);
  if (!sizes) return std::unexpected(sizes.error());
  // Random ikm through DeriveKeyPair: one path for every KEM, with the curve range checks.
  ct::SecretBytes ikm(sizes->private_key_len);
  if (RAND_bytes(ikm.mutable_bytes().data(), static_cast<int>(ikm.size())) != 1)
    return std::unexpected(make_error(HpkeError::Crypto{"random"}));
  // An X-Wing private key is a plain 32-byte seed, so the random bytes are used directly, without
  // the hashing that derive would add.
  if (kem == KemId::XWing) return parse(kem, ikm.bytes());
  return derive(kem, ikm.bytes());
}

std::expected<PrivateKey, HpkeError> PrivateKey::derive(KemId kem,
                                                        std::span<const std::uint8_t> ikm) {
  auto raw = new_impl(kem);
  if (!raw) return std::unexpected(raw.error());
  std::unique_ptr<Impl> impl(*raw);
  if (kem == KemId::XWing) {
    impl->sk = ct::SecretBytes(kXWingSeedLen);
    // Reduces an ikm of any length to the 32-byte seed; fill then runs SHAKE256 again to expand
    // that seed into the two keys.
    keccak::shake256({ikm}, impl->sk.mutable_bytes());
    if (auto r = fill(*impl); !r) return std::unexpected(r.error());
    return PrivateKey(std::move(impl));
  }
  const Hash hash = dhkem_hash(kem);
  const auto suite_id = kem_suite_id(kem);
  const ct::SecretBytes prk = internal::labeled_extract(hash, suite_id, {}, "dkp_prk", ikm);
  if (kem == KemId::DhkemX25519Sha256) {
    auto sk = internal::labeled_expand(hash, suite_id, prk.bytes(), "sk", {}, kX25519Len);
    if (!sk) return std::unexpected(sk.error());
    impl->sk = std::move(*sk);
    if (auto r = fill(*impl); !r) return std::unexpected(r.error());
    return PrivateKey(std::move(impl));
  }
  const CurveParams c = *curve_params(kem);
  // Tries candidates until one lies in the curve's range, with the counter byte as the info that
  // makes each one different. counter is an int because a byte could not reach 256 and the loop
  // would not end.
  for (int counter = 0; counter < 256; ++counter) {
    const std::uint8_t ctr[1] = {static_cast<std::uint8_t>(counter)};
    auto candidate = internal::labeled_expand(hash, suite_id, prk.bytes(), "candidate", ctr, c.nsk);
    if (!candidate) return std::unexpected(candidate.error());
    // On P-521 this clears the top 7 of 528 bits, so a first byte of b7 becomes 01; without it,
    // nearly all candidates would exceed the order. For the other two curves 0xff changes nothing.
    candidate->mutable_bytes()[0] &= c.bitmask;
    impl->sk = std::move(*candidate);
    impl->scalar.reset();
    auto r = fill(*impl);
    if (r) return PrivateKey(std::move(impl));
    // Only an out-of-range scalar moves on to the next candidate; a library failure ends the
    // search with its own error.
    if (!std::holds_alternative<HpkeError::InvalidPrivateKey>(r.error().kind))
      return std::unexpected(r.error());
  }
  return std::unexpected(make_error(HpkeError::DeriveKeyPairFailed{}));
}

// The key parameter is unnamed, so none of its bytes can reach the stream.
std::ostream& operator<<(std::ostream& os, const PrivateKey&) {
  return os << "<redacted>";
}

}  // namespace parlanx::crypto::hpke
