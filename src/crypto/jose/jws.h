#pragma once
// JWS compact serialisation (RFC 7515): BASE64URL(header) "." BASE64URL(payload) "."
// BASE64URL(signature), signed and verified with the keys of keys.h, and the JWT decoding that
// checks algorithm, signature and claims in that order.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/jose/algorithm.h"
#include "crypto/jose/claims.h"
#include "crypto/jose/error.h"
#include "crypto/jose/keys.h"

namespace parlanx::crypto::jose {

/// The JOSE header members this library reads and writes. Others are ignored when read;
/// a "crit" member is refused, since no extension is understood here.
struct Header {
  Algorithm alg = Algorithm::HS256;
  std::optional<std::string> typ;
  std::optional<std::string> cty;
  std::optional<std::string> kid;
  std::optional<std::string> jku;
  std::optional<std::string> x5u;
  std::optional<std::string> x5t;
  std::optional<std::string> x5t_s256;  // "x5t#S256"

  /// for_algorithm is the standard JWT header: "typ" "JWT" and "alg".
  static Header for_algorithm(Algorithm alg);
};

/// header_json writes the header as compact JSON, members in the order typ, alg, cty, jku,
/// kid, x5u, x5t, x5t#S256, each only when set.
std::string header_json(const Header& header);

/// sign_compact signs `payload` (for a JWT: the claims as JSON text) under `header` with `key`.
/// Fails with InvalidAlgorithm when the key does not fit header.alg.
std::expected<std::string, JoseError> sign_compact(const Header& header,
                                                   std::span<const std::uint8_t> payload,
                                                   const EncodingKey& key);
std::expected<std::string, JoseError> sign_compact(const Header& header, std::string_view payload,
                                                   const EncodingKey& key);

struct DecodedToken {
  Header header;
  std::string payload;  // the decoded payload bytes (for a JWT, its claims JSON)
};

/// decode_header reads the header of a compact token without checking anything else.
/// InvalidToken unless the token has exactly three segments; Base64 or Json for a header that
/// does not decode; InvalidAlgorithmName for an "alg" outside the twelve ("none" included).
std::expected<Header, JoseError> decode_header(std::string_view token);

/// decode_unverified reads header and payload without checking the signature or any claim.
std::expected<DecodedToken, JoseError> decode_unverified(std::string_view token);

/// decode verifies a JWT: the header decodes and its "alg" is in v.algorithms
/// (InvalidAlgorithm, checked before any signature work); the signature verifies with `key`
/// (InvalidSignature); the payload is a JSON object whose claims pass `v` at Unix time `now`.
std::expected<DecodedToken, JoseError> decode(std::string_view token, const DecodingKey& key,
                                              const Validation& v, std::uint64_t now);
/// decode at the system clock's current time.
std::expected<DecodedToken, JoseError> decode(std::string_view token, const DecodingKey& key,
                                              const Validation& v);

}  // namespace parlanx::crypto::jose
