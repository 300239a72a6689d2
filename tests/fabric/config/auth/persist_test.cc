// The stored-credentials file, token files and the persisters of rotated tokens.
#include "fabric/config/auth/persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "log/capture.h"
#include "platform/fs.h"

namespace parlanx::fabric::config::auth {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory, so that file modes, links and removed directories
// in one test can't affect another.
class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fabric-config-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so the pattern must be a writable
    // string, and dir_ is set from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  // A failed read gives a marker text, so an equality check shows the failure instead of
  // dereferencing an empty result.
  static std::string read(const std::string& p) {
    auto r = platform::read_file(p);
    return r ? *r : "<unreadable>";
  }
  // ASSERT_TRUE returns from this helper only; after a failed write the test records the failure
  // and carries on.
  static void write(const std::string& p, std::string_view data) {
    ASSERT_TRUE(platform::write_file(p, data, 0644));
  }
  // Keeps the permission bits and drops the file type. The struct starts zeroed, so a failed stat
  // gives 0, which equals none of the modes the tests expect.
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path dir_;
};

TEST_F(PersistTest, ReadTokenFileTrimsAndRefusesEmptyOrMissing) {
  write(path("rt"), "  tok-123\r\n");
  EXPECT_EQ(read_token_file(path("rt")), "tok-123");

  log::ScopedCapture capture;
  // U+3000 is a space outside ASCII. Trimming only ASCII blanks would leave its three UTF-8 bytes
  // behind and the file would not count as empty.
  write(path("blank"), " \n\t\u3000");
  auto blank = read_token_file(path("blank"));
  ASSERT_FALSE(blank);
  // The caller gets the general error text; the path and the reason go to the log.
  EXPECT_EQ(blank.error().text(), "no identity provider configured");
  EXPECT_EQ(capture.count(log::Level::Error, "token file " + path("blank") + " is empty"), 1u);

  auto missing = read_token_file(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ConfigAuthError::Kind::IdentityProviderNotConfigured);
  auto events = capture.events();
  // One event comes from the blank file and one from the missing file. The second is matched by
  // its beginning only, since the system's reason follows the colon.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message.rfind("failed to read token file " + path("missing") + ": ", 0), 0u)
      << events[1].message;
}

TEST_F(PersistTest, TokenFilesGetExactlyTheTokens) {
  log::ScopedCapture capture;
  write(path("rt"), "old-refresh\n");
  ::chmod(path("rt").c_str(), 0640);
  // The record names the refresh file first, but the persister takes the access token first.
  // Swapping either pair would put each token in the other's file.
  auto persister = make_token_file_persister({path("rt"), path("at")});
  (*persister)("new-access", "new-refresh");
  // The old file ended in a newline and this compares the raw content, so it also shows that the
  // token is written without one.
  EXPECT_EQ(read(path("rt")), "new-refresh");
  EXPECT_EQ(read(path("at")), "new-access");
  EXPECT_EQ(mode_of(path("rt")), 0640u);  // an existing file keeps its rights
  EXPECT_EQ(mode_of(path("at")), 0600u);  // a new one is the owner's only
  EXPECT_EQ(capture.count(log::Level::Debug, "persisted rotated refresh token to " + path("rt")),
            1u);

  // Without an access-token file only the refresh token is written.
  persist_rotated_token_files({path("rt"), std::nullopt}, "a2", "r2");
  EXPECT_EQ(read(path("rt")), "r2");
  // The access token "a2" had no file to go to, so the value from the earlier rotation stays.
  EXPECT_EQ(read(path("at")), "new-access");

  // A token file reached through a link is written through it; the link stays.
  write(path("real"), "x");
  fs::create_symlink(path("real"), path("link"));
  persist_rotated_token_files({path("link"), std::nullopt}, "a3", "r3");
  // Putting a new file in place of the path would turn the link into a regular file and leave
  // "real" with its old content.
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(read(path("real")), "r3");
  for (const auto& e : capture.events()) {
    for (std::string_view token : {"new-access", "new-refresh", "a2", "r2", "a3", "r3"})
      EXPECT_EQ(e.message.find(token), std::string::npos) << e.message;
  }
}

// The two writes are independent: a failure of either is logged and doesn't stop the other. Both
// directions are tried, each with a path whose parent directory doesn't exist.
TEST_F(PersistTest, FailedRefreshWriteStillWritesTheAccessToken) {
  log::ScopedCapture capture;
  std::string gone = (dir_ / "gone" / "rt").string();
  persist_rotated_token_files({gone, path("at")}, "acc", "ref");
  EXPECT_EQ(read(path("at")), "acc");
  auto events = capture.events();
  // The single event is the refresh failure, so the access token that was written leaves no event
  // of its own.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].message.rfind("failed to write rotated refresh token to " + gone + ": ", 0),
            0u)
      << events[0].message;

  persist_rotated_token_files({path("rt"), (dir_ / "gone" / "at").string()}, "acc", "ref");
  EXPECT_EQ(read(path("rt")), "ref");
  // The refresh token that was just written adds a debug event first, so the access failure is the
  // last event, not the second.
  EXPECT_EQ(capture.events().back().message.rfind("failed to write access token to ", 0), 0u);
}

