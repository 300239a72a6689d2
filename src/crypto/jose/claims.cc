/*
 * Decides whether a token's claims are acceptable under a Validation at a given time. The text
 * overload parses the payload and hands it to the detail overload, which reads five registered
 * claims into Claim values and then checks them in a fixed order, returning the first failure. The
 * current time is a parameter, so the outcome depends on the arguments alone; now_unix can supply
 * it.
 */
#include "crypto/jose/claims.h"

#include "common/json/document.h"
#include "crypto/jose/claims_internal.h"

namespace parlanx::crypto::jose {
namespace {

using nlohmann::json;
using Kind = JoseError::Kind;

// A registered claim as read for validation: absent, present in the expected shape, or
// present in another shape (which only some checks treat as a failure).
enum class Shape { Absent, Parsed, Malformed };

template <class T>
struct Claim {
  // Absent is the default, so the readers return {} for a missing claim; value is meaningful only
  // when shape is Parsed.
  Shape shape = Shape::Absent;
  T value{};
};

Claim<std::uint64_t> read_seconds(const json& claims, const char* name) {
  auto it = claims.find(name);
  // JSON null counts as absent, here and in the other readers.
  if (it == claims.end() || it->is_null()) return {};
  // The parser stores non-negative integers as unsigned, so 1700000000 is Parsed while -5, 1.5 and
  // "1700000000" are Malformed.
  if (it->is_number_unsigned()) return {Shape::Parsed, it->get<std::uint64_t>()};
  return {Shape::Malformed, 0};
}

Claim<std::string> read_string(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  if (it->is_string()) return {Shape::Parsed, it->get<std::string>()};
  return {Shape::Malformed, {}};
}

// "iss" and "aud" may be one string or a list of strings.
Claim<std::vector<std::string>> read_string_or_list(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  if (it->is_string()) return {Shape::Parsed, {it->get<std::string>()}};
  if (!it->is_array()) return {Shape::Malformed, {}};
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // One non-string element makes the whole list Malformed, whereas an empty array is Parsed with
    // no values.
    if (!v.is_string()) return {Shape::Malformed, {}};
    out.push_back(v.get<std::string>());
  }
  return {Shape::Parsed, std::move(out)};
}

bool any_in(const std::vector<std::string>& values, const std::set<std::string>& accepted) {
  for (const auto& v : values)
    if (accepted.contains(v)) return true;
  return false;
}

std::unexpected<JoseError> claims_error(Kind kind, std::string detail = {}) {
  return std::unexpected(JoseError{kind, std::move(detail)});
}

}  // namespace

Validation Validation::for_algorithm(Algorithm alg) {
  Validation v;
  v.algorithms = {alg};
  return v;
}

std::uint64_t now_unix() {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 would otherwise wrap to a huge unsigned time.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

namespace detail {

std::expected<void, JoseError> validate_claims(const json& claims, const Validation& v,
                                               std::uint64_t now) {
  // find on a non-object returns end(), so without this check an array or number would read as an
  // object with no claims.
  if (!claims.is_object()) return claims_error(Kind::Json, "claims must be a JSON object");
  const auto exp = read_seconds(claims, "exp");
  const auto nbf = read_seconds(claims, "nbf");
  const auto sub = read_string(claims, "sub");
  const auto iss = read_string_or_list(claims, "iss");
  const auto aud = read_string_or_list(claims, "aud");

  // The set iterates in sorted order, so if both "exp" and "aud" are missing, "aud" is the one
  // reported.
  for (const auto& name : v.required_claims) {
    Shape shape;
    if (name == "exp") {
      shape = exp.shape;
    } else if (name == "nbf") {
      shape = nbf.shape;
    } else if (name == "sub") {
      shape = sub.shape;
    } else if (name == "iss") {
      shape = iss.shape;
    } else if (name == "aud") {
      shape = aud.shape;
    } else {
      continue;
    }
    // A claim of the wrong type is reported as missing too.
    if (shape != Shape::Parsed) return claims_error(Kind::MissingRequiredClaim, name);
  }

  // Compared in 128 bits: exp + leeway and now + margin cannot wrap.
  using Wide = unsigned __int128;
  // Negative settings count as 0; cast directly to unsigned they would become enormous.
  const auto leeway = static_cast<Wide>(v.leeway.count() < 0 ? 0 : v.leeway.count());
  const auto margin = static_cast<Wide>(v.reject_tokens_expiring_in_less_than.count() < 0
                                            ? 0
                                            : v.reject_tokens_expiring_in_less_than.count());
  // With now 1000, leeway 60 and margin 0, exp 940 still passes and 939 is expired; a margin of 30
  // raises the lowest accepted exp to 970.
  if (v.validate_exp && exp.shape == Shape::Parsed &&
      static_cast<Wide>(exp.value) + leeway < static_cast<Wide>(now) + margin)
    return claims_error(Kind::ExpiredSignature);
  // With now 1000 and leeway 60, nbf 1060 passes and 1061 is too early.
  if (v.validate_nbf && nbf.shape == Shape::Parsed &&
      static_cast<Wide>(nbf.value) > static_cast<Wide>(now) + leeway)
    return claims_error(Kind::ImmatureSignature);

  if (v.subject && sub.shape == Shape::Parsed && sub.value != *v.subject)
    return claims_error(Kind::InvalidSubject);

  if (v.issuers) {
    if (iss.shape == Shape::Malformed) return claims_error(Kind::InvalidIssuer);
    // An empty list matches nothing and fails here. An absent iss passes; listing "iss" in
    // required_claims is what demands it.
    if (iss.shape == Shape::Parsed && !any_in(iss.value, *v.issuers))
      return claims_error(Kind::InvalidIssuer);
  }

  // This returns success at once, so a check unrelated to the audience has to go above it.
  if (!v.validate_aud) return {};
  if (v.audiences) {
    if (aud.shape == Shape::Malformed) return claims_error(Kind::InvalidAudience);
    if (aud.shape == Shape::Parsed && !any_in(aud.value, *v.audiences))
      return claims_error(Kind::InvalidAudience);
  } else if (aud.shape == Shape::Parsed && !aud.value.empty()) {
    // A token addressed to someone, checked by a verifier that names no audience.
    return claims_error(Kind::InvalidAudience);
  }
  return {};
}

}  // namespace detail

std::expected<void, JoseError> validate_claims(std::string_view payload_json, const Validation& v,
                                               std::uint64_t now) {
  // With exceptions off, a syntax error yields a discarded value, which becomes an ordinary Json
  // error.
  json claims = json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded()) return claims_error(Kind::Json, "claims are not valid JSON");
  return detail::validate_claims(claims, v, now);
}

}  // namespace parlanx::crypto::jose
