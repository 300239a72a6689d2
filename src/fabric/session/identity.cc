/*
 * Signs and stamps the headers of outbound session messages and checks those of inbound control
 * messages. On the way out, a batch gets one identity token, and its control messages get a
 * signature over the header integrity bytes, by a scheme chosen from the public key's length. On
 * the way in, the guard verifies token and signature, then the pinned subject, then the message
 * id, and records a pin or an id only after the earlier steps have passed. It also stores replies
 * under source, id and content digest, so a repeated request can be answered from memory. Its maps
 * are paired with order lists that must change together, and it takes no lock of its own.
 */
#include "fabric/session/identity.h"

#include <algorithm>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "common/json/document.h"
#include "crypto/ed25519/ed25519.h"
#include "crypto/encoding/base64.h"
#include "crypto/mls/cipher_suite.h"
#include "fabric/mls/identity_provider.h"
#include "fabric/proto/codec.h"
#include "fabric/proto/header_integrity.h"
#include "fabric/session/internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace {

using Bytes = std::vector<std::uint8_t>;

// These deleters let unique_ptr own the OpenSSL objects, so every early return below frees what
// was built up to that point.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Clears the number's memory before freeing it, because the BIGNUM held this way is a private
// scalar.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// p256_key builds a P-256 key from a SEC1 public point and, when given, a private scalar.
Pkey p256_key(std::span<const std::uint8_t> pub, const BIGNUM* priv) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // The builder keeps references to the pushed data, so `pub` and `priv` must stay alive until
  // OSSL_PARAM_BLD_to_param has copied them. The length 0 makes OpenSSL measure the group name
  // itself.
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()))
    return nullptr;
  if (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)) return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1)
    return nullptr;
  // Takes ownership at once, so the key is freed if the check below refuses it.
  Pkey key(raw);
  // The check rejects a public point that does not belong to the curve, so a caller gets either a
  // usable key or null.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// strict_der: a DER SEQUENCE of two INTEGERs of at most 32 bytes each, nothing after it.
bool strict_der(std::span<const std::uint8_t> sig) {
  // Two 32-byte integers need at most 72 bytes: 2 for the SEQUENCE header and 2 + 33 for each
  // INTEGER, whose extra zero byte keeps a set top bit from reading as a minus sign. A 73-byte
  // input passes this bound but fails the later steps, as no allowed pair re-encodes to that
  // length.
  if (sig.empty() || sig.size() > 72 + 1) return false;
  const unsigned char* p = sig.data();
  std::unique_ptr<ECDSA_SIG, SigFree> s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  // d2i moves `p` past what it parsed, so any distance left to the end means trailing bytes.
  if (!s || p != sig.data() + sig.size()) return false;
  const BIGNUM* r = ECDSA_SIG_get0_r(s.get());
  const BIGNUM* sv = ECDSA_SIG_get0_s(s.get());
  if (BN_num_bytes(r) > 32 || BN_num_bytes(sv) > 32) return false;
  unsigned char* out = nullptr;
  // Encoding the parsed pair again and comparing it with the input refuses every other spelling of
  // the same numbers, such as a needlessly long length field. With `out` null, i2d allocates the
  // buffer, which is why it is freed below. On failure `len` is not positive and cannot equal the
  // size of a non-empty input, so `out` is then never read.
  int len = i2d_ECDSA_SIG(s.get(), &out);
  bool same = len == static_cast<int>(sig.size()) && std::equal(sig.begin(), sig.end(), out);
  OPENSSL_free(out);
  return same;
}

// Signs in two passes: with no output buffer OpenSSL reports the largest possible size, and the
// second pass writes the signature and its real length. DER signatures vary in length, so without
// the final resize a 70-byte signature in a 72-byte buffer would carry two stray bytes, and
// strict_der would refuse it.
auth::AuthResult<Bytes> sign_p256(const Pkey& key, std::span<const std::uint8_t> aad) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, aad.data(), aad.size()) != 1)
    return std::unexpected(auth::AuthError::MlsKeyGenerationFailed{});
  Bytes sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, aad.data(), aad.size()) != 1)
    return std::unexpected(auth::AuthError::MlsKeyGenerationFailed{});
  sig.resize(len);
  return sig;
}
}  // namespace

