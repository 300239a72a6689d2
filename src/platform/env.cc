/*
 * Answers questions about the process by asking the system anew at each call, with nothing cached,
 * and returns owned copies so that a later change to the environment cannot alter a result.
 */
#include "platform/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace parlanx::platform {

std::optional<std::string> get_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_env_text(std::string_view name) {
  auto v = get_env(name);
  if (!v || !common::text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool env_non_empty(std::string_view name) {
  auto v = get_env(name);
  return v && !v->empty();
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = get_env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace parlanx::platform
