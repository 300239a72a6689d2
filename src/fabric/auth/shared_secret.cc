#include "fabric/auth/shared_secret.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>

#include <openssl/rand.h>

#include "common/json/document.h"
#include "common/text.h"
#include "crypto/encoding/base64.h"
#include "fabric/auth/token_cache.h"

namespace parlanx::fabric::auth {

namespace b64 = crypto::encoding;

namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 32;
constexpr std::size_t kTagTextLen = 43;
constexpr std::size_t kSuffixLen = 8;

bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  while (!id.empty()) {
    auto c = common::text::decode_utf8_char(id);
    if (c.length == 0) {  // a byte that starts no character is neither a colon nor a blank
      id.remove_prefix(1);
      continue;
    }
    if (c.code_point == U':' || common::text::is_white_space(c.code_point)) return false;
    id.remove_prefix(c.length);
  }
  return true;
}

void random_fill(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

// The generation of nonce pools: a child made by fork starts a new one, so that it never hands
// out the nonces its parent drew before the fork.
std::atomic<std::uint64_t> g_nonce_generation{0};

// How many nonces one call of the generator draws.
constexpr std::size_t kNoncesPerDraw = 256;

// fresh_nonce: 12 bytes from the generator, taken from a per-thread pool that one call fills for
// 256 tokens. A call of the generator costs about as much as the rest of a token (it asks the
// kernel for the process id, to notice a fork), and a nonce is no secret (every token shows its
// own); the pool is refilled once used up or after a fork.
void fresh_nonce(std::span<std::uint8_t, kNonceLen> out) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr,
                   [] { g_nonce_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  struct Pool {
    std::array<std::uint8_t, kNonceLen * kNoncesPerDraw> bytes{};
    std::size_t used = kNonceLen * kNoncesPerDraw;
    std::uint64_t generation = 0;
  };
  thread_local Pool pool;
  const std::uint64_t generation = g_nonce_generation.load(std::memory_order_relaxed);
  if (pool.used == pool.bytes.size() || pool.generation != generation) {
    random_fill(pool.bytes);
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, kNonceLen);
  pool.used += kNonceLen;
}

// 8 characters drawn uniformly from the 62 letters and digits (bytes of 248 and above are
// redrawn, so every character is equally likely).
std::string instance_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < kSuffixLen) {
    std::array<std::uint8_t, 16> bytes;
    random_fill(bytes);
    for (auto b : bytes) {
      if (b >= 248 || out.size() == kSuffixLen) continue;
      out += kAlphabet[b % 62];
    }
  }
  return out;
}

// hmac_sha256 is the tag of `data`; without a key (an empty secret) HmacKeyMissing, and a tag
// the library fails to make is JwtTokenInvalid. A `lead` (the first bytes of a token the
// key's holder makes: its instance id and time, no secret) is hashed once for the tokens
// that begin with it.
AuthResult<std::array<std::uint8_t, kTagLen>> hmac_sha256(
    const std::optional<crypto::ct::KeyedHmac>& key, std::string_view data, std::size_t lead = 0) {
  if (!key) return std::unexpected(AuthError::HmacKeyMissing{});
  std::array<std::uint8_t, kTagLen> tag;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                            data.size());
  if (!(lead > 0 ? key->mac_after_lead(bytes, lead, tag) : key->mac(bytes, tag)))
    return std::unexpected(AuthError::JwtTokenInvalid{
        crypto::jose::JoseError{crypto::jose::JoseError::Kind::Crypto, "HMAC failed"}});
  return tag;
}

// mac_key_of keys HMAC-SHA-256 with `secret` once; none for an empty secret, which anyone holds.
std::optional<crypto::ct::KeyedHmac> mac_key_of(const crypto::ct::SecretBytes& secret) {
  if (secret.empty()) return std::nullopt;
  return crypto::ct::KeyedHmac::make(crypto::ct::HmacDigest::Sha256, secret.bytes());
}

// A timestamp field: an optional "+" and decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_timestamp(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Fields {
  std::string_view instance_id, timestamp, nonce, custom_claims;
};