auth::AuthResult<Bytes> sign_header_aad(std::span<const std::uint8_t> aad,
                                        std::span<const std::uint8_t> secret,
                                        std::span<const std::uint8_t> public_key) {
  const auth::AuthError fail = auth::AuthError::MlsKeyGenerationFailed{};
  if (public_key.size() == 32) {
    // Both accepted forms begin with the seed, so the key is derived from the first 32 bytes
    // either way.
    if (secret.size() != 32 && secret.size() != 64) return std::unexpected(fail);
    auto key = crypto::ed25519::SigningKey::from_seed(secret.first(32));
    if (!key) return std::unexpected(fail);
    // In the 64-byte form the second half must equal the public key derived from the seed; a
    // mismatched pair fails here instead of producing a signature.
    if (secret.size() == 64 &&
        !std::equal(secret.begin() + 32, secret.end(), key->public_key().bytes.begin()))
      return std::unexpected(fail);
    auto sig = key->sign(aad);
    if (!sig) return std::unexpected(fail);
    return Bytes(sig->begin(), sig->end());
  }
  // These are the SEC1 point sizes: 33 is a prefix byte and x, 65 is a prefix byte with x and y.
  if (public_key.size() == 33 || public_key.size() == 65) {
    Pkey key;
    // Length tells the two secret forms apart: up to 32 bytes is read as a bare scalar, which may
    // have lost leading zeros, and anything longer as an encoded key.
    if (secret.size() <= 32) {
      std::unique_ptr<BIGNUM, BnFree> d(
          BN_bin2bn(secret.data(), static_cast<int>(secret.size()), nullptr));
      // An empty secret converts to zero as well, so this refuses both an empty and an all-zero
      // scalar.
      if (!d || BN_is_zero(d.get())) return std::unexpected(fail);
      key = p256_key(public_key, d.get());
    } else {
      const unsigned char* p = secret.data();
      key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(secret.size())));
      // The automatic decoder also accepts other key types, such as RSA; those are dropped here
      // and end in the null check below.
      if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) key.reset();
    }
    if (!key) return std::unexpected(fail);
    return sign_p256(key, aad);
  }
  return std::unexpected(fail);
}

// Selects the scheme by key length just as sign_header_aad does, so the two must change together.
// A key of any other length is refused whatever the signature.
auth::AuthResult<void> verify_header_aad(std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> signature,
                                         std::span<const std::uint8_t> public_key) {
  const auth::AuthError invalid = auth::AuthError::TokenInvalid{};
  if (public_key.size() == 32) {
    auto key = crypto::ed25519::PublicKey::from_bytes(public_key);
    if (!key || signature.size() != 64) return std::unexpected(invalid);
    if (!crypto::ed25519::verify(*key, aad, signature)) return std::unexpected(invalid);
    return {};
  }
  if (public_key.size() == 33 || public_key.size() == 65) {
    auto key = crypto::mls::p256_verification_key(public_key);
    if (!key) return std::unexpected(auth::AuthError::MlsKeyGenerationFailed{});
    // Runs before OpenSSL sees the signature, so a given pair of numbers is accepted in one
    // encoding only.
    if (!strict_der(signature)) return std::unexpected(invalid);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value for other
    // errors, so the test is against 1 and not for truth.
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestVerify(md.get(), signature.data(), signature.size(), aad.data(), aad.size()) != 1)
      return std::unexpected(invalid);
    return {};
  }
  return std::unexpected(invalid);
}

