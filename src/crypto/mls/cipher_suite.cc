#include "crypto/mls/cipher_suite.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>

#include "crypto/ct/hmac.h"
#include "crypto/ct/openssl.h"
#include "crypto/ct/random_pool.h"
#include "crypto/ed25519/ed25519.h"

namespace parlanx::crypto::mls {

namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";
constexpr std::size_t kTagLen = 16;

Bytes label_bytes(std::string_view label) {
  Bytes out(kLabelPrefix.size() + label.size());
  std::memcpy(out.data(), kLabelPrefix.data(), kLabelPrefix.size());
  if (!label.empty()) std::memcpy(out.data() + kLabelPrefix.size(), label.data(), label.size());
  return out;
}

// AES-128-GCM fetched once: naming the cipher at each initialisation makes the library look it
// up again, a large part of the cost of setting up a key.
const EVP_CIPHER* aes128_gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

// HMAC-SHA256 of `data` (its parts one after the other) under `key` into `out` (32 bytes). The
// key derivations use each secret once or a few times, so the hash states live on the stack: a
// library MAC or digest object per HMAC (allocated, its digest initialised) costs more than the
// four blocks an HMAC of a short input hashes. An empty key is the same HMAC key as 32 zero
// bytes.
void hmac_sha256(const ct::HmacSha256Key& key, std::span<const ByteView> data,
                 std::uint8_t out[32]) {
  if (!key.mac(data, std::span<std::uint8_t, 32>(out, 32)))
    std::abort();  // SHA-256 over memory cannot fail
}

// HKDF-Expand (RFC 5869) of `prk` with the info made of `info`'s parts, `len` bytes (at most
// 255 hash lengths). The parts are hashed where they lie and the output written straight into
// the secret: nothing is copied together or allocated but the secret.
void expand_parts(const ct::HmacSha256Key& prk, std::span<const ByteView> info,
                  std::span<std::uint8_t> out) {
  constexpr std::size_t kMaxInfoParts = 6;
  std::array<ByteView, kMaxInfoParts + 2> parts;  // T(i - 1), the info, the counter
  if (info.size() > kMaxInfoParts) std::abort();
  std::copy(info.begin(), info.end(), parts.begin() + 1);
  const std::size_t len = out.size();
  std::uint8_t t[32];
  std::uint8_t counter = 0;
  for (std::size_t done = 0; done < len; done += 32) {
    ++counter;
    parts[0] = counter == 1 ? ByteView() : ByteView(t, 32);
    parts[info.size() + 1] = ByteView(&counter, 1);
    hmac_sha256(prk, std::span(parts.data(), info.size() + 2), t);
    std::memcpy(out.data() + done, t, std::min<std::size_t>(32, len - done));
  }
  secure_wipe(t, sizeof(t));
}

Secret expand_parts(const ct::HmacSha256Key& prk, std::span<const ByteView> info, std::size_t len) {
  Secret out(len);
  expand_parts(prk, info, out.mutable_bytes());
  return out;
}

// Builds an EC P-256 key from an uncompressed public point and, when given, the private scalar.
ct::Pkey p256_key(ByteView pub, ByteView priv) {
  ct::ParamBld bld(OSSL_PARAM_BLD_new());
  ct::Bn d;
  bool ok = bld != nullptr &&
            OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                            0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                             pub.size()) == 1;
  if (ok && !priv.empty()) {
    d.reset(BN_secure_new());
    ok = d != nullptr &&
         BN_bin2bn(priv.data(), static_cast<int>(priv.size()), d.get()) != nullptr &&
         OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) == 1;
  }
  ct::Params params(ok ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr);
  ct::PkeyCtx ctx(params ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr);
  EVP_PKEY* pkey = nullptr;
  ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
       EVP_PKEY_fromdata(ctx.get(), &pkey, priv.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                         params.get()) == 1;
  ct::Pkey owned(pkey);
  if (!ok) return nullptr;
  return owned;
}

// A P-256 key held as the library's EC key, for ECDSA over a SHA-256 digest. Signing and
// checking call the library's ECDSA directly (the same code its signature provider runs) and
// encode and read the DER form of the signature here: through the provider, every signature
// paid for two DER encodings (one to learn the maximal length, one of the signature) and every
// check for a DER decoding and an encoding again (to refuse forms that are not DER), which
// together cost a few percent of the signature itself. The key is only read by an operation,
// so any number of threads use it at once. `key` is the same key as an EVP key, for callers
// of p256_verification_key.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct EcKeyFree {
  void operator()(EC_KEY* key) const noexcept { EC_KEY_free(key); }
};
using EcKey = std::unique_ptr<EC_KEY, EcKeyFree>;

