/*
 * Converts between algorithm names, the Algorithm and KeyAlgorithm enums, and the key family of a
 * signature algorithm. The name table in algorithm_name serves both directions, since
 * parse_algorithm searches through it. Conversions between the two enums are plain integer casts,
 * so the twelve signature algorithms must keep the same order and values at the start of both.
 */
#include "crypto/jose/algorithm.h"

namespace parlanx::crypto::jose {

std::string_view algorithm_name(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS256:
      return "HS256";
    case Algorithm::HS384:
      return "HS384";
    case Algorithm::HS512:
      return "HS512";
    case Algorithm::ES256:
      return "ES256";
    case Algorithm::ES384:
      return "ES384";
    case Algorithm::RS256:
      return "RS256";
    case Algorithm::RS384:
      return "RS384";
    case Algorithm::RS512:
      return "RS512";
    case Algorithm::PS256:
      return "PS256";
    case Algorithm::PS384:
      return "PS384";
    case Algorithm::PS512:
      return "PS512";
    case Algorithm::EdDSA:
      return "EdDSA";
  }
  return "";
}

std::optional<Algorithm> parse_algorithm(std::string_view name) {
  // Only entries of kAllAlgorithms can be found, so a new algorithm needs an entry there as well
  // as a case in algorithm_name.
  for (Algorithm a : kAllAlgorithms)
    if (algorithm_name(a) == name) return a;
  return std::nullopt;
}

AlgorithmFamily algorithm_family(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS256:
    case Algorithm::HS384:
    case Algorithm::HS512:
      return AlgorithmFamily::Hmac;
    case Algorithm::ES256:
    case Algorithm::ES384:
      return AlgorithmFamily::Ec;
    case Algorithm::EdDSA:
      return AlgorithmFamily::Ed;
    // The RS and PS algorithms both land here; a new algorithm of another family needs its own
    // case, or it is reported as Rsa.
    default:
      return AlgorithmFamily::Rsa;
  }
}

KeyAlgorithm parse_key_algorithm(std::string_view name) {
  if (auto a = parse_algorithm(name)) return key_algorithm_of(*a);
  if (name == "RSA1_5") return KeyAlgorithm::RSA1_5;
  if (name == "RSA-OAEP") return KeyAlgorithm::RSA_OAEP;
  if (name == "RSA-OAEP-256") return KeyAlgorithm::RSA_OAEP_256;
  return KeyAlgorithm::Unknown;
}

std::optional<Algorithm> signature_algorithm(KeyAlgorithm alg) {
  auto i = static_cast<int>(alg);
  // EdDSA is the last shared value, 11; RSA1_5 is 12 and so gives nullopt.
  if (i <= static_cast<int>(KeyAlgorithm::EdDSA)) return static_cast<Algorithm>(i);
  return std::nullopt;
}

KeyAlgorithm key_algorithm_of(Algorithm alg) {
  return static_cast<KeyAlgorithm>(static_cast<int>(alg));
}

std::string_view key_algorithm_name(KeyAlgorithm alg) {
  if (auto a = signature_algorithm(alg)) return algorithm_name(*a);
  switch (alg) {
    case KeyAlgorithm::RSA1_5:
      return "RSA1_5";
    case KeyAlgorithm::RSA_OAEP:
      return "RSA_OAEP";
    case KeyAlgorithm::RSA_OAEP_256:
      return "RSA_OAEP_256";
    default:
      return "UNKNOWN_ALGORITHM";
  }
}

std::string_view key_algorithm_json(KeyAlgorithm alg) {
  switch (alg) {
    case KeyAlgorithm::RSA_OAEP:
      return "RSA-OAEP";
    case KeyAlgorithm::RSA_OAEP_256:
      return "RSA-OAEP-256";
    default:
      // RSA1_5 is spelled alike in both forms, so only the two OAEP names need cases.
      return key_algorithm_name(alg);
  }
}

}  // namespace parlanx::crypto::jose
