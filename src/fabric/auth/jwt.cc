/*
 * Builds Jwt objects from configured keys or a token file, then issues tokens or hands out the
 * keys, rules and static token that callers need. JwtBuilder collects settings until build, which
 * loads the chosen source into a shared State and, for a single key or a token read from a file,
 * starts a watcher that reloads it. The loaded value sits in a holder owned by both the State and
 * the reload callback, so a reload reaches existing Jwt objects. get_token fills the claims
 * template for the current second, signs it with the held key and caches the result beside the
 * signature key pair.
 */
#include "fabric/auth/jwt.h"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "common/error.h"
#include "common/json/document.h"
#include "common/json/value.h"
#include "common/text.h"
#include "crypto/encoding/base64.h"
#include "crypto/jose/jws.h"
#include "fabric/auth/file_watcher.h"
#include "fabric/auth/jwt_state.h"
#include "fabric/auth/signing_keys.h"
#include "fabric/auth/token_cache.h"
#include "log/log.h"
#include "platform/fs.h"

namespace parlanx::fabric::auth {

namespace {

namespace jose = crypto::jose;
namespace json = common::json;
constexpr std::string_view kBuilderTarget = "kova_auth::builder";

AuthError file_error(std::string context, const std::string& path, std::string message) {
  return AuthError::FileWatcherError{WatchError{std::move(context), {path}, std::move(message)}};
}

AuthError watch_error(WatchError e) {
  return AuthError::FileWatcherError{std::move(e)};
}

// read_text reads a key or token file whole; one that is not UTF-8 counts as unreadable.
AuthResult<std::string> read_text(const std::string& path, std::string_view context) {
  auto content = platform::read_file(path);
  if (!content)
    return std::unexpected(file_error(std::string(context), path, content.error().text()));
  if (!common::text::is_valid_utf8(*content)) {
    return std::unexpected(
        file_error(std::string(context), path, "stream did not contain valid UTF-8"));
  }
  return *std::move(content);
}

AuthResult<std::string> key_text(const config::Key& key) {
  if (key.key.kind == config::KeyData::Kind::Data) return key.key.text;
  return read_text(key.key.text, "error reading key file");
}

// read_token reads a static token file, trimmed of surrounding white space: a trailing line
// break would otherwise make the bearer header invalid and drop authentication silently.
AuthResult<std::string> read_token(const std::string& path) {
  auto text = read_text(path, "error reading token file");
  if (!text) return std::unexpected(text.error());
  auto trimmed = common::text::trim(*text);
  if (trimmed.empty()) {
    return std::unexpected(file_error("error reading token file", path, "the file is empty"));
  }
  return std::string(trimmed);
}

// The cast maps by number alone, so the two enums must give the same value to the same algorithm;
// changing one of them alone would silently select a different algorithm.
jose::Algorithm to_jose(config::Algorithm a) {
  return static_cast<jose::Algorithm>(a);
}

// An empty HMAC key gets an error of its own; other failures, those of loading a key included,
// become JwtTokenInvalid.
AuthError jose_failure(jose::JoseError e) {
  if (e.is(jose::JoseError::Kind::EmptyHmacKey)) return AuthError::HmacKeyMissing{};
  return AuthError::JwtTokenInvalid{std::move(e)};
}

// reload_failure is the text a watcher logs for a reload that failed.
std::string reload_failure(const AuthError& e) {
  if (const auto* w = std::get_if<AuthError::FileWatcherError>(&e.kind)) {
    return w->cause.cause_chain().front();
  }
  return "error processing new key: " + common::error_chain(e);
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

}  // namespace

// Unset claims are left out instead of being written as null. aud is an array even for one
// audience, and the custom claims follow the registered ones.
std::string to_json(const StandardClaims& c) {
  json::Value::Object members;
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) members.push_back({std::string(key), json::Value(*v)});
  };
  auto number = [&](std::string_view key, std::optional<std::uint64_t> v) {
    if (v) members.push_back({std::string(key), json::Value(json::Number::from_unsigned(*v))});
  };
  text("iss", c.iss);
  text("sub", c.sub);
  if (c.aud) {
    json::Value::Array aud;
    for (const auto& a : *c.aud) aud.emplace_back(a);
    members.push_back({"aud", json::Value(std::move(aud))});
  }
  number("exp", c.exp);
  number("iat", c.iat);
  text("jti", c.jti);
  number("nbf", c.nbf);
  auto custom = config::to_value(c.custom);
  for (auto& m : custom.as_object()) members.push_back(std::move(m));
  return json::write_compact(json::Value(std::move(members)));
}