SessionResult<void> sign_control_header(proto::Message& message, const TokenProvider& provider) {
  // Types up to 4 are data messages: they succeed unchanged, and the provider is not asked for a
  // key.
  if (proto::to_i32(message.get_session_message_type()) <= 4) return {};
  auto pair = provider.mls_key_pair();
  if (!pair)
    return std::unexpected(SessionError::SignatureKeyCollectionFailedWithAuthErr{pair.error()});
  if (pair->secret_key.empty() || pair->public_key.empty())
    return std::unexpected(SessionError::SignatureKeyIsEmpty{});
  // The bytes are built from the message as it stands now, so a header field they cover must have
  // its final value before this call.
  const Bytes aad = proto::build_header_integrity_aad(message);
  auto sig = sign_header_aad(aad, pair->secret_key.bytes(), pair->public_key);
  if (!sig) return std::unexpected(SessionError::Auth{sig.error()});
  message.get_kova_header_mut().e2e_header_sig = std::move(*sig);
  return {};
}

namespace {
// has_fabric_bound: whether any item of `batch` leaves for the fabric (a batch only delivered to
// the application carries no token, and none is made for it).
bool has_fabric_bound(const SessionOutputBatch& batch) {
  return std::ranges::any_of(batch,
                             [](const auto& o) { return std::holds_alternative<ToKova>(o); });
}
}  // namespace

// The token is fetched before any item is touched, so a provider failure leaves the batch as it
// was.
SessionResult<void> stamp_identity(SessionOutputBatch& batch, const TokenProvider& provider) {
  if (!has_fabric_bound(batch)) return {};
  auto token = provider.get_token();
  if (!token) return std::unexpected(SessionError::Auth{token.error()});
  for (auto& o : batch)
    if (auto* k = std::get_if<ToKova>(&o)) k->message.get_kova_header_mut().identity = *token;
  return {};
}

// Works in two passes: first every fabric-bound item is stamped and its old values are saved, then
// the control messages are signed. A signing failure in the second pass undoes both for the whole
// batch, including items already signed.
SessionResult<void> stamp_and_sign(SessionOutputBatch& batch, const TokenProvider& provider) {
  // Only the headers' identity and signature change: what they held is set aside, and put back
  // when a control message cannot be signed, so that the batch is then as it was.
  struct Held {
    std::string identity;
    std::optional<Bytes> sig;
  };
  if (!has_fabric_bound(batch)) return {};
  auto token = provider.get_token();
  if (!token) return std::unexpected(SessionError::Auth{token.error()});
  std::vector<Held> held;
  held.reserve(batch.size());
  for (auto& o : batch)
    if (auto* k = std::get_if<ToKova>(&o)) {
      auto& h = k->message.get_kova_header_mut();
      // std::exchange writes the new token and hands back the old one in one step. The signature
      // is copied, not moved, because a data message is never signed here and must keep what it
      // had.
      held.push_back(Held{std::exchange(h.identity, *token), h.e2e_header_sig});
    }
  for (auto& o : batch) {
    auto* k = std::get_if<ToKova>(&o);
    if (!k || !k->message.is_publish()) continue;
    auto r = sign_control_header(k->message, provider);
    if (r) continue;
    // `held` has one entry per ToKova item in batch order, so the undo loop must use the same
    // filter and advance only on those. For ToKova, ToApp, ToKova it holds two entries, and the
    // ToApp in the middle takes none.
    auto back = held.begin();
    for (auto& item : batch)
      if (auto* kk = std::get_if<ToKova>(&item)) {
        auto& h = kk->message.get_kova_header_mut();
        h.identity = std::move(back->identity);
        h.e2e_header_sig = std::move(back->sig);
        ++back;
      }
    return r;
  }
  return {};
}

// The items for the application keep their relative order, and the others are destroyed with the
// by-value batch.
SessionResult<SessionOutputBatch> keep_released(SessionOutputBatch batch, SessionError error) {
  SessionOutputBatch kept;
  for (auto& o : batch)
    if (std::holds_alternative<ToApp>(o)) kept.push_back(std::move(o));
  if (kept.empty()) return std::unexpected(std::move(error));
  // The caller gets a success from here on, so the error is logged, as it is not returned.
  log::debug(internal::kControllerTarget,
             "outbound messages could not be protected, none sent; delivering what was received",
             {{"error", error.chain()}});
  return kept;
}

