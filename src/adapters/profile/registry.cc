#include "adapters/profile/registry.h"

#include <filesystem>
#include <string>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace parlanx::adapters::profile {

namespace {

// A profile's id names the agent in its fabric and service names: one that would make either
// invalid is refused when the profile loads, not when a listener starts.
AdapterResult<std::optional<CliProfile>> checked(CliProfile profile) {
  if (auto problem = agent_id_problem(profile.id)) {
    return std::unexpected(AdapterError::serialization(
        common::json::custom_error("invalid profile id '" + profile.id + "': " + *problem)));
  }
  return std::optional<CliProfile>(std::move(profile));
}

}  // namespace

AdapterResult<std::optional<CliProfile>> load_profile(std::string_view name) {
  if (name == kGenericStdioName) return std::optional<CliProfile>{};

  // A profile file in the profiles directory wins over the built-in of the same name, and once
  // it exists its errors are reported rather than falling back to the built-in.
  auto dir = platform::get_env_text(kProfilesDirEnvVar);
  if (dir) {
    const auto path = std::filesystem::path(*dir) / (std::string(name) + ".json");
    if (platform::is_file(path)) {
      auto text = platform::read_file(path);
      if (!text) return std::unexpected(AdapterError::io(text.error()));
      if (!common::text::is_valid_utf8(*text))
        return std::unexpected(AdapterError::io(platform::PlatformError::not_utf8()));
      auto profile = CliProfile::from_json(*text);
      if (!profile) return std::unexpected(AdapterError::serialization(profile.error()));
      return checked(std::move(*profile));
    }
  }

  if (auto text = builtin_profile_text(name)) {
    auto profile = CliProfile::from_json(*text);
    if (!profile) return std::unexpected(AdapterError::serialization(profile.error()));
    return checked(std::move(*profile));
  }
  return std::optional<CliProfile>{};
}

std::string unknown_tool_type_text(std::string_view tool) {
  std::string names;
  for (auto n : kBuiltinProfileNames) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  return "Unknown tool type '" + std::string(tool) + "'. Bundled profiles: " + names +
         ". Also: generic-stdio. Or drop {name}.json in PARLANX_PROFILES_DIR.";
}

}  // namespace parlanx::adapters::profile
