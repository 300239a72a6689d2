#pragma once
// Files and directories: the user's private temporary directory, safe sub-directories, atomic
// and plain file writes, whole-file reads and directory listings.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace parlanx::platform {

/// private_temp_dir is the user's own temporary directory: $XDG_RUNTIME_DIR when it is set and
/// not empty, else ${TMPDIR:-/tmp}/parlanx-<uid>. It is created with mode 0700 when missing
/// (its parent must exist) and refused (PlatformError::Unsafe) when it is a symbolic link, not
/// a directory, not owned by this user, or open to group or others.
PlatformResult<std::filesystem::path> private_temp_dir();

/// private_temp_dir_path names the same directory without creating or checking it, for the
/// places that only compute paths. Code that then creates anything below it calls
/// private_temp_dir() first, so that the directory is made private and checked.
std::filesystem::path private_temp_dir_path();

/// create_private_subdir makes `name` (one path component) in `parent` with mode 0700, or
/// accepts it when it already exists as a directory of ours closed to group and others; a
/// link, another owner or a wider mode is refused. Returns parent / name.
PlatformResult<std::filesystem::path> create_private_subdir(const std::filesystem::path& parent,
                                                            std::string_view name);

/// check_private_dir checks, creating nothing, that `dir` is this user's alone as
/// private_temp_dir requires: not a symbolic link, a directory, owned by this user, closed to
/// group and others (PlatformError::Unsafe otherwise). A missing directory is PlatformError::Os.
PlatformResult<void> check_private_dir(const std::filesystem::path& dir);

/// check_private_file checks that `path` (links followed) is a regular file owned by this user
/// and closed to group and others, as a private key must be (PlatformError::Unsafe otherwise).
/// A missing file is PlatformError::Os.
PlatformResult<void> check_private_file(const std::filesystem::path& path);

/// make_directories makes `dir` and its missing parents; an existing directory is fine.
PlatformResult<void> make_directories(const std::filesystem::path& dir);

struct AtomicWriteOptions {
  /// The mode of the written file (not reduced by the umask). 0600 suits keys and credentials.
  mode_t mode = 0600;
  /// When the target exists as a regular file, keep its mode instead of `mode`.
  bool keep_existing_mode = false;
  /// When the target is a symbolic link, write the file it points to (the link stays a link).
  /// Otherwise a link at the target is replaced by the new file.
  bool follow_symlink = false;
};

/// write_file_atomic writes `data` to a new file beside `target` (created exclusively, never
/// through a link), flushes it to disk and renames it over `target`, then flushes the
/// directory. Readers see the old content or the new, never a part. On failure the temporary
/// file is removed and `target` is unchanged.
PlatformResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                       const AtomicWriteOptions& options = {});

/// write_file creates or truncates `path` and writes `data` (a new file gets `mode`, less the
/// umask). A symbolic link at `path` is refused rather than followed.
PlatformResult<void> write_file(const std::filesystem::path& path, std::string_view data,
                                mode_t mode = 0644);

/// read_file reads the whole file (links followed).
PlatformResult<std::string> read_file(const std::filesystem::path& path);

struct DirEntry {
  std::string name;  // the file name's bytes
  std::filesystem::path path;
};

/// list_directory gives the entries of `dir` other than "." and "..", in the order the system
/// yields them. A missing directory gives PlatformError::Os with ENOENT.
PlatformResult<std::vector<DirEntry>> list_directory(const std::filesystem::path& dir);

/// is_file is true when `path` names a regular file, links followed; false for
/// anything else, including a path whose status cannot be read.
bool is_file(const std::filesystem::path& path);

/// remove_file deletes the file (a link itself, not its target).
PlatformResult<void> remove_file(const std::filesystem::path& path);

}  // namespace parlanx::platform
