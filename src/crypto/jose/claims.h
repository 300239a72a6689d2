#pragma once
// Validation settings of a JWT and the checks of its registered claims (RFC 7519): required
// claims, expiry with leeway, not-before, subject, issuer and audience.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/jose/algorithm.h"
#include "crypto/jose/error.h"

namespace parlanx::crypto::jose {

inline constexpr std::chrono::seconds kDefaultLeeway{60};

struct Validation {
  /// The algorithms a token's header may name; never empty in use (MissingAlgorithm).
  std::vector<Algorithm> algorithms;
  /// Claims that must be present in a readable form; only "exp", "nbf", "sub", "iss" and
  /// "aud" are checked, other names are ignored.
  std::set<std::string> required_claims{"exp"};
  std::chrono::seconds leeway = kDefaultLeeway;
  /// A token whose exp is this close to now counts as expired already.
  std::chrono::seconds reject_tokens_expiring_in_less_than{0};
  bool validate_exp = true;
  bool validate_nbf = false;
  bool validate_aud = true;
  /// When set, "aud" must name one of these; when unset, a token that names any audience is
  /// refused (it is meant for someone who identifies themselves).
  std::optional<std::set<std::string>> audiences;
  /// When set, "iss" must be one of these (a list of issuers must contain one).
  std::optional<std::set<std::string>> issuers;
  /// When set, "sub" must equal it.
  std::optional<std::string> subject;

  /// for_algorithm gives the defaults for tokens of one algorithm: exp required and checked
  /// with 60 s leeway, nbf and sub not checked, audience checked.
  static Validation for_algorithm(Algorithm alg);
};

/// validate_claims applies `v` to the claims object in `payload_json` at the Unix time `now`:
/// required claims (MissingRequiredClaim, detail the name), then exp (ExpiredSignature when
/// exp < now - leeway), nbf (ImmatureSignature when nbf > now + leeway), sub (InvalidSubject),
/// iss (InvalidIssuer) and aud (InvalidAudience). A payload that is not a JSON object is Json.
std::expected<void, JoseError> validate_claims(std::string_view payload_json, const Validation& v,
                                               std::uint64_t now);

/// now_unix is the system clock in whole seconds since 1970 (0 before it).
std::uint64_t now_unix();

}  // namespace parlanx::crypto::jose
