#pragma once
// What the authentication tests share: waiting for something a watch task or a background task
// does, and writing test files.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fs.h"

namespace parlanx::fabric::auth::testing {

/// wait_until polls `done` until it holds or `limit` of real time has passed (file events and
/// network answers arrive in real time, late on a loaded machine).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// write_in_place rewrites the file's content through the same inode.
inline void write_in_place(const std::filesystem::path& p, std::string_view data) {
  (void)platform::write_file(p, data, 0600);
}

/// replace_by_rename writes a new file and renames it over `p`, as editors and tools do.
inline void replace_by_rename(const std::filesystem::path& p, std::string_view data) {
  (void)platform::write_file_atomic(p, data);
}

/// ScopedHome sets HOME for the life of the object (nullopt: unset) and puts back what was there.
class ScopedHome {
 public:
  explicit ScopedHome(std::optional<std::string> value) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

/// KubeVolume lays a folder out as Kubernetes mounts a Secret, ConfigMap or projected token
/// volume: each visible file is a link to `..data/<name>`, and `..data` a link to a timestamped
/// folder that holds the files. update writes a new folder, renames a new `..data_tmp` link to
/// it over `..data` and removes the old folder, as the kubelet's atomic writer does.
class KubeVolume {
 public:
  using Files = std::map<std::string, std::string>;
  KubeVolume(std::filesystem::path dir, const Files& files) : dir_(std::move(dir)) {
    current_ = write_folder(files);
    std::filesystem::create_directory_symlink(current_.filename(), dir_ / "..data");
    for (const auto& [name, data] : files) {
      std::filesystem::create_symlink(std::filesystem::path("..data") / name, dir_ / name);
    }
  }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  void update(const Files& files) {
    auto folder = write_folder(files);
    std::filesystem::create_directory_symlink(folder.filename(), dir_ / "..data_tmp");
    std::filesystem::rename(dir_ / "..data_tmp", dir_ / "..data");
    std::filesystem::remove_all(current_);
    current_ = folder;
  }

 private:
  std::filesystem::path write_folder(const Files& files) {
    auto folder = dir_ / ("..2024_05_01_10_00_0" + std::to_string(++updates_) + ".381503749");
    std::filesystem::create_directory(folder);
    for (const auto& [name, data] : files) write_in_place(folder / name, data);
    return folder;
  }
  std::filesystem::path dir_;
  std::filesystem::path current_;
  int updates_ = 0;
};

}  // namespace parlanx::fabric::auth::testing