// split_payload splits the text before the tag at its first three colons; the fourth part (the
// custom claims) must hold no colon.
std::optional<Fields> split_payload(std::string_view payload) {
  std::string_view parts[3];
  for (auto& part : parts) {
    auto colon = payload.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    part = payload.substr(0, colon);
    payload.remove_prefix(colon + 1);
  }
  if (payload.find(':') != std::string_view::npos) return std::nullopt;
  return Fields{parts[0], parts[1], parts[2], payload};
}

}  // namespace

std::string custom_claims_text(std::span<const std::uint8_t> public_key) {
  nlohmann::json j = {{"pubkey", b64::base64::encode(public_key)}};
  return b64::base64url::encode(j.dump());
}

AuthResult<std::shared_ptr<SharedSecret>> SharedSecret::make(std::string id, std::string secret) {
  return make(SharedSecretSettings(std::move(id), std::move(secret)));
}

AuthResult<std::shared_ptr<SharedSecret>> SharedSecret::make(SharedSecretSettings settings) {
  if (!valid_id(settings.id)) return std::unexpected(AuthError::TokenMalformed{});
  if (settings.secret.size() < kMinSharedSecretLen) {
    return std::unexpected(AuthError::HmacKeyTooShort{});
  }
  auto keys = generate_signing_key_pair();
  if (!keys) return std::unexpected(keys.error());
  std::shared_ptr<SharedSecret> s(new SharedSecret());
  s->instance_id_ = settings.id + "_" + instance_suffix();
  s->id_ = std::move(settings.id);
  s->secret_ = crypto::ct::SecretBytes(std::string_view(settings.secret));
  s->mac_key_ = mac_key_of(s->secret_);
  crypto::ct::secure_wipe(settings.secret.data(), settings.secret.size());
  s->validity_ = settings.validity;
  s->clock_skew_ = settings.clock_skew;
  s->clock_ = settings.clock;
  s->set_custom_claims(custom_claims_text(keys->public_key));
  s->keys_ = *std::move(keys);
  s->keys_installed_ = true;
  return s;
}

AuthResult<std::shared_ptr<SharedSecret>> SharedSecret::from_exported_identity(
    const SharedSecret& current, const ExportedIdentity& identity) {
  if (!common::text::is_valid_utf8(identity.credential.view())) {
    return std::unexpected(AuthError::TokenMalformed{});
  }
  // A stored identity is held to the same rule as a configured secret: a short secret is as
  // guessable whichever way it arrived.
  if (identity.credential.size() < kMinSharedSecretLen) {
    return std::unexpected(AuthError::HmacKeyTooShort{});
  }
  std::shared_ptr<SharedSecret> s(new SharedSecret());
  auto underscore = identity.id.rfind('_');
  s->id_ = underscore == std::string::npos ? identity.id : identity.id.substr(0, underscore);
  s->instance_id_ = identity.id;
  s->secret_ = identity.credential;
  s->mac_key_ = mac_key_of(s->secret_);
  s->validity_ = current.validity_;
  s->clock_skew_ = current.clock_skew_;
  s->clock_ = current.clock_;
  s->keys_.secret_key = identity.signature_secret_key;
  s->keys_.public_key = identity.signature_public_key;
  s->set_custom_claims(custom_claims_text(identity.signature_public_key));
  s->keys_installed_ = true;
  return s;
}

std::uint64_t SharedSecret::now() const {
  return unix_seconds(clock_ ? *clock_ : rt::system_clock());
}

AuthResult<std::string> SharedSecret::get_token() const {
  if (secret_.empty()) return std::unexpected(AuthError::HmacKeyMissing{});
  std::array<char, 20> digits;
  const auto digits_end = std::to_chars(digits.data(), digits.data() + digits.size(), now()).ptr;
  std::array<std::uint8_t, kNonceLen> nonce;
  fresh_nonce(nonce);
  const std::string& claims = *custom_claims_.load(std::memory_order_acquire);
  std::string token;
  token.reserve(instance_id_.size() + claims.size() + 83);
  token += instance_id_;
  token += ':';
  token.append(digits.data(), digits_end);
  token += ':';
  const std::size_t lead = token.size();  // the instance id and the time
  b64::base64url::append(token, nonce);
  token += ':';
  token += claims;
  const auto tag = hmac_sha256(mac_key_, token, lead);
  if (!tag) return std::unexpected(tag.error());
  token += ':';
  b64::base64url::append(token, *tag);
  return token;
}

