/*
 * Does file work with system calls and returns each failure as a value holding the errno,
 * operation and path. Private directories are made relative to an open parent by
 * ensure_private_at, which shares its ownership and mode tests with the functions that only check.
 * An atomic write may first walk links to the real target, then fills a temporary file in the same
 * directory and flushes, closes and renames it, in that order.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/env.h"
#include "platform/unique_fd.h"

namespace parlanx::platform {

namespace fs = std::filesystem;

namespace {

PlatformError unsafe(const fs::path& path, std::string reason) {
  return PlatformError{PlatformError::Unsafe{path.string(), std::move(reason)}};
}

// check_ours_alone: owned by this user and closed to group and others.
PlatformResult<void> check_ours_alone(const fs::path& path, const struct stat& st) {
  if (st.st_uid != ::geteuid())
    return std::unexpected(unsafe(path, "not owned by the current user"));
  // 077 covers the group and other bits: 0700 and 0600 pass, while 0750 fails because 0750 & 077
  // is 050.
  if ((st.st_mode & 077) != 0)
    return std::unexpected(unsafe(path, "accessible to group or others"));
  return {};
}

// check_private checks the status of a directory that must be this user's alone.
PlatformResult<void> check_private(const fs::path& path, const struct stat& st) {
  // A link can only show here when the status was taken without following links. Testing it first
  // gives it its own reason instead of "not a directory".
  if (S_ISLNK(st.st_mode)) return std::unexpected(unsafe(path, "is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(unsafe(path, "not a directory"));
  return check_ours_alone(path, st);
}

// ensure_private_at makes `name` in the directory `dirfd` (0700) unless it exists, then opens it
// without following a link and checks it.
PlatformResult<void> ensure_private_at(int dirfd, const std::string& name, const fs::path& shown) {
  // Creating first and accepting EEXIST leaves no gap between a test and the creation, so two
  // processes may start together. Whatever already has the name is judged below.
  if (::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(PlatformError::os("mkdir", shown.string(), errno));
  }
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Saved because the fstatat below may overwrite errno.
    int e = errno;
    struct stat st {};
    // The open also fails on a link or a plain file, but with a bare errno. The entry's own status
    // gives the clearer Unsafe reason; if it shows nothing wrong, the open's error is reported.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto r = check_private(shown, st); !r) return r;
    }
    return std::unexpected(PlatformError::os("open", shown.string(), e));
  }
  struct stat st {};
  // fstat judges the directory that was opened, even if the name has since been given to something
  // else. An existing directory with too wide a mode is refused, not tightened.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(PlatformError::os("stat", shown.string(), errno));
  return check_private(shown, st);
}

// Keeps a name inside its parent: "a/b" and ".." are refused. A NUL is refused because c_str()
// would end the name there.
bool valid_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string random_suffix() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // The suffix only has to avoid clashes; O_EXCL catches the rest.
    auto v = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(std::rand());
    for (auto& b : bytes) b = static_cast<unsigned char>(v >>= 3);
  }
  std::string out;
  char hex[3];
  // Two digits a byte, zero-padded (10 becomes "0a"), make the suffix 16 characters long.
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

PlatformResult<void> write_all(int fd, std::string_view data, const fs::path& path) {
  // write may take less than it is given: if 4 of 10 bytes go, the next round offers the other 6.
  // Empty data makes no call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PlatformError::os("write", path.string(), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// resolve_links follows symbolic links at `path` (not in its parents) to the final name, which
// may not exist yet.
PlatformResult<fs::path> resolve_links(fs::path path) {
  // The bound makes a circle of links end in ELOOP instead of looping forever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A failed lstat also ends the walk, so a link to a file not made yet resolves to that file's
    // name.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(PlatformError::os("readlink", path.string(), ec.value()));
    // A relative target counts from the link's own directory: /a/l pointing to b/c gives /a/b/c.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(PlatformError::os("open", path.string(), ELOOP));
}

}  // namespace

fs::path private_temp_dir_path() {
  auto runtime = get_env("XDG_RUNTIME_DIR");
  // The runtime directory is used as it stands. The fallback may be shared between users, so the
  // user id is added: id 1000 with neither variable set gives /tmp/parlanx-1000.
  if (runtime && !runtime->empty()) return *runtime;
  auto tmp = get_env("TMPDIR");
  return fs::path(tmp && !tmp->empty() ? *tmp : "/tmp") /
         ("parlanx-" + std::to_string(::geteuid()));
}

PlatformResult<fs::path> private_temp_dir() {
  fs::path dir = private_temp_dir_path();
  fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  fs::path name = dir.filename();
  // For "/run/u/" filename() is empty and parent_path() is "/run/u", so one step up yields the
  // name "u" and the parent "/run".
  if (name.empty()) {  // a trailing slash
    dir = dir.parent_path();
    parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
    name = dir.filename();
  }
  // Links in the parent are followed; only the last component is held to the private rules.
  UniqueFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) return std::unexpected(PlatformError::os("open", parent.string(), errno));
  if (auto r = ensure_private_at(pfd.get(), name.string(), dir); !r)
    return std::unexpected(r.error());
  return dir;
}

PlatformResult<fs::path> create_private_subdir(const fs::path& parent, std::string_view name) {
  // Tested before the join, because joining an absolute name to a path would drop the parent.
  if (!valid_component(name)) {
    return std::unexpected(PlatformError{
        PlatformError::InvalidArgument{"invalid directory name '" + std::string(name) + "'"}});
  }
  fs::path dir = parent / std::string(name);
  UniqueFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) return std::unexpected(PlatformError::os("open", parent.string(), errno));
  if (auto r = ensure_private_at(pfd.get(), std::string(name), dir); !r) {
    return std::unexpected(r.error());
  }
  return dir;
}

PlatformResult<void> check_private_dir(const fs::path& dir) {
  // A trailing slash would make lstat follow a link.
  const fs::path p = dir.filename().empty() && dir.has_parent_path() ? dir.parent_path() : dir;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0)
    return std::unexpected(PlatformError::os("stat", dir.string(), errno));
  return check_private(dir, st);
}

PlatformResult<void> check_private_file(const fs::path& path) {
  struct stat st {};
  // stat reads the target's type, owner and mode. A link's own mode is normally 0777 and would
  // fail the check.
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(PlatformError::os("stat", path.string(), errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(unsafe(path, "not a regular file"));
  return check_ours_alone(path, st);
}

PlatformResult<void> make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(PlatformError::os("mkdir", dir.string(), ec.value()));
  return {};
}

PlatformResult<void> write_file_atomic(const fs::path& target, std::string_view data,
                                       const AtomicWriteOptions& options) {
  fs::path final_path = target;
  if (options.follow_symlink) {
    auto resolved = resolve_links(target);
    if (!resolved) return std::unexpected(resolved.error());
    final_path = *std::move(resolved);
  }
  std::string base = final_path.filename().string();
  // A target such as "dir/" has an empty file name and stops here, before anything is created.
  if (!valid_component(base)) {
    return std::unexpected(PlatformError{
        PlatformError::InvalidArgument{"invalid file name '" + target.string() + "'"}});
  }
  // The temporary file goes in the target's own directory because a rename cannot cross file
  // systems.
  fs::path dir = final_path.has_parent_path() ? final_path.parent_path() : fs::path(".");
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return std::unexpected(PlatformError::os("open", dir.string(), errno));

  mode_t mode = options.mode & 07777;
  if (options.keep_existing_mode) {
    struct stat st {};
    // Only a regular file lends its mode; a link about to be replaced would otherwise pass on its
    // own bits.
    if (::fstatat(dfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
    }
  }

  std::string tmp_name;
  UniqueFd fd;
  // Only a name clash is tried again, with a new suffix. Another error leaves the loop at once,
  // with errno intact for the report.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp_name = "." + base + ".tmp-" + random_suffix();
    fd.reset(::openat(dfd.get(), tmp_name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return std::unexpected(PlatformError::os("create", (dir / tmp_name).string(), errno));

  // The error argument is built, errno included, before this runs, so the close and unlink cannot
  // spoil it.
  auto fail = [&](PlatformError e) -> PlatformResult<void> {
    fd.reset();
    ::unlinkat(dfd.get(), tmp_name.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  // fchmod is not reduced by the umask, unlike the mode given to openat. Until this call the file
  // stays at 0600 or less.
  if (::fchmod(fd.get(), mode) != 0)
    return fail(PlatformError::os("chmod", final_path.string(), errno));
  if (auto r = write_all(fd.get(), data, final_path); !r) return fail(r.error());
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) return fail(PlatformError::os("fsync", final_path.string(), errno));
  // release() comes first so that `fd` no longer owns the number and it is not closed twice. close
  // can still report a late write error, so it is checked before the rename.
  if (::close(fd.release()) != 0)
    return fail(PlatformError::os("close", final_path.string(), errno));
  if (::renameat(dfd.get(), tmp_name.c_str(), dfd.get(), base.c_str()) != 0) {
    return fail(PlatformError::os("rename", final_path.string(), errno));
  }
  // The rename is durable once the directory is; a failure here leaves the new content in place.
  ::fsync(dfd.get());
  return {};
}

PlatformResult<void> write_file(const fs::path& path, std::string_view data, mode_t mode) {
  // Old content is gone once this succeeds, so a failed write leaves a partial file. `mode`
  // applies only to a file created here; an existing one keeps its own.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(PlatformError::os("open", path.string(), errno));
  if (auto r = write_all(fd.get(), data, path); !r) return r;
  if (::close(fd.release()) != 0)
    return std::unexpected(PlatformError::os("close", path.string(), errno));
  return {};
}

PlatformResult<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(PlatformError::os("open", path.string(), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PlatformError::os("read", path.string(), errno));
    }
    // The end is found by a read of 0 bytes, not by the file's size, so files that report size 0
    // yet have content are read too.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

PlatformResult<std::vector<DirEntry>> list_directory(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(PlatformError::os("opendir", dir.string(), errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error, and leaves errno alone at the end.
    // Clearing it before each call tells the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // Taken before closedir, which may change errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(PlatformError::os("readdir", dir.string(), err));
      return out;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry.
    out.push_back(DirEntry{std::string(name), dir / std::string(name)});
  }
}

bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

PlatformResult<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(PlatformError::os("unlink", path.string(), errno));
  return {};
}

}  // namespace parlanx::platform
