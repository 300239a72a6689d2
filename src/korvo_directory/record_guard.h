#pragma once
// LocalRecordGuard ties a listener's local adapter record to the listener's lifetime: the guard
// holds the record file's path and deletes the file when it ends, on every way out.
#include <expected>
#include <filesystem>
#include <optional>

#include "korvo_directory/local_registry.h"

namespace parlanx::korvo_directory {

class LocalRecordGuard {
 public:
  /// An empty guard: it does nothing when it ends.
  LocalRecordGuard() = default;
  explicit LocalRecordGuard(std::filesystem::path record_path)
      : record_path_(std::move(record_path)) {}

  /// from_registration takes the result of register_local_adapter. On failure it writes
  /// "[parlanx] local registry: {error}" to standard error and gives an empty guard.
  static LocalRecordGuard from_registration(
      std::expected<std::filesystem::path, DirectoryError> registered);

  LocalRecordGuard(LocalRecordGuard&& other) noexcept;
  LocalRecordGuard& operator=(LocalRecordGuard&& other) noexcept;
  LocalRecordGuard(const LocalRecordGuard&) = delete;
  LocalRecordGuard& operator=(const LocalRecordGuard&) = delete;
  /// Deletes the record file it holds (failures ignored); an empty guard does nothing.
  ~LocalRecordGuard();

  const std::optional<std::filesystem::path>& record_path() const { return record_path_; }

 private:
  void release();
  std::optional<std::filesystem::path> record_path_;
};

}  // namespace parlanx::korvo_directory
