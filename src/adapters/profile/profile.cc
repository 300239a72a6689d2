/*
 * Ties the JSON form of an agent profile to the C++ structs and decides whether an id can name an
 * agent. The json_spec overloads differ in their Tag argument, and the CliProfile table refers to
 * members whose types have tables of their own, so one from_json call covers the nested objects as
 * well. Each table is a function-local static, built once on first use even with several threads
 * calling, and then handed out by reference. Parsing does not judge the id: load_profile passes it
 * to agent_id_problem afterwards.
 */
#include "adapters/profile/profile.h"

namespace parlanx::adapters::profile {

namespace json = common::json;

const json::EnumSpec<ResultKind>& json_spec(json::Tag<ResultKind>) {
  static const auto spec = json::EnumSpec<ResultKind>()
                               .unit("stdout", ResultKind::Stdout)
                               .unit("json_field", ResultKind::JsonField)
                               .unit("strip_suffix", ResultKind::StripSuffix)
                               .unit("strip_after_first_line", ResultKind::StripAfterFirstLine);
  return spec;
}

const json::RecordSpec<ExecuteSpec>& json_spec(json::Tag<ExecuteSpec>) {
  static const auto spec =
      json::RecordSpec<ExecuteSpec>("struct ExecuteSpec").required("args", &ExecuteSpec::args);
  return spec;
}

const json::RecordSpec<SessionSpec>& json_spec(json::Tag<SessionSpec>) {
  // Without "retry_stderr_contains", execute_in_session returns the first error of a resumed
  // conversation and does not run the prompt again.
  static const auto spec =
      json::RecordSpec<SessionSpec>("struct SessionSpec")
          .required("json_field", &SessionSpec::json_field)
          .required("flag", &SessionSpec::flag)
          .optional_defaulted("retry_stderr_contains", &SessionSpec::retry_stderr_contains);
  return spec;
}

const json::RecordSpec<ResultSpec>& json_spec(json::Tag<ResultSpec>) {
  // "kind" is required once a "result" object is given; a profile that leaves out "result"
  // altogether gets Stdout from the member's initialiser.
  static const auto spec = json::RecordSpec<ResultSpec>("struct ResultSpec")
                               .required("kind", &ResultSpec::kind)
                               .optional_defaulted("field", &ResultSpec::field)
                               .optional_defaulted("prefix", &ResultSpec::prefix)
                               .optional_defaulted("line", &ResultSpec::line);
  return spec;
}

const json::RecordSpec<EnvFlag>& json_spec(json::Tag<EnvFlag>) {
  static const auto spec = json::RecordSpec<EnvFlag>("struct EnvFlag")
                               .required("flag", &EnvFlag::flag)
                               .required("env", &EnvFlag::env);
  return spec;
}

const json::RecordSpec<CliProfile>& json_spec(json::Tag<CliProfile>) {
  // Only "id", "bin" and "execute" are required. The order of the first twenty entries, "id" to
  // "result", is also the order of values in the array shape, so a new key goes after them.
  static const auto spec =
      json::RecordSpec<CliProfile>("struct CliProfile")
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
          .defaulted("result", &CliProfile::result)
          // Keys read from the object shape; an array may hold the first twenty values only.
          .defaulted("system_flag_joined", &CliProfile::system_flag_joined)
          .optional_defaulted("continue_flags", &CliProfile::continue_flags)
          .defaulted("large_prompt_stdin", &CliProfile::large_prompt_stdin)
          .defaulted("fail_on_nonzero_exit", &CliProfile::fail_on_nonzero_exit)
          .defaulted("prompt_stdin", &CliProfile::prompt_stdin)
          .defaulted("stdout_file", &CliProfile::stdout_file)
          .length_expectation("struct CliProfile with 20 elements");
  return spec;
}

json::Result<CliProfile> CliProfile::from_json(std::string_view text) {
  return json::from_text<CliProfile>(text);
}

// The returned text completes a sentence: load_profile puts "invalid profile id '...': " before
// it.
std::optional<std::string> agent_id_problem(std::string_view id) {
  // Needs its own test, since the loop below would accept an empty id.
  if (id.empty()) return "it is empty";
  // The limit works out at 1024 - 17 - 1 - 10 = 996, so an id of 996 bytes passes and one of 997
  // is refused.
  if (id.size() > kMaxAgentIdLen)
    return "it is longer than " + std::to_string(kMaxAgentIdLen) + " bytes";
  // Works byte by byte with explicit ranges, independent of the locale: "Codex" fails at 'C', and
  // the bytes of a non-ASCII letter fall outside both ranges.
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return "only lower-case letters, digits and '-' may name an agent";
  }
  // The position of '-' is not restricted, so "-a" passes too.
  return std::nullopt;
}

}  // namespace parlanx::adapters::profile
