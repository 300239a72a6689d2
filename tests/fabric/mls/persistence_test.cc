/*
 * Checks the encrypted store by writing through its API and then looking at the SQLite file from
 * outside, with a second connection or the sqlite3 command. The fixture gives each test its own
 * directory, and its open() yields a store for key-value rows and a group store for MLS state,
 * which share one database file. Most checks follow one path: write a value, read or alter the
 * sealed bytes with SQL, then read back through the API and compare the value or the error text.
 * Reads return two layers, an outer error for a failed read and an inner optional for a row that
 * is absent, so the tests tell the two apart.
 */
#include "fabric/mls/persistence.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "crypto/mls/group.h"
#include "fakes.h"
#include "log/capture.h"
#include "support/process.h"

namespace parlanx::fabric::mls {
namespace {

namespace fs = std::filesystem;
using crypto::ct::SecretBytes;

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
std::string text(const SecretBytes& s) {
  return std::string(s.view());
}

// The directory name holds the process id and the test's name, so tests run at the same time in
// separate processes do not touch each other's database.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("parlanx-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory under a process id that has come
    // round again. The directory is only removed here, not created: opening the store has to make
    // it.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The database lies two levels below a directory that does not exist yet, so the first open in a
  // test also shows that missing parents are created. A second call with the same name reaches the
  // same file, which the tests use to open one database twice or under another key.
  PersistenceStore::Opened open(const StoreKeyMaterial& key = StoreKeyMaterial::secret("s3cret"),
                                std::string_view name = "app") {
    auto opened = PersistenceStore::open(dir_ / "a" / "b", name, key);
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    return *std::move(opened);
  }

