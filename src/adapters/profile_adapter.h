#pragma once
// ProfileAdapter: the ToolAdapter that runs a coding agent's own command-line program once per
// call, as the agent's CliProfile describes. It keeps a table of the agent's session ids by the
// caller's session key (at most 64, oldest dropped first) and the handles of the children it
// has running, so that cleanup() can end them from another thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/profile/profile.h"
#include "adapters/tool_adapter.h"
#include "platform/process.h"

namespace parlanx::adapters {

inline constexpr std::size_t kSessionTableLimit = 64;
/// A prompt longer than this many bytes may be split into a system text and a prompt.
inline constexpr std::size_t kPromptSplitThreshold = 512;

inline constexpr std::string_view kDefaultSessionKey = "default";
inline constexpr std::string_view kSnapshotPrompt =
    "Summarize this session for handoff: current goal, key decisions, files changed, what "
    "remains.";
inline constexpr std::string_view kInjectAckPrompt =
    "Acknowledge you have received the handoff context and are ready to continue.";
inline constexpr std::string_view kInjectAckSuffix =
    "Acknowledge you have received the handoff context.";
/// What an agent that continues its most recent conversation for a snapshot answers when that
/// conversation holds nothing before the request; the snapshot prompt then asks for it.
inline constexpr std::string_view kNoConversationReply = "NO EARLIER CONVERSATION";
inline constexpr std::string_view kSnapshotContinuePrompt =
    "Summarize this session for handoff: current goal, key decisions, files changed, what "
    "remains. If nothing came before this request in this conversation, answer only: NO "
    "EARLIER CONVERSATION";

/// The longest prompt or system text given as one argument of an agent's program (the system
/// takes at most 128 KiB in one argument); a longer one goes to its standard input when the
/// profile allows it.
inline constexpr std::size_t kArgumentTextLimit = 126 * 1024;
/// How much of a failed agent's standard error its error keeps: the last lines, at most this
/// many that are not blank and this many bytes.
inline constexpr std::size_t kStderrTailLines = 8;
inline constexpr std::size_t kStderrTailBytes = 2048;

/// Variables that never reach a coding agent's child: the human seed is the root of every agent
/// key, and the directory token is the user's own credential.
inline constexpr std::string_view kWithheldEnvVars[] = {"KOVA_HUMAN_SEED",
                                                        "DIRECTORY_CLIENT_GITHUB_TOKEN"};

/// How the texts of one invocation reach the program beyond the template's plain elements.
struct ProfileArgsOptions {
  /// What "{continue}" expands to in a call without a session id (the profile's continue flags,
  /// or the arguments that continue one conversation of the program's); nothing when absent.
  std::optional<std::vector<std::string>> continue_args;
  /// The prompt goes to standard input: elements holding "{prompt}" are left out.
  bool prompt_on_stdin = false;
};

/// RunStop ends the child of one call from another thread, with its whole process group: the
/// one running when stop() is called, and any the call starts after it, at once.
class RunStop {
 public:
  void stop();
  bool stopped() const;

 private:
  friend class ProfileAdapter;
  // attach takes the call's child; a child attached after stop() is ended at once.
  void attach(platform::ProcessHandle child);
  void detach();

  mutable std::mutex mu_;
  bool stopped_ = false;                          // guarded by mu_
  std::optional<platform::ProcessHandle> child_;  // guarded by mu_
};

class ProfileAdapter final : public ToolAdapter {
 public:
  ProfileAdapter(profile::CliProfile profile, std::filesystem::path workdir);
  ~ProfileAdapter() override = default;
  ProfileAdapter(const ProfileAdapter&) = delete;
  ProfileAdapter& operator=(const ProfileAdapter&) = delete;

  /// What from_spec builds: the agent's name (the profile's id) and the adapter.
  struct FromSpec {
    std::string agent_name;
    std::unique_ptr<ProfileAdapter> adapter;
  };
  /// from_spec reads "profile" (working in the current directory) or "profile:workdir" (only
  /// the first colon splits). nullopt when the spec names no profile: empty, "generic-stdio",
  /// an empty or "kova" or "generic-stdio" profile part, or a name the registry does not know.
  /// A registry error is passed on.
  static AdapterResult<std::optional<FromSpec>> from_spec(std::string_view spec);

  // ToolAdapter
  const std::string& name() const override { return name_; }
  AdapterResult<ContextPacket> snapshot() override;
  AdapterResult<void> inject(const ContextPacket& packet) override;
  AdapterResult<std::string> execute(std::string_view prompt) override;
  AdapterResult<std::string> execute_in_session(std::string_view session_key,
                                                std::string_view prompt) override;
  /// execute_in_session with the children of this call ended by `stop`.
  AdapterResult<std::string> execute_in_session(std::string_view session_key,
                                                std::string_view prompt, RunStop& stop);
  /// cleanup kills every child still running with its whole process group (a launcher's own
  /// children too; never a reused pid) and returns without waiting; each call then sees its
  /// child end.
  void cleanup() override { terminate_children(); }

  const std::filesystem::path& workdir() const { return workdir_; }
  /// workdir_text is the work directory as text, invalid UTF-8 replaced by U+FFFD.
  std::string workdir_text() const;
  const profile::CliProfile& profile() const { return profile_; }

