// Finding copilot's own conversation of a work folder in its session store, since its continue
// flag resumes its most recent conversation anywhere on the machine.
#include <filesystem>
#include <optional>
#include <string>

#include "adapters/profile_adapter.h"
#include "common/json/yaml.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace parlanx::adapters {

namespace {

// copilot_home is the folder copilot keeps its settings and conversations in.
std::optional<std::filesystem::path> copilot_home() {
  if (auto home = platform::get_env("COPILOT_HOME"); home && !home->empty()) return *home;
  if (auto home = platform::get_env("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".copilot";
  return std::nullopt;
}

std::optional<std::string> text_member(const common::json::Value& doc, std::string_view key) {
  const auto* member = doc.find(key);
  if (!member || member->kind() != common::json::Value::Kind::String) return std::nullopt;
  return member->as_string();
}

}  // namespace

std::optional<std::string> copilot_folder_session(const std::filesystem::path& workdir) {
  const auto home = copilot_home();
  if (!home) return std::nullopt;
  auto entries = platform::list_directory(*home / "session-state");
  if (!entries) return std::nullopt;
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(workdir, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> latest;
  std::string latest_use;
  // A session that cannot be read, or that names no folder, is passed over.
  for (const auto& entry : *entries) {
    auto text = platform::read_file(entry.path / "workspace.yaml");
    if (!text) continue;
    auto doc = common::json::parse_yaml(*text);
    if (!doc || doc->kind() != common::json::Value::Kind::Object) continue;
    auto id = text_member(*doc, "id");
    auto cwd = text_member(*doc, "cwd");
    if (!id || id->empty() || !cwd) continue;
    if (std::filesystem::weakly_canonical(*cwd, ec) != folder || ec) continue;
    // The times are ISO 8601 texts of one form, which sort as they compare.
    const std::string used = text_member(*doc, "updated_at").value_or("");
    if (!latest || used > latest_use) {
      latest = std::move(*id);
      latest_use = used;
    }
  }
  return latest;
}

}  // namespace parlanx::adapters
