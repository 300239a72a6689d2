#pragma once
// The profile registry: which agent profile a name denotes. A file "{name}.json" in the
// directory named by PARLANX_PROFILES_DIR wins over the built-in profile of that name; the
// registry keeps no state, so every lookup reads the environment and the file afresh.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/error.h"
#include "adapters/profile/profile.h"

namespace parlanx::adapters::profile {

/// The variable naming the profiles directory.
inline constexpr std::string_view kProfilesDirEnvVar = "PARLANX_PROFILES_DIR";

/// The name reserved for the line-protocol adapter; it never denotes a profile.
inline constexpr std::string_view kGenericStdioName = "generic-stdio";

/// The built-in profile names, in the order they are shown to users.
inline constexpr std::array<std::string_view, 6> kBuiltinProfileNames = {
    "claude-code", "copilot", "codex", "cursor-agent", "goose", "opencode"};

/// npm_package_of names the npm package that installs the program `bin` of a built-in profile
/// (claude, codex, opencode, copilot), or nullopt for any other program.
std::optional<std::string_view> npm_package_of(std::string_view bin);

/// builtin_profile_text gives the stored JSON text of a built-in profile, or nullopt.
std::optional<std::string_view> builtin_profile_text(std::string_view name);

/// load_profile answers the profile `name` denotes, nullopt when it denotes none, or an error
/// for a profile file that cannot be read (Io) or is malformed (Serialization). The built-in
/// profile is never used in place of a profile file that fails.
AdapterResult<std::optional<CliProfile>> load_profile(std::string_view name);

/// unknown_tool_type_text is the message for a tool type that denotes no profile.
std::string unknown_tool_type_text(std::string_view tool);

}  // namespace parlanx::adapters::profile