struct PreparedP256 {
  std::shared_ptr<EVP_PKEY> key;
  EcKey ec;
};

// prepare_p256 keeps `pkey` with its EC key; null when the library cannot give the EC key.
std::shared_ptr<PreparedP256> prepare_p256(ct::Pkey pkey) {
  EcKey ec(EVP_PKEY_get1_EC_KEY(pkey.get()));
  if (!ec) return nullptr;
  auto prepared = std::make_shared<PreparedP256>();
  prepared->key = std::shared_ptr<EVP_PKEY>(pkey.release(), ct::FreeWith<EVP_PKEY_free>{});
  prepared->ec = std::move(ec);
  return prepared;
}

constexpr std::size_t kP256ScalarLen = 32;
using P256Scalar = std::array<std::uint8_t, kP256ScalarLen>;
// SEQUENCE { INTEGER r, INTEGER s }, each integer at most 33 bytes (a zero byte before a high
// bit): a length that fits the short form of DER.
constexpr std::size_t kMaxDerSignatureLen = 2 + 2 * (2 + kP256ScalarLen + 1);

// Writes `v` (big-endian) as a DER INTEGER at `out`: its fewest bytes, with a zero byte first
// when the top bit is set (the number is positive). Gives the bytes written. A signature is
// public: the time this takes may depend on it.
std::size_t put_der_integer(const P256Scalar& v, std::uint8_t* out) {
  std::size_t skip = 0;
  while (skip + 1 < v.size() && v[skip] == 0) ++skip;
  const std::size_t pad = (v[skip] & 0x80) != 0 ? 1 : 0;
  const std::size_t len = v.size() - skip + pad;
  out[0] = 0x02;
  out[1] = static_cast<std::uint8_t>(len);
  out[2] = 0;
  std::memcpy(out + 2 + pad, v.data() + skip, v.size() - skip);
  return 2 + len;
}

// Reads a DER INTEGER from the front of `in` that is positive and at most 32 bytes long into
// `out` (big-endian, zeros in front). Refuses what DER does not allow (an empty integer, a zero
// byte that is not needed, a long-form length) and what no P-256 signature holds (a negative
// number, one over 32 bytes); the library refuses the same signatures, at its DER check or at
// its range check of r and s.
bool take_der_integer(ByteView& in, P256Scalar& out) {
  if (in.size() < 2 || in[0] != 0x02) return false;
  const std::size_t len = in[1];
  if (len == 0 || len > kP256ScalarLen + 1 || in.size() < 2 + len) return false;
  ByteView v = in.subspan(2, len);
  if ((v[0] & 0x80) != 0) return false;                               // negative
  if (v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0) return false;  // a zero byte not needed
  if (v.size() > 1 && v[0] == 0) v = v.subspan(1);
  if (v.size() > kP256ScalarLen) return false;
  out.fill(0);
  std::memcpy(out.data() + (out.size() - v.size()), v.data(), v.size());
  in = in.subspan(2 + len);
  return true;
}

// ECDSA over `digest` (32 bytes) with `p`'s private key, in DER.
bool p256_sign(const PreparedP256& p, const std::uint8_t* digest, Bytes& out) {
  ct::EcdsaSig sig(ECDSA_do_sign(digest, 32, p.ec.get()));
  if (!sig) return false;
  P256Scalar r, s;
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), r.data(), static_cast<int>(r.size())) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), s.data(), static_cast<int>(s.size())) < 0)
    return false;
  std::uint8_t der[kMaxDerSignatureLen];
  std::size_t len = 2;
  len += put_der_integer(r, der + len);
  len += put_der_integer(s, der + len);
  der[0] = 0x30;
  der[1] = static_cast<std::uint8_t>(len - 2);
  out.assign(der, der + len);
  return true;
}

