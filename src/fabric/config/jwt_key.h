#pragma once
// JWT key settings: the algorithm, the key format, the key material (inline or by file) and
// the key selector JwtKey (encoding, decoding or resolved from the issuer).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fabric/config/write.h"

namespace parlanx::fabric::config {

enum class Algorithm : std::uint8_t {
  HS256,
  HS384,
  HS512,
  ES256,
  ES384,
  RS256,
  RS384,
  RS512,
  PS256,
  PS384,
  PS512,
  EdDSA
};
const json::EnumSpec<Algorithm>& json_spec(json::Tag<Algorithm>);
std::string_view name_of(Algorithm a);

enum class KeyFormat : std::uint8_t { Pem, Jwk, Jwks };
const json::EnumSpec<KeyFormat>& json_spec(json::Tag<KeyFormat>);
std::string_view name_of(KeyFormat f);

/// KeyData: {"data": material} or {"file": path}. The material may be a private key: the text
/// is wiped when the value is destroyed, assigned over or moved from.
struct KeyData {
  enum class Kind : std::uint8_t { Data, File };
  Kind kind = Kind::Data;
  std::string text;

  KeyData() = default;
  KeyData(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  KeyData(const KeyData&) = default;
  KeyData(KeyData&& o) noexcept;
  KeyData& operator=(const KeyData& o);
  KeyData& operator=(KeyData&& o) noexcept;
  ~KeyData() { wipe(); }
  bool operator==(const KeyData&) const = default;

 private:
  void wipe() noexcept;
};
const json::EnumSpec<KeyData>& json_spec(json::Tag<KeyData>);

/// Key: algorithm, format and material, all required.
struct Key {
  Algorithm algorithm = Algorithm::HS256;
  KeyFormat format = KeyFormat::Pem;
  KeyData key;
  bool operator==(const Key&) const = default;
};

namespace jwt_key {
/// A key to sign tokens with.
struct Encoding : Key {
  bool operator==(const Encoding&) const = default;
};
/// A key to verify tokens with.
struct Decoding : Key {
  bool operator==(const Decoding&) const = default;
};
/// Verification keys resolved from the token's issuer.
struct Autoresolve {
  bool operator==(const Autoresolve&) const = default;
};
const json::RecordSpec<Encoding>& json_spec(json::Tag<Encoding>);
const json::RecordSpec<Decoding>& json_spec(json::Tag<Decoding>);
}  // namespace jwt_key

/// JwtKey: tagged by "type": "encoding", "decoding", "autoresolve"; the Key's members stand
/// beside the tag.
using JwtKey = std::variant<jwt_key::Encoding, jwt_key::Decoding, jwt_key::Autoresolve>;
namespace jwt_key {
const json::TaggedSpec<JwtKey>& json_spec(json::Tag<JwtKey>);
}

json::Value to_value(const JwtKey& k);
/// Inline key material never shows: a Data key prints as Data(..).
std::string debug_text(const Key& k);
std::string debug_text(const JwtKey& k);

}  // namespace parlanx::fabric::config