  // The session table.
  std::optional<std::string> lookup_session(std::string_view key) const;
  void record_session(std::string_view key, std::string_view id);
  void forget_session(std::string_view key);
  std::vector<std::pair<std::string, std::string>> sessions() const;

  /// The process ids of the children started and not yet seen to end.
  std::vector<std::uint32_t> running_children() const;
  void terminate_children();

  /// run is one invocation of the agent's program (see profile_invocation.cc). With
  /// `continue_args` and no session id, "{continue}" expands to them (for a profile that has
  /// continue flags). `stop`, when given, ends its child.
  AdapterResult<std::string> run(std::string_view session_key, std::string_view prompt,
                                 std::optional<std::string_view> system, bool include_workdir_flags,
                                 bool resume,
                                 std::optional<std::vector<std::string>> continue_args = {},
                                 RunStop* stop = nullptr);

  using ArgsOptions = ProfileArgsOptions;

  /// build_args expands the profile's argument template (the program name not included).
  static std::vector<std::string> build_args(const profile::CliProfile& profile,
                                             std::string_view workdir_text, std::string_view prompt,
                                             std::optional<std::string_view> system,
                                             std::optional<std::string_view> session_id,
                                             bool include_workdir_flags, ArgsOptions options = {});

  /// build_command is the child's command for one invocation: program, arguments, environment,
  /// current directory and standard input, as run() starts it, in a process group of its own.
  /// Refuses a prompt or system text that the agent's program would take for an option.
  AdapterResult<platform::Command> build_command(std::string_view prompt,
                                                 std::optional<std::string_view> system,
                                                 std::optional<std::string_view> session_id,
                                                 bool include_workdir_flags,
                                                 ArgsOptions options = {}) const;

  /// check_runnable tells, without starting anything, whether a call can start the agent's
  /// program: the work folder a program that runs there needs must be a folder, and the program
  /// must be found as a call would find it (on the PATH of the child's environment). The error
  /// says which, and names the npm package of a program that one installs.
  AdapterResult<void> check_runnable() const;

  /// handle_output turns what a finished child left into the reply (see profile_output.cc).
  AdapterResult<std::string> handle_output(std::uint32_t exit_code, const std::string& stdout_text,
                                           const std::string& stderr_text,
                                           std::string_view session_key, bool used_session_id);

 private:
  // The snapshot's packet around `summary`, and the summary of a folder without conversation.
  ContextPacket summary_packet(std::string summary) const;
  std::string no_conversation_text() const;
  // exit_failure is the error of a run that exited with `exit_code`.
  AdapterError exit_failure(std::uint32_t exit_code, std::string_view stdout_text,
                            std::string_view stderr_text) const;
  // check_workdir refuses a work folder that is not one, for a program that runs in it.
  AdapterResult<void> check_workdir() const;
  // child_command is the program, environment and current directory of every call.
  platform::Command child_command(std::vector<std::string> args) const;
  platform::PlatformResult<platform::Output> run_tracked(const platform::Command& command,
                                                         std::string_view input, RunStop* stop);

  std::string name_;
  std::filesystem::path workdir_;
  profile::CliProfile profile_;

  mutable std::mutex sessions_mutex_;
  std::vector<std::pair<std::string, std::string>> sessions_;  // oldest first

  mutable std::mutex children_mutex_;
  std::vector<platform::ProcessHandle> children_;
};

/// copilot_folder_session is the id of copilot's most recent conversation in `workdir`, or
/// nullopt when it has none there. copilot keeps each conversation in a folder of its own under
/// session-state in its home (COPILOT_HOME, else ~/.copilot), whose workspace.yaml names the
/// folder it ran in (cwd) and when it was last used (updated_at).
std::optional<std::string> copilot_folder_session(const std::filesystem::path& workdir);

/// render_handoff_context renders a packet as the Markdown hand-off text given to an agent.
std::string render_handoff_context(const ContextPacket& packet);

/// split_large_prompt splits a long prompt at its last blank line within the first 512 bytes:
/// the head (the system text) and the trimmed rest.
std::pair<std::string, std::string> split_large_prompt(std::string_view prompt);

/// stderr_tail is the part of a failed agent's standard error that says what failed: a Rust
/// "Stack backtrace:" block at its end left off, then its last kStderrTailLines lines that are
/// not blank, at most kStderrTailBytes bytes; a shorter text is kept exactly.
std::string stderr_tail(std::string_view stderr_text);

/// without_sgr is `text` without its SGR escape sequences (colours and text styles: ESC '[',
/// digits, ';' or ':', then 'm'); everything else is kept.
std::string without_sgr(std::string_view text);

/// exit_status_text is "exit code: N", or "exit code: 0x..." when bit 31 of the code is set.
std::string exit_status_text(std::uint32_t exit_code);

/// sandbox_network_blocked is true only when KORVO_SANDBOX_ACTIVE and KORVO_SANDBOX_NET_BLOCKED
/// are both exactly "1".
bool sandbox_network_blocked();

}  // namespace parlanx::adapters
