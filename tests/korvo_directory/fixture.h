#pragma once
// Helpers shared by the registry tests: a scratch directory, environment overrides that undo
// themselves, and the fake directory client of tests/fixtures/qdxctl with its store and log.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/document.h"
#include "support/scoped_env.h"

namespace parlanx::korvo_directory::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

/// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "parlanx-reg-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using test_support::ScopedEnv;

inline std::filesystem::path fake_qdxctl_path() {
  return std::filesystem::path(PARLANX_FIXTURES_DIR) / "qdxctl" / "qdxctl";
}

/// The fake directory client, named by KORVO_QDXCTL_BINARY, with an empty store and a log.
class FakeDirectory {
 public:
  FakeDirectory() {
    std::filesystem::create_directories(store());
    env_.set("KORVO_QDXCTL_BINARY", fake_qdxctl_path().string());
    env_.set("FAKE_QDXCTL_STORE", store().string());
    env_.set("FAKE_QDXCTL_LOG", log_path().string());
    for (const char* name :
         {"FAKE_QDXCTL_MODE", "FAKE_QDXCTL_MODE_ON", "FAKE_QDXCTL_STDERR", "FAKE_QDXCTL_EXIT",
          "FAKE_QDXCTL_SEARCH_OUTPUT", "FAKE_QDXCTL_PUSH_PAD", "DIRECTORY_CLIENT_AUTH_MODE",
          "DIRECTORY_CLIENT_GITHUB_TOKEN"})
      env_.unset(name);
  }

  std::filesystem::path store() const { return dir_.path() / "store"; }
  std::filesystem::path log_path() const { return dir_.path() / "qdxctl.log"; }
  ScopedEnv& env() { return env_; }

  /// add stores a record under `cid` (any text) and lists it in the index.
  void add(const std::string& cid, const std::string& text) {
    write_text(store() / (cid + ".json"), text);
    std::ofstream(store() / "index", std::ios::app) << cid << "\n";
  }
  void add(const std::string& cid, const nlohmann::json& record) { add(cid, record.dump()); }
  void add(const std::string& cid, const char* text) { add(cid, std::string(text)); }

  /// runs gives the logged runs, oldest first.
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

/// A directory record as the directory holds it: an author and an A2A card.
inline nlohmann::json directory_record(
    const std::string& did, const nlohmann::json& card,
    const std::string& skill = "agent_orchestration/agent_coordination") {
  return {{"authors", {did}},
          {"modules", {{{"name", "integration/a2a"}, {"data", {{"card_data", card}}}}}},
          {"skills", {{{"name", skill}}}}};
}

}  // namespace parlanx::korvo_directory::testing
