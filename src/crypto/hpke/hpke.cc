// Key schedule, encryption contexts and the single-shot API of HPKE.
#include "crypto/hpke/hpke.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>

#include "crypto/hpke/internal.h"

namespace parlanx::crypto::hpke {
namespace {

using internal::make_error;

// Turns a KEM shared secret into an encryption context and runs messages through it. A set-up
// function checks the suite and options, gets the shared secret from internal::encap or
// internal::decap and hands it to ContextFactory::key_schedule, which derives the AEAD key, base
// nonce and exporter secret into a Context::Impl. Context::seal and Context::open combine the base
// nonce with the sequence number kept there, so both sides must process messages in the same
// order. The single-shot functions do one set-up and one message on a context they then discard.
constexpr std::string_view kVersionLabel = "HPKE-v1";
// OpenSSL's default nonce length for the three ciphers below is also 12, so seal and open set no
// IV length.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The fetched reference is not released: kdf_hash keeps it in a static for the life of the
// process.
const EVP_MD* fetch_md(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // SHA-2 is in every OpenSSL 3 default provider
  return md;
}

// A missing cipher ends the process, which leaves a null pointer free to mean export-only in
// AeadParams.
const EVP_CIPHER* fetch_cipher(const char* name) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) std::abort();
  return c;
}

struct AeadParams {
  const EVP_CIPHER* cipher;  // null for export-only
  std::size_t nk;
};

// Each cipher is fetched at the first call that needs it and then reused; C++ initialises a
// function-local static once, even under concurrent calls. A number outside the enum falls through
// the switch to the error, which knows just this one id and sets the others to 0.
std::expected<AeadParams, HpkeError> aead_params(AeadId aead) {
  switch (aead) {
    case AeadId::Aes128Gcm: {
      static const EVP_CIPHER* c = fetch_cipher("AES-128-GCM");
      return AeadParams{c, 16};
    }
    case AeadId::Aes256Gcm: {
      static const EVP_CIPHER* c = fetch_cipher("AES-256-GCM");
      return AeadParams{c, 32};
    }
    case AeadId::ChaCha20Poly1305: {
      static const EVP_CIPHER* c = fetch_cipher("ChaCha20-Poly1305");
      return AeadParams{c, 32};
    }
    case AeadId::ExportOnly:
      return AeadParams{nullptr, 0};
  }
  return std::unexpected(
      make_error(HpkeError::UnsupportedSuite{0, 0, static_cast<std::uint16_t>(aead)}));
}

// The 10-byte id goes into the labelled inputs of the key schedule and of export_secret, so
// another suite derives other values from the same secret. For kMlsSuite2 it is 'HPKE' followed by
// 00 10 00 01 00 01.
std::vector<std::uint8_t> hpke_suite_id(const Suite& s) {
  std::vector<std::uint8_t> id = {'H', 'P', 'K', 'E'};
  internal::append_be(id, static_cast<std::uint16_t>(s.kem), 2);
  internal::append_be(id, static_cast<std::uint16_t>(s.kdf), 2);
  internal::append_be(id, static_cast<std::uint16_t>(s.aead), 2);
  return id;
}

// Must pass before key_schedule runs, which dereferences the kdf_hash and aead_params results
// untested. Those lookups report only their own id, so the error is built here with all three.
std::expected<void, HpkeError> check_suite(const Suite& s) {
  const HpkeError unsupported = make_error(HpkeError::UnsupportedSuite{
      static_cast<std::uint16_t>(s.kem), static_cast<std::uint16_t>(s.kdf),
      static_cast<std::uint16_t>(s.aead)});
  if (!kem_sizes(s.kem) || !internal::kdf_hash(s.kdf) || !aead_params(s.aead))
    return std::unexpected(unsupported);
  return {};
}

// HMAC in one call; the key may be empty.
void hmac(const internal::Hash& h, std::span<const std::uint8_t> key,
          std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  // An empty HMAC key is the same as a key of zeros (RFC 2104 pads keys with zeros).
  static const std::uint8_t kZeros[EVP_MAX_MD_SIZE] = {};
  unsigned int len = 0;
  const std::uint8_t* k = key.empty() ? kZeros : key.data();
  // The substitute key is one hash length, at most 64 bytes, so it fits both kZeros and the HMAC
  // block.
  const int klen = key.empty() ? static_cast<int>(h.nh) : static_cast<int>(key.size());
  // HMAC writes the full digest without knowing the size of the span, so out needs room for nh
  // bytes.
  if (HMAC(h.md, k, klen, data.data(), data.size(), out.data(), &len) == nullptr || len != h.nh)
    std::abort();  // only allocation failure gets here
}

