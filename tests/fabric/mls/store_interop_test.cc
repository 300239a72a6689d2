// The encrypted store's sealed values against Node's own HKDF and AES-256-GCM
// (interop/mls/store_value.mjs), which derives the key and the associated data from the store's
// description alone.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "common/json/document.h"
#include "fabric/mls/persistence.h"
#include "support/process.h"

namespace parlanx::fabric::mls {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// Takes the digits in pairs and drops an odd one at the end, so "0a1" gives the single byte 0x0a.
// A pair that does not start as a number makes std::stoi throw, which fails the test.
Bytes unhex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// node runs the peer with one request and gives what it printed.
std::string node(const json& request) {
  // The request goes in single quotes because JSON is full of double quotes; its values must
  // therefore hold no single quote, which hex and the plain names used here do not.
  const std::string cmd = std::string("node '") + PARLANX_SOURCE_DIR +
                          "/interop/mls/store_value.mjs' '" + request.dump() + "' 2>&1";
  auto ran = test_support::run_shell(cmd);
  // A failed run does not stop the test here; the output, with the error stream merged in, then
  // fails the caller's comparison as well.
  EXPECT_EQ(ran.status, 0) << ran.output;
  return ran.output;
}

// Reads the first column of the first row past the store, still sealed. Without a row it gives
// empty Bytes, which cannot be mistaken for a sealed value, as that has at least a nonce and a
// tag.
Bytes column(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  Bytes out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
    out.assign(p, p + sqlite3_column_bytes(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// For each kind of key material the values cross in both directions: the store seals and Node
// opens, then Node seals and the cipher opens. Agreement needs the same key, the same layout of
// the sealed bytes and the same associated data on both sides.
TEST(StoreInterop, NodeOpensAndSealsStoreValues) {
  const fs::path dir =
      fs::temp_directory_path() / ("parlanx-store-node-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const Bytes raw_key(32, 0x5a);
  const struct {
    const char* name;
    StoreKeyMaterial material;
    // The same key material as Node is told it. For the store name case this must be the name
    // passed to open, since the key comes from it.
    json key;
  } kCases[] = {
      {"secret", StoreKeyMaterial::secret("correct horse"), {{"secret", "correct horse"}}},
      {"raw", StoreKeyMaterial::raw(raw_key), {{"raw", hex(raw_key)}}},
      {"store name", StoreKeyMaterial::from_store_name(), {{"name", "app-0001"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starting from no file keeps rows sealed under the previous case's key out of the way, and
    // lets the group queries below go without a WHERE clause.
    fs::remove_all(dir);
    auto opened = PersistenceStore::open(dir, "app-0001", c.material);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    const auto path = opened->store.path();

    const std::string record = R"({"version":1,"last_mls_msg_id":4})";
    ASSERT_TRUE(opened->store.put("session:5", Bytes(record.begin(), record.end())).has_value());
    const Bytes sealed = column(path, "SELECT value FROM kvs WHERE key = 'session:5'");
    // Node gets the table and the row's key next to the value because the sealing is bound to
    // them; with another row named, the value would not open.
    EXPECT_EQ(node({{"action", "open"},
                    {"key", c.key},
                    {"table", "kvs"},
                    {"row", {{"key", "session:5"}}},
                    {"value", hex(sealed)}}),
              hex(Bytes(record.begin(), record.end())));

    const Bytes group{0xde, 0xad, 0xbe, 0xef};
    const crypto::ct::SecretBytes state(std::string_view("group state"));
    // One state is stored twice, as the group's snapshot and as the data of epoch 3. The snapshot
    // is bound to the group alone, the epoch's data to the group and the epoch number, so the two
    // requests name different rows.
    ASSERT_TRUE(opened->groups.write_group(group, state, 3, state).has_value());
    EXPECT_EQ(node({{"action", "open"},
                    {"key", c.key},
                    {"table", "mls_group"},
                    {"row", {{"group", hex(group)}}},
                    {"value", hex(column(path, "SELECT snapshot FROM mls_group"))}}),
              hex(state.bytes()));
    EXPECT_EQ(node({{"action", "open"},
                    {"key", c.key},
                    {"table", "epoch"},
                    {"row", {{"group", hex(group)}, {"epoch", 3}}},
                    {"value", hex(column(path, "SELECT epoch_data FROM epoch"))}}),
              hex(state.bytes()));

    // What Node seals for a row, the store opens from that row.
    const std::string sealed_by_node = node({{"action", "seal"},
                                             {"key", c.key},
                                             {"table", "kvs"},
                                             {"row", {{"key", "seq:5"}}},
                                             {"value", hex(Bytes{0, 0, 0, 9})}});
    // The cipher is built directly, with the material and store name used to open the store, and
    // Node's value goes to it without passing through the table. The associated data for "seq:5"
    // stands in for the row.
    auto cipher = ValueCipher::make(c.material, "app-0001");
    auto opened_here = (*cipher)->decrypt(unhex(sealed_by_node), kvs_value_aad("seq:5"));
    ASSERT_TRUE(opened_here.has_value()) << opened_here.error();
    // The leading zero bytes must survive: the value is four raw bytes, not a number.
    EXPECT_EQ(hex(opened_here->bytes()), "00000009");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace parlanx::fabric::mls
