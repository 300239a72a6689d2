// Where the listener takes its TLS key from: a key in the listener TLS directory only when the
// directory is this user's alone; and what each binding says of TLS files it cannot use.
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
      {"open to others", false, 0755,
       "A2A TLS key " + key + ": refusing " + dir.string() + ": accessible to group or others"},
      {"writable by group", false, 0770,
       "A2A TLS key " + key + ": refusing " + dir.string() + ": accessible to group or others"},
      {"a link", true, 0700,
       "A2A TLS key " + key + ": refusing " + dir.string() + ": is a symbolic link"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    make(c.link, c.mode);
    auto paths = a2a_tls_paths(address);
    if (c.error.empty()) {
      ASSERT_TRUE(paths.has_value()) << paths.error().text();
      ASSERT_TRUE(paths->has_value());
      EXPECT_EQ((*paths)->second, dir / "server.key");
    } else {
      ASSERT_FALSE(paths.has_value());
      EXPECT_EQ(paths.error().text(), c.error);
    }
  }

  // Owned by someone else (only root can hand it over).
  if (::geteuid() == 0) {
    make(false, 0700);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto paths = a2a_tls_paths(address);
    ASSERT_FALSE(paths.has_value());
    EXPECT_EQ(paths.error().text(), "A2A TLS key " + key + ": refusing " + dir.string() +
                                        ": not owned by the current user");
  }

  // A key named by A2A_TLS_KEY is the user's own choice: the directory is not looked at.
  make(false, 0755);
  ::setenv("A2A_TLS_KEY", (dir / "server.key").c_str(), 1);
  EXPECT_TRUE(a2a_tls_paths(address).has_value());
  ::unsetenv("A2A_TLS_KEY");
  ::unsetenv("KORVO_TMP_DIR");
}

TEST(ListenerTlsMaterial, FilesThatCannotServeAreNamedWithTheirReason) {
  net::testing::TempDir dir;
  const fs::path cert = dir.path() / "server.crt";
  const fs::path key = dir.path() / "server.key";
  const auto address = *parse_listen_address("10.1.2.3:8443");
  const std::string kCertBlock = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string kKeyBlock = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string kOpen = "-----BEGIN CERTIFICATE-----\nAAAA\n";  // never closed
  const struct {
    const char* what;
    std::string cert_text, key_text;
    std::string grpc, https;  // the texts; a prefix for the TLS library's refusal
  } kCases[] = {
      {"unclosed certificate", kOpen, kKeyBlock,
       "parse A2A_TLS_CERT " + cert.string() + ": malformed PEM", "failed to parse certificate"},
      {"no certificate", kKeyBlock, kKeyBlock,
       "A2A_TLS_CERT " + cert.string() + " has no certificates", "A2A gRPC TLS identity: "},
      {"unclosed key", kCertBlock, kOpen, "parse A2A_TLS_KEY " + key.string() + ": malformed PEM",
       "failed to parse PEM"},
      {"no key", kCertBlock, kCertBlock, "A2A_TLS_KEY " + key.string() + " has no private key",
       "The private key file contained no keys"},
      {"two keys", kCertBlock, kKeyBlock + kKeyBlock, "A2A gRPC TLS identity: ",
       "The private key file containsed multiple keys (it must only contain one)"},
  };
  ::setenv("A2A_TLS_CERT", cert.c_str(), 1);
  ::setenv("A2A_TLS_KEY", key.c_str(), 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::ofstream(cert) << c.cert_text;
    std::ofstream(key) << c.key_text;
    auto grpc = a2a_grpc_tls_config(address);
    ASSERT_FALSE(grpc.has_value());
    EXPECT_TRUE(grpc.error().text().starts_with(c.grpc)) << grpc.error().text();
    auto https = a2a_https_tls_config(cert, key);
    ASSERT_FALSE(https.has_value());
    // "no certificate" reaches the TLS library over HTTP, which refuses an empty chain.
    if (std::string_view(c.https).starts_with("A2A gRPC")) continue;
    EXPECT_EQ(https.error().text(), c.https);
  }

  // A file that is gone keeps its path and the system's error.
  fs::remove(key);
  auto unread = a2a_https_tls_config(cert, key);
  ASSERT_FALSE(unread.has_value());
  const std::string gone = std::make_error_code(std::errc::no_such_file_or_directory).message();
  EXPECT_EQ(unread.error().text(), "cannot read " + key.string() + ": " + gone);
  const auto* why = std::get_if<RegisterError::TlsFileUnreadable>(&unread.error().kind);
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->path, key);
  EXPECT_EQ(why->cause, std::make_error_code(std::errc::no_such_file_or_directory));
  // The HTTP listener names both files before the reason.
  const RegisterError http =
      RegisterError::HttpTls{cert, key, std::make_shared<const RegisterError>(unread.error())};
  EXPECT_EQ(http.text(), "A2A HTTP TLS from " + cert.string() + " / " + key.string() +
                             ": cannot read " + key.string() + ": " + gone);
  // Without the files the listener asks for them.
  auto none = a2a_grpc_tls_config(address);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().text().starts_with(
      "non-loopback --a2a-listen 10.1.2.3:8443 requires TLS 1.3. Set A2A_TLS_CERT and "
      "A2A_TLS_KEY (PEM files)"))
      << none.error().text();
  ::unsetenv("A2A_TLS_CERT");
  ::unsetenv("A2A_TLS_KEY");
}

TEST(ListenerAddress, AnAddressThatIsNoSocketAddressIsNamed) {
  const auto bad = parse_listen_address("localhost:8443");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(std::get_if<RegisterError::InvalidListen>(&bad.error().kind), nullptr);
  EXPECT_EQ(bad.error().text(),
            "invalid --a2a-listen 'localhost:8443' (expected host:port): invalid socket address "
            "syntax");
  EXPECT_EQ(socket_address_text(*parse_listen_address("[::1]:80")), "[::1]:80");
}

}  // namespace
}  // namespace parlanx::cli
