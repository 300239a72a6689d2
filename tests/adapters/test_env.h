#pragma once
// Helpers for tests that change the process environment or need a scratch directory.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.h"

namespace parlanx::adapters::testing {

using test_support::ScopedEnv;

/// TempDir is a fresh directory removed with everything in it when it goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "parlanx-adapters-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// python is the interpreter the fake agents run under: the system's, which starts fastest.
inline std::string python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

inline std::string fixtures_agents_dir() {
  return std::string(PARLANX_FIXTURES_DIR) + "/agents";
}

}  // namespace parlanx::adapters::testing
