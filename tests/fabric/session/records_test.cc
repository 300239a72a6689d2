// What sessions persist and derive, read by tools nobody here wrote: jq reads the key order of
// a persisted session record, protoc encodes the names it holds, and Debian's python3-xxhash
// computes the identity and channel ids and the store name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fabric/session/persisted.h"
#include "fabric/session/session_layer.h"
#include "support/process.h"

namespace parlanx::fabric::session {
namespace {

namespace fs = std::filesystem;

// The exit status is dropped, so a tool that fails shows up only as text that differs from what
// the test expects.
std::string run(const std::string& cmd) {
  return test_support::run_shell(cmd).output;
}

// `check` is shell text whose exit status 0 means the tool can be used; its output is thrown away.
// The tests call this first and skip when it fails.
bool have(const std::string& check) {
  return test_support::run_shell(check + " >/dev/null 2>&1").status == 0;
}

/// TempFile: a file of its own in the test's temporary folder, removed at the end.
struct TempFile {
  explicit TempFile(std::string_view contents) {
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // files of one process apart.
    path = fs::temp_directory_path() /
           ("parlanx-session-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a tool opens the path.
    std::ofstream(path, std::ios::binary) << contents;
  }
  // The file lasts as long as the object, so the object must outlive every command that reads the
  // path.
  ~TempFile() { fs::remove(path); }
  fs::path path;
  static inline int counter = 0;
};

// Digits come off the low end and go in at the front: 120 gives "0", then "20", then "120".
std::string u128_text(proto::Id128 v) {
  // The loop below would leave the text empty for zero, where Python prints 0.
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), char('0' + int(v % 10)));
    v /= 10;
  }
  return s;
}

// Writes protobuf text format for protoc to encode. `n.name` must be set, and the strings go in
// unescaped, so they may hold no quote or backslash.
std::string name_text_format(const proto::Name& n) {
  std::string t = "name { component_0: " + std::to_string(n.name->component_0) +
                  " component_1: " + std::to_string(n.name->component_1) +
                  " component_2: " + std::to_string(n.name->component_2);
  // Optional parts are written only when present, because a field that is set and one that is left
  // out encode differently.
  if (n.name->name_id)
    t += " name_id { id_0: " + std::to_string(n.name->name_id->id_0) +
         " id_1: " + std::to_string(n.name->name_id->id_1) + " }";
  t += " }";
  if (n.str_name)
    t += " str_name { str_component_0: \"" + n.str_name->str_component_0 +
         "\" str_component_1: \"" + n.str_name->str_component_1 + "\" str_component_2: \"" +
         n.str_name->str_component_2 + "\" }";
  return t;
}

std::string record_json() {
  SessionConfig config;
  config.session_type = proto::SessionType::Multicast;
  // This is 1500.999 ms, and the jq test expects interval_ms to be 1500: the fraction is cut off,
  // not rounded up to 1501.
  config.interval = std::chrono::microseconds(1'500'999);
  config.max_retries = 4;
  config.initiator = true;
  // The key order test needs an mls object here, since keys_unsorted fails on null.
  config.mls = SessionMlsSettings{std::uint64_t{500}, 80};
  const auto group = proto::Name::with_id(proto::Name::from_strings("org", "ns", "group"), 77);
  proto::Participant member{
      proto::Name::from_strings("org", "ns", "bob"), proto::ParticipantSettings{true, false}, {}};
  // The jq test reads 7 back as session_id and 9 as conn_id, so these numbers and its expected
  // text change together.
  auto record = PersistedSession::make(
      7, proto::Name::with_id(proto::Name::from_strings("org", "ns", "alice"), 0x1234), group,
      proto::Name::with_id(group, 78), SessionDirection::Bidirectional, config, 9, nullptr,
      moderator_role({member}, nullptr));
  auto bytes = record.encode();
  // ASSERT_TRUE does not compile in a function that returns a value.
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}

