/*
 * Keeps a record file on disk only as long as the guard that owns its path: ownership passes from
 * guard to guard by move, and the last holder removes the file.
 */
#include "korvo_directory/record_guard.h"

#include <cstdio>
#include <string>
#include <utility>

namespace parlanx::korvo_directory {

LocalRecordGuard LocalRecordGuard::from_registration(
    std::expected<std::filesystem::path, DirectoryError> registered) {
  if (registered) return LocalRecordGuard(*std::move(registered));
  std::string line = "[parlanx] local registry: " + registered.error().text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return LocalRecordGuard();
}

// A plain move would leave `other` holding a value, and its destructor would then attempt a
// removal too.
LocalRecordGuard::LocalRecordGuard(LocalRecordGuard&& other) noexcept
    : record_path_(std::exchange(other.record_path_, std::nullopt)) {}

LocalRecordGuard& LocalRecordGuard::operator=(LocalRecordGuard&& other) noexcept {
  // Without this test a self-move would delete the very file the guard should keep.
  if (this != &other) {
    release();
    record_path_ = std::exchange(other.record_path_, std::nullopt);
  }
  return *this;
}

LocalRecordGuard::~LocalRecordGuard() {
  release();
}

void LocalRecordGuard::release() {
  if (!record_path_) return;
  remove_local_record(*record_path_);
  record_path_.reset();
}

}  // namespace parlanx::korvo_directory