  // raw runs one statement on the file with a connection of the test's own, and gives the first
  // column of the first row as bytes (or nothing).
  std::optional<Bytes> raw(const fs::path& path, const std::string& sql, ByteView arg = {}) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    // The null destructor tells SQLite not to copy the bytes, so arg must stay alive until the
    // statement has been stepped; the caller's view does, as everything happens within this call.
    if (!arg.empty()) sqlite3_bind_blob(st, 1, arg.data(), static_cast<int>(arg.size()), nullptr);
    std::optional<Bytes> out;
    // One step is enough for writes too: an INSERT or UPDATE runs to its end in it and reports no
    // row, which leaves the result empty.
    if (sqlite3_step(st) == SQLITE_ROW) {
      // The blob is fetched before its size because the fetch may convert the column: an integer
      // such as count(*) comes out as its decimal text, so 3 reads as the single byte '3'. The
      // bytes are copied out here since finalizing the statement frees them.
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
      out = Bytes(p, p + sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  fs::path dir_;
};

TEST_F(StoreTest, ValuesRoundTripAcrossOpeningsAndNeedTheirKey) {
  log::ScopedCapture capture;
  {
    auto first = open();
    EXPECT_EQ(capture.find("opened unified encrypted KOVA store")->field("path"),
              first.store.path().string());
    // The file name carries the store name in hex: 'a' is 61 and 'p' is 70, so "app" becomes
    // 617070.
    EXPECT_EQ(first.store.path().filename(), "kova-617070.db");
    ASSERT_TRUE(first.store.put("session:7", bytes("record")).has_value());
    ASSERT_TRUE(first.store.put("empty", {}).has_value());
    // The first store is still open here, so this is a second connection to the same file, which
    // must arrive at the same key from the same secret.
    auto second = open();
    EXPECT_EQ(text(second.store.get("session:7")->value()), "record");
    EXPECT_EQ(second.store.get("empty")->value().size(), 0u);
    // An empty value still takes 28 bytes in its row: the 12-byte nonce and 16-byte tag of AES-GCM
    // around no ciphertext.
    EXPECT_EQ(raw(second.store.path(), "SELECT value FROM kvs WHERE key = 'empty'")->size(), 28u);
    EXPECT_EQ(second.store.get("absent")->has_value(), false);
    // Removing a key that is not there counts as success, so callers need not look first.
    EXPECT_TRUE(second.store.remove("absent").has_value());
    EXPECT_TRUE(second.store.remove("empty").has_value());
    EXPECT_FALSE(second.store.get("empty")->has_value());
  }
  // Opening with another secret succeeds; the mismatch shows only when a value sealed under the
  // first one is read.
  auto other = open(StoreKeyMaterial::secret("another secret"));
  auto wrong = other.store.get("session:7");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(),
            "storage backend error: decryption failed (wrong key or corrupt data)");
  // The same file goes on taking values under the second key, so its rows can be sealed under
  // different keys and each opens only with its own.
  ASSERT_TRUE(other.store.put("new", bytes("fresh")).has_value());
  EXPECT_EQ(text(other.store.get("new")->value()), "fresh");
}

TEST_F(StoreTest, EachPutSealsAfreshAndValuesStayInTheirRow) {
  auto s = open();
  const auto path = s.store.path();
  ASSERT_TRUE(s.store.put("a", bytes("same")).has_value());
  auto first = raw(path, "SELECT value FROM kvs WHERE key = 'a'");
  ASSERT_TRUE(s.store.put("a", bytes("same")).has_value());
  auto second = raw(path, "SELECT value FROM kvs WHERE key = 'a'");
  // The plaintext and the row are the same both times, so the stored bytes can differ only through
  // what each sealing adds afresh.
  EXPECT_NE(first, second);
  EXPECT_EQ(text(s.store.get("a")->value()), "same");

  // A sealed value copied into another row does not open there.
  ASSERT_TRUE(s.store.put("b", bytes("other")).has_value());
  raw(path, "UPDATE kvs SET value = (SELECT value FROM kvs WHERE key = 'a') WHERE key = 'b'");
  auto moved = s.store.get("b");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(),
            "storage backend error: decryption failed (wrong key or corrupt data)");
}

// The two lengths fall on either side of the length check. 11 bytes cannot hold even a 12-byte
// nonce and are refused as too short; 20 bytes pass, but the 8 beyond a nonce are less than a
// 16-byte tag, so they fail in decryption.
TEST_F(StoreTest, ShortOrAlteredValues) {
  auto s = open();
  const struct {
    const char* name;
    Bytes stored;
    std::string text;
  } kCases[] = {
      {"11 bytes", Bytes(11, 1), "storage backend error: ciphertext too short"},
      {"20 bytes", Bytes(20, 1),
       "storage backend error: decryption failed (wrong key or corrupt data)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Writes past the cipher, straight into the table; OR REPLACE lets the second case reuse the
    // row of the first.
    raw(s.store.path(), "INSERT OR REPLACE INTO kvs (key, value) VALUES ('k', ?1)", c.stored);
    auto got = s.store.get("k");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST_F(StoreTest, KeyMaterial) {
  // FromStoreName is the Secret of the derivation prefix and the store name.
  {
    auto named = open(StoreKeyMaterial::from_store_name(), "app");
    ASSERT_TRUE(named.store.put("k", bytes("v")).has_value());
  }
  // Opens the same file with a secret spelled out as prefix plus "app" and reads what the
  // name-derived key sealed, so both kinds of material must lead to one key.
  auto secret = open(StoreKeyMaterial::secret(std::string(kDefaultDerivationPrefix) + "app"));
  EXPECT_EQ(text(secret.store.get("k")->value()), "v");

  // Raw material has to be exactly as long as an AES-256 key, so 31 bytes are refused, not padded.
  // The cipher reports a bare text, which the store's open wraps with its own "storage backend
  // error: " prefix.
  auto short_raw = ValueCipher::make(StoreKeyMaterial::raw(Bytes(31, 1)), "app");
  ASSERT_FALSE(short_raw.has_value());
  EXPECT_EQ(short_raw.error(), "failed to initialize AEAD key");
  auto bad_open = PersistenceStore::open(dir_, "app", StoreKeyMaterial::raw(Bytes(5, 1)));
  ASSERT_FALSE(bad_open.has_value());
  EXPECT_EQ(bad_open.error().text(), "storage backend error: failed to initialize AEAD key");
}

TEST_F(StoreTest, TheIdentityNeedsAKeyThatIsNotDerivedFromTheName) {
  auto named = open(StoreKeyMaterial::from_store_name(), "named");
  auto refused = named.store.put(kAppIdentityKey, bytes(R"({"id":"x"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "storage backend error: the application identity needs a store key from secret or "
            "raw key material");
  // The refusal comes before anything is written: the row is absent, not present and unreadable.
  EXPECT_FALSE(named.store.get(kAppIdentityKey)->has_value());
  // Only the identity's key is refused; the same store takes other rows.
  EXPECT_TRUE(named.store.put("session:1", bytes("r")).has_value());
  // Both rounds open one file, so the second put replaces a row sealed under the first round's
  // key. It succeeds because writing does not depend on opening the old value.
  for (const auto& key : {StoreKeyMaterial::secret("pw"), StoreKeyMaterial::raw(Bytes(32, 9))}) {
    auto s = open(key, "keyed");
    EXPECT_TRUE(s.store.put(kAppIdentityKey, bytes("id")).has_value());
  }
}

TEST_F(StoreTest, DirectoryFailures) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  // A regular file stands where a parent directory is needed, so the directory cannot be created,
  // whatever rights the test runs with.
  auto got = PersistenceStore::open(dir_ / "file" / "sub", "app", StoreKeyMaterial::secret("s"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, PersistenceError::Kind::Io);
  // Only the prefix is compared, since the rest is the system's own wording.
  EXPECT_TRUE(got.error().text().starts_with("i/o error: "));
  EXPECT_FALSE(fs::exists(PersistenceStore::database_path(dir_ / "file" / "sub", "app")));
}

TEST_F(StoreTest, GroupStateIsSealedPerEpochAndRetained) {
  auto s = open();
  const Bytes group = bytes("group-1");
  for (std::uint64_t epoch = 0; epoch < 5; ++epoch) {
    const SecretBytes state(bytes("state@" + std::to_string(epoch)));
    // The same bytes serve as the group's snapshot and as the epoch's data. Each write replaces
    // the snapshot but adds an epoch row, so after epochs 0 to 4 the snapshot is "state@4" and the
    // rows left are 2, 3 and 4.
    ASSERT_TRUE(s.groups.write_group(group, state, epoch, state).has_value());
  }
  EXPECT_EQ(s.groups.newest_epoch(group)->value(), 4u);
  EXPECT_EQ(text(s.groups.read_group(group)->value()), "state@4");
  EXPECT_EQ(text(s.groups.read_epoch(group, 2)->value()), "state@2");
  EXPECT_FALSE(s.groups.read_epoch(group, 1)->has_value());  // beyond the retention of 3
  EXPECT_EQ(raw(s.store.path(), "SELECT count(*) FROM epoch"), bytes("3"));
  // An epoch's sealed data moved to another epoch's row does not open.
  raw(s.store.path(),
      "UPDATE epoch SET epoch_data = (SELECT epoch_data FROM epoch WHERE epoch_id = 4) "
      "WHERE epoch_id = 3");
  // The outer result fails here: a row that does not open is an error, unlike the dropped epoch 1
  // above, which reads as absent.
  EXPECT_FALSE(s.groups.read_epoch(group, 3).has_value());

  ASSERT_TRUE(s.groups.delete_group(group).has_value());
  EXPECT_FALSE(s.groups.read_group(group)->has_value());
  EXPECT_FALSE(s.groups.newest_epoch(group)->has_value());

  auto memory = MlsGroupStore::in_memory();
  EXPECT_FALSE(memory.is_sqlite());
  EXPECT_TRUE(s.groups.is_sqlite());
}

TEST_F(StoreTest, AClientWritesItsGroupToTheSqliteStore) {
  auto s = open();
  auto verifier = std::make_shared<testing::FakeVerifier>();
  auto alice = testing::make_member("alice", verifier, false, s.groups);
  auto bob = testing::make_member("bob", verifier);
  auto id = alice.client->create_group();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(s.groups.newest_epoch(*id)->value(), 0u);
  auto change = alice.client->add_member(*bob.client->generate_key_package());
  ASSERT_TRUE(change.has_value());
  // Adding a member moves the stored group to epoch 1 at once, before Bob has processed his
  // welcome.
  EXPECT_EQ(s.groups.newest_epoch(*id)->value(), 1u);
  ASSERT_TRUE(bob.client->process_welcome(change->welcome_message).has_value());

  // Opening does not write; sealing does (it moves the sender's ratchet).
  auto before = raw(s.store.path(), "SELECT snapshot FROM mls_group");
  auto sealed = bob.client->encrypt_message(bytes("m"), {});
  ASSERT_TRUE(alice.client->decrypt_message(*sealed).has_value());
  // The column holds sealed bytes, so these two comparisons tell only whether the row was
  // rewritten; what it contains is checked by the restore below.
  EXPECT_EQ(raw(s.store.path(), "SELECT snapshot FROM mls_group"), before);
  ASSERT_TRUE(alice.client->encrypt_message(bytes("n"), {}).has_value());
  EXPECT_NE(raw(s.store.path(), "SELECT snapshot FROM mls_group"), before);

  // The stored state is the group's: it restores to the same epoch and members.
  auto restored = crypto::mls::Group::restore(s.groups.read_group(*id)->value().bytes(),
                                              crypto::mls::basic_identity_validator());
  ASSERT_TRUE(restored.has_value()) << restored.error().text();
  EXPECT_EQ(restored->epoch(), 1u);
  EXPECT_EQ(restored->members().size(), 2u);
}

// ---- the store as Debian's sqlite3 command sees it ----

std::string sqlite3_cli(const fs::path& db, const std::string& sql) {
  // The path sits in single quotes and the SQL in double quotes for the shell, so statements may
  // use single quotes but not double quotes, dollar signs or backticks. Error output is merged in,
  // so a failing command shows up in the comparison.
  const std::string cmd = "sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1";
  return test_support::run_shell(cmd).output;
}

bool have_sqlite3_cli() {
  return test_support::on_path("sqlite3");
}

TEST_F(StoreTest, SqliteCommandSeesSchemaWalVersionAndCascade) {
  if (!have_sqlite3_cli()) GTEST_SKIP() << "the sqlite3 command is not installed";
  fs::path path;
  {
    auto s = open();
    path = s.store.path();
    const SecretBytes state(bytes("state"));
    // Two epochs for g1 and one for g2 make three epoch rows; deleting g1 must take its two along
    // and leave one.
    for (std::uint64_t epoch : {0u, 1u}) {
      ASSERT_TRUE(s.groups.write_group(bytes("g1"), state, epoch, state).has_value());
    }
    ASSERT_TRUE(s.groups.write_group(bytes("g2"), state, 0, state).has_value());
    // WAL mode and user_version are kept in the file itself, so a separate process sees what the
    // store set.
    EXPECT_EQ(sqlite3_cli(path, "PRAGMA journal_mode"), "wal\n");
    EXPECT_EQ(sqlite3_cli(path, "PRAGMA user_version"), "1\n");
    EXPECT_EQ(sqlite3_cli(path,
                          "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE "
                          "'sqlite_%' ORDER BY name"),
              "table epoch\ntable key_package\nindex key_package_exp\ntable kvs\ntable "
              "mls_group\ntable psk\n");
    EXPECT_EQ(sqlite3_cli(path, "SELECT count(*) FROM epoch"), "3\n");
    ASSERT_TRUE(s.groups.delete_group(bytes("g1")).has_value());
    EXPECT_EQ(sqlite3_cli(path, "SELECT count(*) FROM epoch"), "1\n");
    EXPECT_EQ(sqlite3_cli(path, "SELECT count(*) FROM mls_group"), "1\n");
    // Cascade is declared in the schema: the command sees it too once it enables foreign keys.
    EXPECT_EQ(sqlite3_cli(path,
                          "PRAGMA foreign_keys = ON; DELETE FROM mls_group; SELECT "
                          "count(*) FROM epoch"),
              "0\n");
  }
  // A file at version 1 is used as it is: the schema does not run again.
  EXPECT_EQ(sqlite3_cli(path, "DROP TABLE psk"), "");
  auto again = open();
  EXPECT_EQ(sqlite3_cli(path, "SELECT count(*) FROM sqlite_master WHERE name = 'psk'"), "0\n");
  EXPECT_TRUE(again.store.put("k", bytes("v")).has_value());
}

}  // namespace
}  // namespace parlanx::fabric::mls
