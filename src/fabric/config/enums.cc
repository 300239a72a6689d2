/*
 * Maps the small configuration enumerations to and from their JSON names, and some of them to
 * debug names. Reading uses the json_spec tables, each built once on first use; writing uses
 * to_value or name_of. The name arrays are indexed by an enumerator's number, so their order must
 * follow the enum declarations: an enumerator added or moved without its array entry gives a wrong
 * name or a read past the end.
 */
#include "fabric/config/enums.h"

#include "common/text.h"

namespace parlanx::fabric::config {

namespace {
// Makes the reader for one policy kind. The lambda holds expected as a view, not a copy, so the
// text passed in must live as long as the spec; the string literals used below do.
auto policy_reader(PolicySource::Kind kind, std::string_view expected) {
  return [kind, expected](json::Source& s) -> json::Result<PolicySource> {
    auto text = s.read_string(expected);
    if (!text) return std::unexpected(std::move(text.error()));
    return PolicySource{kind, std::move(*text)};
  };
}

// These names are spelled again in the spec below. The two must agree, or a written policy could
// not be read back.
constexpr std::string_view kPolicyNames[] = {"rego", "rego_file", "cel"};
constexpr std::string_view kCompressionNames[] = {"Gzip", "Zlib", "Deflate", "Snappy",
                                                  "Zstd", "Lz4",  "None",    "Empty"};
constexpr std::string_view kAuthMethodNames[] = {"none", "basic", "jwt", "oidc"};
}  // namespace

const json::EnumSpec<PolicySource>& json_spec(json::Tag<PolicySource>) {
  static const auto spec =
      json::EnumSpec<PolicySource>()
          .newtype_with("rego", policy_reader(PolicySource::Kind::Rego, "a string"))
          .newtype_with("rego_file", policy_reader(PolicySource::Kind::RegoFile, "path string"))
          .newtype_with("cel", policy_reader(PolicySource::Kind::Cel, "a string"));
  return spec;
}

WriteResult<json::Value> to_value(const PolicySource& p) {
  // A path may hold arbitrary bytes while in memory, so the check is made at the point of writing,
  // where JSON needs valid text.
  if (p.kind == PolicySource::Kind::RegoFile && !::parlanx::common::text::is_valid_utf8(p.text))
    return std::unexpected(WriteError{"path contains invalid UTF-8 characters"});
  return json::Value(json::Value::Object{
      {std::string(kPolicyNames[static_cast<int>(p.kind)]), json::Value(p.text)}});
}

std::string debug_text(const PolicySource& p) {
  static constexpr std::string_view kNames[] = {"Rego", "RegoFile", "Cel"};
  return debug::wrap(kNames[static_cast<int>(p.kind)], debug::quoted(p.text));
}

const json::EnumSpec<CompressionType>& json_spec(json::Tag<CompressionType>) {
  static const auto spec = [] {
    json::EnumSpec<CompressionType> s;
    // The bound, the name array and the enum must agree on 8 entries in the same order: position 4
    // is "Zstd" and casts to CompressionType::Zstd. None and Empty are ordinary values here,
    // distinct from an unset compression in a record.
    for (int i = 0; i < 8; ++i)
      s.unit(std::string(kCompressionNames[i]), static_cast<CompressionType>(i));
    return s;
  }();
  return spec;
}

std::string_view name_of(CompressionType c) {
  return kCompressionNames[static_cast<int>(c)];
}

// Local is left out on purpose of symmetry with to_value, which refuses to write it.
const json::EnumSpec<ConnType>& json_spec(json::Tag<ConnType>) {
  static const auto spec = json::EnumSpec<ConnType>()
                               .unit("remote", ConnType::Remote)
                               .unit("peer", ConnType::Peer)
                               .unit("edge", ConnType::Edge);
  return spec;
}

WriteResult<json::Value> to_value(ConnType c) {
  switch (c) {
    case ConnType::Remote:
      return json::Value("remote");
    case ConnType::Peer:
      return json::Value("peer");
    case ConnType::Edge:
      return json::Value("edge");
    // Local leaves the switch and reaches the error below, as would a value outside the
    // enumerators.
    case ConnType::Local:
      break;
  }
  return std::unexpected(WriteError{"the enum variant ConnType::Local cannot be serialized"});
}

// Local has an entry here, at index 0, so debug output works for a kind that to_value rejects.
std::string_view debug_name(ConnType c) {
  static constexpr std::string_view kNames[] = {"Local", "Remote", "Peer", "Edge"};
  return kNames[static_cast<int>(c)];
}

// The names match kAuthMethodNames, which name_of reads, so a rename has to be made in both
// places.
const json::EnumSpec<AuthMethod>& json_spec(json::Tag<AuthMethod>) {
  static const auto spec = json::EnumSpec<AuthMethod>()
                               .unit("none", AuthMethod::None)
                               .unit("basic", AuthMethod::Basic)
                               .unit("jwt", AuthMethod::Jwt)
                               .unit("oidc", AuthMethod::Oidc);
  return spec;
}

std::string_view name_of(AuthMethod m) {
  return kAuthMethodNames[static_cast<int>(m)];
}

}  // namespace parlanx::fabric::config