Jwt::Kind Jwt::kind() const {
  return state_->kind;
}
const StandardClaims& Jwt::claims_template() const {
  return state_->claims;
}
const jose::Validation& Jwt::validation() const {
  return state_->validation;
}
jose::Algorithm Jwt::algorithm() const {
  return state_->alg;
}
std::chrono::seconds Jwt::token_lifetime() const {
  return state_->lifetime;
}
// This pair is separate from the key that signs tokens: build generates it or with_signing_keys
// supplies it, and get_token puts its public half into the pubkey claim.
const crypto::ct::SecretBytes& Jwt::signature_secret_key() const {
  return keys_->pair.secret_key;
}
const std::vector<std::uint8_t>& Jwt::signature_public_key() const {
  return keys_->pair.public_key;
}

// The new Jwt shares state_, so key reloads reach it too, but it gets its own Keys and with them
// its own token cache. That matters because a token carries the public key of its pair: one cached
// for the old pair would be wrong here.
Jwt Jwt::with_signing_keys(SigningKeyPair keys) const {
  return Jwt(state_, std::make_shared<const Keys>(std::move(keys)));
}

ExportedIdentity Jwt::export_identity() const {
  ExportedIdentity out;
  out.id = state_->claims.sub.value_or("");
  out.signature_secret_key = keys_->pair.secret_key;
  out.signature_public_key = keys_->pair.public_key;
  return out;
}

// Works only where build loaded a private key. Signing happens outside the lock, so callers do not
// wait for each other's signature; two of them may sign for the same second, and the later one to
// finish replaces the cached token.
AuthResult<std::string> Jwt::get_token() const {
  const State& s = *state_;
  if (!s.signing) return std::unexpected(AuthError::JwtMissingPrivateKey{});
  // The clock is read once so that the cache test, iat, nbf and exp agree on one second.
  const std::uint64_t now = unix_seconds(s.clock_or_system());
  // Key and version are taken together. If a reload swaps the key while this call signs, the token
  // is cached under the version it was signed with, and a call that sees another version signs
  // again.
  auto [key, key_version] = s.signing->get_versioned();
  {
    // The claims depend on the second, the template and the key pair alone: a token of this
    // second signed with this signing key is the token a new signature would give.
    std::lock_guard lock(keys_->mutex);
    const auto& last = keys_->last;
    if (last && last->iat == now && last->key_version == key_version) return last->token;
  }
  StandardClaims claims = s.claims;
  // Only the local copy of the template changes; a configured custom claim named pubkey is
  // overwritten.
  claims.custom.inner["pubkey"] =
      config::MetadataValue{crypto::encoding::base64::encode(keys_->pair.public_key)};
  claims.iat = now;
  claims.nbf = now;
  // With now at 1000 and a lifetime of 3600 seconds, iat and nbf are 1000 and exp is 4600.
  claims.exp = now + static_cast<std::uint64_t>(s.lifetime.count());
  auto header = jose::Header::for_algorithm(s.alg);
  // The header's kid is the subject, not an identifier of the signing key.
  header.kid = s.claims.sub;
  auto signed_token = jose::sign_compact(header, to_json(claims), key);
  if (!signed_token) return std::unexpected(AuthError::JwtTokenInvalid{signed_token.error()});
  std::lock_guard lock(keys_->mutex);
  keys_->last = detail::IssuedToken{now, key_version, *signed_token};
  return *std::move(signed_token);
}

// The holder is read on each call, so a call after a reload returns the new token; a caller that
// stores the result keeps the old one.
AuthResult<std::string> Jwt::static_token() const {
  if (!state_->token) return std::unexpected(AuthError::JwtNoStaticTokenConfigured{});
  return state_->token->get();
}

std::optional<jose::DecodingKey> Jwt::decoding_key() const {
  if (!state_->verifying) return std::nullopt;
  return state_->verifying->get();
}

// Automatic resolution gives a default source without a configured set, and a configured key set
// gives a source holding that set. For the other kinds the result is empty.
std::optional<KeySetSource> Jwt::key_set_source() const {
  return state_->key_sets;
}

