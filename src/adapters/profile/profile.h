#pragma once
// CliProfile: how the profile adapter drives one command-line coding agent (its program,
// environment, argument template, session carrying and answer extraction), read from JSON.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/read.h"

namespace parlanx::adapters::profile {

/// How the answer of a call is taken from the program's output.
enum class ResultKind { Stdout, JsonField, StripSuffix, StripAfterFirstLine };
const common::json::EnumSpec<ResultKind>& json_spec(common::json::Tag<ResultKind>);

/// The argument template of every call.
struct ExecuteSpec {
  std::vector<std::string> args;
  bool operator==(const ExecuteSpec&) const = default;
};
const common::json::RecordSpec<ExecuteSpec>& json_spec(common::json::Tag<ExecuteSpec>);

/// How a conversation continues from one call to the next.
struct SessionSpec {
  std::string json_field;
  std::string flag;
  std::optional<std::string> retry_stderr_contains;
  bool operator==(const SessionSpec&) const = default;
};
const common::json::RecordSpec<SessionSpec>& json_spec(common::json::Tag<SessionSpec>);

inline constexpr std::string_view kDefaultStripSuffixPrefix = "Changes";
inline constexpr std::string_view kDefaultSeparatorLine = "--------";

struct ResultSpec {
  ResultKind kind = ResultKind::Stdout;
  std::optional<std::string> field;
  std::optional<std::string> prefix;  // "Changes" when absent
  std::optional<std::string> line;    // "--------" when absent
  bool operator==(const ResultSpec&) const = default;
};
const common::json::RecordSpec<ResultSpec>& json_spec(common::json::Tag<ResultSpec>);

/// A flag whose value comes from an environment variable.
struct EnvFlag {
  std::string flag;
  std::string env;
  bool operator==(const EnvFlag&) const = default;
};
const common::json::RecordSpec<EnvFlag>& json_spec(common::json::Tag<EnvFlag>);

/// The longest agent id: the listener's fabric service is named "parlanx-listener-{id}-{pid}",
/// and a service name holds at most 1024 bytes (the process id takes up to 10 digits).
inline constexpr std::size_t kMaxAgentIdLen = 1024 - 17 - 1 - 10;

/// agent_id_problem: why `id` cannot name an agent on the fabric (its service name is of
/// lower-case ASCII letters, digits and '-' only), or nullopt when it can.
std::optional<std::string> agent_id_problem(std::string_view id);

struct CliProfile {
  std::string id;
  std::string bin;
  bool pin_tmpdir = false;
  std::map<std::string, std::string> env;  // ascending byte order of the names
  std::vector<std::string> workdir_flags;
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
  std::optional<SessionSpec> session;
  ResultSpec result;
  /// When true, "{system}" is one argument: the flag, "=" and the system text, so that a text
  /// beginning with '-' is still the flag's value.
  bool system_flag_joined = false;
  /// The arguments "{continue}" expands to on a snapshot call that has no session id: the
  /// program's way to continue its most recent conversation in the work directory. When absent,
  /// "{continue}" is an ordinary element.
  std::optional<std::vector<std::string>> continue_flags;
  /// When true, a prompt too long for one argument is written to the program's standard input,
  /// and every element holding "{prompt}" is left out of the arguments.
  bool large_prompt_stdin = false;
  /// When true, a run that exits with a code other than 0 fails, whatever it printed on its
  /// standard output (a program that prints a notice there and then gives up). When false, only
  /// one that printed nothing there fails.
  bool fail_on_nonzero_exit = false;
  /// When true, the prompt is always written to the program's standard input, and every element
  /// holding "{prompt}" is left out of the arguments (a program that rewrites a prompt it gets
  /// as an argument).
  bool prompt_stdin = false;
  /// When true, the program's standard output is an anonymous regular file, read once the
  /// program has ended, instead of a pipe (a program that exits before its output to a pipe has
  /// been drained loses the rest).
  bool stdout_file = false;

  /// from_json reads exactly one profile from the whole text; errors end with
  /// " at line L column C".
  static common::json::Result<CliProfile> from_json(std::string_view text);

  bool operator==(const CliProfile&) const = default;
};
const common::json::RecordSpec<CliProfile>& json_spec(common::json::Tag<CliProfile>);

}  // namespace parlanx::adapters::profile
