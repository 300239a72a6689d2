// Directory publishing: the record built around an agent card, and the push through the fake
// `qdxctl` with its temporary file.
#include <gtest/gtest.h>

#include "fixture.h"
#include "korvo_directory/dir_registry.h"
#include "korvo_directory/member_source.h"

namespace parlanx::korvo_directory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeDirectory;
using testing::TempDir;

// The sum is in nanoseconds and a clock may tick more coarsely, so it is cast explicitly to the
// clock's own duration, which a time_point needs for a conversion that can lose digits. Negative
// seconds give times before 1970.
std::chrono::system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Trailing zeros of the fraction are dropped, and with them the point when nothing is left:
// 500000000 ns gives ".5", 120 ns is 000000120 in nine digits and gives ".00000012". One second
// before the epoch has to land on the previous day, at 23:59:59.
TEST(DirectoryPublish, RecordTime) {
  const struct {
    std::chrono::system_clock::time_point t;
    std::string text;
  } kCases[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(1765843200), "2025-12-16T00:00:00Z"},
      {at(1765843200, 500000000), "2025-12-16T00:00:00.5Z"},
      {at(1765843261, 120), "2025-12-16T00:01:01.00000012Z"},
      {at(-1), "1969-12-31T23:59:59Z"},
      // The clock's range ends in 2262, well before the year 9999 that the format allows.
      {std::chrono::system_clock::time_point::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_record_time(c.t), c.text);
  }
}

// Comparing the whole dump also pins the key order: json sorts object keys, so "zeta" given as b,
// a comes out as a, b. The card is embedded in full, but of its three skills just the one with a
// string id reaches the record's own list.
TEST(DirectoryPublish, RecordAroundTheCard) {
  json card = {{"name", "reviewer"},
               {"description", "reviews code"},
               {"version", "1.2.3"},
               {"zeta", {{"b", 1}, {"a", 2}}},
               {"skills", {{{"id", "code-review"}}, {{"name", "only a name"}}, {{"id", 7}}}}};
  // A fixed time is passed in so that "created_at" can be compared as text.
  auto record = build_directory_record(card, "did:key:z6MkR", at(1765843200, 500000000));
  EXPECT_EQ(record.dump(2), R"({
  "authors": [
    "did:key:z6MkR"
  ],
  "created_at": "2025-12-16T00:00:00.5Z",
  "description": "reviews code",
  "modules": [
    {
      "data": {
        "card_data": {
          "description": "reviews code",
          "name": "reviewer",
          "skills": [
            {
              "id": "code-review"
            },
            {
              "name": "only a name"
            },
            {
              "id": 7
            }
          ],
          "version": "1.2.3",
          "zeta": {
            "a": 2,
            "b": 1
          }
        },
        "card_schema_version": "v1.0.0"
      },
      "name": "integration/a2a"
    }
  ],
  "name": "reviewer",
  "schema_version": "1.0.0",
  "skills": [
    {
      "name": "code-review"
    }
  ],
  "version": "1.2.3"
})");
  // What the search side reads back out of it.
  auto member = member_from_directory_record(record);
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(member->did, "did:key:z6MkR");
  EXPECT_EQ(member->name, "reviewer");
}

// A field that is absent or of the wrong type gets its default, and no DID gives an empty author
// list, not a null entry. The card itself is still embedded untouched, even when it is the array
// [1, 2].
TEST(DirectoryPublish, CardDefaults) {
  const struct {
    const char* label;
    json card;
  } kCases[] = {{"empty object", json::object()},
                {"numeric fields", {{"name", 5}, {"version", 1}, {"skills", "x"}}},
                {"not an object", json::array({1, 2})}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto r = build_directory_record(c.card, std::nullopt, at(0));
    EXPECT_EQ(r["name"], "agent");
    EXPECT_EQ(r["description"], "");
    EXPECT_EQ(r["version"], "0.0.0");
    EXPECT_EQ(r["authors"], json::array());
    EXPECT_EQ(r["skills"], json::array());
    EXPECT_EQ(r["modules"][0]["data"]["card_data"], c.card);
  }
}

// Points the runtime directory at "run" inside the test's own directory and does not create it, so
// a successful push has to make it.
class Publish : public ::testing::Test {
 protected:
  void SetUp() override { dir_.env().set("XDG_RUNTIME_DIR", (tmp_.path() / "run").string()); }
  // The temporary files left in the private directory.
  std::size_t leftovers() const {
    // A directory that was never made counts as zero; iterating over a missing path would throw.
    std::size_t n = 0;
    if (fs::exists(tmp_.path() / "run"))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp_.path() / "run")) ++n;
    return n;
  }
  TempDir tmp_;
  FakeDirectory dir_;
  json record_ = build_directory_record({{"name", "reviewer"}}, "did:key:z6MkR");
};

