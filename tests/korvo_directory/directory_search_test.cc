// Directory search through the fake `qdxctl`: the command lines, the environment, the reading
// of the search's listing and of each fetched record, and the reports on standard error.
#include <gtest/gtest.h>

#include "fixture.h"
#include "korvo_directory/member_source.h"

namespace parlanx::korvo_directory {
namespace {

using korvo_a2a::A2aBinding;
using nlohmann::json;
using testing::directory_record;
using testing::FakeDirectory;

// The limit of 20 turns up again as "--limit 20" in the expected search command.
DirectorySettings settings(std::optional<std::string> token = std::nullopt) {
  return DirectorySettings{"127.0.0.1:8888", std::move(token), 20};
}

// Passing 1 or another non-array as interfaces is possible; the value is stored under the key as
// given.
json card(const std::string& name, json interfaces) {
  return {{"name", name}, {"supportedInterfaces", std::move(interfaces)}};
}

// The search lists two of the three records, as the third is filed under another skill, so one
// search and two pulls make three runs. From cid-1 the kova URL loses its scheme and path and
// becomes "node-a:46357", while the JSONRPC interface supplies the A2A address and binding. cid-2
// has no name and no interfaces, which gives "(unnamed)" and empty fields.
TEST(DirectorySearch, RunsSearchThenOnePullPerRecord) {
  FakeDirectory dir;
  dir.add("cid-1", directory_record("did:key:z6MkOne",
                                    card("reviewer", {{{"url", "kova://node-a:46357/x"}},
                                                      {{"url", "http://10.0.0.5:9000"},
                                                       {"protocolBinding", "JSONRPC"}}})));
  dir.add("cid-2", directory_record("did:key:z6MkTwo", json{{"description", "no name"}}));
  dir.add("cid-other", directory_record("did:key:z6MkOther", card("x", json::array()), "other"));

  auto r = list_directory_adapters(kCoordinationSkill, settings());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (std::vector<MemberRecord>{
                    {"reviewer", "did:key:z6MkOne", "node-a:46357", "http://10.0.0.5:9000",
                     A2aBinding::JsonRpc},
                    {"(unnamed)", "did:key:z6MkTwo", {}, {}, {}},
                }));
  auto runs = dir.runs();
  // Stops the test here if a run is absent, because the lines below index the vector.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["argv"],
            json({"search", "--skill", "agent_orchestration/agent_coordination", "--limit", "20",
                  "--server-addr", "127.0.0.1:8888", "--output", "jsonl"}));
  EXPECT_EQ(runs[1]["argv"],
            json({"pull", "cid-1", "--server-addr", "127.0.0.1:8888", "--output", "json"}));
  EXPECT_EQ(runs[2]["argv"][1], "cid-2");
  for (const auto& run : runs) {
    EXPECT_EQ(run["env"], json::object());  // no token: no authentication variables
    EXPECT_EQ(run["stdin_empty"], true);
  }
}

