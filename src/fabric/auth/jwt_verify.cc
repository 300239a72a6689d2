// Verification with a Jwt: the verified-token cache, the candidate keys (a static key, or key
// sets through the key resolver), the key loop, and the claims forms.
#include <set>

#include "common/json/document.h"
#include "common/json/read.h"
#include "common/json/value.h"
#include "crypto/jose/jws.h"
#include "fabric/auth/jwt.h"
#include "fabric/auth/jwt_state.h"
#include "fabric/auth/token_cache.h"

namespace parlanx::fabric::auth {

namespace asio = boost::asio;
namespace jose = crypto::jose;
namespace json = common::json;

namespace {

// Gives a payload of the wrong shape the same error type as a failed verification, with the Json
// kind and a detail text to tell them apart.
AuthError decoding_error(std::string detail) {
  return AuthError::JwtTokenInvalid{
      jose::JoseError{jose::JoseError::Kind::Json, std::move(detail)}};
}

// A number may be held as signed or unsigned, so both are accepted: a signed 5 gives 5, while a
// signed -1, any other kind of number and the string "5" give nullopt.
std::optional<std::uint64_t> non_negative_integer(const json::Value& v) {
  if (v.kind() != json::Value::Kind::Number) return std::nullopt;
  const auto& n = v.as_number();
  if (n.kind == json::Number::Kind::Unsigned) return n.u;
  if (n.kind == json::Number::Kind::Signed && n.i >= 0) return static_cast<std::uint64_t>(n.i);
  return std::nullopt;
}

// The primary template has no definition, so a claims form works only with a specialisation, and
// that must be declared before the first use of read_form with it.
template <class Form>
AuthResult<Form> read_form(std::string_view payload);

template <>
AuthResult<StandardClaims> read_form<StandardClaims>(std::string_view payload) {
  return read_standard_claims(payload);
}

template <>
AuthResult<nlohmann::json> read_form<nlohmann::json>(std::string_view payload) {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before use. That the payload is an object is not checked here; verify_with_keys has had
  // check_single_issuer establish it before this form is read.
  auto doc = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(decoding_error("the claims are not JSON"));
  return doc;
}

template <>
AuthResult<config::MetadataMap> read_form<config::MetadataMap>(std::string_view payload) {
  auto map = json::from_text<config::MetadataMap>(payload);
  if (!map) return std::unexpected(decoding_error(map.error().text()));
  return *std::move(map);
}

// The exp of a payload that has just been verified, for the verified-token cache.
AuthResult<std::uint64_t> read_exp(std::string_view payload) {
  // Read from the payload again rather than from the caller's form, so one reader serves every
  // form.
  auto doc = json::parse(payload);
  if (!doc || doc->kind() != json::Value::Kind::Object) {
    return std::unexpected(decoding_error("the claims are not a JSON object"));
  }
  for (const auto& m : doc->as_object()) {
    if (m.key != "exp") continue;
    if (auto exp = non_negative_integer(m.value)) return *exp;
    // An exp that is present but unusable gets the same error as an absent one.
    break;
  }
  return std::unexpected(decoding_error("missing or invalid exp claim"));
}

// The claims of a verified token must name the key that verified it, as issuer and subject.
AuthResult<void> check_iss_sub_kid(std::string_view payload, const std::string& kid) {
  auto claims = read_standard_claims(payload);
  if (!claims) return std::unexpected(claims.error());
  auto refused = [](jose::JoseError::Kind kind) {
    return std::unexpected(AuthError::JwtTokenInvalid{jose::JoseError{kind, ""}});
  };
  // The empty kid is tested first, since an empty iss would otherwise equal it. An unset optional
  // differs from any string, so a missing iss or sub is refused as well. With kid "a", iss "a" and
  // sub "b" the result is InvalidSubject.
  if (kid.empty() || claims->iss != kid) return refused(jose::JoseError::Kind::InvalidIssuer);
  if (claims->sub != kid) return refused(jose::JoseError::Kind::InvalidSubject);
  return {};
}

}  // namespace

AuthResult<void> check_single_issuer(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || doc->kind() != json::Value::Kind::Object) {
    return std::unexpected(decoding_error("the claims are not a JSON object"));
  }
  // The loop does not stop at the first "iss": if the member is repeated, each occurrence must be
  // a string or null. Claims without one pass.
  for (const auto& m : doc->as_object()) {
    if (m.key != "iss") continue;
    const auto kind = m.value.kind();
    if (kind != json::Value::Kind::String && kind != json::Value::Kind::Null)
      return std::unexpected(decoding_error("`iss` is not a string"));
  }
  return {};
}

