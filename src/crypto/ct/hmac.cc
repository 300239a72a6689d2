#include "crypto/ct/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <mutex>
#include <vector>

#include "crypto/ct/ct.h"
#include "crypto/ct/openssl.h"

namespace parlanx::crypto::ct {
namespace {

// Contexts kept for tags made while the first one is busy; more are freed after use.
constexpr std::size_t kMaxSpares = 4;

// The HMAC implementation, fetched once for the process.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

const char* digest_name(HmacDigest digest) {
  switch (digest) {
    case HmacDigest::Sha384:
      return "SHA384";
    case HmacDigest::Sha512:
      return "SHA512";
    case HmacDigest::Sha256:
      break;
  }
  return "SHA256";
}

// A tag from a context keyed earlier: a null key starts again from the keyed state.
bool run(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  std::size_t len = 0;
  return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
         EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
}

}  // namespace

// `keyed` is never used for a tag, only copied; `primary` makes the tags one at a time, and a
// tag asked for while it is busy takes a spare (a copy of `keyed`) rather than waiting.
// Freeing a context wipes the key material in it.
struct KeyedHmac::State {
  std::size_t tag_len = 0;
  MacCtx keyed;
  std::mutex primary_mu;
  MacCtx primary;
  std::mutex spares_mu;
  std::vector<MacCtx> spares;

  MacCtx take_spare() {
    {
      std::lock_guard lock(spares_mu);
      if (!spares.empty()) {
        MacCtx ctx = std::move(spares.back());
        spares.pop_back();
        return ctx;
      }
    }
    return MacCtx(EVP_MAC_CTX_dup(keyed.get()));
  }

  void give_back(MacCtx ctx) {
    std::lock_guard lock(spares_mu);
    if (spares.size() < kMaxSpares) spares.push_back(std::move(ctx));
  }
};

std::optional<KeyedHmac> KeyedHmac::make(HmacDigest digest, std::span<const std::uint8_t> key) {
  EVP_MAC* algorithm = hmac_algorithm();
  if (!algorithm) return std::nullopt;
  auto state = std::make_shared<State>();
  state->keyed.reset(EVP_MAC_CTX_new(algorithm));
  char* name = const_cast<char*>(digest_name(digest));
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                               OSSL_PARAM_construct_end()};
  // OpenSSL takes a null key for "keep the key set before": an empty key needs an address.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* key_bytes = key.empty() ? &kNoKey : key.data();
  if (!state->keyed || EVP_MAC_init(state->keyed.get(), key_bytes, key.size(), params) != 1)
    return std::nullopt;
  state->tag_len = EVP_MAC_CTX_get_mac_size(state->keyed.get());
  state->primary.reset(EVP_MAC_CTX_dup(state->keyed.get()));
  if (state->tag_len == 0 || !state->primary) return std::nullopt;
  return KeyedHmac(std::move(state));
}

std::size_t KeyedHmac::tag_len() const { return state_ ? state_->tag_len : 0; }

bool KeyedHmac::mac(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const {
  bool made = false;
  if (state_ && out.size() == state_->tag_len) {
    State& s = *state_;
    if (std::unique_lock lock(s.primary_mu, std::try_to_lock); lock.owns_lock()) {
      made = run(s.primary.get(), data, out);
    } else if (MacCtx ctx = s.take_spare()) {
      made = run(ctx.get(), data, out);
      s.give_back(std::move(ctx));
    }
  }
  if (!made) secure_wipe(out.data(), out.size());
  return made;
}

}  // namespace parlanx::crypto::ct
