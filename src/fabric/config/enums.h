#pragma once
// The small enumerations of the configuration records: the authorisation policy source, the
// compression choice, the connection kind and the authentication kind a server expects.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/read.h"
#include "fabric/config/write.h"

namespace parlanx::fabric::config {

/// PolicySource: written {"rego":…}, {"rego_file":…} or {"cel":…}.
struct PolicySource {
  enum class Kind : std::uint8_t { Rego, RegoFile, Cel };
  Kind kind = Kind::Rego;
  /// The Rego text, the policy file's path (any bytes while held) or the CEL expression.
  std::string text;
  bool operator==(const PolicySource&) const = default;
};
const json::EnumSpec<PolicySource>& json_spec(json::Tag<PolicySource>);
/// Fails with "path contains invalid UTF-8 characters" for a RegoFile path that is not UTF-8.
WriteResult<json::Value> to_value(const PolicySource& p);
std::string debug_text(const PolicySource& p);

enum class CompressionType : std::uint8_t { Gzip, Zlib, Deflate, Snappy, Zstd, Lz4, None, Empty };
const json::EnumSpec<CompressionType>& json_spec(json::Tag<CompressionType>);
std::string_view name_of(CompressionType c);

/// ConnType: `Local` has no text form: it is never read and cannot be written.
enum class ConnType : std::uint8_t { Local, Remote, Peer, Edge };
const json::EnumSpec<ConnType>& json_spec(json::Tag<ConnType>);
/// Fails with "the enum variant ConnType::Local cannot be serialized" for Local.
WriteResult<json::Value> to_value(ConnType c);
std::string_view debug_name(ConnType c);

enum class AuthMethod : std::uint8_t { None, Basic, Jwt, Oidc };
const json::EnumSpec<AuthMethod>& json_spec(json::Tag<AuthMethod>);
std::string_view name_of(AuthMethod m);

}  // namespace parlanx::fabric::config