// Makes one pass over the members in document order: named claims are checked and stored at once,
// the rest are gathered and converted at the end. The first fault met ends the reading, so with
// several faults the error depends on their order.
AuthResult<StandardClaims> read_standard_claims(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || doc->kind() != json::Value::Kind::Object) {
    return std::unexpected(decoding_error("the claims are not a JSON object"));
  }
  StandardClaims out;
  bool has_exp = false;
  // Holds views of the member keys, not copies, so the loop below must keep taking its members by
  // reference.
  std::set<std::string_view> seen;
  json::Value::Object custom;
  for (const auto& m : doc->as_object()) {
    const std::string_view key = m.key;
    static constexpr std::string_view kNamed[] = {"iss", "sub", "aud", "exp", "iat", "jti", "nbf"};
    // Custom members leave the loop body here, so the duplicate check below covers the named
    // claims only.
    if (std::find(std::begin(kNamed), std::end(kNamed), key) == std::end(kNamed)) {
      custom.push_back(m);
      continue;
    }
    // Comes before the null tests, so an "iss" of null followed by an "iss" of "a" is a duplicate
    // too.
    if (!seen.insert(key).second)
      return std::unexpected(decoding_error("duplicate field `" + m.key + "`"));
    const json::Value& v = m.value;
    const bool null = v.kind() == json::Value::Kind::Null;
    if (key == "iss" || key == "sub" || key == "jti") {
      if (null) continue;
      if (v.kind() != json::Value::Kind::String) {
        return std::unexpected(decoding_error("`" + m.key + "` is not a string"));
      }
      // Must be a reference, so that the assignment reaches the field of out.
      auto& slot = key == "iss" ? out.iss : key == "sub" ? out.sub : out.jti;
      slot = v.as_string();
    } else if (key == "aud") {
      // RFC 7519 gives the audience as one string or an array of strings; the claim checks of
      // every verifier take both, and so does this reading.
      if (null) continue;
      if (v.kind() == json::Value::Kind::String) {
        out.aud = std::vector<std::string>{v.as_string()};
        continue;
      }
      if (v.kind() != json::Value::Kind::Array) {
        return std::unexpected(decoding_error("`aud` is not a string or an array of strings"));
      }
      // An empty array ends as an audience that is set but has no entries, unlike null, which
      // leaves it unset.
      std::vector<std::string> aud;
      for (const auto& a : v.as_array()) {
        if (a.kind() != json::Value::Kind::String) {
          return std::unexpected(decoding_error("`aud` is not a string or an array of strings"));
        }
        aud.push_back(a.as_string());
      }
      out.aud = std::move(aud);
    } else {
      // A null exp is not skipped: it goes on to non_negative_integer, which refuses it, so null
      // cannot stand in for the required claim.
      if (null && key != "exp") continue;
      auto n = non_negative_integer(v);
      if (!n)
        return std::unexpected(decoding_error("`" + m.key + "` is not a non-negative integer"));
      if (key == "exp") {
        out.exp = *n;
        has_exp = true;
      } else {
        (key == "iat" ? out.iat : out.nbf) = *n;
      }
    }
  }
  // The flag is needed because exp starts at 0, which a token may also carry as its value.
  if (!has_exp) return std::unexpected(decoding_error("missing field `exp`"));
  // Converted last, so a custom value the map cannot hold is reported only when the named claims
  // are sound.
  auto map = json::from_value<config::MetadataMap>(json::Value(std::move(custom)));
  if (!map) return std::unexpected(decoding_error(map.error().text()));
  out.custom = *std::move(map);
  return out;
}

