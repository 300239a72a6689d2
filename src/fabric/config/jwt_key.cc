/*
 * Reads JWT key settings from JSON, writes them back and prints them for diagnostics. The
 * json_spec functions describe the accepted JSON: key_spec lays out the members that signing and
 * verifying keys share, and the JwtKey spec picks the alternative by its type tag. to_value and
 * debug_text go the other way and share name_of for the algorithm names. KeyData holds the key
 * text and overwrites its buffer when a value is replaced, moved from or destroyed.
 */
#include "fabric/config/jwt_key.h"

#include "crypto/ct/ct.h"

namespace parlanx::fabric::config {

namespace {
// Indexed by the numeric value of Algorithm, so the order must match the enum: entry 3 is ES256 in
// both. A new algorithm needs the same position in both lists and a higher loop bound in json_spec
// below.
constexpr std::string_view kAlgorithms[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                            "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};
constexpr std::string_view kFormats[] = {"pem", "jwk", "jwks"};

auto key_data_reader(KeyData::Kind kind) {
  // The kind is captured by value because the reader is stored in a static spec and runs long
  // after key_data_reader has returned.
  return [kind](json::Source& s) -> json::Result<KeyData> {
    auto text = s.read_string("a string");
    if (!text) return std::unexpected(std::move(text.error()));
    return KeyData{kind, std::move(*text)};
  };
}

template <class K>
json::RecordSpec<K> key_spec() {
  // &Key::algorithm has the type "member of Key" even when K derives from Key, so each pointer is
  // cast to a member of K to fit RecordSpec<K>.
  return json::RecordSpec<K>("struct Key")
      .required("algorithm", static_cast<Algorithm K::*>(&Key::algorithm))
      .required("format", static_cast<KeyFormat K::*>(&Key::format))
      .required("key", static_cast<KeyData K::*>(&Key::key));
}
}  // namespace

const json::EnumSpec<Algorithm>& json_spec(json::Tag<Algorithm>) {
  static const auto spec = [] {
    json::EnumSpec<Algorithm> s;
    for (int i = 0; i < 12; ++i) s.unit(std::string(kAlgorithms[i]), static_cast<Algorithm>(i));
    s.accept_index();
    return s;
  }();
  return spec;
}

std::string_view name_of(Algorithm a) {
  // The argument must be a declared enumerator; another value cast to Algorithm would index past
  // the table.
  return kAlgorithms[static_cast<int>(a)];
}

const json::EnumSpec<KeyFormat>& json_spec(json::Tag<KeyFormat>) {
  // These names are spelled out again in kFormats, which name_of uses for writing. Change both
  // together, or a written format will not read back.
  static const auto spec = json::EnumSpec<KeyFormat>()
                               .unit("pem", KeyFormat::Pem)
                               .unit("jwk", KeyFormat::Jwk)
                               .unit("jwks", KeyFormat::Jwks)
                               .accept_index();
  return spec;
}

std::string_view name_of(KeyFormat f) {
  return kFormats[static_cast<int>(f)];
}

KeyData::KeyData(KeyData&& o) noexcept : kind(o.kind), text(std::move(o.text)) {
  // Moving a short string copies its characters and can leave them in the source, so the source
  // buffer is overwritten too.
  o.wipe();
}

KeyData& KeyData::operator=(const KeyData& o) {
  if (this != &o) {
    // The old key is wiped before the assignment, which may free this buffer and give its bytes
    // back to the heap. The self-assignment check above matters for the same reason: without it
    // the wipe would destroy the text about to be copied.
    wipe();
    kind = o.kind;
    text = o.text;
  }
  return *this;
}

KeyData& KeyData::operator=(KeyData&& o) noexcept {
  if (this != &o) {
    wipe();
    kind = o.kind;
    text = std::move(o.text);
    o.wipe();
  }
  return *this;
}

// The whole buffer, capacity included: a moved-from or shortened text may have left bytes there.
void KeyData::wipe() noexcept {
  crypto::ct::secure_wipe(text.data(), text.capacity());
  text.clear();
}

// The key is a one-entry map or a bare name; a number is neither ("expected string or map").
const json::EnumSpec<KeyData>& json_spec(json::Tag<KeyData>) {
  static const auto spec = json::EnumSpec<KeyData>()
                               .newtype_with("data", key_data_reader(KeyData::Kind::Data))
                               .newtype_with("file", key_data_reader(KeyData::Kind::File));
  return spec;
}

namespace jwt_key {
const json::RecordSpec<Encoding>& json_spec(json::Tag<Encoding>) {
  static const auto spec = key_spec<Encoding>();
  return spec;
}
const json::RecordSpec<Decoding>& json_spec(json::Tag<Decoding>) {
  static const auto spec = key_spec<Decoding>();
  return spec;
}
const json::TaggedSpec<JwtKey>& json_spec(json::Tag<JwtKey>) {
  static const auto spec = json::TaggedSpec<JwtKey>("JwtKey")
                               .variant<Encoding>("encoding")
                               .variant<Decoding>("decoding")
                               .unit("autoresolve", Autoresolve{});
  return spec;
}
}  // namespace jwt_key

// Writes inline key material in full, unlike debug_text, so the result is as secret as the key
// itself.
json::Value to_value(const JwtKey& k) {
  json::Value::Object out;
  // Points at the Key base inside the variant, so both key kinds share the code below. It is
  // non-null there because the autoresolve branch returns early.
  const Key* key = nullptr;
  if (const auto* e = std::get_if<jwt_key::Encoding>(&k)) {
    out.push_back({"type", json::Value("encoding")});
    key = e;
  } else if (const auto* d = std::get_if<jwt_key::Decoding>(&k)) {
    out.push_back({"type", json::Value("decoding")});
    key = d;
  } else {
    out.push_back({"type", json::Value("autoresolve")});
    return json::Value(std::move(out));
  }
  out.push_back({"algorithm", json::Value(name_of(key->algorithm))});
  out.push_back({"format", json::Value(name_of(key->format))});
  out.push_back({"key", json::Value(json::Value::Object{
                            {key->key.kind == KeyData::Kind::Data ? "data" : "file",
                             json::Value(key->key.text)}})});
  return json::Value(std::move(out));
}

// An inline key prints as a fixed text that reveals neither content nor length; a file key prints
// its path.
std::string debug_text(const Key& k) {
  static constexpr std::string_view kFormatNames[] = {"Pem", "Jwk", "Jwks"};
  std::string data = k.key.kind == KeyData::Kind::Data
                         ? "Data(..)"
                         : debug::wrap("File", debug::quoted(k.key.text));
  return debug::record("Key", {{"algorithm", std::string(name_of(k.algorithm))},
                               {"format", std::string(kFormatNames[static_cast<int>(k.format)])},
                               {"key", data}});
}

std::string debug_text(const JwtKey& k) {
  // The call inside picks the Key overload, since converting to a base class ranks above
  // constructing a JwtKey, so this does not recurse into itself.
  if (const auto* e = std::get_if<jwt_key::Encoding>(&k))
    return debug::wrap("Encoding", debug_text(*e));
  if (const auto* d = std::get_if<jwt_key::Decoding>(&k))
    return debug::wrap("Decoding", debug_text(*d));
  return "Autoresolve";
}

}  // namespace parlanx::fabric::config
