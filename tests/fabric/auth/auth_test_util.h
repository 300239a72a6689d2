#pragma once
// What the authentication tests share: waiting for something a watch task or a background task
// does, and writing test files.
#include <chrono>
#include <filesystem>
#include <functional>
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

}  // namespace parlanx::fabric::auth::testing