// Both the search and the pull must carry the token, so the loop checks the two runs alike.
TEST(DirectorySearch, TokenReachesEveryRunAsGithubAuth) {
  FakeDirectory dir;
  dir.add("cid-1", directory_record("did:key:z", card("a", json::array())));
  auto r = search_directory("--author", "did:key:z", settings("ghp_secret"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto runs = dir.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"][1], "--author");
  for (const auto& run : runs)
    EXPECT_EQ(run["env"], json({{"DIRECTORY_CLIENT_AUTH_MODE", "github"},
                                {"DIRECTORY_CLIENT_GITHUB_TOKEN", "ghp_secret"}}));
  // The program's own environment is passed on unchanged when there is no token.
  dir.env().set("DIRECTORY_CLIENT_AUTH_MODE", "oidc");
  ASSERT_TRUE(search_directory("--author", "did:key:z", settings()).has_value());
  // The exact match also shows that the earlier token did not stay in this process's environment:
  // its variable is absent from the last run.
  EXPECT_EQ(dir.runs().back()["env"], json({{"DIRECTORY_CLIENT_AUTH_MODE", "oidc"}}));
}

TEST(DirectorySearch, ListingLinesAndIdentifiers) {
  FakeDirectory dir;
  for (const char* cid : {"a", "b c", "d"})
    dir.add(cid, directory_record(std::string("did:key:") + cid, card(cid, json::array())));
  dir.env().set("FAKE_QDXCTL_SEARCH_OUTPUT",
                "\n   \n\r\n  \"a\"  \r\n{\"cid\":\"x\"}\nbare\n\"b\\u0020c\"\n\"-rf\"\n\"d\"\n"
                "\"-x\\n[member_source] a\\u001b[2K\"");
  ::testing::internal::CaptureStderr();
  auto r = search_directory("--skill", "s", settings());
  // Capturing ends before the first ASSERT, which would otherwise return from the test with
  // standard error still redirected.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::vector<std::string> names;
  for (const auto& m : *r) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b c", "d"}));
  // An identifier that could pass for an option never reaches `qdxctl pull`.
  for (const auto& run : dir.runs()) EXPECT_NE(run["argv"][1], "-rf");
  // A record id cannot forge a report line or reach the terminal with escape sequences.
  EXPECT_EQ(err,
            "[member_source] failed to pull -rf: record identifier begins with \"-\"\n"
            "[member_source] failed to pull -x\\n[member_source] a\\x1b[2K: record identifier "
            "begins with \"-\"\n");
}

// The client's standard error becomes the error text as it stands, newlines included. An empty one
// still gives an error, with empty text, so callers must test the result and not the message. The
// invalid byte 0xff is replaced by U+FFFD, written here as ef bf bd.
TEST(DirectorySearch, SearchFailures) {
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  } kCases[] = {
      {"exit with stderr",
       {{"FAKE_QDXCTL_MODE", "fail"}, {"FAKE_QDXCTL_STDERR", "dial tcp: refused\nretry\n"}},
       "dial tcp: refused\nretry\n"},
      {"exit without stderr", {{"FAKE_QDXCTL_MODE", "fail"}, {"FAKE_QDXCTL_STDERR", ""}}, ""},
      {"invalid utf-8",
       {{"FAKE_QDXCTL_MODE", "fail"}, {"FAKE_QDXCTL_STDERR", "bad \xff"}},
       "bad \xef\xbf\xbd"},
      {"missing program",
       {{"KORVO_QDXCTL_BINARY", "/nonexistent/qdxctl"}},
       "qdxctl not found in PATH"},
      {"not runnable", {{"KORVO_QDXCTL_BINARY", PARLANX_FIXTURES_DIR}}, "qdxctl search failed: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case keeps one case's settings and runs apart from the next.
    FakeDirectory dir;
    for (const auto& [k, v] : c.env) dir.env().set(k, v);
    auto r = search_directory("--skill", "s", settings());
    ASSERT_FALSE(r.has_value());
    // The label is a const char*, so it is wrapped in a string_view to compare characters and not
    // pointers. This case checks a prefix because the rest of the message comes from the system.
    if (std::string_view(c.label) == "not runnable")
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.error);
  }
}

// PATH is looked up again on each search: the same process fails with one value and succeeds after
// the next. A search that finds nothing is a success with an empty list. The program name stays
// the bare "qdxctl" and is not replaced by the path where it was found.
TEST(DirectorySearch, BareNameIsFoundOnPath) {
  FakeDirectory dir;
  dir.env().unset("KORVO_QDXCTL_BINARY");
  dir.env().set("PATH", "/nonexistent");
  auto r = search_directory("--skill", "s", settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "qdxctl not found in PATH");
  dir.env().set("PATH", testing::fake_qdxctl_path().parent_path().string() + ":/usr/bin:/bin");
  r = search_directory("--skill", "s", settings());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(qdxctl_program(), "qdxctl");
  dir.env().set("KORVO_QDXCTL_BINARY", "/opt/q\xff");  // not UTF-8: the default name is used
  EXPECT_EQ(qdxctl_program(), "qdxctl");
  dir.env().set("KORVO_QDXCTL_BINARY", "");  // an empty value is used as it is
  EXPECT_EQ(qdxctl_program(), "");
}

// Records that cannot be fetched or read are reported and left out; the others come back in
// search order.
TEST(DirectorySearch, BadRecordsAreReportedAndSkipped) {
  FakeDirectory dir;
  // Builds a readable record whose card has no interfaces, so the author is what varies.
  auto good = [](const std::string& did) {
    return directory_record(did, card("ok", json::array()));
  };
  dir.add("good-1", good("did:key:same"));
  // Sets the listing by hand: it can name "missing", which is never added, and it fixes the order
  // of the results independently of the order of the add calls.
  dir.env().set("FAKE_QDXCTL_SEARCH_OUTPUT",
                "\"good-1\"\n\"missing\"\n\"two-values\"\n\"no-authors\"\n\"num-first\"\n"
                "\"two-modules\"\n\"good-2\"\n");
  // Two JSON values in one record are refused. The first ends at column 2 and the second starts at
  // column 4, the position named in the expected report.
  dir.add("two-values", "{} {}");
  // The modules come from a readable record, so the empty author list is the sole reason to skip
  // this one.
  dir.add(
      "no-authors",
      json({{"authors", json::array()}, {"modules", directory_record("x", 1)["modules"]}}).dump());
  // Just the first author is considered: the valid DID behind the number 1 does not rescue the
  // record.
  dir.add("num-first",
          json({{"authors", {1, "did:key:z"}}, {"modules", directory_record("x", 1)["modules"]}})
              .dump());
  // The first integration/a2a module decides. It has no card_data, so the record is skipped
  // although the second module has some.
  dir.add("two-modules", json({{"authors", {"did:key:z"}},
                               {"modules",
                                {{{"name", "integration/a2a"}, {"data", {{"other", 1}}}},
                                 {{"name", "integration/a2a"}, {"data", {{"card_data", 1}}}}}}})
                             .dump());
  // The counterpart of num-first: a number after a valid first author does no harm.
  dir.add("good-2", json({{"authors", {"did:key:same", 5}},
                          {"modules", directory_record("x", card("ok", json::array()))["modules"]}})
                        .dump());
  ::testing::internal::CaptureStderr();
  auto r = search_directory("--skill", "s", settings());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Records are not merged by DID, so a caller can meet the same DID twice.
  ASSERT_EQ(r->size(), 2u);  // two members with the same DID, in search order
  EXPECT_EQ((*r)[0].did, "did:key:same");
  EXPECT_EQ((*r)[1].did, "did:key:same");
  const std::string skipped = ": no DID (authors) or integration/a2a card \u2014 skipped\n";
  // The newline that ends the client's message is printed as a backslash and n, which keeps each
  // report on one line. The reports follow the listing's order too.
  EXPECT_EQ(err,
            "[member_source] failed to pull missing: qdxctl: record missing not found\\n\n"
            "[member_source] failed to pull two-values: parse pulled record: trailing "
            "characters at line 1 column 4\n"
            "[member_source] no-authors" +
                skipped + "[member_source] num-first" + skipped + "[member_source] two-modules" +
                skipped);
}

// Reads records directly, without a client. A card_data of null still counts as a card, and the
// member is then "(unnamed)"; a numeric name gets the same fallback, but an empty string is kept
// as the name. An unrelated module ahead of the first integration/a2a one is passed over.
TEST(DirectorySearch, RecordInterpretation) {
  const struct {
    const char* label;
    json record;
    // An empty optional means the record yields no member; the search reports such a record as
    // skipped.
    std::optional<MemberRecord> want;
  } kCases[] = {
      {"card null",
       {{"authors", {"d:1"}},
        {"modules", {{{"name", "integration/a2a"}, {"data", {{"card_data", nullptr}}}}}}},
       MemberRecord{"(unnamed)", "d:1", {}, {}, {}}},
      {"empty name kept", directory_record("d:1", {{"name", ""}}),
       MemberRecord{"", "d:1", {}, {}, {}}},
      {"numeric name", directory_record("d:1", {{"name", 5}}),
       MemberRecord{"(unnamed)", "d:1", {}, {}, {}}},
      {"first a2a module wins over later",
       {{"authors", {"d:1"}},
        {"modules",
         {{{"name", "other"}},
          {{"name", "integration/a2a"}, {"data", {{"card_data", {{"name", "first"}}}}}},
          {{"name", "integration/a2a"}, {"data", {{"card_data", {{"name", "2nd"}}}}}}}}},
       MemberRecord{"first", "d:1", {}, {}, {}}},
      {"name is case-sensitive",
       {{"authors", {"d:1"}},
        {"modules", {{{"name", "Integration/A2A"}, {"data", {{"card_data", 1}}}}}}},
       std::nullopt},
      {"modules not an array", {{"authors", {"d:1"}}, {"modules", json::object()}}, std::nullopt},
      {"authors a string", {{"authors", "d:1"}, {"modules", json::array()}}, std::nullopt},
      {"not an object", json::array(), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(member_from_directory_record(c.record), c.want);
  }
}

TEST(DirectorySearch, CardInterfaces) {
  const struct {
    const char* label;
    json interfaces;
    std::optional<std::string> kova;
    std::optional<CardLocator> a2a;
  } kCases[] = {
      {"kova with path",
       {{{"url", "kova://node-a:46357/vexmar/korvo/reviewer-a2a"}}},
       "node-a:46357",
       {}},
      {"first kova wins", {{{"url", "kova://a:1"}}, {{"url", "kova://b:2"}}}, "a:1", {}},
      {"bare kova scheme", {{{"url", "kova://"}}}, "", {}},
      {"upper-case scheme is not fabric",
       {{{"url", "KOVA://a:1"}, {"protocolBinding", "grpc"}}},
       {},
       CardLocator{A2aBinding::Grpc, "KOVA://a:1"}},
      {"jsonrpc",
       {{{"url", "http://10.0.0.5:9000"}, {"protocolBinding", "JSONRPC"}}},
       {},
       CardLocator{A2aBinding::JsonRpc, "http://10.0.0.5:9000"}},
      {"scheme added",
       {{{"url", "10.0.0.5:9000"}, {"protocolBinding", "grpc"}}},
       {},
       CardLocator{A2aBinding::Grpc, "http://10.0.0.5:9000"}},
      {"https without binding",
       {{{"url", "https://10.0.0.5/a2a"}}},
       {},
       CardLocator{A2aBinding::Grpc, "https://10.0.0.5/a2a"}},
      {"empty binding, http",
       {{{"url", "http://h"}, {"protocolBinding", ""}}},
       {},
       CardLocator{A2aBinding::Grpc, "http://h"}},
      {"numeric binding, http",
       {{{"url", "http://h"}, {"protocolBinding", 3}}},
       {},
       CardLocator{A2aBinding::Grpc, "http://h"}},
      {"no binding, no scheme", {{{"url", "10.0.0.5:9000"}}}, {}, {}},
      {"fabric binding",
       {{{"url", "http://10.0.0.5:9000"}, {"protocolBinding", "KOVARPC"}}},
       {},
       {}},
      {"unknown binding",
       {{{"url", "http://10.0.0.5:9000"}, {"protocolBinding", "carrier-pigeon"}}},
       {},
       {}},
      {"later interface qualifies",
       {{{"url", 5}}, {{"url", "x"}}, {{"url", " http://h"}, {"protocolBinding", " REST "}}},
       {},
       CardLocator{A2aBinding::HttpJson, " http://h"}},
      {"not an array", json::object(), {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Both readers run on each case, so a kova URL without a binding is also shown not to pass as
    // an A2A address.
    EXPECT_EQ(card_kova_endpoint(c.interfaces), c.kova);
    EXPECT_EQ(card_a2a_locator(c.interfaces), c.a2a);
  }
}

}  // namespace
}  // namespace parlanx::korvo_directory
