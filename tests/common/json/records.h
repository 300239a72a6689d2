/*
 * Declares plain aggregates and enums, with the json_spec overloads that describe them to the
 * reader. Member initializers give the values a record has before anything is read, and the
 * defaulted operator== lets a test compare a whole record at once. Nested records are held by
 * value, so each type has to be complete before the record that contains it, which fixes the order
 * of the declarations. Argument-dependent lookup on Tag<T> includes the namespace of T, so
 * unqualified json_spec calls made elsewhere can find these overloads.
 */
#pragma once
// Small records shaped like the program's own, for exercising the JSON record reader.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/read.h"

namespace parlanx::common::json::testing {

// ---- an agent profile ----

enum class ResultKind { Stdout, JsonField, StripSuffix, StripAfterFirstLine };
const EnumSpec<ResultKind>& json_spec(Tag<ResultKind>);

struct ExecuteSpec {
  std::vector<std::string> args;
  // Compares member by member in declaration order, so a member added later takes part without
  // further edits, provided its own type is comparable.
  bool operator==(const ExecuteSpec&) const = default;
};
const RecordSpec<ExecuteSpec>& json_spec(Tag<ExecuteSpec>);

struct SessionSpec {
  std::string json_field;
  std::string flag;
  std::optional<std::string> retry_stderr_contains;
  bool operator==(const SessionSpec&) const = default;
};
const RecordSpec<SessionSpec>& json_spec(Tag<SessionSpec>);

struct ResultSpec {
  // Gives a CliProfile without a `result` a definite kind.
  ResultKind kind = ResultKind::Stdout;
  std::optional<std::string> field;
  std::optional<std::string> prefix;
  std::optional<std::string> line;
  bool operator==(const ResultSpec&) const = default;
};
const RecordSpec<ResultSpec>& json_spec(Tag<ResultSpec>);

struct EnvFlag {
  std::string flag;
  std::string env;
  bool operator==(const EnvFlag&) const = default;
};
const RecordSpec<EnvFlag>& json_spec(Tag<EnvFlag>);

struct CliProfile {
  std::string id;
  std::string bin;
  bool pin_tmpdir = false;
  std::map<std::string, std::string> env;
  std::vector<std::string> workdir_flags;
  // Four flags, from here to current_dir_workdir, start as true, while the other bools start as
  // false. A bool that is merely zeroed would be false, so dropping an initializer here would
  // silently turn the behaviour off.
  bool workdir_flags_on_execute = true;
  bool workdir_flags_on_snapshot = true;
  bool workdir_flags_on_inject = true;
  bool current_dir_workdir = true;
  std::optional<std::string> system_flag;
  bool split_large_prompt = false;
  std::optional<std::string> extra_args_env;
  std::vector<EnvFlag> env_flags;
  std::vector<std::string> pass_env;
  std::vector<std::string> pass_env_prefixes;
  std::vector<std::string> pass_env_suffixes;
  bool stdin_null = false;
  ExecuteSpec execute;
  // Absence is a state of its own for `session`, whereas `result` below always holds a value.
  std::optional<SessionSpec> session;
  ResultSpec result;
  bool operator==(const CliProfile&) const = default;
};
const RecordSpec<CliProfile>& json_spec(Tag<CliProfile>);

// ---- a context packet ----

struct ConversationMessage {
  std::string role;
  std::string content;
  bool operator==(const ConversationMessage&) const = default;
};
const RecordSpec<ConversationMessage>& json_spec(Tag<ConversationMessage>);

struct FileSnapshot {
  std::string path;
  std::string content;
  bool operator==(const FileSnapshot&) const = default;
};
const RecordSpec<FileSnapshot>& json_spec(Tag<FileSnapshot>);

struct CodeContext {
  std::vector<FileSnapshot> files;
  // The optionals keep "not given" apart from "given but empty".
  std::optional<std::string> git_diff;
  std::optional<std::string> active_file;
  std::optional<std::string> project_root;
  bool operator==(const CodeContext&) const = default;
};
const RecordSpec<CodeContext>& json_spec(Tag<CodeContext>);

struct ArtifactPayload {
  std::string name;
  std::string content;
  std::string media_type;
  bool operator==(const ArtifactPayload&) const = default;
};
const RecordSpec<ArtifactPayload>& json_spec(Tag<ArtifactPayload>);

struct ContextPacket {
  std::string id;
  std::string source_agent;
  // Kept as text, so two spellings of one instant compare unequal.
  std::string created_at;
  std::vector<ConversationMessage> conversation;
  CodeContext code_context;
  std::vector<ArtifactPayload> artifacts;
  bool operator==(const ContextPacket&) const = default;
};
const RecordSpec<ContextPacket>& json_spec(Tag<ContextPacket>);

// ---- a line-protocol response and a local record ----

struct Response {
  bool ok = false;
  Value data;
  std::optional<std::string> error;
  bool operator==(const Response&) const = default;
};
const RecordSpec<Response>& json_spec(Tag<Response>);

// Has no json_spec of its own; read_binding in records.cc does the conversion.
enum class Binding { Kova, Grpc, JsonRpc, HttpJson };

struct LocalRecord {
  std::string name;
  std::string did;
  std::string kova_endpoint;
  std::string a2a_url;
  // Grpc is not the first enumerator, so without this initializer a value-initialized record would
  // hold Kova.
  Binding a2a_binding = Binding::Grpc;
  // Holds 0 to 4294967295; a negative number has no representation here.
  std::uint32_t pid = 0;
  bool operator==(const LocalRecord&) const = default;
};
const RecordSpec<LocalRecord>& json_spec(Tag<LocalRecord>);

// ---- configuration-style records ----

struct Exponential {
  std::uint64_t base = 100;
  std::uint64_t factor = 1;
  // 18446744073709551615, in effect no limit. It fits neither a signed 64-bit integer nor,
  // exactly, a double, so it needs an unsigned path through any conversion.
  std::uint64_t max_attempts = std::numeric_limits<std::uint64_t>::max();
  bool jitter = false;
  bool operator==(const Exponential&) const = default;
};
const RecordSpec<Exponential>& json_spec(Tag<Exponential>);

struct FixedInterval {
  std::string interval = "1s";
  std::uint64_t max_attempts = std::numeric_limits<std::uint64_t>::max();
  bool operator==(const FixedInterval&) const = default;
};
const RecordSpec<FixedInterval>& json_spec(Tag<FixedInterval>);

using BackoffConfig = std::variant<Exponential, FixedInterval>;
// A default-constructed variant holds its first alternative, here an Exponential with base 100, so
// reordering the alias changes the default.
const TaggedSpec<BackoffConfig>& json_spec(Tag<BackoffConfig>);

// A key selector nested in a tagged record: its tag may be an index in buffered content.
struct EncodingKey {
  std::string algorithm;
  bool operator==(const EncodingKey&) const = default;
};
const RecordSpec<EncodingKey>& json_spec(Tag<EncodingKey>);
struct DecodingKey {
  std::string algorithm;
  bool operator==(const DecodingKey&) const = default;
};
const RecordSpec<DecodingKey>& json_spec(Tag<DecodingKey>);
// Has no data, so two of them are always equal; what counts is that the variant holds this
// alternative.
struct Autoresolve {
  bool operator==(const Autoresolve&) const = default;
};
using JwtKey = std::variant<EncodingKey, DecodingKey, Autoresolve>;
const TaggedSpec<JwtKey>& json_spec(Tag<JwtKey>);

enum class Compression { Gzip, Zlib, Deflate, Snappy, Zstd, Lz4, None, Empty };
const EnumSpec<Compression>& json_spec(Tag<Compression>);

struct Policy {
  // `kind` has to stay ahead of `text`, because policy_reader builds the struct positionally as
  // Policy{kind, text}.
  enum class Kind { Rego, RegoFile, Cel } kind = Kind::Rego;
  std::string text;
  bool operator==(const Policy&) const = default;
};
const EnumSpec<Policy>& json_spec(Tag<Policy>);

struct JwtConfig {
  std::string duration = "1h";
  // Starts as an EncodingKey with an empty algorithm.
  JwtKey key;
  std::optional<Policy> policy;
  bool operator==(const JwtConfig&) const = default;
};
const RecordSpec<JwtConfig>& json_spec(Tag<JwtConfig>);

struct JwtSource {
  std::string file;
  bool operator==(const JwtSource&) const = default;
};
const RecordSpec<JwtSource>& json_spec(Tag<JwtSource>);

struct StaticJwtConfig {
  // A separate struct in C++, but its `file` key lies at the same level as `duration` in the
  // document.
  JwtSource source;
  std::string duration = "1h";
  bool operator==(const StaticJwtConfig&) const = default;
};
const RecordSpec<StaticJwtConfig>& json_spec(Tag<StaticJwtConfig>);

struct Basic {
  std::string username;
  std::string password;
  bool operator==(const Basic&) const = default;
};
const RecordSpec<Basic>& json_spec(Tag<Basic>);

struct NoAuth {
  bool operator==(const NoAuth&) const = default;
};
using AuthConfig = std::variant<NoAuth, Basic, JwtConfig, StaticJwtConfig>;
// With NoAuth first, a default AuthConfig means no authentication. ClientConfig wraps it in an
// optional, which keeps an absent `auth` apart from an explicit "none".
const TaggedSpec<AuthConfig>& json_spec(Tag<AuthConfig>);

struct SecsNanos {
  std::uint64_t secs = 0;
  // 32 bits are enough for every count below one second, up to 999999999.
  std::uint32_t nanos = 0;
  bool operator==(const SecsNanos&) const = default;
};
const RecordSpec<SecsNanos>& json_spec(Tag<SecsNanos>);

// A metadata value: text, flag, number, list or map, tried in that order.
struct MetadataValue {
  // The type contains itself, which works because vector and map keep their elements outside the
  // object, so its size stays finite. This order matches the order in which the spec tries the
  // forms.
  std::variant<std::string, bool, Number, std::vector<MetadataValue>,
               std::map<std::string, MetadataValue>>
      v;
  bool operator==(const MetadataValue&) const = default;
};
const UntaggedSpec<MetadataValue>& json_spec(Tag<MetadataValue>);

struct ClientConfig {
  std::string endpoint;
  std::optional<Compression> compression;
  std::optional<BackoffConfig> backoff;
  std::optional<AuthConfig> auth;
  // An empty map and an absent one are different values and compare unequal.
  std::optional<std::map<std::string, MetadataValue>> metadata;
  std::optional<SecsNanos> reload_interval;
  bool operator==(const ClientConfig&) const = default;
};
const RecordSpec<ClientConfig>& json_spec(Tag<ClientConfig>);

}  // namespace parlanx::common::json::testing