// ---- key loading ----

AuthResult<jose::EncodingKey> resolve_encoding_key(const config::Key& key) {
  if (key.format == config::KeyFormat::Jwk) {
    return std::unexpected(AuthError::JwtJwkFormatNotSupportedForEncoding{});
  }
  auto text = key_text(key);
  if (!text) return std::unexpected(text.error());
  auto k = jose::EncodingKey::from_pem(to_jose(key.algorithm), *text);
  if (!k) return std::unexpected(jose_failure(k.error()));
  return *std::move(k);
}

AuthResult<DecodingKeyOrSet> resolve_decoding_key(const config::Key& key) {
  auto text = key_text(key);
  if (!text) return std::unexpected(text.error());
  DecodingKeyOrSet out;
  // On success one member of out is filled: key for PEM and JWK, set for JWKS. build relies on
  // this to tell a single key from a set.
  switch (key.format) {
    case config::KeyFormat::Pem: {
      auto k = jose::DecodingKey::from_pem(to_jose(key.algorithm), *text);
      if (!k) return std::unexpected(jose_failure(k.error()));
      out.key = *std::move(k);
      break;
    }
    case config::KeyFormat::Jwk: {
      auto jwk = jose::parse_jwk(*text);
      if (!jwk) return std::unexpected(AuthError::JsonError{jwk.error().text()});
      auto k = jose::DecodingKey::from_jwk(*jwk);
      if (!k) return std::unexpected(jose_failure(k.error()));
      out.key = *std::move(k);
      break;
    }
    case config::KeyFormat::Jwks: {
      auto set = jose::parse_jwk_set(*text);
      if (!set) return std::unexpected(AuthError::JsonError{set.error().text()});
      out.set = *std::move(set);
      break;
    }
  }
  return out;
}

// ---- unverified reading ----

AuthResult<std::string> unverified_payload(std::string_view token) {
  // The signature is not checked, so the payload is only what the token says of itself. The JSON
  // is parsed just to test that it is an object; the caller gets the original text.
  auto decoded = jose::decode_unverified(token);
  if (!decoded) return std::unexpected(AuthError::JwtTokenInvalid{decoded.error()});
  auto doc = nlohmann::json::parse(decoded->payload, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(AuthError::JwtTokenInvalid{
        jose::JoseError{jose::JoseError::Kind::Json, "payload is not a JSON object"}});
  }
  return std::move(decoded->payload);
}

AuthResult<std::string> unverified_subject(std::string_view token) {
  auto payload = unverified_payload(token);
  if (!payload) return std::unexpected(payload.error());
  // This parse would throw on bad input, but unverified_payload has already accepted the same text
  // as a JSON object.
  auto doc = nlohmann::json::parse(*payload);
  auto sub = doc.find("sub");
  if (sub == doc.end() || !sub->is_string()) {
    return std::unexpected(AuthError::TokenInvalidMissingSub{});
  }
  return sub->get<std::string>();
}

// ---- the builder ----

JwtBuilder& JwtBuilder::issuer(std::string iss) {
  claims_.iss = std::move(iss);
  return *this;
}
JwtBuilder& JwtBuilder::audience(std::vector<std::string> aud) {
  claims_.aud = std::move(aud);
  return *this;
}
// The subject also becomes the header's kid in get_token and the id in export_identity.
JwtBuilder& JwtBuilder::subject(std::string sub) {
  claims_.sub = std::move(sub);
  return *this;
}
JwtBuilder& JwtBuilder::custom_claims(config::MetadataMap claims) {
  claims_.custom = std::move(claims);
  return *this;
}
JwtBuilder& JwtBuilder::token_lifetime(std::chrono::seconds lifetime) {
  lifetime_ = lifetime;
  return *this;
}
JwtBuilder& JwtBuilder::clock(rt::Clock& clock) {
  // Only the address is kept, and build passes it into the Jwt's state, so the clock must outlive
  // the Jwt and its copies.
  clock_ = &clock;
  return *this;
}
JwtBuilder& JwtBuilder::require_iss_sub_kid(bool on) {
  require_iss_sub_kid_ = on;
  return *this;
}
JwtBuilder& JwtBuilder::resolver_options(KeyResolverOptions options) {
  resolver_options_ = options;
  return *this;
}
// private_key and public_key share key_ and alg_, and choosing a source overwrites source_, so the
// last source chosen wins.
JwtBuilder& JwtBuilder::private_key(config::Key key) {
  alg_ = to_jose(key.algorithm);
  key_ = std::move(key);
  source_ = Source::PrivateKey;
  return *this;
}
JwtBuilder& JwtBuilder::public_key(config::Key key) {
  alg_ = to_jose(key.algorithm);
  key_ = std::move(key);
  source_ = Source::PublicKey;
  return *this;
}
JwtBuilder& JwtBuilder::auto_resolve_keys(bool on) {
  // Passing false does not undo an earlier true; it leaves the source as it was.
  if (on) source_ = Source::AutoResolve;
  return *this;
}
JwtBuilder& JwtBuilder::token_file(std::string path) {
  token_file_ = std::move(path);
  source_ = Source::TokenFile;
  return *this;
}