// Checks the DER signature `sig` over `digest` (32 bytes) under `p`'s public key.
bool p256_verify(const PreparedP256& p, ByteView sig, const std::uint8_t* digest) {
  if (sig.size() < 2 || sig[0] != 0x30 || sig[1] >= 0x80 || sig[1] != sig.size() - 2) return false;
  ByteView body = sig.subspan(2);
  P256Scalar r, s;
  if (!take_der_integer(body, r) || !take_der_integer(body, s) || !body.empty()) return false;
  ct::EcdsaSig parsed(ECDSA_SIG_new());
  ct::Bn r_bn(BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr));
  ct::Bn s_bn(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  if (!parsed || !r_bn || !s_bn || ECDSA_SIG_set0(parsed.get(), r_bn.get(), s_bn.get()) != 1)
    return false;
  (void)r_bn.release();  // owned by `parsed` now
  (void)s_bn.release();
  return ECDSA_do_verify(digest, 32, parsed.get(), p.ec.get()) == 1;
}
#pragma GCC diagnostic pop

// SHA-256 of `parts` hashed one after the other, as one message. OpenSSL's own SHA-256
// functions (deprecated in OpenSSL 3) keep their state on the stack: a digest context would be
// allocated and its provider state set up for each signature.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool sha256_of(std::span<const ByteView> parts, std::uint8_t out[32]) {
  SHA256_CTX ctx;
  bool ok = SHA256_Init(&ctx) == 1;
  for (ByteView p : parts) ok = ok && SHA256_Update(&ctx, p.data(), p.size()) == 1;
  ok = SHA256_Final(out, &ctx) == 1 && ok;
  secure_wipe(&ctx, sizeof(ctx));
  return ok;
}
#pragma GCC diagnostic pop

