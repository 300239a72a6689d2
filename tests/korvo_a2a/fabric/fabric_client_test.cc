/*
 * Checks how a fabric client finds its mutual TLS files, which of them it refuses, and what
 * connection settings it builds from them. The directory comes from the environment or from the
 * user's private temporary directory, and it yields an ordered list of certificate and key pairs.
 * Permission checks then cover the key file and, for the default location, the folders.
 * read_client_material joins these steps and reports the first problem in a fixed order. The tests
 * work on real files in directories named after the process id, so that parallel runs do not
 * collide.
 */
#include "korvo_a2a/fabric/fabric_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/fs.h"
#include "support/scoped_env.h"

namespace parlanx::korvo_a2a::fabric {
namespace {

namespace fs = std::filesystem;
namespace config = parlanx::fabric::config;

// The fixed subdirectory name is appended in both cases, so the variable names the parent and not
// the material directory itself.
TEST(KovaMtlsDir, UnderTheTmpDirOrTheUsersPrivateDirectory) {
  test_support::ScopedEnv env;
  const std::string var(kTmpDirEnv);
  env.set(var, "/some/where");
  EXPECT_EQ(kova_mtls_dir(), fs::path("/some/where/korvo-kova-mtls"));
  env.set(var, std::nullopt);
  // Never a path fixed when the program was built: the user's own private directory.
  EXPECT_EQ(kova_mtls_dir(), platform::private_temp_dir_path() / "korvo-kova-mtls");
}

// Order is the contract: the agent's own pair comes before the shared client pair. For "alpha"
// that is client-alpha and then client; without an agent id only the shared pair is left.
TEST(KovaClientCertCandidates, TheAgentsPairComesFirst) {
  const fs::path dir("/m");
  const auto with_id = kova_client_cert_candidates(dir, std::string("alpha"));
  ASSERT_EQ(with_id.size(), 2u);
  EXPECT_EQ(with_id[0], CertKeyPair(dir / "client-alpha.crt", dir / "client-alpha.key"));
  EXPECT_EQ(with_id[1], CertKeyPair(dir / "client.crt", dir / "client.key"));
  const auto without = kova_client_cert_candidates(dir, std::nullopt);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0], CertKeyPair(dir / "client.crt", dir / "client.key"));
}

