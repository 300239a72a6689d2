#pragma once
// The twelve JWS signature algorithms (RFC 7518, RFC 8037) and the wider set of names a JWK's
// "alg" member may carry.
#include <optional>
#include <string>
#include <string_view>

namespace parlanx::crypto::jose {

/// JWS algorithms, in their conventional order (the order an index refers to).
enum class Algorithm {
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

inline constexpr Algorithm kAllAlgorithms[] = {
    Algorithm::HS256, Algorithm::HS384, Algorithm::HS512, Algorithm::ES256,
    Algorithm::ES384, Algorithm::RS256, Algorithm::RS384, Algorithm::RS512,
    Algorithm::PS256, Algorithm::PS384, Algorithm::PS512, Algorithm::EdDSA};

enum class AlgorithmFamily { Hmac, Ec, Rsa, Ed };

/// algorithm_name gives the registered name ("HS256" ... "EdDSA").
std::string_view algorithm_name(Algorithm alg);
/// parse_algorithm matches a name exactly (case-sensitive); "none" and all others give nullopt.
std::optional<Algorithm> parse_algorithm(std::string_view name);
AlgorithmFamily algorithm_family(Algorithm alg);

/// The names a JWK "alg" may hold: the twelve, the three RSA encryption algorithms, and
/// Unknown for anything else.
enum class KeyAlgorithm {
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
  EdDSA,
  RSA1_5,
  RSA_OAEP,
  RSA_OAEP_256,
  Unknown,
};

/// parse_key_algorithm reads a JWK "alg" value ("RSA-OAEP" gives RSA_OAEP); other names give
/// Unknown.
KeyAlgorithm parse_key_algorithm(std::string_view name);
/// key_algorithm_name is the identifier as errors display it: "RSA_OAEP", "UNKNOWN_ALGORITHM".
std::string_view key_algorithm_name(KeyAlgorithm alg);
/// key_algorithm_json is the registered name as JSON writes it: "RSA-OAEP".
std::string_view key_algorithm_json(KeyAlgorithm alg);
/// signature_algorithm gives the JWS algorithm of a key algorithm, or nullopt for the RSA
/// encryption algorithms and Unknown.
std::optional<Algorithm> signature_algorithm(KeyAlgorithm alg);
KeyAlgorithm key_algorithm_of(Algorithm alg);

}  // namespace parlanx::crypto::jose