// The message of parts laid end to end, for a scheme that takes its message whole.
Bytes joined(std::span<const ByteView> parts) {
  std::size_t len = 0;
  for (ByteView p : parts) len += p.size();
  Bytes out;
  out.reserve(len);
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

Bytes random_bytes(std::size_t len) {
  Bytes out(len);
  if (len != 0 && RAND_bytes(out.data(), static_cast<int>(len)) != 1) std::abort();
  return out;
}

ReuseGuard random_reuse_guard() {
  ReuseGuard out;
  ct::pooled_random_bytes(out);
  return out;
}

// --- signatures ---

MlsResult<SignaturePrivateKey> SignaturePrivateKey::generate(SignatureScheme scheme) {
  if (scheme == SignatureScheme::Ed25519) {
    Bytes seed = random_bytes(ed25519::kSeedLen);
    auto key = from_bytes(scheme, seed);
    secure_wipe(seed.data(), seed.size());
    return key;
  }
  auto k = hpke::PrivateKey::generate(hpke::KemId::DhkemP256Sha256);
  if (!k) return fail(MlsError::Kind::Crypto, "P-256 key generation failed");
  return from_bytes(scheme, k->serialize().bytes());
}

MlsResult<SignaturePrivateKey> SignaturePrivateKey::from_bytes(SignatureScheme scheme,
                                                               ByteView priv) {
  SignaturePrivateKey out;
  out.scheme_ = scheme;
  out.priv_ = Secret(priv);
  if (scheme == SignatureScheme::Ed25519) {
    auto key = ed25519::SigningKey::from_seed(priv);
    if (!key) return fail(MlsError::Kind::Malformed, "Ed25519 private key is not 32 bytes");
    out.public_key_.assign(key->public_key().bytes.begin(), key->public_key().bytes.end());
    out.pkey_ = std::make_shared<ed25519::SigningKey>(std::move(*key));
    return out;
  }
  // The P-256 scalar is checked (range, length) and its public point computed by the HPKE key.
  auto k = hpke::PrivateKey::parse(hpke::KemId::DhkemP256Sha256, priv);
  if (!k) return fail(MlsError::Kind::Malformed, "P-256 private key out of range");
  out.public_key_.assign(k->public_key().begin(), k->public_key().end());
  ct::Pkey pkey = p256_key(out.public_key_, priv);
  std::shared_ptr<PreparedP256> prepared = pkey ? prepare_p256(std::move(pkey)) : nullptr;
  if (!prepared) return fail(MlsError::Kind::Crypto, "P-256 key import failed");
  prepared->key.reset();  // signing needs the EC key alone: no second copy of the scalar is kept
  out.pkey_ = std::move(prepared);
  return out;
}

MlsResult<Bytes> SignaturePrivateKey::sign(ByteView message) const {
  const ByteView parts[] = {message};
  return sign(parts);
}

MlsResult<Bytes> SignaturePrivateKey::sign(std::span<const ByteView> parts) const {
  if (scheme_ == SignatureScheme::Ed25519) {
    auto sig = static_cast<const ed25519::SigningKey*>(pkey_.get())
                   ->sign(parts.size() == 1 ? parts[0] : ByteView(joined(parts)));
    if (!sig) return fail(MlsError::Kind::Crypto, "Ed25519 signing failed");
    return Bytes(sig->begin(), sig->end());
  }
  std::uint8_t digest[32];
  Bytes out;
  const bool ok = sha256_of(parts, digest) &&
                  p256_sign(*static_cast<const PreparedP256*>(pkey_.get()), digest, out);
  if (!ok) return fail(MlsError::Kind::Crypto, "ECDSA signing failed");
  return out;
}

std::ostream& operator<<(std::ostream& os, const SignaturePrivateKey&) {
  return os << "<redacted>";
}

// P-256 verification keys imported once and kept, keyed by the exact bytes of the public key
// (the uncompressed and the compressed form of one point are two entries), so that the members'
// messages of a group are checked without decoding the sender's point every time. A key that does
// not import or fails the library's public-key check is not kept. At most kMaxVerificationKeys
// are held; a full cache starts again.
constexpr std::size_t kMaxVerificationKeys = 1024;

namespace {

// The kept verification key of `pub` with its verifying context (see PreparedP256).
std::shared_ptr<PreparedP256> prepared_verification_key(ByteView pub) {
  static std::mutex mu;
  // Looked up by the bytes in place (a view), so that finding a kept key allocates nothing.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  using Keys =
      std::unordered_map<std::string, std::shared_ptr<PreparedP256>, Hash, std::equal_to<>>;
  static Keys* keys = new Keys();  // never destroyed: a key may be in use while the program exits
  const std::string_view id(reinterpret_cast<const char*>(pub.data()), pub.size());
  {
    std::lock_guard lock(mu);
    if (auto it = keys->find(id); it != keys->end()) return it->second;
  }
  ct::Pkey imported = p256_key(pub, {});
  if (!imported) return nullptr;
  ct::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, imported.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  std::shared_ptr<PreparedP256> prepared = prepare_p256(std::move(imported));
  if (!prepared) return nullptr;
  std::lock_guard lock(mu);
  if (keys->size() >= kMaxVerificationKeys) keys->clear();
  return keys->try_emplace(std::string(id), std::move(prepared)).first->second;
}

}  // namespace

std::shared_ptr<evp_pkey_st> p256_verification_key(ByteView pub) {
  std::shared_ptr<PreparedP256> prepared = prepared_verification_key(pub);
  if (!prepared) return nullptr;
  return std::shared_ptr<EVP_PKEY>(prepared, prepared->key.get());
}

namespace {

// Checks `sig` over the message made of `parts` laid end to end.
bool verify_signature(SignatureScheme scheme, ByteView pub, std::span<const ByteView> parts,
                      ByteView sig) {
  if (scheme == SignatureScheme::Ed25519) {
    auto key = ed25519::PublicKey::from_bytes(pub);
    return key.has_value() && ed25519::verify(*key, joined(parts), sig).has_value();
  }
  // RFC 9420 sends P-256 keys uncompressed; compressed points (which some peers send) are read
  // too, since they name the same key.
  const bool uncompressed = pub.size() == 65 && pub[0] == 0x04;
  const bool compressed = pub.size() == 33 && (pub[0] == 0x02 || pub[0] == 0x03);
  if (!uncompressed && !compressed) return false;
  std::shared_ptr<PreparedP256> key = prepared_verification_key(pub);
  std::uint8_t digest[32];
  return key != nullptr && sha256_of(parts, digest) && p256_verify(*key, sig, digest);
}

}  // namespace

// --- suite ---

bool CipherSuite::supported(std::uint16_t id) {
  return id == 0x0001 || id == 0x0002 || id == 0xFE4C;
}

MlsResult<CipherSuite> CipherSuite::get(std::uint16_t id) {
  switch (id) {
    case 0x0001:
      return CipherSuite(
          id, {hpke::KemId::DhkemX25519Sha256, hpke::KdfId::HkdfSha256, hpke::AeadId::Aes128Gcm},
          SignatureScheme::Ed25519);
    case 0x0002:
      return CipherSuite(id, hpke::kMlsSuite2, SignatureScheme::EcdsaP256Sha256);
    case 0xFE4C:
      return CipherSuite(id, hpke::kMlsSuiteXWing, SignatureScheme::Ed25519);
    default:
      return fail(MlsError::Kind::Unsupported, "cipher suite " + std::to_string(id));
  }
}

Bytes CipherSuite::hash(ByteView data) const {
  Bytes out(32);
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    std::abort();
  return out;
}

Bytes CipherSuite::mac(ByteView key, ByteView data) const {
  Bytes out(32);
  const ByteView parts[] = {data};
  hmac_sha256(ct::HmacSha256Key(key), parts, out.data());
  return out;
}

bool CipherSuite::verify_mac(ByteView key, ByteView data, ByteView tag) const {
  const Bytes want = mac(key, data);
  return ct_equal(want, tag);
}

Secret CipherSuite::extract(ByteView salt, ByteView ikm) const {
  Secret out(hash_len());
  const ByteView parts[] = {ikm};
  hmac_sha256(ct::HmacSha256Key(salt), parts, out.mutable_bytes().data());
  return out;
}

Secret CipherSuite::expand(ByteView prk, ByteView info, std::size_t len) const {
  const ByteView parts[] = {info};
  return expand_parts(ct::HmacSha256Key(prk), parts, len);
}

Secret CipherSuite::expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                      std::size_t len) const {
  return expand_with_label(ct::HmacSha256Key(secret), label, context, len);
}

