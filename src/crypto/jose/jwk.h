#pragma once
// JSON Web Keys (RFC 7517) and key sets: reading from JSON text and writing public keys back.
// Key parameters stay as the base64url text they were written in; turning them into a usable
// key (and refusing bad ones) is DecodingKey::from_jwk / EncodingKey::from_jwk.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ct/ct.h"
#include "crypto/jose/algorithm.h"
#include "crypto/jose/error.h"

namespace parlanx::crypto::jose {

struct Jwk {
  std::string kty;  // "EC", "RSA", "oct" or "OKP"
  std::optional<std::string> kid;
  std::optional<std::string> use;
  std::optional<std::string> alg;  // as written; key_algorithm() classifies it
  std::optional<std::vector<std::string>> key_ops;

  // Public parameters, base64url as written.
  std::optional<std::string> crv, x, y, n, e;
  // Private parameters (EC/OKP "d", RSA "d" "p" "q" "dp" "dq" "qi", oct "k"): wiped when the
  // key goes and never written by to_json.
  std::optional<ct::SecretBytes> d, p, q, dp, dq, qi, k;

  /// key_algorithm is the classified "alg", or nullopt when the JWK has none.
  std::optional<KeyAlgorithm> key_algorithm() const;
  /// has_private reports whether the JWK carries a private key ("d", or "k" for oct).
  bool has_private() const { return d.has_value() || k.has_value(); }
};

struct JwkSet {
  std::vector<Jwk> keys;
};

/// parse_jwk reads one JWK from JSON text. The text must be a JSON object with a string "kty"
/// of EC, RSA, oct or OKP and that type's members as strings ("crv", "x", "y"; "n", "e"; "k";
/// "crv", "x"); "kid", "use", "alg" must be strings and "key_ops" an array of strings when
/// present. Other members are ignored. Every fault is a Json error.
std::expected<Jwk, JoseError> parse_jwk(std::string_view json);

/// parse_jwk_set reads {"keys": [JWK, ...]}; one unreadable JWK fails the whole set.
std::expected<JwkSet, JoseError> parse_jwk_set(std::string_view json);

/// to_json writes the public members of `jwk` as compact JSON, members sorted by name. Private
/// members are never written.
std::string to_json(const Jwk& jwk);
/// to_json writes {"keys":[...]} with each key as above.
std::string to_json(const JwkSet& set);

}  // namespace parlanx::crypto::jose