namespace {

jose::Validation make_rules(jose::Algorithm alg, const StandardClaims& claims) {
  auto rules = jose::Validation::for_algorithm(alg);
  if (claims.aud) {
    log::info(kBuilderTarget, "Setting audience", {{"audience", list_text(*claims.aud)}});
    rules.audiences = std::set<std::string>(claims.aud->begin(), claims.aud->end());
  }
  if (claims.iss) {
    log::info(kBuilderTarget, "Setting issuer", {{"issuer", *claims.iss}});
    rules.issuers = std::set<std::string>{*claims.iss};
  }
  // An expected audience or issuer is checked only when the token names one; a token that
  // names none must not slip past the check, so the claim becomes required.
  if (rules.audiences) rules.required_claims.insert("aud");
  if (rules.issuers) rules.required_claims.insert("iss");
  return rules;
}

// new_state is Jwt::new: the claims template, the rules and a fresh signature key pair.
AuthResult<std::shared_ptr<Jwt::State>> new_state(StandardClaims claims, jose::Validation rules,
                                                  jose::Algorithm alg,
                                                  std::chrono::seconds lifetime, rt::Clock* clock) {
  // A pair is made for each kind of Jwt, even one that does not sign tokens. The caller still has
  // to set the kind and the holder or resolver that goes with it.
  auto pair = generate_signing_key_pair();
  if (!pair) return std::unexpected(pair.error());
  auto st = std::make_shared<Jwt::State>();
  st->claims = std::move(claims);
  st->validation = std::move(rules);
  st->alg = alg;
  st->lifetime = lifetime;
  st->clock = clock;
  st->initial_keys = std::make_shared<const Jwt::Keys>(*std::move(pair));
  return st;
}

// watch makes one watcher for `path` whose reload is `reload`.
AuthResult<std::unique_ptr<FileWatcher>> watch(boost::asio::any_io_executor ex,
                                               const std::string& path,
                                               FileWatcher::Reload reload) {
  auto watcher = FileWatcher::make(std::move(ex), std::move(reload));
  if (!watcher) return std::unexpected(watch_error(watcher.error()));
  // On failure the watcher is destroyed on return, which stops its task.
  if (auto added = (*watcher)->add_file(path); !added) {
    return std::unexpected(watch_error(added.error()));
  }
  return *std::move(watcher);
}

}  // namespace

