#pragma once
// The encrypted local store: one SQLite file per application holding the MLS group state of its
// sessions (tables mls_group and epoch) and a key-value table (kvs) for the fabric's own records.
// Every stored value is sealed with AES-256-GCM under one key fixed when the store is opened;
// keys, group ids and epoch numbers stay in the clear. A sealed value is bound to its table and
// row (associated data), so it cannot be moved to another row.
//
// All operations block the calling thread for the SQLite call. Each of the two connections is
// behind its own mutex; the cipher is immutable and shared.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/ct/ct.h"
#include "fabric/mls/error.h"

namespace parlanx::fabric::mls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

/// The HKDF-SHA256 salt of the value key.
inline constexpr std::string_view kStoreSalt = "qorm-vaultline-derive-pepr-v2";
/// The HKDF info of the value key: it names the store's AES-256-GCM value key, version 1.0.
inline constexpr std::string_view kValueKeyLabel = "parlanx-store: aes-256-gcm value key v1.0";
/// What precedes the store name when the key derives from it, unless the store is opened with
/// another prefix.
inline constexpr std::string_view kDefaultDerivationPrefix = "parlanx-kvs:";
/// The key of the application's persisted identity in kvs.
inline constexpr std::string_view kAppIdentityKey = "app-identity";
/// The number of newest epochs of a group the group-state storage keeps.
inline constexpr std::size_t kEpochRetention = 3;
/// Nonce and tag around every sealed value.
inline constexpr std::size_t kSealNonceLen = 12;
inline constexpr std::size_t kSealTagLen = 16;

/// StoreKeyMaterial fixes the value key: HKDF-SHA256 of a secret text (Secret), the 32 given
/// bytes (Raw), or HKDF-SHA256 of the derivation prefix and the store name (FromStoreName).
/// FromStoreName derives the key from public data: it hides nothing from whoever knows the
/// store name, so a store opened with it refuses to keep the application identity.
struct StoreKeyMaterial {
  struct Secret {
    crypto::ct::SecretBytes text;
  };
  struct Raw {
    crypto::ct::SecretBytes key;  // 32 bytes
  };
  struct FromStoreName {};
  std::variant<Secret, Raw, FromStoreName> kind;

  static StoreKeyMaterial secret(std::string_view text) {
    return {Secret{crypto::ct::SecretBytes(text)}};
  }
  static StoreKeyMaterial raw(ByteView key) { return {Raw{crypto::ct::SecretBytes(key)}}; }
  static StoreKeyMaterial from_store_name() { return {FromStoreName{}}; }
};

/// The associated data a sealed value is bound to: the table name, a zero byte, then the row's
/// key (a kvs key's UTF-8 bytes; a group id; a group id's length as 4 bytes big-endian, the
/// group id and the epoch as 8 bytes big-endian).
Bytes kvs_value_aad(std::string_view key);
Bytes group_snapshot_aad(ByteView group_id);
Bytes epoch_data_aad(ByteView group_id, std::uint64_t epoch);

/// ValueCipher: AES-256-GCM under the store's value key. A sealed value is the 12-byte nonce,
/// the ciphertext and the 16-byte tag.
class ValueCipher {
 public:
  /// make derives the key. Texts: "key derivation failed", "failed to initialize AEAD key"
  /// (also for Raw material that is not 32 bytes).
  static std::expected<std::shared_ptr<const ValueCipher>, std::string> make(
      const StoreKeyMaterial& material, std::string_view store_name,
      std::string_view derivation_prefix = kDefaultDerivationPrefix);

  /// encrypt seals with a fresh random nonce ("encryption failed").
  std::expected<Bytes, std::string> encrypt(ByteView plaintext, ByteView aad) const;
  /// decrypt: "ciphertext too short" under 12 bytes; "decryption failed (wrong key or corrupt
  /// data)" under 28 bytes, for another key, other associated data or altered bytes.
  std::expected<crypto::ct::SecretBytes, std::string> decrypt(ByteView sealed, ByteView aad) const;

  explicit ValueCipher(crypto::ct::SecretBytes key) : key_(std::move(key)) {}

 private:
  crypto::ct::SecretBytes key_;
};

/// MlsGroupStore: where the MLS group state of sessions is kept. The SQLite-backed variant
/// (made by PersistenceStore::open, shared by every session of the application) seals what it
/// writes; the in-memory variant keeps a map of its own.
class MlsGroupStore {
 public:
  /// in_memory makes a new in-memory storage shared with no one.
  static MlsGroupStore in_memory();

  bool is_sqlite() const;
  std::size_t epoch_retention() const { return kEpochRetention; }

  /// write_group stores the group's state and the data of its current epoch (inserted, or
  /// replaced when the epoch is stored already), then drops the epochs beyond the newest
  /// kEpochRetention. Both values are sealed before anything is written; nothing is written
  /// when a seal fails.
  PersistenceResult<void> write_group(ByteView group_id, const crypto::ct::SecretBytes& snapshot,
                                      std::uint64_t epoch,
                                      const crypto::ct::SecretBytes& epoch_data) const;
  /// read_group opens the stored state of a group; nothing when absent.
  PersistenceResult<std::optional<crypto::ct::SecretBytes>> read_group(ByteView group_id) const;
  /// read_epoch opens one epoch's data; nothing when absent.
  PersistenceResult<std::optional<crypto::ct::SecretBytes>> read_epoch(ByteView group_id,
                                                                       std::uint64_t epoch) const;
  /// newest_epoch is the highest stored epoch of the group.
  PersistenceResult<std::optional<std::uint64_t>> newest_epoch(ByteView group_id) const;
  /// delete_group removes the group and all its epochs.
  PersistenceResult<void> delete_group(ByteView group_id) const;

  class Impl;
  explicit MlsGroupStore(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

class PersistenceStore {
 public:
  struct Opened;
  /// open creates `directory` (and its parents), opens "kova-<hex of the store name>.db" in it
  /// with two connections (group state, kvs), sets each up (WAL, foreign keys, the schema of
  /// version 1 when user_version is 0) and makes the cipher. Io when the directory cannot be
  /// made; Storage for SQLite and cipher failures.
  static PersistenceResult<Opened> open(
      const std::filesystem::path& directory, std::string_view store_name,
      const StoreKeyMaterial& material,
      std::string_view derivation_prefix = kDefaultDerivationPrefix);

  /// database_path is where open puts the file of a store name.
  static std::filesystem::path database_path(const std::filesystem::path& directory,
                                             std::string_view store_name);

  /// get opens the value of `key`; nothing when absent.
  PersistenceResult<std::optional<crypto::ct::SecretBytes>> get(std::string_view key) const;
  /// put seals and stores (replacing) the value of `key`. The application identity
  /// (kAppIdentityKey) is refused by a store whose key derives from its name.
  PersistenceResult<void> put(std::string_view key, ByteView value) const;
  /// remove deletes the row of `key` (also when absent).
  PersistenceResult<void> remove(std::string_view key) const;

  const std::filesystem::path& path() const;

  struct State;
  explicit PersistenceStore(std::shared_ptr<const State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<const State> s_;
};

struct PersistenceStore::Opened {
  PersistenceStore store;
  MlsGroupStore groups;
};

}  // namespace parlanx::fabric::mls
