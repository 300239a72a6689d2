/*
 * Turns JSON text into Jwk values and writes their public members back as JSON. Both readers hand
 * each key object to the same checker, which tests the key type, then the type of each known
 * member, then the presence of the members that key type needs. Base64url text is stored
 * undecoded, so a key that reads well here can still be refused when it is turned into key
 * material. The writers share one builder that copies public members only. Reading faults come
 * back as Json errors, and nothing is kept between calls.
 */
#include "crypto/jose/jwk.h"

#include "common/json/document.h"

namespace parlanx::crypto::jose {
namespace {

using nlohmann::json;

std::unexpected<JoseError> json_error(std::string detail) {
  return std::unexpected(JoseError{JoseError::Kind::Json, std::move(detail)});
}

// Reads an optional string member; a member of another type is an error.
std::expected<std::optional<std::string>, JoseError> opt_string(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::optional<std::string>{};
  // A JSON null is present but not a string, so it is refused here, whereas parse_header treats a
  // null optional header member as absent.
  if (!it->is_string())
    return json_error(std::string("JWK member \"") + name + "\" must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Follows the rules of opt_string, but builds the SecretBytes from a reference to the JSON string,
// so no extra std::string holding the secret is made on the way.
std::expected<std::optional<ct::SecretBytes>, JoseError> opt_secret(const json& obj,
                                                                    const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::optional<ct::SecretBytes>{};
  if (!it->is_string())
    return json_error(std::string("JWK member \"") + name + "\" must be a string");
  return std::optional<ct::SecretBytes>(ct::SecretBytes(it->get_ref<const std::string&>()));
}

std::expected<Jwk, JoseError> jwk_from_json(const json& obj) {
  if (!obj.is_object()) return json_error("a JWK must be a JSON object");
  Jwk jwk;
  auto kty = opt_string(obj, "kty");
  if (!kty) return std::unexpected(kty.error());
  // The expected wraps an optional: the test above catches a member of the wrong type, this one an
  // absent member.
  if (!*kty) return json_error("JWK lacks \"kty\"");
  jwk.kty = **kty;
  // An unknown type has to stop here, because the last branch of the member checks below takes
  // whatever is not EC, RSA or OKP to be oct.
  if (jwk.kty != "EC" && jwk.kty != "RSA" && jwk.kty != "oct" && jwk.kty != "OKP")
    return json_error("unknown JWK key type \"" + jwk.kty + "\"");

  struct Field {
    const char* name;
    std::optional<std::string>* out;
  };
  const Field fields[] = {{"kid", &jwk.kid}, {"use", &jwk.use}, {"alg", &jwk.alg},
                          {"crv", &jwk.crv}, {"x", &jwk.x},     {"y", &jwk.y},
                          {"n", &jwk.n},     {"e", &jwk.e}};
  // Members are read whatever the key type, so an EC key with a numeric "n" fails even though EC
  // has no use for it.
  for (const auto& f : fields) {
    auto v = opt_string(obj, f.name);
    if (!v) return std::unexpected(v.error());
    *f.out = *std::move(v);
  }
  struct SecretField {
    const char* name;
    std::optional<ct::SecretBytes>* out;
  };
  const SecretField secrets[] = {{"d", &jwk.d},   {"p", &jwk.p},   {"q", &jwk.q}, {"dp", &jwk.dp},
                                 {"dq", &jwk.dq}, {"qi", &jwk.qi}, {"k", &jwk.k}};
  for (const auto& f : secrets) {
    auto v = opt_secret(obj, f.name);
    if (!v) return std::unexpected(v.error());
    *f.out = *std::move(v);
  }
  if (auto it = obj.find("key_ops"); it != obj.end()) {
    if (!it->is_array()) return json_error("JWK member \"key_ops\" must be an array of strings");
    std::vector<std::string> ops;
    for (const auto& op : *it) {
      if (!op.is_string()) return json_error("JWK member \"key_ops\" must be an array of strings");
      ops.push_back(op.get<std::string>());
    }
    jwk.key_ops = std::move(ops);
  }

  // The members each key type needs.
  auto need = [&](const std::optional<std::string>& v,
                  const char* name) -> std::expected<void, JoseError> {
    if (!v) return json_error(jwk.kty + " JWK lacks \"" + name + "\"");
    return {};
  };
  // Starts as success. Each test runs only if the one before it passed, so ok keeps the first
  // missing member: an EC key with neither x nor y reports x.
  std::expected<void, JoseError> ok;
  if (jwk.kty == "EC") {
    if (ok = need(jwk.crv, "crv"); ok) {
      if (ok = need(jwk.x, "x"); ok) ok = need(jwk.y, "y");
    }
  } else if (jwk.kty == "RSA") {
    if (ok = need(jwk.n, "n"); ok) ok = need(jwk.e, "e");
  } else if (jwk.kty == "OKP") {
    if (ok = need(jwk.crv, "crv"); ok) ok = need(jwk.x, "x");
  } else if (!jwk.k) {
    return json_error("oct JWK lacks \"k\"");
  }
  if (!ok) return std::unexpected(ok.error());
  return jwk;
}

std::expected<json, JoseError> parse(std::string_view text) {
  // With exceptions off, bad text yields a discarded value instead of a throw, so the result must
  // be tested before use.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return json_error("not valid JSON");
  return doc;
}

// The private members are absent from the table below, so an oct key comes out with its kty and
// metadata but without k.
json public_json(const Jwk& jwk) {
  json out = json::object();  // sorted by member name
  out["kty"] = jwk.kty;
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"kid", &jwk.kid}, {"use", &jwk.use}, {"alg", &jwk.alg}, {"crv", &jwk.crv},
      {"x", &jwk.x},     {"y", &jwk.y},     {"n", &jwk.n},     {"e", &jwk.e}};
  for (const auto& [name, value] : members)
    if (*value) out[name] = **value;
  if (jwk.key_ops) out["key_ops"] = *jwk.key_ops;
  return out;
}

}  // namespace

std::optional<KeyAlgorithm> Jwk::key_algorithm() const {
  if (!alg) return std::nullopt;
  return parse_key_algorithm(*alg);
}

std::expected<Jwk, JoseError> parse_jwk(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  return jwk_from_json(*doc);
}

std::expected<JwkSet, JoseError> parse_jwk_set(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return json_error("a JWK set must be a JSON object");
  auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array()) return json_error("JWK set lacks a \"keys\" array");
  JwkSet set;
  for (const auto& k : *keys) {
    auto jwk = jwk_from_json(k);
    if (!jwk) return std::unexpected(jwk.error());
    set.keys.push_back(*std::move(jwk));
  }
  return set;
}

std::string to_json(const Jwk& jwk) {
  // The replace handler writes U+FFFD for invalid UTF-8. The default handler would throw, and a
  // Jwk filled in by a caller may hold any bytes.
  return public_json(jwk).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json(const JwkSet& set) {
  json keys = json::array();
  for (const auto& k : set.keys) keys.push_back(public_json(k));
  json out = json::object();
  out["keys"] = std::move(keys);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace parlanx::crypto::jose