// One file is put through several modes. Owner bits alone pass (0600, 0400), while a single group
// or other bit is enough to refuse, be it read (0640, 0604) or write (0620).
TEST(CheckKovaKeyFile, OnlyAPrivateRegularFileOfOursPasses) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("kova_key_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path key = dir / "client.key";
  std::ofstream(key) << "key";
  const fs::path link = dir / "link.key";
  fs::create_symlink(key, link);

  struct Row {
    mode_t mode;
    bool ok;
  };
  for (const Row row :
       {Row{0600, true}, Row{0400, true}, Row{0640, false}, Row{0604, false}, Row{0620, false}}) {
    // The trace prints the mode in decimal, so a failure for 0640 shows as 416.
    SCOPED_TRACE(row.mode);
    ASSERT_EQ(::chmod(key.c_str(), row.mode), 0);
    auto checked = check_kova_key_file(key);
    EXPECT_EQ(checked.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(checked.error().text(),
                "KOVA client key: refusing " + key.string() + ": accessible to group or others");
    }
    // A link is judged by the file it leads to.
    EXPECT_EQ(check_kova_key_file(link).has_value(), row.ok);
  }
  // A missing file is an error here, unlike a missing directory in check_kova_mtls_dir, which
  // passes.
  auto missing = check_kova_key_file(dir / "absent.key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "KOVA client key: No such file or directory");
  EXPECT_EQ(missing.error().part, KovaMaterialError::Part::Key);
  EXPECT_FALSE(check_kova_key_file(dir));  // a directory is no key file
  fs::remove_all(dir);
}

// The test moves one directory through its states: absent, open to others, private, private inside
// an open parent, and finally the same open parent named by the caller.
TEST(CheckKovaMtlsDir, TheDefaultDirectoryMustBeOursAlone) {
  test_support::ScopedEnv env;
  const fs::path base = fs::path(::testing::TempDir()) / ("kova_dir_" + std::to_string(::getpid()));
  fs::create_directories(base);
  ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
  env.set("XDG_RUNTIME_DIR", base.string());  // the user's private temporary directory
  env.set(std::string(kTmpDirEnv), std::nullopt);
  // Confirms that the default location now lies under base; otherwise the checks below would look
  // at the user's real directory.
  ASSERT_EQ(kova_mtls_dir(), base / "korvo-kova-mtls");

  EXPECT_TRUE(check_kova_mtls_dir());  // nothing there yet: nothing to trust
  fs::create_directory(base / "korvo-kova-mtls");
  ASSERT_EQ(::chmod((base / "korvo-kova-mtls").c_str(), 0755), 0);
  // 0755 gives group and others read and search access, which is enough to refuse even though they
  // cannot write.
  auto open_dir = check_kova_mtls_dir();
  ASSERT_FALSE(open_dir);
  EXPECT_EQ(open_dir.error().part, KovaMaterialError::Part::Folder);
  EXPECT_EQ(open_dir.error().text(), "KOVA client material: refusing " +
                                         (base / "korvo-kova-mtls").string() +
                                         ": accessible to group or others");
  ASSERT_EQ(::chmod((base / "korvo-kova-mtls").c_str(), 0700), 0);
  EXPECT_TRUE(check_kova_mtls_dir());
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  EXPECT_FALSE(check_kova_mtls_dir());  // the folder holding it counts too
  // A directory named through KORVO_TMP_DIR is the caller's choice.
  env.set(std::string(kTmpDirEnv), base.string());
  EXPECT_TRUE(check_kova_mtls_dir());
  fs::remove_all(base);
}

// What each check of the material finds wrong: a command's delivery looks at every file before
// it dials, a listener only at its key (its connect tells of the others).
TEST(ReadClientMaterial, EachCheckFindsWhatItLooksAt) {
  test_support::ScopedEnv env;
  const fs::path dir = fs::path(::testing::TempDir()) / ("kova_read_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  env.set(std::string(kTmpDirEnv), dir.string())
      .set(std::string(kTlsCertEnv), std::nullopt)
      .set(std::string(kTlsKeyEnv), std::nullopt)
      .set(std::string(kTlsCaEnv), std::nullopt);
  const fs::path mtls = dir / "korvo-kova-mtls";
  fs::create_directories(mtls);
  using M = ClientMaterialError;
  // Reduces each kind of failure to a short string, so that the rows below compare plainly. The
  // final get assumes the one kind left, Refused; its text is cut to 26 characters, the length of
  // "KOVA client key: refusing ", which drops the path.
  const auto failure = [](const auto& read) -> std::string {
    if (read) return "found";
    if (std::holds_alternative<M::PairIncomplete>(read.error().kind)) return "pair incomplete";
    if (const auto* none = std::get_if<M::NoCandidate>(&read.error().kind))
      return "none of " + std::to_string(none->tried.size());
    if (const auto* file = std::get_if<M::FileMissing>(&read.error().kind))
      return file->what + " " + file->path.filename().string();
    return std::get<M::Refused>(read.error().kind).cause.text().substr(0, 26);
  };
  using Both = std::pair<std::string, std::string>;  // with the key checked, with every file
  const auto both = [&] {
    return Both{failure(read_client_material("ag", ClientFileCheck::Key)),
                failure(read_client_material("ag", ClientFileCheck::AllFiles))};
  };
  // Two candidates were tried, the pair for agent ag and the shared one.
  EXPECT_EQ(both(), Both("none of 2", "none of 2"));
  std::ofstream(mtls / "client-ag.crt") << "cert";
  std::ofstream(mtls / "client-ag.key") << "key";
  ASSERT_EQ(::chmod((mtls / "client-ag.key").c_str(), 0644), 0);
  // The key is readable by others and the CA is missing. The key check stops at the key, while the
  // full check names the CA first, so it looks for every file before it judges permissions.
  EXPECT_EQ(both(), Both("KOVA client key: refusing ", "KOVA client CA ca.crt"));
  std::ofstream(mtls / "ca.crt") << "ca";
  EXPECT_EQ(both().second, "KOVA client key: refusing ");
  ASSERT_EQ(::chmod((mtls / "client-ag.key").c_str(), 0600), 0);
  EXPECT_EQ(both(), Both("found", "found"));
  // Only the certificate variable is set. That must fail instead of falling back to the complete
  // pair in the directory, which was found a moment ago.
  env.set(std::string(kTlsCertEnv), (mtls / "client-ag.crt").string());
  EXPECT_EQ(both(), Both("pair incomplete", "pair incomplete"));
  fs::remove_all(dir);
}

TEST(KovaClientConfig, MutualTlsAgainstTheGivenCaOnlyWithABoundedBackoff) {
  const auto once = kova_client_config("127.0.0.1:47357", "/m/c.crt", "/m/c.key", "/m/ca.crt",
                                       KovaConnectRetry::Once);
  EXPECT_EQ(once.endpoint, "https://127.0.0.1:47357");
  EXPECT_EQ(once.tls.source, config::TlsSource(config::tls_source::File{"/m/c.crt", "/m/c.key"}));
  EXPECT_EQ(once.tls.ca_source, config::CaSource(config::ca_source::File{"/m/ca.crt"}));
  EXPECT_EQ(once.tls.tls_version, "tls1.3");
  EXPECT_FALSE(once.tls.insecure);
  EXPECT_FALSE(once.tls.insecure_skip_verify);
  // With the system pool left out, only a node certificate that chains to the given CA is
  // accepted.
  EXPECT_FALSE(once.tls.include_system_ca_certs_pool);
  // A dial, TLS handshake and HTTP/2 set-up included, has a limit: a silent node fails it.
  EXPECT_EQ(once.connect_timeout, config::Duration::seconds(10));
  // The backoff must be set even for a single dial: no retry is expressed as a sequence that
  // yields no pause, not as an absent setting.
  ASSERT_TRUE(once.backoff);
  // Once: the first dial and no retry.
  config::BackoffSequence single(config::into_backoff_config(*once.backoff));
  EXPECT_FALSE(single.next());

  const auto bounded =
      kova_client_config("http://node:1", "c", "k", "ca", KovaConnectRetry::Bounded);
  EXPECT_EQ(bounded.endpoint, "http://node:1");
  ASSERT_TRUE(bounded.backoff);
  config::BackoffSequence pauses(config::into_backoff_config(*bounded.backoff));
  int count = 0;
  while (pauses.next()) ++count;
  // Ten pauses mean at most eleven dials, the first and ten retries. The loop above also relies on
  // the sequence ending: an unbounded one would hang the test.
  EXPECT_EQ(count, 10);
}

}  // namespace
}  // namespace parlanx::korvo_a2a::fabric
