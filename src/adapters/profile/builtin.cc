// The six built-in agent profiles, stored as the JSON texts a profile file would hold, so that
// they read through the same reader and need no file at run time. The values are what the
// agents' own programs expect: program names, flags, variables and output conventions. Those of
// claude-code, copilot, codex and opencode follow the programs as they are today: each answers
// alone on its standard output, continues its most recent conversation in the work directory
// with its continue flags, takes a long prompt on standard input and a text beginning with '-'
// after "--" or in a --flag=value argument; copilot has no system prompt option. Each of the
// four fails a run that exits with a code other than 0, whatever it printed (copilot prints a
// retry notice on standard output before it gives up). claude may change files and run
// commands in its folder (acceptEdits and Bash: the modes that skip every approval are refused
// to root). opencode takes every prompt on standard input (it rewrites one given as an
// argument) and writes to a regular file (it exits before a pipe has taken all its output).
#include <optional>
#include <string_view>

#include "adapters/profile/registry.h"

namespace parlanx::adapters::profile {

namespace {

// The claude-code profile.
constexpr std::string_view kClaudeCode =
    "{\r\n"
    "  \"id\": \"claude-code\",\r\n"
    "  \"bin\": \"claude\",\r\n"
    "  \"pin_tmpdir\": true,\r\n"
    "  \"env\": {\r\n"
    "    \"TMPDIR\": \"{workdir}\",\r\n"
    "    \"TMP\": \"{workdir}\",\r\n"
    "    \"TEMP\": \"{workdir}\",\r\n"
    "    \"CLAUDE_CODE_TMPDIR\": \"{workdir}\",\r\n"
    "    \"CLAUDE_TMPDIR\": \"{workdir}\"\r\n"
    "  },\r\n"
    "  \"workdir_flags\": [\r\n"
    "    \"--add-dir\",\r\n"
    "    \"{workdir}\"\r\n"
    "  ],\r\n"
    "  \"workdir_flags_on_execute\": true,\r\n"
    "  \"workdir_flags_on_snapshot\": true,\r\n"
    "  \"workdir_flags_on_inject\": false,\r\n"
    "  \"current_dir_workdir\": true,\r\n"
    "  \"system_flag\": \"--append-system-prompt\",\r\n"
    "  \"system_flag_joined\": true,\r\n"
    "  \"split_large_prompt\": true,\r\n"
    "  \"stdin_null\": true,\r\n"
    "  \"large_prompt_stdin\": true,\r\n"
    "  \"fail_on_nonzero_exit\": true,\r\n"
    "  \"continue_flags\": [\r\n"
    "    \"--continue\"\r\n"
    "  ],\r\n"
    "  \"execute\": {\r\n"
    "    \"args\": [\r\n"
    "      \"--print\",\r\n"
    "      \"--output-format\",\r\n"
    "      \"json\",\r\n"
    "      \"--permission-mode\",\r\n"
    "      \"acceptEdits\",\r\n"
    "      \"--allowedTools=Bash\",\r\n"
    "      \"{workdir_flags}\",\r\n"
    "      \"{system}\",\r\n"
    "      \"{session}\",\r\n"
    "      \"{continue}\",\r\n"
    "      \"--\",\r\n"
    "      \"{prompt}\"\r\n"
    "    ]\r\n"
    "  },\r\n"
    "  \"session\": {\r\n"
    "    \"json_field\": \"session_id\",\r\n"
    "    \"flag\": \"--resume\",\r\n"
    "    \"retry_stderr_contains\": \"already in use\"\r\n"
    "  },\r\n"
    "  \"result\": {\r\n"
    "    \"kind\": \"json_field\",\r\n"
    "    \"field\": \"result\"\r\n"
    "  }\r\n"
    "}\r\n";

// The copilot profile.
constexpr std::string_view kCopilot =
    "{\r\n"
    "  \"id\": \"copilot\",\r\n"
    "  \"bin\": \"copilot\",\r\n"
    "  \"pin_tmpdir\": true,\r\n"
    "  \"env\": {\r\n"
    "    \"TMPDIR\": \"{workdir}\",\r\n"
    "    \"TMP\": \"{workdir}\",\r\n"
    "    \"TEMP\": \"{workdir}\"\r\n"
    "  },\r\n"
    "  \"workdir_flags\": [\r\n"
    "    \"-C\",\r\n"
    "    \"{workdir}\",\r\n"
    "    \"--add-dir\",\r\n"
    "    \"{workdir}\"\r\n"
    "  ],\r\n"
    "  \"workdir_flags_on_execute\": true,\r\n"
    "  \"workdir_flags_on_snapshot\": true,\r\n"
    "  \"workdir_flags_on_inject\": true,\r\n"
    "  \"current_dir_workdir\": true,\r\n"
    "  \"stdin_null\": true,\r\n"
    "  \"large_prompt_stdin\": true,\r\n"
    "  \"fail_on_nonzero_exit\": true,\r\n"
    "  \"continue_flags\": [\r\n"
    "    \"--continue\"\r\n"
    "  ],\r\n"
    "  \"execute\": {\r\n"
    "    \"args\": [\r\n"
    "      \"--prompt={prompt}\",\r\n"
    "      \"--allow-all-tools\",\r\n"
    "      \"{workdir_flags}\",\r\n"
    "      \"{continue}\"\r\n"
    "    ]\r\n"
    "  },\r\n"
    "  \"result\": {\r\n"
    "    \"kind\": \"stdout\"\r\n"
    "  }\r\n"
    "}\r\n";

// The codex profile.
constexpr std::string_view kCodex =
    "{\r\n"
    "  \"id\": \"codex\",\r\n"
    "  \"bin\": \"codex\",\r\n"
    "  \"pin_tmpdir\": true,\r\n"
    "  \"env\": {\r\n"
    "    \"TMPDIR\": \"{workdir}\",\r\n"
    "    \"TMP\": \"{workdir}\",\r\n"
    "    \"TEMP\": \"{workdir}\"\r\n"
    "  },\r\n"
    "  \"current_dir_workdir\": true,\r\n"
    "  \"extra_args_env\": \"CODEX_ARGS\",\r\n"
    "  \"stdin_null\": true,\r\n"
    "  \"large_prompt_stdin\": true,\r\n"
    "  \"fail_on_nonzero_exit\": true,\r\n"
    "  \"continue_flags\": [\r\n"
    "    \"resume\",\r\n"
    "    \"--last\"\r\n"
    "  ],\r\n"
    "  \"execute\": {\r\n"
    "    \"args\": [\r\n"
    "      \"exec\",\r\n"
    "      \"{continue}\",\r\n"
    "      \"--dangerously-bypass-approvals-and-sandbox\",\r\n"
    "      \"--skip-git-repo-check\",\r\n"
    "      \"{extra_args}\",\r\n"
    "      \"--\",\r\n"
    "      \"{prompt}\"\r\n"
    "    ]\r\n"
    "  },\r\n"
    "  \"result\": {\r\n"
    "    \"kind\": \"stdout\"\r\n"
    "  }\r\n"
    "}\r\n";

// The cursor-agent profile.
constexpr std::string_view kCursorAgent =
    "{\r\n"
    "  \"id\": \"cursor-agent\",\r\n"
    "  \"bin\": \"cursor-agent\",\r\n"
    "  \"pin_tmpdir\": true,\r\n"
    "  \"env\": {\r\n"
    "    \"TMPDIR\": \"{workdir}\",\r\n"
    "    \"TMP\": \"{workdir}\",\r\n"
    "    \"TEMP\": \"{workdir}\"\r\n"
    "  },\r\n"
    "  \"workdir_flags\": [\r\n"
    "    \"--workspace\",\r\n"
    "    \"{workdir}\",\r\n"
    "    \"--trust\",\r\n"
    "    \"--sandbox\",\r\n"
    "    \"disabled\"\r\n"
    "  ],\r\n"
    "  \"workdir_flags_on_execute\": true,\r\n"
    "  \"workdir_flags_on_snapshot\": true,\r\n"
    "  \"workdir_flags_on_inject\": true,\r\n"
    "  \"current_dir_workdir\": true,\r\n"
    "  \"system_flag\": \"--system-prompt\",\r\n"
    "  \"execute\": {\r\n"
    "    \"args\": [\r\n"
    "      \"--print\",\r\n"
    "      \"--output-format\",\r\n"
    "      \"text\",\r\n"
    "      \"{workdir_flags}\",\r\n"
    "      \"{system}\",\r\n"
    "      \"{session}\",\r\n"
    "      \"{prompt}\"\r\n"
    "    ]\r\n"
    "  },\r\n"
    "  \"session\": {\r\n"
    "    \"json_field\": \"session_id\",\r\n"
    "    \"flag\": \"--session-id\"\r\n"
    "  },\r\n"
    "  \"result\": {\r\n"
    "    \"kind\": \"stdout\"\r\n"
    "  }\r\n"
    "}\r\n";

// The goose profile.
constexpr std::string_view kGoose =
    "{\r\n"
    "  \"id\": \"goose\",\r\n"
    "  \"bin\": \"goose\",\r\n"
    "  \"pin_tmpdir\": true,\r\n"
    "  \"env\": {\r\n"
    "    \"TMPDIR\": \"{workdir}\",\r\n"
    "    \"TMP\": \"{workdir}\",\r\n"
    "    \"TEMP\": \"{workdir}\"\r\n"
    "  },\r\n"
    "  \"current_dir_workdir\": true,\r\n"
    "  \"system_flag\": \"--system\",\r\n"
    "  \"extra_args_env\": \"GOOSE_ARGS\",\r\n"
    "  \"env_flags\": [\r\n"
    "    {\r\n"
    "      \"flag\": \"--provider\",\r\n"
    "      \"env\": \"GOOSE_PROVIDER\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"flag\": \"--model\",\r\n"
    "      \"env\": \"GOOSE_MODEL\"\r\n"
    "    }\r\n"
    "  ],\r\n"
    "  \"pass_env_prefixes\": [\r\n"
    "    \"GOOSE_\",\r\n"
    "    \"OPENAI_\"\r\n"
    "  ],\r\n"
    "  \"pass_env_suffixes\": [\r\n"
    "    \"_API_KEY\"\r\n"
    "  ],\r\n"
    "  \"stdin_null\": true,\r\n"
    "  \"execute\": {\r\n"
    "    \"args\": [\r\n"
    "      \"run\",\r\n"
    "      \"--text\",\r\n"
    "      \"{prompt}\",\r\n"
    "      \"--no-session\",\r\n"
    "      \"--quiet\",\r\n"
    "      \"{env_flags}\",\r\n"
    "      \"{system}\",\r\n"
    "      \"{extra_args}\"\r\n"
    "    ]\r\n"
    "  },\r\n"
    "  \"result\": {\r\n"
    "    \"kind\": \"stdout\"\r\n"
    "  }\r\n"
    "}\r\n";

// The opencode profile.
constexpr std::string_view kOpencode =
    "{\r\n"
    "  \"id\": \"opencode\",\r\n"
    "  \"bin\": \"opencode\",\r\n"
    "  \"pin_tmpdir\": true,\r\n"
    "  \"env\": {\r\n"
    "    \"TMPDIR\": \"{workdir}\",\r\n"
    "    \"TMP\": \"{workdir}\",\r\n"
    "    \"TEMP\": \"{workdir}\"\r\n"
    "  },\r\n"
    "  \"workdir_flags\": [\r\n"
    "    \"--dir\",\r\n"
    "    \"{workdir}\"\r\n"
    "  ],\r\n"
    "  \"workdir_flags_on_execute\": true,\r\n"
    "  \"workdir_flags_on_snapshot\": true,\r\n"
    "  \"workdir_flags_on_inject\": true,\r\n"
    "  \"current_dir_workdir\": true,\r\n"
    "  \"extra_args_env\": \"OPENCODE_ARGS\",\r\n"
    "  \"stdin_null\": true,\r\n"
    "  \"large_prompt_stdin\": true,\r\n"
    "  \"fail_on_nonzero_exit\": true,\r\n"
    "  \"prompt_stdin\": true,\r\n"
    "  \"stdout_file\": true,\r\n"
    "  \"continue_flags\": [\r\n"
    "    \"--continue\"\r\n"
    "  ],\r\n"
    "  \"execute\": {\r\n"
    "    \"args\": [\r\n"
    "      \"run\",\r\n"
    "      \"{continue}\",\r\n"
    "      \"--auto\",\r\n"
    "      \"{workdir_flags}\",\r\n"
    "      \"{extra_args}\",\r\n"
    "      \"--\",\r\n"
    "      \"{prompt}\"\r\n"
    "    ]\r\n"
    "  },\r\n"
    "  \"result\": {\r\n"
    "    \"kind\": \"stdout\"\r\n"
    "  }\r\n"
    "}\r\n";

}  // namespace

std::optional<std::string_view> npm_package_of(std::string_view bin) {
  if (bin == "claude") return "@anthropic-ai/claude-code";
  if (bin == "codex") return "@openai/codex";
  if (bin == "opencode") return "opencode-ai";
  if (bin == "copilot") return "@github/copilot";
  return std::nullopt;
}

std::optional<std::string_view> builtin_profile_text(std::string_view name) {
  if (name == "claude-code") return kClaudeCode;
  if (name == "copilot") return kCopilot;
  if (name == "codex") return kCodex;
  if (name == "cursor-agent") return kCursorAgent;
  if (name == "goose") return kGoose;
  if (name == "opencode") return kOpencode;
  return std::nullopt;
}

}  // namespace parlanx::adapters::profile
