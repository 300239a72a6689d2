/*
 * Keeps MLS group state and key-value records: sealed in one SQLite file, or, for group state
 * alone, in a map in memory. PersistenceStore::open starts the file variant: it opens two
 * connections to the same file, builds one ValueCipher, and hands a connection and the shared
 * cipher to PersistenceStore for kvs and to SqliteGroups for the group tables. A write derives
 * associated data from the row's key, seals the value, then locks the connection and runs the SQL;
 * a read takes the reverse path. Failures travel up as std::unexpected, while an absent row is an
 * empty optional.
 */
#include "fabric/mls/persistence.h"

#include <sqlite3.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <map>
#include <mutex>
#include <system_error>

#include "log/log.h"

namespace parlanx::fabric::mls {

namespace {

constexpr std::string_view kPersistenceTarget = "parlanx::fabric::mls::persistence";
constexpr char kHex[] = "0123456789abcdef";

// The version number is set last and commits together with the tables, because open_connection
// runs this text inside a transaction. A file whose user_version is not 0 skips the text
// altogether, so an edit here does not reach files that already exist. IF NOT EXISTS leaves tables
// that are already present as they are.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS mls_group (
  group_id BLOB PRIMARY KEY,
  snapshot BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS epoch (
  group_id BLOB,
  epoch_id INTEGER,
  epoch_data BLOB NOT NULL,
  PRIMARY KEY (group_id, epoch_id),
  FOREIGN KEY (group_id) REFERENCES mls_group (group_id) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS key_package (
  id BLOB PRIMARY KEY,
  expiration INTEGER NOT NULL,
  data BLOB NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS key_package_exp ON key_package (expiration);
CREATE TABLE IF NOT EXISTS psk (
  psk_id BLOB PRIMARY KEY,
  data BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS kvs (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

PersistenceError storage(std::string message) {
  return PersistenceError{PersistenceError::Kind::Storage, std::move(message)};
}

// Writes the low len bytes of v, most significant first: append_be(out, 258, 4) adds 00 00 01 02.
// Higher bytes are dropped, and len must not exceed 8, since a shift by 64 or more bits is
// undefined.
void append_be(Bytes& out, std::uint64_t v, int len) {
  for (int i = len - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The zero byte marks where the table name ends. No table name used here contains one, so
// associated data of two tables cannot coincide, whatever row key follows.
Bytes table_prefix(std::string_view table) {
  Bytes out(table.begin(), table.end());
  out.push_back(0);
  return out;
}

// ---- SQLite ----

struct Connection {
  sqlite3* db = nullptr;
  // Guards db and whatever runs on it. The connection is opened with SQLITE_OPEN_NOMUTEX, so
  // SQLite does not serialize calls itself. Holding mu for a whole transaction also stops another
  // thread from slipping its statement in between BEGIN and COMMIT.
  std::mutex mu;
  // Closing a null handle is a no-op, so a connection that failed to open can be destroyed like
  // any other.
  ~Connection() { sqlite3_close_v2(db); }
  std::string error() const { return sqlite3_errmsg(db); }
};

// Statement owns one prepared statement.
class Statement {
 public:
  // A failed prepare is kept in rc_, as is the first failed bind; later binds are then skipped and
  // step returns the stored code. Callers can therefore bind without checks and test the result of
  // step alone. Declare a Statement after the lock guard, so that it is finalized while the mutex
  // is still held.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer need not outlive the
  // call. Parameter indexes start at 1, whereas the column indexes below start at 0.
  void bind(int i, ByteView blob) {
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_blob64(stmt_, i, blob.data(), blob.size(), SQLITE_TRANSIENT);
  }
  void bind(int i, std::string_view text) {
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void bind(int i, std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
  }
  /// step gives SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(stmt_);
  }
  // Copies the value, because SQLite's pointer dies with the next step or finalize. The blob
  // pointer is fetched before the byte count, the order SQLite advises. An empty blob comes back
  // as a null pointer with length 0, which gives an empty vector.
  Bytes column_blob(int i) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    return Bytes(p, p + sqlite3_column_bytes(stmt_, i));
  }
  std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  // Reads the connection's most recent error, not one kept per statement, so it must be called
  // before anything else runs on the connection.
  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Runs one or more statements in order and stops at the first that fails; the earlier ones stay in
// effect unless a surrounding transaction is rolled back.
PersistenceResult<void> exec(Connection& c, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(c.db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases it. SQLite may leave msg null, in which
    // case the connection's own error text is used.
    std::string text = msg ? msg : c.error();
    sqlite3_free(msg);
    return std::unexpected(storage(std::move(text)));
  }
  return {};
}

PersistenceResult<std::int64_t> user_version(Connection& c) {
  Statement st(c.db, "PRAGMA user_version");
  if (st.step() != SQLITE_ROW) return std::unexpected(storage(st.error()));
  return st.column_int(0);
}

// open_connection opens the file and sets the connection up: foreign keys on, the version read,
// journal mode WAL, and the schema of version 1 when the version was 0. The schema runs in an
// immediate transaction that reads the version again, so two connections opening a new file
// at once create it once.
PersistenceResult<std::shared_ptr<Connection>> open_connection(const std::filesystem::path& path) {
  auto c = std::make_shared<Connection>();
  // With NOMUTEX the caller has to serialize access, which Connection::mu is for. No lock is taken
  // in this function, since no other thread can hold the connection before it is returned.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // SQLite usually hands back a handle even when opening fails; it carries the error text and is
  // closed by the Connection destructor. A null handle means that it could not be allocated.
  if (sqlite3_open_v2(path.c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
    return std::unexpected(storage(c->db ? c->error() : "out of memory"));
  }
  // The two connections of a store write the same file; a writer waits for the other instead
  // of failing at once.
  sqlite3_busy_timeout(c->db, 5000);
  // The setting belongs to the connection, not the file, and has no effect inside a transaction,
  // so it is made on each open and before BEGIN. Without it, deleting a group would leave its
  // epoch rows behind.
  if (auto ok = exec(*c, "PRAGMA foreign_keys = ON"); !ok) return std::unexpected(ok.error());
  auto version = user_version(*c);
  if (!version) return std::unexpected(version.error());
  {
    Statement st(c->db, "PRAGMA journal_mode = WAL");
    if (st.step() != SQLITE_ROW) return std::unexpected(storage(st.error()));
  }
  if (*version == 0) {
    if (auto ok = exec(*c, "BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
    // Suppose connections A and B both read version 0. A gets the write lock, creates the tables
    // and commits; B waits in BEGIN IMMEDIATE, reads 1 here, leaves ran as success and commits an
    // empty transaction.
    auto again = user_version(*c);
    PersistenceResult<void> ran{};
    if (!again) {
      ran = std::unexpected(again.error());
    } else if (*again == 0) {
      ran = exec(*c, kSchemaV1);
    }
    if (!ran) {
      (void)exec(*c, "ROLLBACK");
      return std::unexpected(ran.error());
    }
    if (auto ok = exec(*c, "COMMIT"); !ok) return std::unexpected(ok.error());
  }
  return c;
}

// ---- HKDF and AES-256-GCM ----

std::optional<crypto::ct::SecretBytes> hkdf_sha256(ByteView ikm, std::string_view salt,
                                                   std::string_view info) {
  // Returns 32 bytes of key, or nullopt when any OpenSSL step fails.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (ctx == nullptr) return std::nullopt;
  Bytes out(32);
  std::size_t len = out.size();
  // An empty input key is allowed by HKDF; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  // The order matters: derive_init has to come before the parameters, and derive after them. These
  // functions report failure as 0 or a negative number, hence the tests for > 0 rather than for
  // non-zero.
  const bool ok =
      EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()),
                                  static_cast<int>(salt.size())) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.empty() ? &kEmpty : ikm.data(),
                                 static_cast<int>(ikm.size())) > 0 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) > 0 &&
      EVP_PKEY_derive(ctx, out.data(), &len) > 0 && len == out.size();
  // The outcome is already held in ok, so the context is freed and the plain buffer wiped on
  // success and failure alike. The wipe is done by hand because a std::vector frees its memory
  // without clearing it.
  EVP_PKEY_CTX_free(ctx);
  crypto::ct::SecretBytes key(out);
  crypto::ct::secure_wipe(out.data(), out.size());
  if (!ok) return std::nullopt;
  return key;
}

struct CipherCtx {
  // May be null when allocation fails; encrypt and decrypt test it first in their && chains.
  // Freeing a null context is harmless.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// For the key "ab" the result is 6b 76 73 00 61 62. Since the row key is part of it, a row cannot
// be renamed in SQL alone: its value must be sealed again under the new key.
Bytes kvs_value_aad(std::string_view key) {
  Bytes out = table_prefix("kvs");
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

// Leaves the epoch out, as a group has one snapshot row that is replaced from epoch to epoch.
Bytes group_snapshot_aad(ByteView group_id) {
  Bytes out = table_prefix("mls_group");
  out.insert(out.end(), group_id.begin(), group_id.end());
  return out;
}

// For the group id 61 62 and epoch 5 this gives "epoch", 00, 00 00 00 02, 61 62, then 00 00 00 00
// 00 00 00 05: 20 bytes in all. Changing the layout would make epochs that are already stored fail
// to decrypt.
Bytes epoch_data_aad(ByteView group_id, std::uint64_t epoch) {
  Bytes out = table_prefix("epoch");
  append_be(out, group_id.size(), 4);
  out.insert(out.end(), group_id.begin(), group_id.end());
  append_be(out, epoch, 8);
  return out;
}

// ---- ValueCipher ----

std::expected<std::shared_ptr<const ValueCipher>, std::string> ValueCipher::make(
    const StoreKeyMaterial& material, std::string_view store_name,
    std::string_view derivation_prefix) {
  // Raw material becomes the key as it stands, while the other two kinds go through HKDF. The
  // store name and the prefix enter the key for FromStoreName alone; there, the name "app" with
  // the default prefix gives the input "parlanx-kvs:app".
  crypto::ct::SecretBytes key;
  if (const auto* raw = std::get_if<StoreKeyMaterial::Raw>(&material.kind)) {
    key = raw->key;
  } else {
    crypto::ct::SecretBytes ikm;
    if (const auto* s = std::get_if<StoreKeyMaterial::Secret>(&material.kind)) {
      ikm = s->text;
    } else {
      std::string joined(derivation_prefix);
      joined += store_name;
      ikm = crypto::ct::SecretBytes(joined);
    }
    auto derived = hkdf_sha256(ikm.bytes(), kStoreSalt, kValueKeyLabel);
    if (!derived) return std::unexpected(std::string("key derivation failed"));
    key = std::move(*derived);
  }
  // OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so the length has to be
  // settled before a cipher exists. Derived keys are 32 bytes by construction; the size test is
  // there for Raw material.
  if (key.size() != 32 || EVP_aes_256_gcm() == nullptr) {
    return std::unexpected(std::string("failed to initialize AEAD key"));
  }
  return std::make_shared<const ValueCipher>(std::move(key));
}

std::expected<Bytes, std::string> ValueCipher::encrypt(ByteView plaintext, ByteView aad) const {
  const std::string failed = "encryption failed";
  // OpenSSL takes lengths as int, so anything larger is refused before the casts below.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) ||
      aad.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(failed);
  // The buffer holds nonce, ciphertext and tag in one piece. A 5-byte plaintext takes 12 + 5 + 16
  // = 33 bytes: the ciphertext starts at offset 12 and the tag at offset 17.
  Bytes out(kSealNonceLen + plaintext.size() + kSealTagLen);
  if (RAND_bytes(out.data(), kSealNonceLen) != 1) return std::unexpected(failed);
  CipherCtx c;
  int len = 0;
  std::uint8_t* ct = out.data() + kSealNonceLen;
  // The nonce is read from the head of the output buffer, where RAND_bytes has just put it.
  // Associated data goes in through a call with a null output pointer and must precede the
  // plaintext. The tag exists only after EncryptFinal, which adds no bytes of its own in GCM.
  const bool ok =
      c.ctx != nullptr &&
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.bytes().data(), out.data()) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, ct, &len, plaintext.data(), static_cast<int>(plaintext.size())) ==
          1 &&
      EVP_EncryptFinal_ex(c.ctx, ct + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kSealTagLen, ct + plaintext.size()) == 1;
  if (!ok) return std::unexpected(failed);
  return out;
}

std::expected<crypto::ct::SecretBytes, std::string> ValueCipher::decrypt(ByteView sealed,
                                                                         ByteView aad) const {
  if (sealed.size() < kSealNonceLen) return std::unexpected(std::string("ciphertext too short"));
  const std::string failed = "decryption failed (wrong key or corrupt data)";
  if (sealed.size() < kSealNonceLen + kSealTagLen || sealed.size() > INT_MAX ||
      aad.size() > INT_MAX)
    return std::unexpected(failed);
  // The length check above keeps this subtraction from wrapping around. A sealed value of 33 bytes
  // gives n = 5, and one of exactly 28 bytes gives an empty plaintext.
  const std::size_t n = sealed.size() - kSealNonceLen - kSealTagLen;
  Bytes plain(n);
  // Copied because the control call takes a non-const pointer, while sealed is read-only.
  Bytes tag(sealed.end() - kSealTagLen, sealed.end());
  CipherCtx c;
  int len = 0;
  // DecryptUpdate already writes plaintext before anything has been verified; the tag is compared
  // in DecryptFinal. The tag must be set before that call, and the output must not leave this
  // function unless ok is true.
  const bool ok =
      c.ctx != nullptr &&
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.bytes().data(), sealed.data()) ==
          1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, plain.data(), &len, sealed.data() + kSealNonceLen,
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kSealTagLen, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, plain.data() + len, &len) == 1;
  crypto::ct::SecretBytes out(plain);
  crypto::ct::secure_wipe(plain.data(), plain.size());
  if (!ok) return std::unexpected(failed);
  return out;
}

// ---- MlsGroupStore ----

class MlsGroupStore::Impl {
 public:
  // Both variants keep the same contract: an absent group or epoch reads as an empty optional,
  // deleting an absent group succeeds, and a write trims the group's epochs to kEpochRetention.
  // The methods are not const, yet the const methods of MlsGroupStore can call them through its
  // shared pointer, so copies of a store act on the same data.
  virtual ~Impl() = default;
  virtual bool is_sqlite() const = 0;
  virtual PersistenceResult<void> write_group(ByteView group_id,
                                              const crypto::ct::SecretBytes& snapshot,
                                              std::uint64_t epoch,
                                              const crypto::ct::SecretBytes& epoch_data) = 0;
  virtual PersistenceResult<std::optional<crypto::ct::SecretBytes>> read_group(
      ByteView group_id) = 0;
  virtual PersistenceResult<std::optional<crypto::ct::SecretBytes>> read_epoch(
      ByteView group_id, std::uint64_t epoch) = 0;
  virtual PersistenceResult<std::optional<std::uint64_t>> newest_epoch(ByteView group_id) = 0;
  virtual PersistenceResult<void> delete_group(ByteView group_id) = 0;
};

namespace {

class MemoryGroups final : public MlsGroupStore::Impl {
 public:
  bool is_sqlite() const override { return false; }
  PersistenceResult<void> write_group(ByteView group_id, const crypto::ct::SecretBytes& snapshot,
                                      std::uint64_t epoch,
                                      const crypto::ct::SecretBytes& epoch_data) override {
    std::lock_guard lock(mu_);
    // Creates the group on its first write.
    Group& g = groups_[Bytes(group_id.begin(), group_id.end())];
    g.snapshot = snapshot;
    // The map is sorted by epoch, so begin() is the lowest one. With 5, 6 and 7 stored, writing 8
    // drops 5. Writing 2 instead drops 2 itself straight away, although the snapshot has been
    // replaced.
    g.epochs[epoch] = epoch_data;
    while (g.epochs.size() > kEpochRetention) g.epochs.erase(g.epochs.begin());
    return {};
  }
  PersistenceResult<std::optional<crypto::ct::SecretBytes>> read_group(ByteView group_id) override {
    std::lock_guard lock(mu_);
    auto it = groups_.find(Bytes(group_id.begin(), group_id.end()));
    if (it == groups_.end()) return std::optional<crypto::ct::SecretBytes>{};
    // Returns a copy, which stays valid after the lock is released and the group is changed or
    // deleted.
    return std::optional(it->second.snapshot);
  }
  PersistenceResult<std::optional<crypto::ct::SecretBytes>> read_epoch(
      ByteView group_id, std::uint64_t epoch) override {
    std::lock_guard lock(mu_);
    auto it = groups_.find(Bytes(group_id.begin(), group_id.end()));
    if (it == groups_.end()) return std::optional<crypto::ct::SecretBytes>{};
    auto e = it->second.epochs.find(epoch);
    if (e == it->second.epochs.end()) return std::optional<crypto::ct::SecretBytes>{};
    return std::optional(e->second);
  }
  PersistenceResult<std::optional<std::uint64_t>> newest_epoch(ByteView group_id) override {
    std::lock_guard lock(mu_);
    auto it = groups_.find(Bytes(group_id.begin(), group_id.end()));
    if (it == groups_.end() || it->second.epochs.empty()) return std::optional<std::uint64_t>{};
    return std::optional(it->second.epochs.rbegin()->first);
  }
  PersistenceResult<void> delete_group(ByteView group_id) override {
    std::lock_guard lock(mu_);
    groups_.erase(Bytes(group_id.begin(), group_id.end()));
    return {};
  }

 private:
  struct Group {
    crypto::ct::SecretBytes snapshot;
    std::map<std::uint64_t, crypto::ct::SecretBytes> epochs;
  };
  // Guards groups_ and everything inside it; each public method that touches the map holds it from
  // start to end.
  std::mutex mu_;
  std::map<Bytes, Group> groups_;
};

// Epoch numbers are stored as SQLite's signed 64-bit integers, bit for bit.
std::int64_t to_sql(std::uint64_t epoch) {
  return static_cast<std::int64_t>(epoch);
}

class SqliteGroups final : public MlsGroupStore::Impl {
 public:
  // The connection is used by the group tables alone in a store made by open, while the cipher is
  // shared with PersistenceStore.
  SqliteGroups(std::shared_ptr<Connection> c, std::shared_ptr<const ValueCipher> cipher)
      : c_(std::move(c)), cipher_(std::move(cipher)) {}

  bool is_sqlite() const override { return true; }

  PersistenceResult<void> write_group(ByteView group_id, const crypto::ct::SecretBytes& snapshot,
                                      std::uint64_t epoch,
                                      const crypto::ct::SecretBytes& epoch_data) override {
    // Sealing comes before the lock and the transaction, so a cipher failure leaves nothing to
    // undo and other threads do not wait for the encryption.
    auto sealed_snapshot = cipher_->encrypt(snapshot.bytes(), group_snapshot_aad(group_id));
    if (!sealed_snapshot) return std::unexpected(storage(sealed_snapshot.error()));
    auto sealed_epoch = cipher_->encrypt(epoch_data.bytes(), epoch_data_aad(group_id, epoch));
    if (!sealed_epoch) return std::unexpected(storage(sealed_epoch.error()));

    std::lock_guard lock(c_->mu);
    // IMMEDIATE takes the write lock at once, so a wait for the other connection happens here and
    // not halfway through the rows. The transaction keeps snapshot and epoch in step: a reader of
    // the file sees both or neither.
    if (auto ok = exec(*c_, "BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
    auto done = write_rows(group_id, *sealed_snapshot, epoch, *sealed_epoch);
    // Without the rollback the connection would stay inside the transaction and the next BEGIN
    // would fail. The error returned is the one from write_rows, whatever the rollback gives.
    if (!done) {
      (void)exec(*c_, "ROLLBACK");
      return done;
    }
    return exec(*c_, "COMMIT");
  }

  PersistenceResult<std::optional<crypto::ct::SecretBytes>> read_group(ByteView group_id) override {
    std::lock_guard lock(c_->mu);
    Statement st(c_->db, "SELECT snapshot FROM mls_group WHERE group_id = ?1");
    st.bind(1, group_id);
    return open_row(st, group_snapshot_aad(group_id));
  }

  PersistenceResult<std::optional<crypto::ct::SecretBytes>> read_epoch(
      ByteView group_id, std::uint64_t epoch) override {
    std::lock_guard lock(c_->mu);
    Statement st(c_->db, "SELECT epoch_data FROM epoch WHERE group_id = ?1 AND epoch_id = ?2");
    st.bind(1, group_id);
    st.bind(2, to_sql(epoch));
    return open_row(st, epoch_data_aad(group_id, epoch));
  }

  PersistenceResult<std::optional<std::uint64_t>> newest_epoch(ByteView group_id) override {
    std::lock_guard lock(c_->mu);
    Statement st(c_->db, "SELECT max(epoch_id) FROM epoch WHERE group_id = ?1");
    st.bind(1, group_id);
    if (st.step() != SQLITE_ROW) return std::unexpected(storage(st.error()));
    // max() over no rows still yields one row, holding NULL. Read as an integer, NULL would be 0
    // and look like a stored epoch 0, so the type is tested first.
    if (st.column_type(0) == SQLITE_NULL) return std::optional<std::uint64_t>{};
    return std::optional(static_cast<std::uint64_t>(st.column_int(0)));
  }

  PersistenceResult<void> delete_group(ByteView group_id) override {
    std::lock_guard lock(c_->mu);
    // Names the group row alone; its epoch rows go through ON DELETE CASCADE, which relies on the
    // foreign_keys setting made in open_connection. SQLITE_DONE is also the answer when no row
    // matched.
    Statement st(c_->db, "DELETE FROM mls_group WHERE group_id = ?1");
    st.bind(1, group_id);
    if (st.step() != SQLITE_DONE) return std::unexpected(storage(st.error()));
    return {};
  }

 private:
  // Must run under the connection's mutex and inside the transaction that write_group opens, since
  // it leaves partial changes behind on failure. The group row is written first because the epoch
  // row's foreign key refers to it.
  PersistenceResult<void> write_rows(ByteView group_id, const Bytes& snapshot, std::uint64_t epoch,
                                     const Bytes& epoch_data) {
    {
      // An upsert, not INSERT OR REPLACE: a replace deletes the old group row first, and the
      // cascade would take the group's stored epochs with it.
      Statement st(c_->db,
                   "INSERT INTO mls_group (group_id, snapshot) VALUES (?1, ?2) "
                   "ON CONFLICT (group_id) DO UPDATE SET snapshot = excluded.snapshot");
      st.bind(1, group_id);
      st.bind(2, ByteView(snapshot));
      if (st.step() != SQLITE_DONE) return std::unexpected(storage(st.error()));
    }
    {
      Statement st(c_->db,
                   "INSERT INTO epoch (group_id, epoch_id, epoch_data) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT (group_id, epoch_id) DO UPDATE SET epoch_data = "
                   "excluded.epoch_data");
      st.bind(1, group_id);
      st.bind(2, to_sql(epoch));
      st.bind(3, ByteView(epoch_data));
      if (st.step() != SQLITE_DONE) return std::unexpected(storage(st.error()));
    }
    // The subquery picks the epochs to keep, and the rest of the same group is deleted. With 5, 6,
    // 7 and 8 stored it yields 8, 7 and 6, so 5 goes. Other groups are untouched because both
    // conditions name ?1.
    Statement trim(c_->db,
                   "DELETE FROM epoch WHERE group_id = ?1 AND epoch_id NOT IN (SELECT epoch_id "
                   "FROM epoch WHERE group_id = ?1 ORDER BY epoch_id DESC LIMIT ?2)");
    trim.bind(1, group_id);
    trim.bind(2, static_cast<std::int64_t>(kEpochRetention));
    if (trim.step() != SQLITE_DONE) return std::unexpected(storage(trim.error()));
    return {};
  }

  // Shared end of read_group and read_epoch. The caller holds the mutex, has bound the parameters,
  // selects the sealed value as column 0, and passes the same associated data that the row was
  // sealed with; any other makes decrypt fail.
  PersistenceResult<std::optional<crypto::ct::SecretBytes>> open_row(Statement& st,
                                                                     const Bytes& aad) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<crypto::ct::SecretBytes>{};
    if (rc != SQLITE_ROW) return std::unexpected(storage(st.error()));
    auto plain = cipher_->decrypt(st.column_blob(0), aad);
    if (!plain) return std::unexpected(storage(plain.error()));
    return std::optional(*std::move(plain));
  }

  std::shared_ptr<Connection> c_;
  std::shared_ptr<const ValueCipher> cipher_;
};

}  // namespace

MlsGroupStore MlsGroupStore::in_memory() {
  return MlsGroupStore(std::make_shared<MemoryGroups>());
}

bool MlsGroupStore::is_sqlite() const {
  return impl_->is_sqlite();
}

PersistenceResult<void> MlsGroupStore::write_group(
    ByteView group_id, const crypto::ct::SecretBytes& snapshot, std::uint64_t epoch,
    const crypto::ct::SecretBytes& epoch_data) const {
  return impl_->write_group(group_id, snapshot, epoch, epoch_data);
}
PersistenceResult<std::optional<crypto::ct::SecretBytes>> MlsGroupStore::read_group(
    ByteView group_id) const {
  return impl_->read_group(group_id);
}
PersistenceResult<std::optional<crypto::ct::SecretBytes>> MlsGroupStore::read_epoch(
    ByteView group_id, std::uint64_t epoch) const {
  return impl_->read_epoch(group_id, epoch);
}
PersistenceResult<std::optional<std::uint64_t>> MlsGroupStore::newest_epoch(
    ByteView group_id) const {
  return impl_->newest_epoch(group_id);
}
PersistenceResult<void> MlsGroupStore::delete_group(ByteView group_id) const {
  return impl_->delete_group(group_id);
}

// ---- PersistenceStore ----

struct PersistenceStore::State {
  std::filesystem::path path;
  std::shared_ptr<Connection> kvs;
  // The same cipher object that SqliteGroups holds, so both halves of the store use one key.
  std::shared_ptr<const ValueCipher> cipher;
  // Recorded at open because the key itself no longer shows where it came from; put consults it.
  bool key_from_name = false;
};

// Each byte becomes two hex digits, so "app" gives kova-617070.db. Separators in a name cannot
// leave the directory, and "A" (41) and "a" (61) stay apart even where file names ignore case. The
// loop variable is unsigned so that bytes from 0x80 up do not turn into negative indexes into
// kHex.
std::filesystem::path PersistenceStore::database_path(const std::filesystem::path& directory,
                                                      std::string_view store_name) {
  std::string file = "kova-";
  for (unsigned char ch : store_name) {
    file += kHex[ch >> 4];
    file += kHex[ch & 0xF];
  }
  file += ".db";
  return directory / file;
}

PersistenceResult<PersistenceStore::Opened> PersistenceStore::open(
    const std::filesystem::path& directory, std::string_view store_name,
    const StoreKeyMaterial& material, std::string_view derivation_prefix) {
  std::error_code ec;
  // Comes first because SQLite creates the file but not its directories. A directory that already
  // exists is not an error.
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(PersistenceError{PersistenceError::Kind::Io, ec.message()});
  const auto path = database_path(directory, store_name);
  // On a new file this first connection creates the schema, and the second then finds version 1.
  // An early return closes whatever has been opened, but the file stays on disk.
  auto groups = open_connection(path);
  if (!groups) return std::unexpected(groups.error());
  auto kvs = open_connection(path);
  if (!kvs) return std::unexpected(kvs.error());
  // The key is not tried against stored data here. A wrong one lets open succeed and shows up as a
  // decryption error on the first read of an existing value.
  auto cipher = ValueCipher::make(material, store_name, derivation_prefix);
  if (!cipher) return std::unexpected(storage(cipher.error()));
  log::debug(kPersistenceTarget, "opened unified encrypted KOVA store", {{"path", path.string()}});
  auto state = std::make_shared<State>();
  state->path = path;
  state->kvs = *std::move(kvs);
  state->cipher = *cipher;
  state->key_from_name = std::holds_alternative<StoreKeyMaterial::FromStoreName>(material.kind);
  return Opened{PersistenceStore(std::move(state)),
                MlsGroupStore(std::make_shared<SqliteGroups>(*std::move(groups), *cipher))};
}

const std::filesystem::path& PersistenceStore::path() const {
  return s_->path;
}

PersistenceResult<std::optional<crypto::ct::SecretBytes>> PersistenceStore::get(
    std::string_view key) const {
  // The sealed bytes are copied out inside the block so that decryption runs after the mutex is
  // released.
  Bytes sealed;
  {
    std::lock_guard lock(s_->kvs->mu);
    Statement st(s_->kvs->db, "SELECT value FROM kvs WHERE key = ?1");
    st.bind(1, key);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<crypto::ct::SecretBytes>{};
    if (rc != SQLITE_ROW) return std::unexpected(storage(st.error()));
    sealed = st.column_blob(0);
  }
  auto plain = s_->cipher->decrypt(sealed, kvs_value_aad(key));
  if (!plain) return std::unexpected(storage(plain.error()));
  return std::optional(*std::move(plain));
}

PersistenceResult<void> PersistenceStore::put(std::string_view key, ByteView value) const {
  // Checked before anything is sealed or written. The test covers this one key and put alone; get
  // and remove treat it like any other.
  if (s_->key_from_name && key == kAppIdentityKey) {
    return std::unexpected(
        storage("the application identity needs a store key from secret or raw key material"));
  }
  auto sealed = s_->cipher->encrypt(value, kvs_value_aad(key));
  if (!sealed) return std::unexpected(storage(sealed.error()));
  std::lock_guard lock(s_->kvs->mu);
  // A single statement commits on its own, so no explicit transaction is needed.
  Statement st(s_->kvs->db,
               "INSERT INTO kvs (key, value) VALUES (?1, ?2) "
               "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  st.bind(1, key);
  st.bind(2, ByteView(*sealed));
  if (st.step() != SQLITE_DONE) return std::unexpected(storage(st.error()));
  return {};
}

PersistenceResult<void> PersistenceStore::remove(std::string_view key) const {
  std::lock_guard lock(s_->kvs->mu);
  Statement st(s_->kvs->db, "DELETE FROM kvs WHERE key = ?1");
  st.bind(1, key);
  if (st.step() != SQLITE_DONE) return std::unexpected(storage(st.error()));
  return {};
}

}  // namespace parlanx::fabric::mls