AuthResult<void> SharedSecret::try_verify(std::string_view token) const {
  const std::uint64_t current = now();
  auto last = token.rfind(':');
  if (last == std::string_view::npos) return std::unexpected(AuthError::TokenMalformed{});
  const std::string_view payload = token.substr(0, last);
  const std::string_view mac = token.substr(last + 1);
  auto fields = split_payload(payload);
  if (!fields) return std::unexpected(AuthError::TokenMalformed{});
  auto timestamp = parse_timestamp(fields->timestamp);
  if (!timestamp) return std::unexpected(AuthError::TokenMalformed{});
  const auto skew = static_cast<std::uint64_t>(clock_skew_.count());
  const auto validity = static_cast<std::uint64_t>(validity_.count());
  if (*timestamp > current ? *timestamp - current > skew : current - *timestamp > validity) {
    return std::unexpected(AuthError::TokenInvalid{});
  }
  if (mac.size() != kTagTextLen) return std::unexpected(AuthError::TokenMalformed{});
  auto tag = b64::base64url::decode(mac);
  if (!tag) return std::unexpected(AuthError::Base64DecodeError{tag.error().text()});
  const auto expected = hmac_sha256(mac_key_, payload);
  if (!expected || !crypto::ct::ct_equal(*expected, *tag))
    return std::unexpected(AuthError::TokenInvalid{});
  return {};
}

AuthResult<nlohmann::json> SharedSecret::try_get_claims(std::string_view token) const {
  if (auto ok = try_verify(token); !ok) return std::unexpected(ok.error());
  // A verified token has exactly five fields: its tag holds no colon, its payload four.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto colon = token.find(':', start);
    parts.push_back(token.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 5) return std::unexpected(AuthError::TokenMalformed{});
  auto timestamp = parse_timestamp(parts[1]);
  if (!timestamp) return std::unexpected(AuthError::TokenMalformed{});
  nlohmann::json custom = nlohmann::json::object();
  if (!parts[3].empty()) {
    auto bytes = b64::base64url::decode(parts[3]);
    if (!bytes) return std::unexpected(AuthError::Base64DecodeError{bytes.error().text()});
    custom = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (custom.is_discarded()) {
      return std::unexpected(AuthError::JsonError{"the custom claims are not JSON"});
    }
  }
  return nlohmann::json{{"sub", std::string(parts[0])},
                        {"iat", *timestamp},
                        {"exp", *timestamp + static_cast<std::uint64_t>(validity_.count())},
                        {"custom_claims", std::move(custom)}};
}

SigningKeyPair SharedSecret::signing_keys() const {
  std::shared_lock lock(keys_mutex_);
  return keys_;
}

bool SharedSecret::has_signing_keys() const {
  std::shared_lock lock(keys_mutex_);
  return keys_installed_;
}

void SharedSecret::install_signing_keys(SigningKeyPair keys) {
  std::string claims = custom_claims_text(keys.public_key);
  std::unique_lock lock(keys_mutex_);
  keys_ = std::move(keys);
  set_custom_claims(std::move(claims));
  keys_installed_ = true;
}

void SharedSecret::set_custom_claims(std::string claims) {
  claims_texts_.push_back(std::make_unique<const std::string>(std::move(claims)));
  custom_claims_.store(claims_texts_.back().get(), std::memory_order_release);
}

ExportedIdentity SharedSecret::export_identity() const {
  std::shared_lock lock(keys_mutex_);
  ExportedIdentity out;
  out.id = instance_id_;
  out.credential = secret_;
  out.signature_secret_key = keys_.secret_key;
  out.signature_public_key = keys_.public_key;
  return out;
}

}  // namespace parlanx::fabric::auth
