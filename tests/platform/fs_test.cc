/*
 * Checks the file functions on a real file system: private directories, atomic and plain writes,
 * links, listing and removal. Each test works in a ScratchDir and compares what a call returns
 * with what lstat, directory listings and read_file then show. The tests for the private temporary
 * directory also steer XDG_RUNTIME_DIR and TMPDIR, because its place depends on them.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "test_util.h"

namespace parlanx::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

// lstat looks at a link itself and not at its target. The mask keeps the permission bits with
// setuid, setgid and sticky, and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory order is unspecified, so the names are sorted before they are compared. A leftover
// temporary file would appear as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Any other kind of error gives a text that matches no expected reason, so the comparison fails
// and shows the detail.
std::string unsafe_reason(const PlatformError& e) {
  if (const auto* u = std::get_if<PlatformError::Unsafe>(&e.kind)) return u->reason;
  return "not refused: " + e.detail();
}

TEST(PlatformFs, PrivateTempDirUnderTmpdir) {
  ScratchDir scratch;
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmp("TMPDIR", scratch.path().string());
  // The user's number is part of the name, so users who share one TMPDIR get separate directories.
  fs::path want = scratch / ("parlanx-" + std::to_string(::geteuid()));
  EXPECT_EQ(private_temp_dir_path(), want);
  EXPECT_FALSE(fs::exists(want));  // naming it creates nothing

  auto dir = private_temp_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().detail();
  EXPECT_EQ(*dir, want);
  EXPECT_EQ(mode_of(want), 0700u);
  auto again = private_temp_dir();  // an existing good directory is accepted
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, want);

  ScopedEnv empty_xdg("XDG_RUNTIME_DIR", "");  // empty counts as unset
  ASSERT_TRUE(private_temp_dir().has_value());
  EXPECT_EQ(*private_temp_dir(), want);
}

TEST(PlatformFs, PrivateTempDirRefusals) {
  const struct {
    const char* name;
    // Puts something unsuitable at `dir`, the path private_temp_dir will choose; `elsewhere` is a
    // good directory for the link to point to.
    bool (*prepare)(const fs::path& dir, const fs::path& elsewhere);  // false: cannot here
    std::string reason;
  } kCases[] = {
      {"symlink",
       [](const fs::path& d, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, d);
         return true;
       },
       "is a symbolic link"},
      {"open to others",
       [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         return ::chmod(d.c_str(), 0755) == 0;
       },
       "accessible to group or others"},
      {"regular file",
       [](const fs::path& d, const fs::path&) { return write_file(d, "x").has_value(); },
       "not a directory"},
      {"another owner",
       [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         // Giving a directory to another user normally needs root. Without it chown fails, the
         // function returns false and the case is skipped.
         return ::chown(d.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;  // root only
       },
       "not owned by the current user"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmp("TMPDIR", scratch.path().string());
    // The link's target is itself private with mode 0700, so the refusal can only come from the
    // link.
    fs::create_directory(scratch / "elsewhere");
    ::chmod((scratch / "elsewhere").c_str(), 0700);
    if (!c.prepare(scratch / ("parlanx-" + std::to_string(::geteuid())), scratch / "elsewhere")) {
      continue;
    }
    auto r = private_temp_dir();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(unsafe_reason(r.error()), c.reason);
  }
}

TEST(PlatformFs, PrivateTempDirFromXdgRuntimeDir) {
  ScratchDir scratch;
  // The directory is used as it is named, with no "parlanx-" part added as under TMPDIR.
  fs::path runtime = scratch / "run";
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
  auto made = private_temp_dir();  // created when missing
  ASSERT_TRUE(made.has_value()) << made.error().detail();
  EXPECT_EQ(*made, runtime);
  EXPECT_EQ(mode_of(runtime), 0700u);

  ::chmod(runtime.c_str(), 0750);
  // An existing directory with too open a mode is refused and not repaired: 0750 lets the group
  // in.
  auto r = private_temp_dir();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "refusing " + runtime.string() + ": accessible to group or others");
}

TEST(PlatformFs, PrivateSubdirectories) {
  ScratchDir scratch;
  auto sub = create_private_subdir(scratch.path(), "keys");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(*sub, scratch / "keys");
  EXPECT_EQ(mode_of(*sub), 0700u);
  // A second call for the same name succeeds, so callers need not check whether the directory
  // exists.
  EXPECT_TRUE(create_private_subdir(scratch.path(), "keys").has_value());

  // The link leads to a directory that was accepted above and is refused all the same.
  fs::create_directory_symlink(scratch / "keys", scratch / "link");
  auto link = create_private_subdir(scratch.path(), "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(unsafe_reason(link.error()), "is a symbolic link");

  // A name must be one real path component: these would mean the parent itself, a step upwards or
  // a deeper path.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    auto r = create_private_subdir(scratch.path(), bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<PlatformError::InvalidArgument>(r.error().kind));
  }
}

TEST(PlatformFs, AtomicWriteModes) {
  ScratchDir scratch;
  fs::path key = scratch / "key.pem";
  // With no options given, the new file is readable and writable by its owner only.
  ASSERT_TRUE(write_file_atomic(key, "secret"));
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(*read_file(key), "secret");

  fs::path conf = scratch / "conf.json";
  ASSERT_TRUE(write_file(conf, "old"));
  ::chmod(conf.c_str(), 0640);
  // The file's own 0640 wins over the given 0600. Without keep_existing_mode, as in the next
  // write, the given mode replaces it.
  ASSERT_TRUE(write_file_atomic(conf, "new", {.mode = 0600, .keep_existing_mode = true}));
  EXPECT_EQ(mode_of(conf), 0640u);
  EXPECT_EQ(*read_file(conf), "new");
  ASSERT_TRUE(write_file_atomic(conf, "newer", {.mode = 0644}));
  EXPECT_EQ(mode_of(conf), 0644u);
  // keep_existing_mode on a new file uses the given mode.
  ASSERT_TRUE(
      write_file_atomic(scratch / "fresh", "x", {.mode = 0604, .keep_existing_mode = true}));
  EXPECT_EQ(mode_of(scratch / "fresh"), 0604u);

  // No temporary file is left behind.
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"conf.json", "fresh", "key.pem"}));
}

TEST(PlatformFs, AtomicWriteAndSymlinks) {
  ScratchDir scratch;
  fs::create_directory(scratch / "real");
  fs::path target = scratch / "real" / "settings";
  ASSERT_TRUE(write_file(target, "v1"));
  fs::path link = scratch / "settings";
  // A relative link counts from the directory it lies in, so this one leads to real/settings
  // whatever the working directory is.
  fs::create_symlink("real/settings", link);

  // Followed: the file behind the link gets the content and the link stays a link.
  ASSERT_TRUE(write_file_atomic(link, "v2", {.follow_symlink = true}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*read_file(target), "v2");
  // The write must leave no temporary file beside the target either.
  EXPECT_EQ(names_in(scratch / "real"), (std::vector<std::string>{"settings"}));

  // A dangling link is followed to the file it names, which is created.
  fs::create_symlink("real/created", scratch / "dangling");
  ASSERT_TRUE(write_file_atomic(scratch / "dangling", "made", {.follow_symlink = true}));
  EXPECT_EQ(*read_file(scratch / "real" / "created"), "made");

  // Not followed: the link is replaced and what it pointed to is untouched.
  ASSERT_TRUE(write_file_atomic(link, "v3"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(*read_file(link), "v3");
  // Still the text of the earlier write that followed the link; "v3" went into a new file in the
  // link's place.
  EXPECT_EQ(*read_file(target), "v2");

  // A plain write refuses to go through a link.
  fs::create_symlink("real/settings", scratch / "plain-link");
  auto r = write_file(scratch / "plain-link", "x");
  ASSERT_FALSE(r.has_value());
  // ELOOP is what open reports when it is told not to follow a link and meets one.
  EXPECT_EQ(r.error().os_code(), ELOOP);
  EXPECT_EQ(*read_file(target), "v2");

  auto missing_dir = write_file_atomic(scratch / "no-such-dir" / "f", "x");
  ASSERT_FALSE(missing_dir.has_value());
  // A missing parent directory is an error and is not created on the way.
  EXPECT_EQ(missing_dir.error().os_code(), ENOENT);
}

TEST(PlatformFs, ReadListAndTest) {
  ScratchDir scratch;
  ASSERT_TRUE(write_file(scratch / "a.json", "{}"));
  ASSERT_TRUE(make_directories(scratch / "sub" / "deeper"));
  fs::create_symlink("a.json", scratch / "to-file");
  fs::create_symlink("nothing", scratch / "dangling");

  auto list = list_directory(scratch.path());
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  // Entries are listed without following links, so the dangling one appears like the others.
  for (const auto& e : *list) {
    names.push_back(e.name);
    EXPECT_EQ(e.path, scratch / e.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "dangling", "sub", "to-file"}));

  auto missing = list_directory(scratch / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  const struct {
    const char* name;
    bool regular;
  } kCases[] = {
      {"a.json", true}, {"to-file", true}, {"sub", false}, {"dangling", false}, {"missing", false}};
  // is_file does follow links: the one to a.json counts as a file, the dangling one does not, and
  // a missing path gives false without an error.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_file(scratch / c.name), c.regular);
  }

  EXPECT_EQ(*read_file(scratch / "to-file"), "{}");
  EXPECT_EQ(read_file(scratch / "missing").error().text(), "No such file or directory");
  // Removes the link and not the file behind it. Removing it again reports ENOENT, so a caller can
  // tell that nothing was there.
  ASSERT_TRUE(remove_file(scratch / "to-file"));
  EXPECT_TRUE(fs::exists(scratch / "a.json"));
  EXPECT_EQ(remove_file(scratch / "to-file").error().os_code(), ENOENT);
}

}  // namespace
}  // namespace parlanx::platform
