#pragma once
// ScopedEnv: environment variables set or unset for one test and put back when it goes.
//
//   test_support::ScopedEnv env;
//   env.set("KORVO_AGENT_ID", "agent-1").unset("KOVA_TLS_CERT").prepend_path(fake_bin);
//   test_support::ScopedEnv home("HOME", std::nullopt);   // one variable, unset
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlanx::test_support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) {
    set(name, std::move(value));
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  /// Puts back every variable it changed, with the value it had before the first change.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  /// set gives `name` the value, or unsets it for std::nullopt.
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    save(name);
    apply(name, value);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }
  /// prepend_path puts `dir` first on PATH.
  ScopedEnv& prepend_path(const std::string& dir) {
    const char* old = ::getenv("PATH");
    return set("PATH", dir + ":" + (old ? old : "/usr/bin:/bin"));
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  void save(const std::string& name) {
    for (const auto& [saved, old] : saved_)
      if (saved == name) return;
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace parlanx::test_support