TEST_F(Publish, PushesThePrettyRecordAndGivesTheCid) {
  dir_.env().set("FAKE_QDXCTL_PUSH_PAD", "1");
  auto cid = publish_directory_record(record_, "127.0.0.1:8888", "ghp_secret");
  ASSERT_TRUE(cid.has_value()) << cid.error().text();
  EXPECT_TRUE(cid->starts_with("bafy"));
  // Searches the whole text, so padding left at either end of the client's output fails here.
  EXPECT_EQ(cid->find_first_of(" \n"), std::string::npos);
  auto runs = dir_.runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& argv = runs[0]["argv"];
  // argv is a const json, whose operator[] does not check the index, so the size is asserted
  // before the elements are read.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], "push");
  std::string file = argv[1];
  EXPECT_EQ(fs::path(file).parent_path(), tmp_.path() / "run");
  EXPECT_TRUE(fs::path(file).filename().string().starts_with("parlanx-uvra-"));
  EXPECT_EQ(json({argv[2], argv[3], argv[4], argv[5]}),
            json({"--server-addr", "127.0.0.1:8888", "--output", "raw"}));
  // The run log is the place to see what was pushed, because the temporary file is gone once the
  // call returns.
  EXPECT_EQ(runs[0]["pushed"], record_.dump(2));
  // The token travels in the client's environment; the six arguments checked above do not contain
  // it.
  EXPECT_EQ(runs[0]["env"], json({{"DIRECTORY_CLIENT_AUTH_MODE", "github"},
                                  {"DIRECTORY_CLIENT_GITHUB_TOKEN", "ghp_secret"}}));
  EXPECT_EQ(leftovers(), 0u);

  // The pushed record is found again by the search.
  auto found = search_directory("--author", "did:key:z6MkR", {"127.0.0.1:8888", std::nullopt, 5});
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "reviewer");
}

// The expected text is a prefix, since the message for a client that cannot be run ends in a
// reason from the system. Each failure must also remove the temporary file, and just the missing
// client counts as not found.
TEST_F(Publish, Failures) {
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    std::string text;
    bool not_found;
  } kCases[] = {
      {"client fails",
       {{"FAKE_QDXCTL_MODE", "fail"}, {"FAKE_QDXCTL_STDERR", "denied\nby server\n"}},
       "qdxctl publish failed: denied\nby server\n",
       false},
      {"client missing",
       {{"KORVO_QDXCTL_BINARY", "/nonexistent/qdxctl"}},
       "qdxctl not found in PATH. Install the directory client and put `qdxctl` on PATH, or name "
       "its path with KORVO_QDXCTL_BINARY.",
       true},
      {"client not runnable",
       {{"KORVO_QDXCTL_BINARY", PARLANX_FIXTURES_DIR}},
       "qdxctl publish failed: ",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Declared inside the loop, so each case gets its own object, ended before the next case
    // begins.
    testing::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    auto r = publish_directory_record(record_, "s", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().is_not_found(), c.not_found);
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
    EXPECT_EQ(leftovers(), 0u);
  }
}

// "missing" does not exist, so "run" cannot be made beneath it. The file is written before the
// client starts, which is why the run log stays empty.
TEST_F(Publish, UnwritableTemporaryDirectoryRunsNoClient) {
  dir_.env().set("XDG_RUNTIME_DIR", (tmp_.path() / "missing" / "run").string());
  auto r = publish_directory_record(record_, "s", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("qdxctl publish failed: write temp file: "))
      << r.error().text();
  // Asserted first because the next line indexes the chain; the single cause must also close the
  // message, after a colon.
  ASSERT_EQ(r.error().cause_chain().size(), 1u);
  EXPECT_TRUE(r.error().text().ends_with(": " + r.error().cause_chain()[0])) << r.error().text();
  EXPECT_TRUE(dir_.runs().empty());
}

// The byte 0xff cannot occur in UTF-8, so dumping the record fails. That has to come back as an
// error value, with no client started.
TEST_F(Publish, RecordThatIsNotUtf8IsASerializationError) {
  auto r = publish_directory_record(json{{"name", "\xff"}}, "s", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("UVRA serialization failed: ")) << r.error().text();
  EXPECT_TRUE(dir_.runs().empty());
}

}  // namespace
}  // namespace parlanx::korvo_directory