TEST(PersistedRecord, KeyOrderAndValuesAsJqReadsThem) {
  if (!have("jq --version")) GTEST_SKIP() << "jq is not installed";
  TempFile file(record_json());
  const std::string f = " '" + file.path.string() + "'";
  // keys_unsorted keeps the order of the file, while jq's plain keys would sort it and hide a
  // reordering.
  EXPECT_EQ(run("jq -c '[keys_unsorted, (.config|keys_unsorted), (.config.mls|keys_unsorted), "
                "(.role|keys_unsorted), (.role.Moderator|keys_unsorted)]'" +
                f),
            "[[\"version\",\"session_id\",\"source\",\"destination\",\"control\",\"direction\","
            "\"config\",\"group_id\",\"last_mls_msg_id\",\"conn_id\",\"role\"],"
            "[\"session_type\",\"max_retries\",\"interval_ms\",\"initiator\",\"metadata\",\"mls\"],"
            "[\"header_integrity_validation_percent\",\"max_seen_control_message_ids_size\"],"
            "[\"Moderator\"],[\"group_list\",\"mls_participants\",\"next_msg_id\"]]\n");
  // Enumerations are persisted as numbers: both the direction and the session type read as 2 here.
  EXPECT_EQ(run("jq -c '[.version, .session_id, .direction, .config.session_type, "
                ".config.interval_ms, .config.metadata, .group_id, .last_mls_msg_id, .conn_id, "
                ".role.Moderator.mls_participants, .role.Moderator.next_msg_id]'" +
                f),
            "[1,7,2,2,1500,{},null,0,9,[],0]\n");
  // Compact: nothing between tokens.
  EXPECT_EQ(run("jq -c . " + f), record_json() + "\n");
}

TEST(PersistedRecord, NamesAreTheProtobufEncodingProtocWrites) {
  if (!have("protoc --version")) GTEST_SKIP() << "protoc is not installed";
  // The span given to decode only points into this string, so it needs a name that outlives the
  // call.
  const std::string json = record_json();
  auto record = PersistedSession::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  ASSERT_TRUE(record.has_value()) << record.error().chain();
  const auto group = proto::Name::with_id(proto::Name::from_strings("org", "ns", "group"), 77);
  // The names are built again from the parts record_json uses, not read from the record, so a
  // change there has to be repeated here.
  const struct {
    const char* field;
    const Bytes& bytes;
    proto::Name name;
  } kCases[] = {
      {"source", record->source,
       proto::Name::with_id(proto::Name::from_strings("org", "ns", "alice"), 0x1234)},
      {"destination", record->destination, group},
      {"control", record->control, proto::Name::with_id(group, 78)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    TempFile text(name_text_format(c.name));
    // protoc reads the text form on stdin and writes the binary form to stdout. PARLANX_PROTO_DIR
    // has to be a string literal, as it is joined to its neighbours at compile time.
    const std::string encoded = run("protoc --encode=dataplane.proto.v1.Name -I '" PARLANX_PROTO_DIR
                                    "' dataplane.proto < '" +
                                    text.path.string() + "'");
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.bytes);
  }
}

TEST(DerivedIds, MatchDebianXxhash) {
  // The absolute path picks the system's interpreter rather than another python3 found first on
  // PATH; the command below has to name the same one.
  if (!have("/usr/bin/python3 -c 'import xxhash'"))
    GTEST_SKIP() << "Debian's python3-xxhash is not installed";
  // Prints one line for each argument. Both kinds of id fold hashes from 2**128 - 51 up, but
  // differently: that hash gives identity 0 and channel id 2, and the highest, 2**128 - 1, gives
  // 50 and 52. The last column hashes the text followed by byte 0xff, which UTF-8 never contains,
  // as 16 hex digits padded with zeros.
  TempFile script(
      "import sys, xxhash\n"
      "for t in sys.argv[1:]:\n"
      "    b = t.encode()\n"
      "    h = xxhash.xxh3_128_intdigest(b, 0)\n"
      "    lim = 2**128 - 51\n"
      "    ident = h - lim if h >= lim else h\n"
      "    chans = []\n"
      "    for salt in (0, 1, 10):\n"
      "        c = xxhash.xxh3_128_intdigest(b, salt)\n"
      "        chans.append(str((c + 53) % 2**128 if c > 2**128 - 52 else c))\n"
      "    comp = format(xxhash.xxh64_intdigest(b + b'\\xff'), '016x')\n"
      "    print(ident, ' '.join(chans), comp)\n");
  // The text outside ASCII shows that both sides hash the UTF-8 bytes. No text may hold a single
  // quote, which would end the shell quoting below.
  const std::string texts[] = {"", "did:example:alice", "spiffe://org/ns/agent/data",
                               "ünïcödé/control"};
  std::string cmd = "/usr/bin/python3 '" + script.path.string() + "'";
  for (const auto& t : texts) cmd += " '" + t + "'";
  const std::string got = run(cmd);
  std::string want;
  for (const auto& t : texts) {
    // The line is put together in the order the script prints it: identity id, channel ids, then
    // the last 16 digits of the store name, after the 32 that substr skips.
    want += u128_text(identity_id_of(t));
    // The salts and their order have to match the script's loop.
    for (std::uint64_t salt : {0u, 1u, 10u}) want += " " + u128_text(channel_id_of(t, salt));
    // The store name is three such components; one component of the text as agent.
    want += " " + store_name_of(proto::Name::from_strings(t, t, t)).substr(32) + "\n";
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace parlanx::fabric::session
