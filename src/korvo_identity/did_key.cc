#include "korvo_identity/did_key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/text.h"
#include "crypto/ct/openssl.h"
#include "crypto/ed25519/pkcs8.h"
#include "crypto/encoding/base58.h"

namespace parlanx::korvo_identity {
namespace {

namespace base58 = crypto::encoding::base58;
using crypto::encoding::Base58Error;
using crypto::encoding::kBase58Alphabet;

constexpr std::size_t kMulticodecKeyLen =
    sizeof(kEd25519Multicodec) + crypto::ed25519::kPublicKeyLen;
// 34 bytes never take more than 47 base58 characters (and each leading zero byte one '1'), so a
// longer body cannot be an Ed25519 did:key; it is refused without running the decoder, whose
// time grows with the square of its input.
constexpr std::size_t kMaxDidKeyBodyLen = 64;

std::unexpected<IdentityError> invalid_did_key(std::string message) {
  return std::unexpected(IdentityError{IdentityError::InvalidDidKey{std::move(message)}});
}

// The first character outside the base58 alphabet, as the decoder would report it.
std::optional<Base58Error> first_base58_fault(std::string_view body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c >= 0x80) return Base58Error{Base58Error::NonAsciiCharacter{i}};
    if (kBase58Alphabet.find(body[i]) == std::string_view::npos)
      return Base58Error{Base58Error::InvalidCharacter{body[i], i}};
  }
  return std::nullopt;
}

// HKDF-SHA256 into `out`; false when the library refuses.
bool hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info,
                 std::span<std::uint8_t> out) {
  crypto::ct::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  crypto::ct::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // OpenSSL refuses a null pointer for an empty octet string; any valid pointer will do.
  static const char kEmpty[1] = {0};
  auto octets = [](const char* name, std::string_view s) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(s.empty() ? kEmpty : s.data()),
                                             s.size());
  };
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

IdentityResult<SigningKey> derive_agent_key(std::string_view seed, std::string_view agent_name) {
  if (common::text::trim(agent_name).empty())
    return std::unexpected(
        IdentityError{IdentityError::KeyGeneration{"agent name cannot be empty"}});
  std::array<std::uint8_t, crypto::ed25519::kSeedLen> okm{};
  const bool derived = hkdf_sha256(kAgentKeySalt, seed, agent_name, okm);
  std::optional<SigningKey> key;
  if (derived) {
    if (auto k = SigningKey::from_seed(okm)) key.emplace(std::move(*k));
  }
  crypto::ct::secure_wipe(okm.data(), okm.size());
  if (!key)
    return std::unexpected(
        IdentityError{IdentityError::KeyGeneration{"failed to derive agent key"}});
  return std::move(*key);
}

std::string did_key_from_public_key(const PublicKey& key) {
  std::array<std::uint8_t, kMulticodecKeyLen> bytes{};
  bytes[0] = kEd25519Multicodec[0];
  bytes[1] = kEd25519Multicodec[1];
  std::copy(key.bytes.begin(), key.bytes.end(), bytes.begin() + 2);
  return std::string(kDidKeyPrefix) + base58::encode(bytes);
}

IdentityResult<PublicKey> parse_did_key(std::string_view text) {
  if (!text.starts_with(kDidKeyPrefix))
    return invalid_did_key("not a did:key: " + std::string(text));
  auto body = text.substr(kDidKeyPrefix.size());
  std::vector<std::uint8_t> decoded;
  if (body.size() > kMaxDidKeyBodyLen) {
    if (auto fault = first_base58_fault(body)) return invalid_did_key("base58: " + fault->text());
  } else {
    auto d = base58::decode(body);
    if (!d) return invalid_did_key("base58: " + d.error().text());
    decoded = std::move(*d);
  }
  if (decoded.size() != kMulticodecKeyLen || decoded[0] != kEd25519Multicodec[0] ||
      decoded[1] != kEd25519Multicodec[1])
    return invalid_did_key("not an Ed25519 did:key (bad multicodec or length)");
  auto key = PublicKey::from_bytes(std::span(decoded).subspan(2));
  if (!key) return invalid_did_key("bad Ed25519 key: " + key.error().text());
  return *key;
}

IdentityResult<SecretBytes> encode_private_key_pem(const SigningKey& key) {
  // Writing a well-formed key cannot fail in the PKCS#8 writer; it returns the text directly.
  return crypto::ed25519::to_pkcs8_pem(key);
}

IdentityResult<SigningKey> decode_private_key_pem(std::string_view pem) {
  auto key = crypto::ed25519::from_pkcs8_pem(pem);
  if (!key) return std::unexpected(IdentityError{IdentityError::Pkcs8{key.error().text()}});
  return std::move(*key);
}

}  // namespace parlanx::korvo_identity