AuthResult<std::pair<std::string, std::string>> identity_from_claims(const nlohmann::json& claims) {
  // Gives a pointer into the claims, so nothing is copied until the pair is made. A missing member
  // and one of another type both give nullptr, which sends the caller to its fallback: a numeric
  // "pubkey" does not hide one in "custom_claims".
  auto string_member = [](const nlohmann::json& obj, const char* name) -> const std::string* {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* pubkey = string_member(claims, "pubkey");
  if (!pubkey && claims.is_object()) {
    auto custom = claims.find("custom_claims");
    if (custom != claims.end()) pubkey = string_member(*custom, "pubkey");
  }
  // Tested before the subject is looked up, so claims lacking both give PublicKeyNotFound.
  if (!pubkey) return std::unexpected(AuthError::PublicKeyNotFound{});
  const std::string* subject = string_member(claims, "sub");
  if (!subject) subject = string_member(claims, "id");
  if (!subject) return std::unexpected(AuthError::SubjectNotFound{});
  return std::pair{*subject, *pubkey};
}

// ---- the Jwt's verification ----

std::size_t Jwt::num_verified_tokens() const {
  return state_->verified.size();
}

// The cache holds the token text and its expiry, not the claims, so each hit decodes the payload
// again. A payload that does not fit Form gives nullopt rather than an error: a token remembered
// through the JSON form may not fit a MetadataMap, and the caller's full check then reports why.
template <class Form>
std::optional<Form> Jwt::try_get_claims_from_cache(std::string_view token) const {
  const State& s = *state_;
  const std::uint64_t now = unix_seconds(s.clock_or_system());
  if (!s.verified.contains(std::string(token), now)) return std::nullopt;
  auto decoded = jose::decode_unverified(token);
  if (!decoded) return std::nullopt;
  auto claims = read_form<Form>(decoded->payload);
  if (!claims) return std::nullopt;
  return *std::move(claims);
}

AuthResult<CandidateKeys> Jwt::cached_decoding_keys(std::string_view token) const {
  const State& s = *state_;
  // get copies the key under the holder's lock, so a reload of the key file during verification
  // does not change the key in use.
  if (s.verifying) return CandidateKeys{CandidateKey{s.verifying->get(), s.alg}};
  if (!s.resolver) return std::unexpected(AuthError::JwtNoKeyResolver{});
  auto decoded = jose::decode_unverified(token);
  if (!decoded) return std::unexpected(AuthError::JwtTokenInvalid{decoded.error()});
  // The payload is still unverified here, and its issuer serves only to pick candidate keys;
  // verify_with_keys decides whether the token holds. This strict reading applies whatever form
  // the caller wants, so a duplicate "sub", for example, is refused before a key is tried.
  auto claims = read_standard_claims(decoded->payload);
  if (!claims) return std::unexpected(claims.error());
  if (!claims->iss) return std::unexpected(AuthError::JwtMissingIssuer{});
  auto keys = s.resolver->resolve_cached(*claims->iss, decoded->header);
  // Whatever the reason the lookup failed, the caller sees WouldBlockOn, which points it to
  // get_claims.
  if (!keys) return std::unexpected(AuthError::WouldBlockOn{});
  return keys;
}

// Follows cached_decoding_keys up to the issuer and differs in what it does next. The token is
// taken by value so that the frame owns the text whenever the coroutine runs.
asio::awaitable<AuthResult<CandidateKeys>> Jwt::resolve_decoding_keys(std::string token) const {
  // The state is held by this frame: the caller may drop its Jwt while the download runs.
  std::shared_ptr<State> s = state_;
  if (s->verifying) co_return CandidateKeys{CandidateKey{s->verifying->get(), s->alg}};
  if (!s->resolver) co_return std::unexpected(AuthError::JwtNoKeyResolver{});
  auto decoded = jose::decode_unverified(token);
  if (!decoded) co_return std::unexpected(AuthError::JwtTokenInvalid{decoded.error()});
  auto claims = read_standard_claims(decoded->payload);
  if (!claims) co_return std::unexpected(claims.error());
  if (!claims->iss) co_return std::unexpected(AuthError::JwtMissingIssuer{});
  const auto& expected = s->validation.issuers;
  // The issuer comes from an unverified token, so it may lead to a download only if the settings
  // name it. Without configured issuers the cached lookup is final, and its own error is passed on
  // instead of WouldBlockOn.
  if (!expected) co_return s->resolver->resolve_cached(*claims->iss, decoded->header);
  if (!expected->contains(*claims->iss)) {
    co_return std::unexpected(
        AuthError::JwtTokenInvalid{jose::JoseError{jose::JoseError::Kind::InvalidIssuer, ""}});
  }
  co_return co_await s->resolver->resolve(*claims->iss, decoded->header);
}

// Tries the candidates in order, and only a wrong signature moves on to the next, since another
// key of the set may have signed the token. If keys A and B are given and B signed it, A fails
// with InvalidSignature and B yields the claims. Any other failure ends the loop at once. With no
// candidates the result is JwksNoSuitableKey; if no signature fits, it is the last signature
// error.
template <class Form>
AuthResult<Form> Jwt::verify_with_keys(std::string_view token, const CandidateKeys& keys) const {
  const State& s = *state_;
  const std::uint64_t now = unix_seconds(s.clock_or_system());
  AuthError result = AuthError::JwksNoSuitableKey{};
  for (const auto& candidate : keys) {
    // Copied for each candidate because the shared rules belong to every clone. The copy then
    // accepts just the candidate's algorithm, so the token's header cannot have the key used with
    // another one.
    jose::Validation rules = s.validation;
    rules.algorithms = {candidate.alg};
    auto decoded = jose::decode(token, candidate.key, rules, now);
    if (!decoded) {
      if (decoded.error().is(jose::JoseError::Kind::InvalidSignature)) {
        result = AuthError::JwtTokenInvalid{decoded.error()};
        continue;
      }
      return std::unexpected(AuthError::JwtTokenInvalid{decoded.error()});
    }
    // Done here for every form, because reading the payload as plain JSON or as a MetadataMap does
    // not itself test the issuer's type.
    if (auto issuer = check_single_issuer(decoded->payload); !issuer)
      return std::unexpected(issuer.error());
    if (s.require_iss_sub_kid) {
      if (auto named = check_iss_sub_kid(decoded->payload, candidate.kid); !named)
        return std::unexpected(named.error());
    }
    auto claims = read_form<Form>(decoded->payload);
    if (!claims) return std::unexpected(claims.error());
    auto exp = read_exp(decoded->payload);
    if (!exp) return std::unexpected(exp.error());
    // Must stay behind the checks above, since a remembered token skips the signature check next
    // time. A token refused by the kid rule, by its form or for its exp is therefore not
    // remembered.
    state_->verified.insert(std::string(token), *exp, now);
    return claims;
  }
  return std::unexpected(std::move(result));
}

template <class Form>
AuthResult<Form> Jwt::try_get_claims(std::string_view token) const {
  if (auto cached = try_get_claims_from_cache<Form>(token)) return *std::move(cached);
  auto keys = cached_decoding_keys(token);
  if (!keys) return std::unexpected(keys.error());
  return verify_with_keys<Form>(token, *keys);
}

// Goes through the StandardClaims form, so a token must fit that form as well as carry a good
// signature. A success also enters the token in the cache, and a later call for its claims can use
// that.
AuthResult<void> Jwt::try_verify(std::string_view token) const {
  auto claims = try_get_claims<StandardClaims>(token);
  if (!claims) return std::unexpected(claims.error());
  return {};
}

template <class Form>
asio::awaitable<AuthResult<Form>> Jwt::get_claims(std::string token) const {
  Jwt self = *this;  // keeps the shared state while this waits
  if (auto cached = self.try_get_claims_from_cache<Form>(token)) co_return *std::move(cached);
  // The token is copied into the call, not moved, because the verification after the wait needs it
  // again.
  auto keys = co_await self.resolve_decoding_keys(token);
  if (!keys) co_return std::unexpected(keys.error());
  co_return self.verify_with_keys<Form>(token, *keys);
}

// The member templates are defined in this source file, so other sources can link only to the
// forms instantiated here. A new form needs a line for try_get_claims, one for get_claims, and a
// read_form specialisation.
template AuthResult<StandardClaims> Jwt::try_get_claims(std::string_view) const;
template AuthResult<nlohmann::json> Jwt::try_get_claims(std::string_view) const;
template AuthResult<config::MetadataMap> Jwt::try_get_claims(std::string_view) const;
template asio::awaitable<AuthResult<StandardClaims>> Jwt::get_claims(std::string) const;
template asio::awaitable<AuthResult<nlohmann::json>> Jwt::get_claims(std::string) const;
template asio::awaitable<AuthResult<config::MetadataMap>> Jwt::get_claims(std::string) const;

}  // namespace parlanx::fabric::auth