namespace {
// `{ [uint16 length;] opaque label<V> = "MLS 1.0 " + label; opaque content<V>; }` in its parts,
// so that it is hashed where they lie: KDFLabel with the length, SignContent without it.
struct LabeledContent {
  LabeledContent(std::optional<std::size_t> length, std::string_view label, ByteView content) {
    std::size_t from = 2;
    if (length) {
      head[0] = static_cast<std::uint8_t>(*length >> 8);
      head[1] = static_cast<std::uint8_t>(*length);
      from = 0;
    }
    const std::size_t label_len = encode_varint(kLabelPrefix.size() + label.size(), head + 2);
    parts[0] = ByteView(head + from, 2 - from + label_len);
    parts[1] =
        ByteView(reinterpret_cast<const std::uint8_t*>(kLabelPrefix.data()), kLabelPrefix.size());
    parts[2] = ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
    parts[3] = ByteView(content_len, encode_varint(content.size(), content_len));
    parts[4] = content;
  }
  LabeledContent(const LabeledContent&) = delete;
  LabeledContent& operator=(const LabeledContent&) = delete;

  std::uint8_t head[6];
  std::uint8_t content_len[4];
  ByteView parts[5];
};
}  // namespace

Secret CipherSuite::expand_with_label(const ct::HmacSha256Key& secret, std::string_view label,
                                      ByteView context, std::size_t len) const {
  const LabeledContent info(len, label, context);
  return expand_parts(secret, info.parts, len);
}

void CipherSuite::expand_with_label(const ct::HmacSha256Key& secret, std::string_view label,
                                    ByteView context, std::span<std::uint8_t> out) const {
  const LabeledContent info(out.size(), label, context);
  expand_parts(secret, info.parts, out);
}

Secret CipherSuite::derive_secret(ByteView secret, std::string_view label) const {
  return expand_with_label(secret, label, {}, hash_len());
}

Secret CipherSuite::derive_tree_secret(ByteView secret, std::string_view label,
                                       std::uint32_t generation, std::size_t len) const {
  return derive_tree_secret(ct::HmacSha256Key(secret), label, generation, len);
}

Secret CipherSuite::derive_tree_secret(const ct::HmacSha256Key& secret, std::string_view label,
                                       std::uint32_t generation, std::size_t len) const {
  const std::uint8_t g[4] = {
      static_cast<std::uint8_t>(generation >> 24), static_cast<std::uint8_t>(generation >> 16),
      static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation)};
  return expand_with_label(secret, label, ByteView(g, 4), len);
}

Bytes CipherSuite::ref_hash(std::string_view label, ByteView value) const {
  Writer w;
  w.opaque(label);
  w.opaque(value);
  return hash(w.bytes());
}

MlsResult<Bytes> CipherSuite::seal(ByteView key, ByteView nonce, ByteView aad,
                                   ByteView plaintext) const {
  if (key.size() != key_len() || nonce.size() != nonce_len())
    return fail(MlsError::Kind::Crypto, "AEAD key or nonce of the wrong length");
  ct::CipherCtx owned(aes128_gcm() != nullptr ? EVP_CIPHER_CTX_new() : nullptr);
  EVP_CIPHER_CTX* ctx = owned.get();
  Bytes out(plaintext.size() + kTagLen);
  int len = 0, fin = 0;
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx, aes128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      (aad.empty() ||
       EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + plaintext.size()) == 1;
  if (!ok) return fail(MlsError::Kind::Crypto, "AEAD seal failed");
  return out;
}

