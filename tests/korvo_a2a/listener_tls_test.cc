/*
 * Checks where the listener's TLS temporary directory is placed and how a certificate and key are
 * chosen from a list of candidate pairs. The path tests change one environment variable through a
 * ScopedEnv and compare the path that comes back. The pair tests work on real files in a directory
 * that the fixture makes before each test and deletes after it.
 */
#include "korvo_a2a/listener_tls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "support/scoped_env.h"

namespace parlanx::korvo_a2a {
namespace {

namespace fs = std::filesystem;

TEST(ListenerTlsTempDir, BaseDirectory) {
  test_support::ScopedEnv env;
  const std::string var(kTmpDirEnv);
  env.set(var, "/some/where");
  EXPECT_EQ(listener_tls_temp_dir(), fs::path("/some/where/korvo-a2a-tls"));
  env.set(var, "/some/where/");
  EXPECT_EQ(listener_tls_temp_dir(), fs::path("/some/where/korvo-a2a-tls"));
  // An empty value still counts as set: the result is a relative path, not the private directory
  // used when the variable is absent.
  env.set(var, "");
  EXPECT_EQ(listener_tls_temp_dir(), fs::path("korvo-a2a-tls"));
  // The byte 0xff is not valid UTF-8 and must come through unchanged.
  env.set(var, "/not\xff-utf8");
  EXPECT_EQ(listener_tls_temp_dir(), fs::path("/not\xff-utf8/korvo-a2a-tls"));
  env.set(var, std::nullopt);
  EXPECT_EQ(listener_tls_temp_dir(), platform::private_temp_dir_path() / "korvo-a2a-tls");
}

TEST(ListenerTlsTempDir, CreatesNothing) {
  test_support::ScopedEnv env;
  const fs::path base = fs::path(::testing::TempDir()) / ("tls_base_" + std::to_string(::getpid()));
  env.set(std::string(kTmpDirEnv), base.string());
  EXPECT_EQ(listener_tls_temp_dir(), base / "korvo-a2a-tls");
  EXPECT_FALSE(fs::exists(base));
}

class CertKeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart, so one TearDown cannot delete another
    // test's files.
    dir_ = fs::path(::testing::TempDir()) /
           ("cert_pairs_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file(const std::string& name) {
    // The temporary stream closes at the end of this statement, so the file is on disk before its
    // path is returned.
    std::ofstream(dir_ / name) << "x";
    return dir_ / name;
  }
  fs::path missing(const std::string& name) { return dir_ / name; }
  fs::path dir_;
};

TEST_F(CertKeyPairTest, PicksTheFirstCompleteCandidate) {
  EXPECT_EQ(find_existing_cert_key_pair({}), std::nullopt);

  const auto crt = file("client.crt"), key = file("client.key");
  const auto agent_crt = file("client-a.crt"), agent_key = file("client-a.key");
  const fs::path subdir = dir_ / "cert-dir";
  fs::create_directory(subdir);

  // A pair counts only as a whole. In the first row the key exists but x.crt does not, so the
  // search moves on to {crt, key}.
  const struct {
    const char* name;
    std::vector<CertKeyPair> candidates;
    std::optional<CertKeyPair> expected;
  } kCases[] = {
      {"missing cert, then complete", {{missing("x.crt"), key}, {crt, key}}, CertKeyPair{crt, key}},
      {"key missing", {{crt, missing("x.key")}}, std::nullopt},
      {"cert is a directory", {{subdir, key}}, std::nullopt},
      {"key is a directory", {{crt, subdir}}, std::nullopt},
      {"both complete: first wins",
       {{agent_crt, agent_key}, {crt, key}},
       CertKeyPair{agent_crt, agent_key}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_existing_cert_key_pair(c.candidates), c.expected);
  }
}

TEST_F(CertKeyPairTest, FollowsLinks) {
  const auto crt = file("real.crt"), key = file("real.key");
  // The check looks through the link, but the returned pair holds the link's own path, not its
  // target.
  fs::create_symlink(crt, dir_ / "link.crt");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling.key");
  EXPECT_EQ(find_existing_cert_key_pair({{dir_ / "link.crt", key}}),
            CertKeyPair(dir_ / "link.crt", key));
  EXPECT_EQ(find_existing_cert_key_pair({{crt, dir_ / "dangling.key"}}), std::nullopt);
}

}  // namespace
}  // namespace parlanx::korvo_a2a