TEST_F(PersistTest, CredentialsRecordReadsAndWrites) {
  // Absent id_token and token_endpoint become empty texts, an explicit null refresh token becomes
  // no value, and the unknown key "extra" is skipped.
  auto c = parse_stored_credentials(
      "client_id: cli\nissuer: https://issuer\nrefresh_token: null\nextra: [1, 2]\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->id_token, "");
  EXPECT_FALSE(c->refresh_token.has_value());
  EXPECT_EQ(c->token_endpoint, "");

  // client_id and issuer are required. The errors are compared by prefix, which leaves room for
  // further text after the field name.
  const struct {
    std::string_view yaml;
    std::string_view error;
  } kCases[] = {
      {"issuer: i\n", "missing field `client_id`"},
      {"client_id: c\n", "missing field `issuer`"},
      {"client_id: c\nissuer: i\nissuer: j\n", "duplicate field `issuer`"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.yaml);
    auto r = parse_stored_credentials(k.yaml);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind(std::string(k.error), 0), 0u) << r.error().text();
  }

  // Another tool may write texts as plain scalars that YAML would resolve to numbers or flags.
  auto plain = parse_stored_credentials(
      "id_token: 1.50\naccess_token: false\nrefresh_token: 12345\nclient_id: 42\n"
      "issuer: https://i\n");
  ASSERT_TRUE(plain) << plain.error().text();
  // "1.50" keeps its trailing zero, so the text is taken as it was written; going through a number
  // would give 1.5.
  EXPECT_EQ(*plain, (StoredCredentials{"1.50", "false", "12345", "42", "https://i", ""}));

  // The tokens "12345" and "true" look like a number and a flag, so this round trip shows that
  // to_yaml writes them in a form that reads back as text.
  StoredCredentials full{"id", "12345", "true", "cli", "https://i", "https://i/token"};
  auto yaml = to_yaml(full);
  ASSERT_TRUE(yaml) << yaml.error();
  EXPECT_EQ(parse_stored_credentials(*yaml), full);
  EXPECT_LT(yaml->find("id_token"), yaml->find("access_token"));
  EXPECT_LT(yaml->find("issuer"), yaml->find("token_endpoint"));
  // Absent values are written in two ways: an empty token_endpoint is left out, while a missing
  // token is written as null. Both read back to an equal record.
  StoredCredentials bare{"", std::nullopt, std::nullopt, "cli", "https://i", ""};
  auto bare_yaml = to_yaml(bare);
  ASSERT_TRUE(bare_yaml);
  EXPECT_EQ(bare_yaml->find("token_endpoint"), std::string::npos) << *bare_yaml;
  EXPECT_NE(bare_yaml->find("refresh_token: null"), std::string::npos) << *bare_yaml;
  EXPECT_EQ(parse_stored_credentials(*bare_yaml), bare);

  std::string debug = debug_text(full);
  EXPECT_EQ(debug.find("12345"), std::string::npos) << debug;
}

TEST_F(PersistTest, CredentialsPersisterRewritesFromTheStartUpSnapshot) {
  log::ScopedCapture capture;
  fs::create_directory(dir_ / ".kovactl");
  std::string file = (dir_ / ".kovactl" / "credentials.yaml").string();
  write(file, "client_id: stored\nissuer: https://i\nrefresh_token: r0\nunknown: 1\n");
  auto snapshot = parse_stored_credentials(read(file));
  ASSERT_TRUE(snapshot);
  // The persister gets the record as parsed here, so later changes to the file don't reach it.
  auto persister = make_credentials_persister({*snapshot, file});

  // A login that rewrites the file meanwhile is overwritten by the next rotation, and a file
  // that others could read holds the tokens for its owner only from then on.
  write(file, "client_id: other\nissuer: https://other\nrefresh_token: x\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  (*persister)("a1", "r1");
  EXPECT_EQ(mode_of(file), 0600u);
  auto after = parse_stored_credentials(read(file));
  ASSERT_TRUE(after) << after.error().text();
  // The client id and issuer come from the snapshot and the tokens from the call; nothing of the
  // "other" login survives. The unknown key is gone too, as the record has no field for it.
  EXPECT_EQ(*after, (StoredCredentials{"", "a1", "r1", "stored", "https://i", ""}));
  EXPECT_EQ(read(file).find("unknown"), std::string::npos);
  EXPECT_EQ(read(file).find("token_endpoint"), std::string::npos);
  EXPECT_EQ(capture.count(log::Level::Debug, "persisted rotated refresh token to " + file), 1u);

  // The directory removed since start-up: logged, nothing thrown, nothing created.
  fs::remove_all(dir_ / ".kovactl");
  (*persister)("a2", "r2");
  // The persister doesn't recreate a missing parent directory.
  EXPECT_FALSE(fs::exists(dir_ / ".kovactl"));
  auto last = capture.events().back();
  EXPECT_EQ(last.level, log::Level::Error);
  EXPECT_EQ(last.message.rfind("failed to write rotated credentials to " + file + ": ", 0), 0u)
      << last.message;
}

TEST_F(PersistTest, CredentialsPathFollowsHome) {
  const char* old = std::getenv("HOME");
  // The text is copied because setenv may invalidate the pointer that getenv returned. HOME
  // belongs to the whole process, so the end of the test puts the old value back, or leaves it
  // unset if it was unset before.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(credentials_path(), dir_ / ".kovactl" / "credentials.yaml");
  // An empty HOME is unset, never the working directory.
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(credentials_path().has_value());
  ::unsetenv("HOME");
  EXPECT_FALSE(credentials_path().has_value());
  if (saved) ::setenv("HOME", saved->c_str(), 1);
}

}  // namespace
}  // namespace parlanx::fabric::config::auth