// The coroutine holds references across its waits, so `message` and `verifier` must outlive the
// awaitable. The signing key is taken from the claims only after the token has been verified,
// which ties the header signature to the token's holder.
boost::asio::awaitable<auth::AuthResult<std::optional<VerifiedSender>>> verify_identity(
    const proto::Message& message, const TokenVerifier& verifier) {
  using R = auth::AuthResult<std::optional<VerifiedSender>>;
  const std::string token = message.get_kova_header().identity;
  // Tries the form that does not wait first. Any failure there only leads to the full
  // verification, whose error is the one reported.
  if (!verifier.try_verify(token)) {
    auto v = co_await verifier.verify(token);
    if (!v) co_return R(std::unexpected(v.error()));
  }
  if (proto::to_i32(message.get_session_message_type()) < 5) co_return R(std::nullopt);
  const auto& sig = message.get_kova_header().e2e_header_sig;
  // A control message without a signature is refused, not treated as unsigned data.
  if (!sig) co_return R(std::unexpected(auth::AuthError::TokenInvalid{}));
  auto claims = co_await verifier.get_claims(token);
  if (!claims) co_return R(std::unexpected(claims.error()));
  auto id = mls::identity_from_claims(*claims);
  if (!id) co_return R(std::unexpected(id.error()));
  auto key = crypto::encoding::base64::decode(id->public_key);
  if (!key) {
    log::error(internal::kControllerTarget,
               "verify_identity: base64 decode of pubkey failed with: " + key.error().text());
    co_return R(std::unexpected(auth::AuthError::TokenMalformed{}));
  }
  const Bytes aad = proto::build_header_integrity_aad(message);
  if (auto v = verify_header_aad(aad, *sig, *key); !v) {
    log::error(internal::kControllerTarget,
               "verify_identity: verify_header_aad failed: " + v.error().debug_text());
    co_return R(std::unexpected(v.error()));
  }
  co_return R(VerifiedSender{id->subject});
}

bool is_control_request(proto::SessionMessageType t) {
  using T = proto::SessionMessageType;
  switch (t) {
    case T::DiscoveryRequest:
    case T::JoinRequest:
    case T::LeaveRequest:
    case T::GroupWelcome:
    case T::RejoinRequest:
    case T::GroupUpdate:
    case T::GroupClose:
    case T::UpdateParticipantState:
      return true;
    default:
      return false;
  }
}

bool keeps_answer(proto::SessionMessageType t) {
  return is_control_request(t) || t == proto::SessionMessageType::RejoinReply;
}

// Besides naming replies, this list decides which ids get bit 32 in the replay memory and which
// messages keep_replies stores, so a new reply type has to be added here for both.
bool is_control_reply(proto::SessionMessageType t) {
  using T = proto::SessionMessageType;
  switch (t) {
    case T::DiscoveryReply:
    case T::JoinReply:
    case T::LeaveReply:
    case T::GroupAck:
    case T::GroupNack:
    case T::RejoinReply:
      return true;
    default:
      return false;
  }
}

// Works on a copy with the changeable header fields blanked, so a request and its retransmission
// hash alike although token, signature or ttl differ. A field added to the header counts as
// content unless it is reset here too.
std::vector<std::uint8_t> request_digest(const proto::Message& message) {
  proto::Message copy = message;
  if (auto* p = std::get_if<proto::Publish>(&copy.message_type); p && p->header) {
    auto& h = *p->header;
    h.identity.clear();
    h.e2e_header_sig.reset();
    h.header_mac.reset();
    h.recv_from.reset();
    h.forward_to.reset();
    h.incoming_conn.reset();
    h.fanout = 0;
    h.ttl = 0;
    h.error.reset();
  }
  // Metadata is an unordered map: write it sorted so equal maps give equal bytes.
  std::vector<std::pair<std::string, std::string>> md(copy.metadata.begin(), copy.metadata.end());
  std::sort(md.begin(), md.end());
  // Emptied before encoding, so the map's iteration order cannot reach the hash; the sorted pairs
  // are appended instead.
  copy.metadata.clear();
  Bytes bytes = proto::encode_to_bytes(copy);
  // The zero bytes mark where key and value end: without them, key "ab" with value "c" and key "a"
  // with value "bc" would both append "abc".
  for (const auto& [k, v] : md) {
    bytes.insert(bytes.end(), k.begin(), k.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), v.begin(), v.end());
    bytes.push_back(0);
  }
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

