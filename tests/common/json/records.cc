/*
 * Describes how the types of records.h are read: one json_spec overload per described type, picked
 * at compile time by its Tag argument. Each call returns a const reference to a description built
 * on the first call and kept for the rest of the program. Outer records only name their members; a
 * nested record is described by its own overload. The key strings are the names used in documents,
 * so changing one changes what is accepted, while renaming a C++ member does not. Two file-local
 * helpers supply readers where the member type alone is not enough.
 */
#include "records.h"

namespace parlanx::common::json::testing {

// The language runs the initializer of a function-local static once, even if several threads
// arrive together. `auto` without a reference makes `spec` an object of its own, not a reference
// into the temporary builder chain, so the returned reference stays valid after the call. The
// overloads below depend on the same two points.
const EnumSpec<ResultKind>& json_spec(Tag<ResultKind>) {
  static const auto spec = EnumSpec<ResultKind>()
                               .unit("stdout", ResultKind::Stdout)
                               .unit("json_field", ResultKind::JsonField)
                               .unit("strip_suffix", ResultKind::StripSuffix)
                               .unit("strip_after_first_line", ResultKind::StripAfterFirstLine);
  return spec;
}

// A missing `args` is an error, not an empty list; a command without arguments has to say `[]`.
const RecordSpec<ExecuteSpec>& json_spec(Tag<ExecuteSpec>) {
  static const auto spec =
      RecordSpec<ExecuteSpec>("struct ExecuteSpec").required("args", &ExecuteSpec::args);
  return spec;
}

// optional_defaulted is used on a std::optional member. Response::error is declared the same way,
// and there a null leaves the member without a value.
const RecordSpec<SessionSpec>& json_spec(Tag<SessionSpec>) {
  static const auto spec =
      RecordSpec<SessionSpec>("struct SessionSpec")
          .required("json_field", &SessionSpec::json_field)
          .required("flag", &SessionSpec::flag)
          .optional_defaulted("retry_stderr_contains", &SessionSpec::retry_stderr_contains);
  return spec;
}

// `kind` is required once a result object is present, although the struct initializes it to
// Stdout; that initializer serves a ResultSpec that is built without being read. The spec ties
// none of the other members to a kind, so `line` may accompany "stdout".
const RecordSpec<ResultSpec>& json_spec(Tag<ResultSpec>) {
  static const auto spec = RecordSpec<ResultSpec>("struct ResultSpec")
                               .required("kind", &ResultSpec::kind)
                               .optional_defaulted("field", &ResultSpec::field)
                               .optional_defaulted("prefix", &ResultSpec::prefix)
                               .optional_defaulted("line", &ResultSpec::line);
  return spec;
}

// Both members are strings, so swapping the two member pointers would still compile. The pairing
// of key and pointer has to be kept by hand.
const RecordSpec<EnvFlag>& json_spec(Tag<EnvFlag>) {
  static const auto spec = RecordSpec<EnvFlag>("struct EnvFlag")
                               .required("flag", &EnvFlag::flag)
                               .required("env", &EnvFlag::env);
  return spec;
}

// Only `id`, `bin` and `execute` are required, so the smallest document is
// {"id":"a","bin":"b","execute":{"args":[]}}. Plain members use defaulted and std::optional
// members use optional_defaulted; a new member should follow its type. A `result` that is present
// still has to satisfy its own spec, so an empty object there fails for lack of `kind`.
const RecordSpec<CliProfile>& json_spec(Tag<CliProfile>) {
  static const auto spec =
      RecordSpec<CliProfile>("struct CliProfile")
          .required("id", &CliProfile::id)
          .required("bin", &CliProfile::bin)
          .defaulted("pin_tmpdir", &CliProfile::pin_tmpdir)
          .defaulted("env", &CliProfile::env)
          .defaulted("workdir_flags", &CliProfile::workdir_flags)
          .defaulted("workdir_flags_on_execute", &CliProfile::workdir_flags_on_execute)
          .defaulted("workdir_flags_on_snapshot", &CliProfile::workdir_flags_on_snapshot)
          .defaulted("workdir_flags_on_inject", &CliProfile::workdir_flags_on_inject)
          .defaulted("current_dir_workdir", &CliProfile::current_dir_workdir)
          .optional_defaulted("system_flag", &CliProfile::system_flag)
          .defaulted("split_large_prompt", &CliProfile::split_large_prompt)
          .optional_defaulted("extra_args_env", &CliProfile::extra_args_env)
          .defaulted("env_flags", &CliProfile::env_flags)
          .defaulted("pass_env", &CliProfile::pass_env)
          .defaulted("pass_env_prefixes", &CliProfile::pass_env_prefixes)
          .defaulted("pass_env_suffixes", &CliProfile::pass_env_suffixes)
          .defaulted("stdin_null", &CliProfile::stdin_null)
          .required("execute", &CliProfile::execute)
          .optional_defaulted("session", &CliProfile::session)
          .defaulted("result", &CliProfile::result);
  return spec;
}

// `role` is read as free text; no set of permitted roles is enforced here.
const RecordSpec<ConversationMessage>& json_spec(Tag<ConversationMessage>) {
  static const auto spec = RecordSpec<ConversationMessage>("struct ConversationMessage")
                               .required("role", &ConversationMessage::role)
                               .required("content", &ConversationMessage::content);
  return spec;
}

// An empty file is written as "content":"" because leaving the key out is an error.
const RecordSpec<FileSnapshot>& json_spec(Tag<FileSnapshot>) {
  static const auto spec = RecordSpec<FileSnapshot>("struct FileSnapshot")
                               .required("path", &FileSnapshot::path)
                               .required("content", &FileSnapshot::content);
  return spec;
}

// `files` has to be present even when there are none. The other three use optional, not the
// optional_defaulted of the profile records; these are separate builder calls, so do not swap one
// for the other as if they were synonyms.
const RecordSpec<CodeContext>& json_spec(Tag<CodeContext>) {
  static const auto spec = RecordSpec<CodeContext>("struct CodeContext")
                               .required("files", &CodeContext::files)
                               .optional("git_diff", &CodeContext::git_diff)
                               .optional("active_file", &CodeContext::active_file)
                               .optional("project_root", &CodeContext::project_root);
  return spec;
}

const RecordSpec<ArtifactPayload>& json_spec(Tag<ArtifactPayload>) {
  static const auto spec = RecordSpec<ArtifactPayload>("struct ArtifactPayload")
                               .required("name", &ArtifactPayload::name)
                               .required("content", &ArtifactPayload::content)
                               .required("media_type", &ArtifactPayload::media_type);
  return spec;
}

// All six members are required, so an empty packet still spells out "conversation":[],
// "artifacts":[] and "code_context":{"files":[]}. `created_at` is taken as text, with no check of
// its date format.
const RecordSpec<ContextPacket>& json_spec(Tag<ContextPacket>) {
  static const auto spec = RecordSpec<ContextPacket>("struct ContextPacket")
                               .required("id", &ContextPacket::id)
                               .required("source_agent", &ContextPacket::source_agent)
                               .required("created_at", &ContextPacket::created_at)
                               .required("conversation", &ContextPacket::conversation)
                               .required("code_context", &ContextPacket::code_context)
                               .required("artifacts", &ContextPacket::artifacts);
  return spec;
}

// {"ok":true} is a complete response. `data` is an untyped Value, so its shape is left to whoever
// uses the response.
const RecordSpec<Response>& json_spec(Tag<Response>) {
  static const auto spec = RecordSpec<Response>("struct Response")
                               .required("ok", &Response::ok)
                               .defaulted("data", &Response::data)
                               .optional_defaulted("error", &Response::error);
  return spec;
}

namespace {
// Turns the binding's text into the enumerator. A custom reader is used because empty text has a
// meaning of its own and an unknown name needs its own message.
Result<Binding> read_binding(Source& s) {
  auto text = s.read_string("a string");
  // The error has to be passed on before `*text` is touched, since dereferencing a result that
  // holds no value is undefined.
  if (!text) return std::unexpected(text.error());
  // Empty text means Grpc, the same value as the initializer of LocalRecord::a2a_binding; change
  // the two together. The comparison is case-sensitive, so "grpc" falls through to the error
  // below.
  if (text->empty() || *text == "GRPC") return Binding::Grpc;
  if (*text == "KOVARPC") return Binding::Kova;
  if (*text == "JSONRPC") return Binding::JsonRpc;
  if (*text == "HTTP+JSON") return Binding::HttpJson;
  // The message repeats the text as read: "grpc" gives "unknown A2A binding grpc".
  return std::unexpected(custom_error("unknown A2A binding " + *text));
}
}  // namespace

// The title passed to the builder is independent text and need not match the C++ type name, as
// here. `a2a_binding` is the only member in these specs that passes a reader as a third argument.
const RecordSpec<LocalRecord>& json_spec(Tag<LocalRecord>) {
  static const auto spec = RecordSpec<LocalRecord>("struct LocalAdapterRecord")
                               .required("name", &LocalRecord::name)
                               .required("did", &LocalRecord::did)
                               .defaulted("kova_endpoint", &LocalRecord::kova_endpoint)
                               .defaulted("a2a_url", &LocalRecord::a2a_url)
                               .defaulted("a2a_binding", &LocalRecord::a2a_binding, read_binding)
                               .required("pid", &LocalRecord::pid);
  return spec;
}

// Every member has a default, so this variant can be chosen with no settings at all. The title
// "struct Config" is shared by five specs here, so it does not identify one of them.
const RecordSpec<Exponential>& json_spec(Tag<Exponential>) {
  static const auto spec = RecordSpec<Exponential>("struct Config")
                               .defaulted("base", &Exponential::base)
                               .defaulted("factor", &Exponential::factor)
                               .defaulted("max_attempts", &Exponential::max_attempts)
                               .defaulted("jitter", &Exponential::jitter);
  return spec;
}

// `interval` is stored as text such as "1s"; the spec neither parses nor checks the unit.
const RecordSpec<FixedInterval>& json_spec(Tag<FixedInterval>) {
  static const auto spec = RecordSpec<FixedInterval>("struct Config")
                               .defaulted("interval", &FixedInterval::interval)
                               .defaulted("max_attempts", &FixedInterval::max_attempts);
  return spec;
}

// The tag has to decide the alternative, because the fields cannot: both records accept
// `max_attempts`, and neither requires anything. The tag order matches the alternative order of
// the variant, exponential first; keep the two in step.
const TaggedSpec<BackoffConfig>& json_spec(Tag<BackoffConfig>) {
  static const auto spec = TaggedSpec<BackoffConfig>("BackoffConfig")
                               .variant<Exponential>("exponential")
                               .variant<FixedInterval>("fixed_interval");
  return spec;
}

// Same title and same single field as DecodingKey below; only the C++ type differs.
const RecordSpec<EncodingKey>& json_spec(Tag<EncodingKey>) {
  static const auto spec =
      RecordSpec<EncodingKey>("struct Key").required("algorithm", &EncodingKey::algorithm);
  return spec;
}

const RecordSpec<DecodingKey>& json_spec(Tag<DecodingKey>) {
  static const auto spec =
      RecordSpec<DecodingKey>("struct Key").required("algorithm", &DecodingKey::algorithm);
  return spec;
}

// Encoding and decoding keys have identical fields, so nothing but the tag tells them apart.
// "autoresolve" carries no fields, so unit supplies the finished value instead of naming a record
// to read.
const TaggedSpec<JwtKey>& json_spec(Tag<JwtKey>) {
  static const auto spec = TaggedSpec<JwtKey>("JwtKey")
                               .variant<EncodingKey>("encoding")
                               .variant<DecodingKey>("decoding")
                               .unit("autoresolve", Autoresolve{});
  return spec;
}

// These names are capitalized, unlike the snake_case names elsewhere in this file. "None" and
// "Empty" are two different enumerators, and both differ from a ClientConfig whose `compression`
// is absent.
const EnumSpec<Compression>& json_spec(Tag<Compression>) {
  static const auto spec = EnumSpec<Compression>()
                               .unit("Gzip", Compression::Gzip)
                               .unit("Zlib", Compression::Zlib)
                               .unit("Deflate", Compression::Deflate)
                               .unit("Snappy", Compression::Snappy)
                               .unit("Zstd", Compression::Zstd)
                               .unit("Lz4", Compression::Lz4)
                               .unit("None", Compression::None)
                               .unit("Empty", Compression::Empty);
  return spec;
}

namespace {
// Makes a reader that stamps a fixed kind on whatever string it reads, so three policy forms share
// one body. The lambda captures `kind` by value because it outlives this call: the static spec
// below keeps it.
auto policy_reader(Policy::Kind kind) {
  // The return type has to be spelled out, since the two return statements yield different types
  // and could not be deduced.
  return [kind](Source& s) -> Result<Policy> {
    auto text = s.read_string("a string");
    if (!text) return std::unexpected(text.error());
    return Policy{kind, std::move(*text)};
  };
}
}  // namespace

// Policy is a struct, yet it uses EnumSpec, because the name selects a form and the form carries a
// payload. `rego_file` with the text "p.rego" becomes Policy{Kind::RegoFile, "p.rego"}.
const EnumSpec<Policy>& json_spec(Tag<Policy>) {
  static const auto spec = EnumSpec<Policy>()
                               .newtype_with("rego", policy_reader(Policy::Kind::Rego))
                               .newtype_with("rego_file", policy_reader(Policy::Kind::RegoFile))
                               .newtype_with("cel", policy_reader(Policy::Kind::Cel));
  return spec;
}

// `key` is required even though a JwtKey can be default-constructed; otherwise a missing key would
// pass for an EncodingKey with an empty algorithm.
const RecordSpec<JwtConfig>& json_spec(Tag<JwtConfig>) {
  static const auto spec = RecordSpec<JwtConfig>("struct Config")
                               .defaulted("duration", &JwtConfig::duration)
                               .required("key", &JwtConfig::key)
                               .optional("policy", &JwtConfig::policy);
  return spec;
}

const RecordSpec<JwtSource>& json_spec(Tag<JwtSource>) {
  static const auto spec =
      RecordSpec<JwtSource>("struct JwtSource").required("file", &JwtSource::file);
  return spec;
}

// flatten is given no key name, because `source` has none in the document: the `file` of JwtSource
// sits directly beside `duration`, as in {"file":"a","duration":"5m"}. A member added to JwtSource
// must therefore not reuse a key of this record.
const RecordSpec<StaticJwtConfig>& json_spec(Tag<StaticJwtConfig>) {
  static const auto spec = RecordSpec<StaticJwtConfig>("struct Config")
                               .flatten(&StaticJwtConfig::source)
                               .defaulted("duration", &StaticJwtConfig::duration);
  return spec;
}

const RecordSpec<Basic>& json_spec(Tag<Basic>) {
  static const auto spec = RecordSpec<Basic>("struct Config")
                               .required("username", &Basic::username)
                               .required("password", &Basic::password);
  return spec;
}

// "jwt" and "static_jwt" both accept `duration`, but the first needs `key` and the second `file`.
// "none" has no fields and yields a ready NoAuth.
const TaggedSpec<AuthConfig>& json_spec(Tag<AuthConfig>) {
  static const auto spec = TaggedSpec<AuthConfig>("AuthenticationConfig")
                               .unit("none", NoAuth{})
                               .variant<Basic>("basic")
                               .variant<JwtConfig>("jwt")
                               .variant<StaticJwtConfig>("static_jwt");
  return spec;
}

// The one spec here that calls deny_unknown_fields, so {"secs":1,"nanos":0,"ms":5} is refused
// instead of losing `ms` unnoticed.
const RecordSpec<SecsNanos>& json_spec(Tag<SecsNanos>) {
  static const auto spec = RecordSpec<SecsNanos>("struct Duration")
                               .required("secs", &SecsNanos::secs)
                               .required("nanos", &SecsNanos::nanos)
                               .deny_unknown_fields()
                               .length_expectation("struct Duration");
  return spec;
}

// There is no tag, so the alternatives are tried from top to bottom and the first success wins.
// For [1,"a"] the string, bool and number attempts fail and the list attempt succeeds. Each lambda
// has to return its error for the next one to get its turn.
const UntaggedSpec<MetadataValue>& json_spec(Tag<MetadataValue>) {
  using List = std::vector<MetadataValue>;
  using Map = std::map<std::string, MetadataValue>;
  // The lambdas are only stored here and run later, when a document is read. That matters because
  // the list and map readers need this same spec for their elements, and re-entering the function
  // while `spec` is still being initialized would be undefined.
  static const auto spec = UntaggedSpec<MetadataValue>("MetadataValue")
                               .alternative_with([](Source& s) -> Result<MetadataValue> {
                                 auto v = s.read_string("a string");
                                 if (!v) return std::unexpected(v.error());
                                 return MetadataValue{std::move(*v)};
                               })
                               .alternative_with([](Source& s) -> Result<MetadataValue> {
                                 auto v = s.read_bool("a boolean");
                                 if (!v) return std::unexpected(v.error());
                                 return MetadataValue{*v};
                               })
                               .alternative_with([](Source& s) -> Result<MetadataValue> {
                                 auto v = s.read_number("a number");
                                 if (!v) return std::unexpected(v.error());
                                 return MetadataValue{*v};
                               })
                               .alternative_with([](Source& s) -> Result<MetadataValue> {
                                 List v;
                                 // The elements are MetadataValue again, so this is where nesting
                                 // recurs: [["a"],1] becomes a list holding a list and a number.
                                 if (auto r = Reader<List>::read(s, v); !r)
                                   return std::unexpected(r.error());
                                 return MetadataValue{std::move(v)};
                               })
                               .alternative_with([](Source& s) -> Result<MetadataValue> {
                                 // std::map sorts by key, so the order of the keys in the document
                                 // is not kept.
                                 Map v;
                                 if (auto r = Reader<Map>::read(s, v); !r)
                                   return std::unexpected(r.error());
                                 return MetadataValue{std::move(v)};
                               });
  return spec;
}

// Only `endpoint` is required. The five optional members are each described by another type's spec
// or reader, so this record exercises enum, tagged, untagged and plain record reading together.
const RecordSpec<ClientConfig>& json_spec(Tag<ClientConfig>) {
  static const auto spec = RecordSpec<ClientConfig>("struct ClientConfig")
                               .required("endpoint", &ClientConfig::endpoint)
                               .optional("compression", &ClientConfig::compression)
                               .optional("backoff", &ClientConfig::backoff)
                               .optional("auth", &ClientConfig::auth)
                               .optional("metadata", &ClientConfig::metadata)
                               .optional("reload_interval", &ClientConfig::reload_interval);
  return spec;
}

}  // namespace parlanx::common::json::testing