// Consumes the builder: claims_ is moved from, so build is meant to be called once. make_rules
// must run before new_state, which takes the claims away. A failure to load the source or to start
// its watcher fails the whole build.
AuthResult<Jwt> JwtBuilder::build(boost::asio::any_io_executor ex) && {
  switch (source_) {
    case Source::None:
      return std::unexpected(AuthError::JwtMissingDecodingKeyOrKeyResolver{});

    case Source::PrivateKey: {
      auto rules = make_rules(alg_, claims_);
      auto key = resolve_encoding_key(key_);
      if (!key) return std::unexpected(key.error());
      // The State and the reload callback both own the holder. The callback captures it instead of
      // the State because the State owns the watcher, which keeps the callback: capturing the
      // State would make a cycle that is never freed.
      auto holder = std::make_shared<detail::Holder<jose::EncodingKey>>(*std::move(key));
      auto st = new_state(std::move(claims_), std::move(rules), alg_, lifetime_, clock_);
      if (!st) return std::unexpected(st.error());
      (*st)->kind = Jwt::Kind::Signer;
      (*st)->signing = holder;
      if (key_.key.kind == config::KeyData::Kind::File) {
        auto w =
            watch(ex, key_.key.text,
                  [key = key_, holder](const std::string&) -> std::expected<void, std::string> {
                    // key is a copy because the builder may be gone when the file changes.
                    auto fresh = resolve_encoding_key(key);
                    if (!fresh) return std::unexpected(reload_failure(fresh.error()));
                    // The holder is touched only after the new key has loaded, so a failed reload
                    // leaves the previous key in use.
                    holder->set(*std::move(fresh));
                    return {};
                  });
        if (!w) return std::unexpected(w.error());
        (*st)->watchers.push_back(*std::move(w));
      }
      return Jwt(*st, (*st)->initial_keys);
    }

    case Source::PublicKey:
    case Source::AutoResolve: {
      KeyResolverOptions ro = resolver_options_;
      // A clock set in the resolver options wins over the builder's clock.
      if (!ro.clock) ro.clock = clock_;
      auto rules = make_rules(alg_, claims_);
      auto st = new_state(std::move(claims_), std::move(rules), alg_, lifetime_, clock_);
      if (!st) return std::unexpected(st.error());
      (*st)->require_iss_sub_kid = require_iss_sub_kid_;
      if (source_ == Source::AutoResolve) {
        (*st)->kind = Jwt::Kind::KeySetVerifier;
        (*st)->key_sets = KeySetSource{};
        (*st)->resolver = KeyResolver::make(ro);
        return Jwt(*st, (*st)->initial_keys);
      }
      auto resolved = resolve_decoding_key(key_);
      if (!resolved) return std::unexpected(resolved.error());
      // The resolver gets the set before key_sets takes it by move; the other order would give it
      // a moved-from set.
      if (resolved->set) {
        // A key set is never watched, even when it came from a file.
        (*st)->kind = Jwt::Kind::KeySetVerifier;
        (*st)->resolver = KeyResolver::with_static_jwks(*resolved->set, ro);
        (*st)->key_sets = KeySetSource{std::move(resolved->set)};
        return Jwt(*st, (*st)->initial_keys);
      }
      auto holder = std::make_shared<detail::Holder<jose::DecodingKey>>(*std::move(resolved->key));
      (*st)->kind = Jwt::Kind::Verifier;
      (*st)->verifying = holder;
      if (key_.key.kind == config::KeyData::Kind::File) {
        auto w =
            watch(ex, key_.key.text,
                  [key = key_, holder](const std::string&) -> std::expected<void, std::string> {
                    auto fresh = resolve_decoding_key(key);
                    if (!fresh) return std::unexpected(reload_failure(fresh.error()));
                    if (fresh->key) holder->set(*std::move(fresh->key));
                    return {};
                  });
        if (!w) return std::unexpected(w.error());
        (*st)->watchers.push_back(*std::move(w));
      }
      return Jwt(*st, (*st)->initial_keys);
    }

    case Source::TokenFile: {
      auto token = read_token(token_file_);
      if (!token) return std::unexpected(token.error());
      auto holder = std::make_shared<detail::Holder<std::string>>(*std::move(token));
      auto w = watch(ex, token_file_,
                     [holder](const std::string& path) -> std::expected<void, std::string> {
                       // read_token applies the same trimming and emptiness test as the first
                       // load, so a file that has been emptied fails here and the old token stays
                       // in use.
                       auto fresh = read_token(path);
                       if (!fresh) return std::unexpected(reload_failure(fresh.error()));
                       holder->set(*std::move(fresh));
                       return {};
                     });
      if (!w) return std::unexpected(w.error());
      auto rules = make_rules(alg_, claims_);
      // The lifetime is zero because this kind issues no tokens: get_token fails for lack of a
      // private key, and static_token hands out the file's token.
      auto st =
          new_state(std::move(claims_), std::move(rules), alg_, std::chrono::seconds(0), clock_);
      if (!st) return std::unexpected(st.error());
      (*st)->kind = Jwt::Kind::StaticToken;
      (*st)->token = holder;
      (*st)->watchers.push_back(*std::move(w));
      return Jwt(*st, (*st)->initial_keys);
    }
  }
  return std::unexpected(AuthError::JwtMissingDecodingKeyOrKeyResolver{});
}

}  // namespace parlanx::fabric::auth