// ---- InboundGuard ------------------------------------------------------------------------------

InboundGuard::InboundGuard(std::shared_ptr<const TokenVerifier> verifier, bool mls,
                           std::uint64_t replay_memory_size, rt::Clock& clock,
                           rt::Duration reply_window)
    : verifier_(std::move(verifier)),
      mls_(mls),
      replay_memory_size_(replay_memory_size == 0 ? kDefaultReplayMemorySize : replay_memory_size),
      clock_(clock),
      reply_window_(reply_window) {}

// Returns true when the id is new for this source and records it, false when it was already there.
// Each map entry holds an iterator to its node in the order list, which makes both lookup and
// reordering constant-time on average.
bool InboundGuard::remember(const proto::Name& source, std::uint64_t id) {
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSources) {
      // The map entry goes first because its key is read from the list node that the next line
      // destroys.
      sources_.erase(source_order_.back());
      source_order_.pop_back();
    }
    source_order_.push_front(source);
    it = sources_.emplace(source, std::make_pair(IdSet{}, source_order_.begin())).first;
  } else {
    // Splicing moves the node without invalidating iterators, so the one stored in the map stays
    // good.
    source_order_.splice(source_order_.begin(), source_order_, it->second.second);
  }
  IdSet& set = it->second.first;
  if (auto seen = set.ids.find(id); seen != set.ids.end()) {
    // A repeat also counts as use. With a limit of 3 and ids 1, 2, 3 seen, a new 4 pushes out 1;
    // had 1 been repeated just before, 2 would go instead.
    set.order.splice(set.order.begin(), set.order, seen->second);
    return false;
  }
  if (set.ids.size() >= replay_memory_size_) {
    set.ids.erase(set.order.back());
    set.order.pop_back();
  }
  set.order.push_front(id);
  set.ids.emplace(id, set.order.begin());
  return true;
}

InboundGuard::Pin InboundGuard::pin(const proto::Name& source, const std::string& subject) {
  auto as_bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // Known names are looked up before the limit is tested, so they still match when the table is
  // full.
  if (auto it = pins_.find(source); it != pins_.end())
    return crypto::ct::ct_equal(as_bytes(it->second), as_bytes(subject)) ? Pin::Matches
                                                                         : Pin::Differs;
  // A pin is never evicted while the session lives (only forget() drops it): evicting the
  // oldest would let a flood of new names clear a pin and a later sender take that name over.
  if (pins_.size() >= kMaxPins) return Pin::Full;
  pins_.emplace(source, subject);
  return Pin::Matches;
}

bool InboundGuard::checks(const proto::Message& message) const {
  return mls_ && proto::to_i32(message.get_session_message_type()) >= 5;
}

// The order matters: if the id were remembered before verification, a message with a bad signature
// could use up an id and make the genuine one look like a replay.
boost::asio::awaitable<SessionResult<void>> InboundGuard::check(const proto::Message& message) {
  using R = SessionResult<void>;
  const auto t = message.get_session_message_type();
  if (!checks(message)) co_return R{};
  auto verified = co_await verify_identity(message, *verifier_);
  if (!verified) co_return R(std::unexpected(SessionError::Auth{verified.error()}));
  // Nothing below waits, so the pin and the id are settled without another coroutine on the same
  // thread running in between.
  const proto::Name source = message.get_source();
  if (*verified) {
    switch (pin(source, (*verified)->subject)) {
      case Pin::Matches:
        break;
      case Pin::Differs:
        co_return R(std::unexpected(SessionError::Auth{auth::AuthError::TokenInvalid{}}));
      case Pin::Full:
        co_return R(std::unexpected(SessionError::TooManyPinnedSources{kMaxPins}));
    }
  }
  const std::uint32_t id = message.get_message_id();
  if (id == 0) co_return R(std::unexpected(SessionError::Auth{auth::AuthError::TokenInvalid{}}));
  // Keeps replies and other messages in separate id ranges: id 7 is stored as 7 for a request and
  // as 4294967303 (2^32 + 7) for a reply, so one does not count as a repeat of the other.
  const std::uint64_t key = (is_control_reply(t) ? std::uint64_t{1} << 32 : 0) | id;
  if (!remember(source, key)) co_return R(std::unexpected(SessionError::ControlMessageReplay{id}));
  co_return R{};
}