// Reads the mode off the options that are filled in. Either sender field counts as authentication,
// because each set-up function has already refused the field that belongs to the other role. A PSK
// together with a sender_key gives AuthPsk.
Mode mode_of(const ModeOptions& o) {
  const bool psk = !o.psk.empty();
  const bool auth = o.sender_key != nullptr || !o.sender_public_key.empty();
  if (psk && auth) return Mode::AuthPsk;
  if (psk) return Mode::Psk;
  if (auth) return Mode::Auth;
  return Mode::Base;
}

}  // namespace

// ---- KDF ----

namespace internal {

// Writes the w low bytes of n, most significant first, and drops higher ones: append_be(out,
// 0x0020, 2) pushes 00, then 20. Keep w at 8 or less, since a shift by 64 bits is undefined.
void append_be(std::vector<std::uint8_t>& out, std::uint64_t n, std::size_t w) {
  for (std::size_t i = w; i-- > 0;) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

// The input must not point into out, because resize may move the storage and leave the span
// dangling.
void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> in) {
  const std::size_t old = out.size();
  out.resize(old + in.size());
  // An empty span may hold a null pointer, which memcpy does not allow even for zero bytes.
  if (!in.empty()) std::memcpy(out.data() + old, in.data(), in.size());
}

std::expected<Hash, HpkeError> kdf_hash(KdfId kdf) {
  switch (kdf) {
    case KdfId::HkdfSha256: {
      static const EVP_MD* md = fetch_md("SHA256");
      return Hash{md, 32};
    }
    case KdfId::HkdfSha384: {
      static const EVP_MD* md = fetch_md("SHA384");
      return Hash{md, 48};
    }
    case KdfId::HkdfSha512: {
      static const EVP_MD* md = fetch_md("SHA512");
      return Hash{md, 64};
    }
  }
  return std::unexpected(
      make_error(HpkeError::UnsupportedSuite{0, static_cast<std::uint16_t>(kdf), 0}));
}

// HKDF-Extract with the salt as HMAC key and the joined buffer as message. The nh-byte result is
// the prk that labeled_expand takes.
ct::SecretBytes labeled_extract(const Hash& hash, std::span<const std::uint8_t> suite_id,
                                std::span<const std::uint8_t> salt, std::string_view label,
                                std::span<const std::uint8_t> ikm) {
  // labeled_ikm = "HPKE-v1" || suite_id || label || ikm; it holds the secret, so it is wiped.
  ct::SecretBytes labeled(kVersionLabel.size() + suite_id.size() + label.size() + ikm.size());
  std::uint8_t* p = labeled.mutable_bytes().data();
  // The peer hashes the same four parts in this order, so changing it breaks agreement. The buffer
  // was sized as their sum, and p ends exactly at its end.
  for (auto part : {as_bytes(kVersionLabel), suite_id, as_bytes(label), ikm}) {
    if (!part.empty()) std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  ct::SecretBytes prk(hash.nh);
  hmac(hash, salt, labeled.bytes(), prk.mutable_bytes());
  return prk;
}

// The requested length is the first field of the hashed info, so a short result is not a prefix of
// a longer one. A len of 0 gives an empty result.
std::expected<ct::SecretBytes, HpkeError> labeled_expand(
    const Hash& hash, std::span<const std::uint8_t> suite_id, std::span<const std::uint8_t> prk,
    std::string_view label, std::span<const std::uint8_t> info, std::size_t len) {
  // The one-byte block counter allows 255 blocks: 8160 bytes with SHA-256, while 8161 is refused.
  // The limit also keeps len within its two-byte field.
  if (len > 255 * hash.nh)
    return std::unexpected(make_error(HpkeError::ExportTooLong{len, 255 * hash.nh}));
  std::vector<std::uint8_t> labeled_info;
  append_be(labeled_info, len, 2);
  internal::append_bytes(labeled_info, as_bytes(kVersionLabel));
  internal::append_bytes(labeled_info, suite_id);
  internal::append_bytes(labeled_info, as_bytes(label));
  internal::append_bytes(labeled_info, info);

  // HKDF-Expand: T(i) = HMAC(prk, T(i-1) || info || i).
  ct::SecretBytes out(len);
  // Sized for the longest round: previous block, info and counter byte. Round 1 has no previous
  // block and uses nh bytes less.
  ct::SecretBytes block(hash.nh + labeled_info.size() + 1);
  ct::SecretBytes t(hash.nh);
  std::size_t done = 0;
  // A byte is enough for i: at the largest len, done reaches len in round 255, before the wrapped
  // value could be used. For 48 bytes with SHA-256, round 1 copies 32 and round 2 copies 16.
  for (std::uint8_t i = 1; done < len; ++i) {
    auto b = block.mutable_bytes();
    const std::size_t prev = i == 1 ? 0 : hash.nh;
    std::memcpy(b.data(), t.bytes().data(), prev);
    std::memcpy(b.data() + prev, labeled_info.data(), labeled_info.size());
    b[prev + labeled_info.size()] = i;
    hmac(hash, prk, b.first(prev + labeled_info.size() + 1), t.mutable_bytes());
    const std::size_t n = std::min(hash.nh, len - done);
    std::memcpy(out.mutable_bytes().data() + done, t.bytes().data(), n);
    done += n;
  }
  return out;
}

}  // namespace internal

// ---- Context ----

struct ContextFactory {
  // Both sides get the same secrets when suite, mode, shared secret, info and PSK agree; a
  // mismatch is not noticed here and shows when open fails. Context names this struct as a friend,
  // which gives it the private constructor.
  static std::expected<Context, HpkeError> key_schedule(const Suite& suite, Context::Role role,
                                                        Mode mode,
                                                        const ct::SecretBytes& shared_secret,
                                                        std::span<const std::uint8_t> info,
                                                        const ModeOptions& o) {
    if (o.psk.empty() != o.psk_id.empty())
      return std::unexpected(make_error(HpkeError::InconsistentPsk{}));
    const internal::Hash hash = *internal::kdf_hash(suite.kdf);
    const AeadParams aead = *aead_params(suite.aead);
    const auto suite_id = hpke_suite_id(suite);

    // Hashing the PSK id and info to a fixed length keeps the boundary between them in ksc
    // unambiguous. With SHA-256, ksc is 1 + 32 + 32 = 65 bytes.
    const ct::SecretBytes psk_id_hash =
        internal::labeled_extract(hash, suite_id, {}, "psk_id_hash", o.psk_id);
    const ct::SecretBytes info_hash =
        internal::labeled_extract(hash, suite_id, {}, "info_hash", info);
    std::vector<std::uint8_t> ksc = {static_cast<std::uint8_t>(mode)};
    internal::append_bytes(ksc, psk_id_hash.bytes());
    internal::append_bytes(ksc, info_hash.bytes());
    // The shared secret is the salt and the PSK the input key material. Without a PSK the step
    // still runs, over the labels alone.
    const ct::SecretBytes secret =
        internal::labeled_extract(hash, suite_id, shared_secret.bytes(), "secret", o.psk);

    auto impl = std::make_unique<Context::Impl>();
    impl->suite = suite;
    impl->role = role;
    // An export-only suite leaves key and base_nonce unset, so seal and open must test for it
    // before they use them.
    if (aead.cipher != nullptr) {
      auto key = internal::labeled_expand(hash, suite_id, secret.bytes(), "key", ksc, aead.nk);
      auto nonce =
          internal::labeled_expand(hash, suite_id, secret.bytes(), "base_nonce", ksc, kNonceLen);
      if (!key || !nonce) return std::unexpected(make_error(HpkeError::Crypto{"key schedule"}));
      impl->key = std::move(*key);
      impl->base_nonce = std::move(*nonce);
    }
    // Derived for export-only suites too, so export_secret needs no check of the AEAD.
    auto exp = internal::labeled_expand(hash, suite_id, secret.bytes(), "exp", ksc, hash.nh);
    if (!exp) return std::unexpected(make_error(HpkeError::Crypto{"key schedule"}));
    impl->exporter_secret = std::move(*exp);
    return Context(std::move(impl));
  }
};

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defined here because unique_ptr needs the complete Impl
// from internal.h. A moved-from Context holds no Impl: assign to it or destroy it, but call
// nothing else.
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() = default;

Suite Context::suite() const {
  return impl_->suite;
}
Context::Role Context::role() const {
  return impl_->role;
}
std::uint64_t Context::sequence_number() const {
  return impl_->seq;
}

namespace {

// nonce = base_nonce XOR I2OSP(seq, Nn)
std::array<std::uint8_t, kNonceLen> compute_nonce(const Context::Impl& c) {
  std::array<std::uint8_t, kNonceLen> nonce;
  std::memcpy(nonce.data(), c.base_nonce.bytes().data(), kNonceLen);
  // XORs the counter, big-endian, into the last 8 of the 12 bytes; the first 4 stay as derived.
  // With seq 0x0102, byte 11 is XORed with 02 and byte 10 with 01.
  for (std::size_t i = 0; i < 8; ++i)
    nonce[kNonceLen - 1 - i] ^= static_cast<std::uint8_t>(c.seq >> (8 * i));
  return nonce;
}

}  // namespace

// Returns the ciphertext with the 16-byte tag appended, so an empty plaintext gives 16 bytes.
std::expected<std::vector<std::uint8_t>, HpkeError> Context::seal(
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  // Dereferenced untested, because the set-up functions build a Context only after check_suite has
  // passed.
  const AeadParams aead = *aead_params(impl_->suite.aead);
  if (aead.cipher == nullptr) return std::unexpected(make_error(HpkeError::ExportOnly{}));
  if (impl_->role != Role::Sender)
    return std::unexpected(make_error(HpkeError::Misuse{"seal on a recipient context"}));
  // The sequence number may not wrap: the last value is never used, so a nonce never repeats.
  if (impl_->seq == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(make_error(HpkeError::MessageLimitReached{}));
  // The EVP calls take lengths as int, so the casts below need this bound.
  if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      aad.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(make_error(HpkeError::Crypto{"message too long"}));
  const auto nonce = compute_nonce(*impl_);
  std::vector<std::uint8_t> out(plaintext.size() + kTagLen);
  const ct::CipherCtx owned(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = owned.get();
  int len = 0, fin = 0;
  // OpenSSL needs this order: key and nonce, aad (marked by a null output), plaintext, final, and
  // only then the tag. The chain stops at the first failing step.
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex2(ctx, aead.cipher, impl_->key.bytes().data(), nonce.data(), nullptr) ==
          1 &&
      (aad.empty() ||
       EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + plaintext.size()) == 1;
  if (!ok) return std::unexpected(make_error(HpkeError::Crypto{"seal"}));
  ++impl_->seq;
  return out;
}

std::expected<std::vector<std::uint8_t>, HpkeError> Context::open(
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext) {
  const AeadParams aead = *aead_params(impl_->suite.aead);
  if (aead.cipher == nullptr) return std::unexpected(make_error(HpkeError::ExportOnly{}));
  if (impl_->role != Role::Recipient)
    return std::unexpected(make_error(HpkeError::Misuse{"open on a sender context"}));
  if (impl_->seq == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(make_error(HpkeError::MessageLimitReached{}));
  // Without this test pt_len would wrap to a huge value. Exactly 16 bytes passes and stands for an
  // empty plaintext.
  if (ciphertext.size() < kTagLen) return std::unexpected(make_error(HpkeError::OpenFailed{}));
  if (ciphertext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      aad.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(make_error(HpkeError::OpenFailed{}));
  const std::size_t pt_len = ciphertext.size() - kTagLen;
  const auto nonce = compute_nonce(*impl_);
  std::vector<std::uint8_t> out(pt_len);
  std::array<std::uint8_t, kTagLen> tag;
  // The control call takes a non-const pointer, so the tag is copied out of the const input.
  std::memcpy(tag.data(), ciphertext.data() + pt_len, kTagLen);
  const ct::CipherCtx owned(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = owned.get();
  int len = 0, fin = 0;
  // A null output makes EVP_DecryptUpdate treat its input as aad. An empty vector's data() may be
  // null, so dummy is passed when there is no plaintext.
  std::uint8_t dummy = 0;
  // EVP_DecryptFinal_ex compares the tag, so the tag is set before it, and the bytes in out are
  // unauthenticated until it returns 1.
  const bool ok = ctx != nullptr &&
                  EVP_DecryptInit_ex2(ctx, aead.cipher, impl_->key.bytes().data(), nonce.data(),
                                      nullptr) == 1 &&
                  (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(),
                                                    static_cast<int>(aad.size())) == 1) &&
                  EVP_DecryptUpdate(ctx, pt_len == 0 ? &dummy : out.data(), &len, ciphertext.data(),
                                    static_cast<int>(pt_len)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  if (!ok) {
    // Never hand out plaintext that did not authenticate.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(make_error(HpkeError::OpenFailed{}));
  }
  // A damaged message uses up no number, so the genuine one can still be opened afterwards. Lost
  // or reordered messages are not skipped: at seq 5, only the sender's sixth message opens.
  ++impl_->seq;
  return out;
}

// Does not depend on seq, so the same exporter_context and len give the same bytes at each call
// and on both sides.
std::expected<ct::SecretBytes, HpkeError> Context::export_secret(
    std::span<const std::uint8_t> exporter_context, std::size_t len) const {
  const internal::Hash hash = *internal::kdf_hash(impl_->suite.kdf);
  return internal::labeled_expand(hash, hpke_suite_id(impl_->suite), impl_->exporter_secret.bytes(),
                                  "sec", exporter_context, len);
}

// ---- Set-up ----

std::expected<SenderContext, HpkeError> setup_sender_derand(
    Suite suite, std::span<const std::uint8_t> recipient_public_key,
    std::span<const std::uint8_t> info, std::span<const std::uint8_t> randomness,
    const ModeOptions& options) {
  if (auto r = check_suite(suite); !r) return std::unexpected(r.error());
  // With this field set, mode_of would choose an authenticated mode although encap had mixed in no
  // sender key.
  if (!options.sender_public_key.empty())
    return std::unexpected(make_error(HpkeError::Misuse{"sender_public_key is for the recipient"}));
  // Tested before encap, so inconsistent options cost no key operation.
  if (options.psk.empty() != options.psk_id.empty())
    return std::unexpected(make_error(HpkeError::InconsistentPsk{}));
  auto e = internal::encap(suite.kem, recipient_public_key, options.sender_key, randomness);
  if (!e) return std::unexpected(e.error());
  auto ctx = ContextFactory::key_schedule(suite, Context::Role::Sender, mode_of(options),
                                          e->shared_secret, info, options);
  if (!ctx) return std::unexpected(ctx.error());
  return SenderContext{std::move(e->enc), std::move(*ctx)};
}

// Empty randomness makes encap draw from the system generator, also for a direct caller of
// setup_sender_derand.
std::expected<SenderContext, HpkeError> setup_sender(
    Suite suite, std::span<const std::uint8_t> recipient_public_key,
    std::span<const std::uint8_t> info, const ModeOptions& options) {
  return setup_sender_derand(suite, recipient_public_key, info, {}, options);
}

// Success does not prove that the keys match: with a DHKEM, another valid enc also yields a shared
// secret, and the mismatch appears at the first open.
std::expected<Context, HpkeError> setup_recipient(Suite suite, std::span<const std::uint8_t> enc,
                                                  const PrivateKey& recipient_key,
                                                  std::span<const std::uint8_t> info,
                                                  const ModeOptions& options) {
  if (auto r = check_suite(suite); !r) return std::unexpected(r.error());
  // A sender_key would set an authenticated mode here, while decap looks at sender_public_key
  // alone.
  if (options.sender_key != nullptr)
    return std::unexpected(make_error(HpkeError::Misuse{"sender_key is for the sender"}));
  if (options.psk.empty() != options.psk_id.empty())
    return std::unexpected(make_error(HpkeError::InconsistentPsk{}));
  auto ss = internal::decap(suite.kem, enc, recipient_key, options.sender_public_key);
  if (!ss) return std::unexpected(ss.error());
  return ContextFactory::key_schedule(suite, Context::Role::Recipient, mode_of(options), *ss, info,
                                      options);
}

std::expected<Sealed, HpkeError> seal(Suite suite,
                                      std::span<const std::uint8_t> recipient_public_key,
                                      std::span<const std::uint8_t> info,
                                      std::span<const std::uint8_t> aad,
                                      std::span<const std::uint8_t> plaintext,
                                      const ModeOptions& options) {
  auto s = setup_sender(suite, recipient_public_key, info, options);
  if (!s) return std::unexpected(s.error());
  // This local hides the namespace ct for the rest of the function.
  auto ct = s->context.seal(aad, plaintext);
  if (!ct) return std::unexpected(ct.error());
  return Sealed{std::move(s->enc), std::move(*ct)};
}

// Handles only the message with sequence number 0 and repeats the private-key operation at each
// call. For a longer exchange, keep the context that setup_recipient returns.
std::expected<std::vector<std::uint8_t>, HpkeError> open(
    Suite suite, std::span<const std::uint8_t> enc, const PrivateKey& recipient_key,
    std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> ciphertext, const ModeOptions& options) {
  auto ctx = setup_recipient(suite, enc, recipient_key, info, options);
  if (!ctx) return std::unexpected(ctx.error());
  return ctx->open(aad, ciphertext);
}

}  // namespace parlanx::crypto::hpke
