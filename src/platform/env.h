#pragma once
// The process's environment and identity.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlanx::platform {

/// get_env gives the variable's value, or nullopt when it is unset (an empty value is a value).
std::optional<std::string> get_env(std::string_view name);

/// get_env_text gives the variable's value when it is set and valid UTF-8 text, else nullopt.
std::optional<std::string> get_env_text(std::string_view name);

/// env_non_empty is true when the variable is set to a non-empty value.
bool env_non_empty(std::string_view name);

/// current_pid is this process's id.
std::uint32_t current_pid();

/// home_dir is $HOME when it is set and not empty, else the home directory of the user's
/// account entry, else nullopt.
std::optional<std::filesystem::path> home_dir();

}  // namespace parlanx::platform