MlsResult<Bytes> CipherSuite::open(ByteView key, ByteView nonce, ByteView aad,
                                   ByteView ciphertext) const {
  if (key.size() != key_len() || nonce.size() != nonce_len())
    return fail(MlsError::Kind::Crypto, "AEAD key or nonce of the wrong length");
  if (ciphertext.size() < kTagLen) return fail(MlsError::Kind::BadTag, "ciphertext too short");
  const std::size_t pt_len = ciphertext.size() - kTagLen;
  Bytes out(pt_len);
  std::uint8_t tag[kTagLen];  // the library takes the expected tag through a mutable pointer
  std::memcpy(tag, ciphertext.data() + pt_len, kTagLen);
  ct::CipherCtx owned(aes128_gcm() != nullptr ? EVP_CIPHER_CTX_new() : nullptr);
  EVP_CIPHER_CTX* ctx = owned.get();
  int len = 0, fin = 0;
  bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx, aes128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      (aad.empty() ||
       EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(pt_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1;
  const bool authentic = ok && EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  if (!authentic) {
    secure_wipe(out.data(), out.size());
    return fail(MlsError::Kind::BadTag, "AEAD open failed");
  }
  return out;
}

namespace {
Bytes encrypt_context(std::string_view label, ByteView context) {
  Writer w;
  w.opaque(label_bytes(label));
  w.opaque(context);
  return w.take();
}
}  // namespace

MlsResult<HpkeCiphertext> CipherSuite::encrypt_with_label(ByteView public_key,
                                                          std::string_view label, ByteView context,
                                                          ByteView plaintext) const {
  auto sealed = hpke::seal(hpke_, public_key, encrypt_context(label, context), {}, plaintext);
  if (!sealed) return fail(MlsError::Kind::Crypto, "HPKE seal: " + sealed.error().text());
  return HpkeCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

MlsResult<Secret> CipherSuite::decrypt_with_label(const hpke::PrivateKey& key,
                                                  std::string_view label, ByteView context,
                                                  ByteView kem_output, ByteView ciphertext) const {
  auto pt = hpke::open(hpke_, kem_output, key, encrypt_context(label, context), {}, ciphertext);
  if (!pt) return fail(MlsError::Kind::BadTag, "HPKE open: " + pt.error().text());
  Secret out(*pt);
  secure_wipe(pt->data(), pt->size());
  return out;
}

MlsResult<hpke::PrivateKey> CipherSuite::derive_key_pair(ByteView secret) const {
  auto k = hpke::PrivateKey::derive(hpke_.kem, secret);
  if (!k) return fail(MlsError::Kind::Crypto, "HPKE DeriveKeyPair: " + k.error().text());
  return std::move(*k);
}

MlsResult<hpke::PrivateKey> CipherSuite::generate_key_pair() const {
  auto k = hpke::PrivateKey::generate(hpke_.kem);
  if (!k) return fail(MlsError::Kind::Crypto, "HPKE key generation: " + k.error().text());
  return std::move(*k);
}

MlsResult<hpke::PrivateKey> CipherSuite::parse_private_key(ByteView priv) const {
  auto k = hpke::PrivateKey::parse(hpke_.kem, priv);
  if (!k) return fail(MlsError::Kind::Malformed, "HPKE private key: " + k.error().text());
  return std::move(*k);
}

MlsResult<SignaturePrivateKey> CipherSuite::generate_signature_key() const {
  return SignaturePrivateKey::generate(sig_);
}

MlsResult<SignaturePrivateKey> CipherSuite::signature_key(ByteView priv) const {
  return SignaturePrivateKey::from_bytes(sig_, priv);
}

MlsResult<Bytes> CipherSuite::sign_with_label(const SignaturePrivateKey& key,
                                              std::string_view label, ByteView content) const {
  if (key.scheme() != sig_)
    return fail(MlsError::Kind::InvalidState, "signature key of another scheme than the suite's");
  const LabeledContent signed_content(std::nullopt, label, content);
  return key.sign(signed_content.parts);
}

MlsResult<void> CipherSuite::verify_with_label(ByteView public_key, std::string_view label,
                                               ByteView content, ByteView signature) const {
  const LabeledContent signed_content(std::nullopt, label, content);
  if (!verify_signature(sig_, public_key, signed_content.parts, signature))
    return fail(MlsError::Kind::BadSignature, std::string(label));
  return {};
}

}  // namespace parlanx::crypto::mls
