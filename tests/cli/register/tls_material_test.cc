// Where the listener takes its TLS key from: a key in the listener TLS directory only when the
// directory is this user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cli/commands/register/tls_material.h"
#include "net_test_util.h"

namespace parlanx::cli {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

TEST(ListenerTlsPaths, KeyDirectoryMustBePrivate) {
  net::testing::TempDir base;
  const fs::path dir = base.path() / "korvo-a2a-tls";
  const fs::path real = base.path() / "elsewhere";
  const auto address = *parse_listen_address("10.1.2.3:8443");
  ::setenv("KORVO_TMP_DIR", base.path().c_str(), 1);
  ::unsetenv("A2A_TLS_CERT");
  ::unsetenv("A2A_TLS_KEY");

  // Makes the directory (a real one with `mode`, or a link to a private one) with both files.
  auto make = [&](bool link, mode_t mode) {
    fs::remove_all(dir);
    fs::remove_all(real);
    const fs::path target = link ? real : dir;
    fs::create_directory(target);
    ::chmod(target.c_str(), mode);
    touch(target / "server.crt");
    touch(target / "server.key");
    if (link) fs::create_directory_symlink(real, dir);
  };
  const std::string key = (dir / "server.key").string();
  const struct {
    const char* what;
    bool link;
    mode_t mode;
    std::string error;  // empty: accepted
  } kCases[] = {
      {"private", false, 0700, ""},
      {"open to others", false, 0755, "A2A TLS key " + key + ": refusing " + dir.string() +
                                          ": accessible to group or others"},
      {"writable by group", false, 0770, "A2A TLS key " + key + ": refusing " + dir.string() +
                                             ": accessible to group or others"},
      {"a link", true, 0700,
       "A2A TLS key " + key + ": refusing " + dir.string() + ": is a symbolic link"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    make(c.link, c.mode);
    auto paths = a2a_tls_paths(address);
    if (c.error.empty()) {
      ASSERT_TRUE(paths.has_value()) << paths.error();
      ASSERT_TRUE(paths->has_value());
      EXPECT_EQ((*paths)->second, dir / "server.key");
    } else {
      ASSERT_FALSE(paths.has_value());
      EXPECT_EQ(paths.error(), c.error);
    }
  }

  // Owned by someone else (only root can hand it over).
  if (::geteuid() == 0) {
    make(false, 0700);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto paths = a2a_tls_paths(address);
    ASSERT_FALSE(paths.has_value());
    EXPECT_EQ(paths.error(), "A2A TLS key " + key + ": refusing " + dir.string() +
                                 ": not owned by the current user");
  }

  // A key named by A2A_TLS_KEY is the user's own choice: the directory is not looked at.
  make(false, 0755);
  ::setenv("A2A_TLS_KEY", (dir / "server.key").c_str(), 1);
  EXPECT_TRUE(a2a_tls_paths(address).has_value());
  ::unsetenv("A2A_TLS_KEY");
  ::unsetenv("KORVO_TMP_DIR");
}

}  // namespace
}  // namespace parlanx::cli
