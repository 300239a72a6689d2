/*
 * Builds compact signed tokens and takes them apart again. Signing encodes header and payload,
 * signs exactly that text and appends the signature. The full decode splits the token, reads the
 * header, holds its algorithm against the accepted list, verifies the signature and only then
 * parses the payload and checks the claims; a failed step returns at once. The two lighter readers
 * skip the signature, so what they return is unproven and suits only uses such as choosing a key
 * by kid.
 */
#include "crypto/jose/jws.h"

#include <algorithm>

#include "common/json/document.h"
#include "crypto/encoding/base64.h"
#include "crypto/jose/claims_internal.h"

namespace parlanx::crypto::jose {
namespace {

using nlohmann::json;
using Kind = JoseError::Kind;

std::unexpected<JoseError> jws_error(Kind kind, std::string detail = {}) {
  return std::unexpected(JoseError{kind, std::move(detail)});
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// These are views into the caller's token and stay valid only as long as that text does.
struct Segments {
  std::string_view header, payload, signature;
  std::string_view signing_input;  // header "." payload
};

std::expected<Segments, JoseError> split(std::string_view token) {
  // For "a.b.c" the dots are at 1 and 3, which gives header "a", payload "b", signature "c" and
  // signing input "a.b".
  auto first = token.find('.');
  if (first == std::string_view::npos) return jws_error(Kind::InvalidToken);
  auto second = token.find('.', first + 1);
  // A third dot is refused as well as a missing second one. Empty segments pass: ".." splits into
  // three empty views, which are left to the later steps to judge.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return jws_error(Kind::InvalidToken);
  return Segments{token.substr(0, first), token.substr(first + 1, second - first - 1),
                  token.substr(second + 1), token.substr(0, second)};
}

std::expected<std::vector<std::uint8_t>, JoseError> b64_segment(std::string_view text) {
  auto bytes = encoding::base64url::decode(text);
  if (!bytes) return jws_error(Kind::Base64, bytes.error().text());
  return *std::move(bytes);
}

std::expected<Header, JoseError> parse_header(std::string_view segment) {
  auto raw = b64_segment(segment);
  if (!raw) return std::unexpected(raw.error());
  json doc = json::parse(raw->begin(), raw->end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object())
    return jws_error(Kind::Json, "header is not a JSON object");
  // Presence alone is enough, even with a null value. This comes before the algorithm check, so a
  // token with both faults reports the critical one.
  if (doc.contains("crit")) return jws_error(Kind::UnsupportedCritical);

  auto alg = doc.find("alg");
  if (alg == doc.end() || !alg->is_string()) return jws_error(Kind::Json, "header lacks \"alg\"");
  auto parsed = parse_algorithm(alg->get_ref<const std::string&>());
  if (!parsed) return jws_error(Kind::InvalidAlgorithmName, alg->get<std::string>());

  Header h;
  h.alg = *parsed;
  const std::pair<const char*, std::optional<std::string>*> members[] = {
      {"typ", &h.typ}, {"cty", &h.cty}, {"kid", &h.kid},          {"jku", &h.jku},
      {"x5u", &h.x5u}, {"x5t", &h.x5t}, {"x5t#S256", &h.x5t_s256}};
  for (const auto& [name, out] : members) {
    auto it = doc.find(name);
    // Null counts as absent for these optional members. A null "alg" gets no such leniency and has
    // already failed above.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string())
      return jws_error(Kind::Json, std::string("header \"") + name + "\" must be a string");
    *out = it->get<std::string>();
  }
  return h;
}

}  // namespace

Header Header::for_algorithm(Algorithm alg) {
  Header h;
  h.alg = alg;
  h.typ = "JWT";
  return h;
}

std::string header_json(const Header& header) {
  // The ordered type keeps insertion order where plain json would sort by name, so the order of
  // the statements below is the order of members in the signed bytes.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (header.typ) out["typ"] = *header.typ;
  out["alg"] = std::string(algorithm_name(header.alg));
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"cty", &header.cty}, {"jku", &header.jku}, {"kid", &header.kid},
      {"x5u", &header.x5u}, {"x5t", &header.x5t}, {"x5t#S256", &header.x5t_s256}};
  for (const auto& [name, value] : members)
    if (*value) out[name] = **value;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::string, JoseError> sign_compact(const Header& header,
                                                   std::span<const std::uint8_t> payload,
                                                   const EncodingKey& key) {
  std::string input = encoding::base64url::encode(header_json(header));
  input += '.';
  input += encoding::base64url::encode(payload);
  // The signature covers "header.payload", so it must be made before the second dot is appended.
  // The same header.alg that was written into the text is passed on, so the token names the
  // algorithm it was signed with.
  auto sig = key.sign(header.alg, text_bytes(input));
  if (!sig) return std::unexpected(sig.error());
  input += '.';
  input += encoding::base64url::encode(*sig);
  return input;
}

std::expected<std::string, JoseError> sign_compact(const Header& header, std::string_view payload,
                                                   const EncodingKey& key) {
  return sign_compact(header, text_bytes(payload), key);
}

std::expected<Header, JoseError> decode_header(std::string_view token) {
  auto seg = split(token);
  if (!seg) return std::unexpected(seg.error());
  return parse_header(seg->header);
}

std::expected<DecodedToken, JoseError> decode_unverified(std::string_view token) {
  auto seg = split(token);
  if (!seg) return std::unexpected(seg.error());
  auto header = parse_header(seg->header);
  if (!header) return std::unexpected(header.error());
  // The payload is decoded from base64url but not parsed as JSON, and the signature segment is not
  // even decoded, so garbage there goes unnoticed.
  auto payload = b64_segment(seg->payload);
  if (!payload) return std::unexpected(payload.error());
  return DecodedToken{*std::move(header), std::string(payload->begin(), payload->end())};
}

std::expected<DecodedToken, JoseError> decode(std::string_view token, const DecodingKey& key,
                                              const Validation& v, std::uint64_t now) {
  // An empty list does not mean that everything is accepted. It is reported before the token is
  // looked at.
  if (v.algorithms.empty()) return jws_error(Kind::MissingAlgorithm);
  auto seg = split(token);
  if (!seg) return std::unexpected(seg.error());
  auto header = parse_header(seg->header);
  if (!header) return std::unexpected(header.error());
  // The token names its own algorithm, so that choice is held against the caller's list before the
  // key is used. With only ES256 in the list, an HS256 token stops here.
  if (std::find(v.algorithms.begin(), v.algorithms.end(), header->alg) == v.algorithms.end())
    return jws_error(Kind::InvalidAlgorithm,
                     std::string(algorithm_name(header->alg)) + " is not accepted");

  auto sig = b64_segment(seg->signature);
  if (!sig) return std::unexpected(sig.error());
  // Verification runs over the text as received. Encoding the parsed header again could change
  // spacing or member order and break a good signature.
  if (auto ok = key.verify(header->alg, text_bytes(seg->signing_input), *sig); !ok)
    return std::unexpected(ok.error());

  // The payload is decoded and parsed only after the signature has verified, so unsigned claims
  // never reach the JSON parser.
  auto payload = b64_segment(seg->payload);
  if (!payload) return std::unexpected(payload.error());
  json claims = json::parse(payload->begin(), payload->end(), nullptr, /*allow_exceptions=*/false);
  // Only text that is not JSON stops here; judging the parsed value is left to validate_claims.
  if (claims.is_discarded()) return jws_error(Kind::Json, "claims are not valid JSON");
  if (auto ok = detail::validate_claims(claims, v, now); !ok) return std::unexpected(ok.error());
  return DecodedToken{*std::move(header), std::string(payload->begin(), payload->end())};
}

std::expected<DecodedToken, JoseError> decode(std::string_view token, const DecodingKey& key,
                                              const Validation& v) {
  return decode(token, key, v, now_unix());
}

}  // namespace parlanx::crypto::jose