// Removes entries from the front of the order list and stops at the first whose deadline is still
// ahead; one whose deadline equals the current time is already expired.
void InboundGuard::expire() {
  const auto now = clock_.now();
  while (!kept_order_.empty()) {
    auto it = kept_.find(kept_order_.front());
    if (it != kept_.end() && it->second.expires > now) break;
    if (it != kept_.end()) kept_.erase(it);
    kept_order_.pop_front();
  }
}

std::optional<std::vector<proto::Message>> InboundGuard::kept_replies(
    const proto::Message& request) {
  expire();
  auto it = kept_.find(KeptKey{request.get_source(), request.get_message_id()});
  // The id alone is not enough: a reused id with other content gets nothing here, and
  // has_content_conflict tells that case from an unknown id.
  if (it == kept_.end() || it->second.digest != request_digest(request)) return std::nullopt;
  // Returns a copy, so the entry stays for further repeats.
  return it->second.replies;
}

bool InboundGuard::has_content_conflict(const proto::Message& request) const {
  auto it = kept_.find(KeptKey{request.get_source(), request.get_message_id()});
  return it != kept_.end() && it->second.digest != request_digest(request);
}

void InboundGuard::keep_replies(const proto::Message& request, const SessionOutputBatch& batch) {
  if (!keeps_answer(request.get_session_message_type())) return;
  const proto::Name source = request.get_source();
  const std::uint32_t id = request.get_message_id();
  std::vector<proto::Message> replies;
  for (const auto& o : batch) {
    const auto* k = std::get_if<ToKova>(&o);
    if (!k || !k->message.is_publish()) continue;
    const auto& m = k->message;
    if (!is_control_reply(m.get_session_message_type()) || m.get_message_id() != id) continue;
    const auto& dst = m.get_kova_header().destination;
    // A batch may also hold replies for other members under the same id, so the destination must
    // name the requester; a message lacking either name is skipped.
    if (!dst || !dst->name || !source.name || !dst->components_equal(source)) continue;
    replies.push_back(m);
  }
  // Without a matching reply nothing is stored, and an earlier entry for the same request stays in
  // place.
  if (replies.empty()) return;
  expire();
  KeptKey key{source, id};
  // Only a new key needs a place and an order entry. Pushing a known key again would list it
  // twice, and the first removal would then drop the refreshed reply early.
  if (!kept_.contains(key)) {
    while (kept_.size() >= kMaxKeptReplies && !kept_order_.empty()) {
      kept_.erase(kept_order_.front());
      kept_order_.pop_front();
    }
    kept_order_.push_back(key);
  }
  kept_.insert_or_assign(key, Kept{request_digest(request), std::move(replies),
                                   rt::deadline_after(clock_.now(), reply_window_)});
}

void InboundGuard::forget(const proto::Name& source) {
  if (auto it = sources_.find(source); it != sources_.end()) {
    // The list node is erased while the map entry that holds its iterator still exists.
    source_order_.erase(it->second.second);
    sources_.erase(it);
  }
  // Erased outside the block above because a pin can outlast its source entry: the replay memory
  // keeps 100 sources, the pins up to 1024. Replies in kept_ stay until they expire or are pushed
  // out.
  pins_.erase(source);
}

}  // namespace parlanx::fabric::session
