// The `list` command: its lines, the local listing with stale records removed, the directory
// listing through the fake `qdxctl`, and the same through the built program.
#include "cli/commands/list.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json/document.h"
#include "korvo_directory/local_registry.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/scoped_env.h"

namespace parlanx::cli {
namespace {

namespace fs = std::filesystem;
using korvo_a2a::A2aBinding;
using korvo_directory::LocalAdapterRecord;
using korvo_directory::MemberRecord;
using nlohmann::json;

// Checks the list command at three depths: formatting one record, calling run_list_command in this
// process with standard output captured, and running the built program. ListFixture points the
// environment at a scratch directory that holds the local registry, the fake directory client's
// store and its log. Tests first put records there, then list, then compare the output and read
// the fake's log through runs(). In-process tests use this process's environment directly, while
// ListProgram hands a chosen part of it to its child.
const fs::path kFakeQdxctlDir = fs::path(PARLANX_FIXTURES_DIR) / "qdxctl";

// The pid of a process that has ended.
std::uint32_t ended_pid() {
  platform::Command cmd("/bin/true");
  auto child = platform::Child::spawn(cmd);
  EXPECT_TRUE(child.has_value());
  // The pid is taken while the child is still held, and then waited for. Until it is reaped, an
  // ended child remains a zombie, which still counts as an existing process when its pid is
  // probed.
  std::uint32_t pid = child->pid();
  (void)child->wait();
  return pid;
}

TEST(ListCommand, RecordLine) {
  const struct {
    const char* label;
    MemberRecord member;
    std::string line;
  } kCases[] = {
      {"fabric and grpc",
       {"reviewer", "did:key:z6MkR", "127.0.0.1:47357", "http://127.0.0.1:50051", A2aBinding::Grpc},
       "reviewer  did=did:key:z6MkR  kova://127.0.0.1:47357  grpc://127.0.0.1:50051"},
      {"no address",
       {"reviewer", "did:key:z6MkR", "", {}, {}},
       "reviewer  did=did:key:z6MkR  (no A2A address)"},
      {"https url",
       {"r", "d", {}, "https://h/a2a/", A2aBinding::JsonRpc},
       "r  did=d  JSONRPC https://h/a2a"},
      // A record cannot forge a second line nor reach the terminal with escape sequences.
      {"control characters",
       {"r\nevil  did=did:key:zEvil", "d\x1b[2K", "", "http://h/\r\x07", A2aBinding::Grpc},
       "r\\nevil  did=did:key:zEvil  did=d\\x1b[2K  grpc://h/\\r\\x07"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(print_adapter_record_line(c.member), c.line);
  }
}

// A scratch directory with a registry (through KORVO_TMP_DIR) and a store for the fake
// directory client, whose environment is restored at the end.
class ListFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "parlanx-list-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // add_record opens its files with ofstream, which creates no directories, so the store must
    // exist beforehand.
    fs::create_directories(dir_ / "store");
    env_.set("KORVO_TMP_DIR", dir_.string());
    // The fake directory client in place of the real one, which would reach a real directory.
    env_.set("KORVO_QDXCTL_BINARY", (kFakeQdxctlDir / "qdxctl").string());
    env_.set("FAKE_QDXCTL_STORE", (dir_ / "store").string());
    env_.set("FAKE_QDXCTL_LOG", (dir_ / "qdxctl.log").string());
    // A mode inherited from the surrounding environment would change how the fake answers, so each
    // test starts without one.
    env_.unset("FAKE_QDXCTL_MODE");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Must match the directory the command derives from KORVO_TMP_DIR. The fixture does not create
  // it, so a test begins with no registry at all.
  fs::path registry() const { return dir_ / "parlanx-local"; }
  // The index is opened for appending so that earlier ids stay in it. Adding the same cid twice
  // would replace its record but list the id two times.
  void add_record(const std::string& cid, const json& record) {
    std::ofstream(dir_ / "store" / (cid + ".json")) << record.dump();
    std::ofstream(dir_ / "store" / "index", std::ios::app) << cid << "\n";
  }
  // nlohmann::json reads a brace list as an object when every element is a pair that starts with a
  // string, and otherwise as an array. The extra braces around the module and the skill therefore
  // make arrays of one object, and {did} becomes an array of one string. The skill name is the one
  // the command searches for.
  static json directory_record(const std::string& did, const json& card) {
    return {{"authors", {did}},
            {"modules", {{{"name", "integration/a2a"}, {"data", {{"card_data", card}}}}}},
            {"skills", {{{"name", "agent_orchestration/agent_coordination"}}}}};
  }
  // Returns one JSON object per run of the fake, in order. With no log the result is empty, which
  // is how a test proves that the directory was not asked. A line that is not JSON throws and
  // fails the test.
  std::vector<json> runs() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "qdxctl.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  test_support::ScopedEnv env_;
  fs::path dir_;
};

using ListCommandLocal = ListFixture;

TEST_F(ListCommandLocal, ShowsLiveRecordsAndDeletesDeadOnes) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run_list_command({.local = true, .dir_server = "unused"}).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kNoLocalAdapters);

  // The test's own pid is certain to be alive while the listing runs, so these records must be
  // kept.
  const auto me = platform::current_pid();
  // zed is registered before alpha but expected after it, which shows that the output is sorted by
  // name and not by registration.
  ASSERT_TRUE(korvo_directory::register_local_adapter(
                  registry(),
                  {"zed", "did:key:z6MkZ", "", "http://127.0.0.1:50051", A2aBinding::HttpJson, me})
                  .has_value());
  ASSERT_TRUE(korvo_directory::register_local_adapter(
                  registry(), {"alpha", "did:key:z6MkA", "127.0.0.1:47357",
                               "http://127.0.0.1:50052", A2aBinding::Grpc, me})
                  .has_value());
  // This record has a usable address, so its ended process is the sole reason to drop it. The call
  // returns the path of the file, used below to check that listing deletes it from disk.
  auto stale = korvo_directory::register_local_adapter(
      registry(), {"gone", "did:key:z6MkG", "127.0.0.1:1", "", A2aBinding::Grpc, ended_pid()});
  ASSERT_TRUE(stale.has_value());

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run_list_command({.local = true, .dir_server = "unused"}).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Local parlanx adapters:\n"
            "alpha  did=did:key:z6MkA  kova://127.0.0.1:47357  grpc://127.0.0.1:50052\n"
            "zed  did=did:key:z6MkZ  http+json://127.0.0.1:50051\n");
  EXPECT_FALSE(fs::exists(*stale));
  EXPECT_TRUE(runs().empty());  // a local listing never asks the directory
}

TEST_F(ListCommandLocal, UnreadableRegistryFails) {
  // A plain file where the directory should be makes reading fail. This differs from a missing
  // registry, which counts as having no adapters.
  std::ofstream(registry()) << "not a directory";
  auto r = run_list_command({.local = true, .dir_server = "unused"});
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the rest is the reason reported for the failed read.
  EXPECT_TRUE(r.error().text().starts_with("local discovery failed: read local adapter registry " +
                                           registry().string() + ": "))
      << r.error().text();
}

using ListCommandDirectory = ListFixture;

TEST_F(ListCommandDirectory, ListsTheDirectoryMembers) {
  add_record("cid-1", directory_record(
                          "did:key:z6MkR",
                          {{"name", "reviewer"},
                           {"supportedInterfaces",
                            {{{"url", "kova://node-a:46357/vexmar/korvo/reviewer-a2a"}},
                             {{"url", "http://10.0.0.5:9000"}, {"protocolBinding", "JSONRPC"}}}}}));
  // An empty card still gives a line: the name falls back to "(unnamed)" and the DID comes from
  // the record's authors.
  add_record("cid-2", directory_record("did:key:z6MkB", json::object()));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(
      run_list_command({.dir_server = "127.0.0.1:8888", .gh_token = "ghp_secret"}).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Searching Quelldex (127.0.0.1:8888) for parlanx adapters...\n\n"
            "reviewer  did=did:key:z6MkR  kova://node-a:46357  jsonrpc://10.0.0.5:9000\n"
            "(unnamed)  did=did:key:z6MkB  (no A2A address)\n");
  auto log = runs();
  // The search comes first, followed by two more runs, as many as there are stored records.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["argv"],
            json({"search", "--skill", "agent_orchestration/agent_coordination", "--limit", "20",
                  "--server-addr", "127.0.0.1:8888", "--output", "jsonl"}));
  // Every run must receive the token through its environment. The exact argument list above also
  // shows that the search does not carry it on its command line, where other processes could read
  // it.
  for (const auto& run : log) EXPECT_EQ(run["env"]["DIRECTORY_CLIENT_GITHUB_TOKEN"], "ghp_secret");
}

TEST_F(ListCommandDirectory, EmptyAndFailedSearches) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run_list_command({.dir_server = "dir:443"}).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Searching Quelldex (dir:443) for parlanx adapters...\n\n" +
                std::string(kNoDirectoryAdapters));
  // Without a token the variable must be left out altogether, not passed as an empty value. at()
  // throws if the fake never ran, where indexing an empty vector would be undefined.
  EXPECT_EQ(runs().at(0)["env"], json::object());

  env_.set("FAKE_QDXCTL_MODE", "fail");
  // The line end in the fake's message must come back escaped, as a backslash and an n, so that
  // the error stays on one line. The heading is printed before the search and so appears even when
  // the search fails.
  env_.set("FAKE_QDXCTL_STDERR", "connection refused\n");
  ::testing::internal::CaptureStdout();
  auto r = run_list_command({.dir_server = "dir:443"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Searching Quelldex (dir:443) for parlanx adapters...\n\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "QDX search failed: connection refused\\n");
}

// The built program, as a user runs it.
class ListProgram : public ListFixture {
 protected:
  platform::Output run(std::vector<std::string> args, bool qdxctl_on_path = true) {
    platform::Command cmd(PARLANX_PROGRAM, std::move(args));
    cmd.clear_env();
    std::string path = "/usr/bin:/bin";
    if (qdxctl_on_path) path = kFakeQdxctlDir.string() + ":" + path;
    cmd.set_env("PATH", path);
    // The child's environment was cleared, so it sees just these variables, and those that are
    // unset are skipped. KORVO_QDXCTL_BINARY is left out on purpose: the program then has to find
    // qdxctl on PATH, which is what qdxctl_on_path switches.
    for (const char* k : {"KORVO_TMP_DIR", "FAKE_QDXCTL_STORE", "FAKE_QDXCTL_LOG",
                          "FAKE_QDXCTL_MODE", "FAKE_QDXCTL_STDERR"})
      if (const char* v = std::getenv(k)) cmd.set_env(k, v);
    cmd.set_env("NO_COLOR", "1");
    auto out = platform::run(cmd);
    EXPECT_TRUE(out.has_value());
    // If the program could not be run, the expectation above has already failed, and an empty
    // result lets the test go on without reading a missing value.
    return out ? *std::move(out) : platform::Output{};
  }
};

TEST_F(ListProgram, LocalListing) {
  auto out = run({"list", "--local"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.stdout_data, kNoLocalAdapters);

  // This test process stands in for a running listener.
  ASSERT_TRUE(korvo_directory::register_local_adapter(
                  registry(), {"builder", "did:key:z6MkB", "127.0.0.1:47357", "", A2aBinding::Grpc,
                               platform::current_pid()})
                  .has_value());
  // A record with no address cannot be written; one written by hand is listed as such.
  std::ofstream(registry() / "bare-1.json")
      << R"({"name":"bare","did":"did:key:z6MkBare","pid":1})";
  auto dead = ended_pid();
  // Registering builder beforehand means that the registry directory exists by the time files are
  // written into it by hand.
  auto stale = registry() / ("gone-" + std::to_string(dead) + ".json");
  std::ofstream(stale) << R"({"name":"gone","did":"did:key:g","kova_endpoint":"h:1","pid":)" +
                              std::to_string(dead) + "}";
  out = run({"list", "--local"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  // The bare record names pid 1, which is always running on a Unix system, so it is kept although
  // this test did not start that process.
  EXPECT_EQ(out.stdout_data,
            "Local parlanx adapters:\n"
            "bare  did=did:key:z6MkBare  (no A2A address)\n"
            "builder  did=did:key:z6MkB  kova://127.0.0.1:47357\n");
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(ListProgram, DirectoryListing) {
  add_record("cid-1", directory_record("did:key:z6MkR", {{"name", "reviewer"}}));
  auto out = run({"list", "--dir-server", "127.0.0.1:8888"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_EQ(out.stdout_data,
            "Searching Quelldex (127.0.0.1:8888) for parlanx adapters...\n\n"
            "reviewer  did=did:key:z6MkR  (no A2A address)\n");

  // The same search with the fake's directory off PATH. The heading still goes to standard output
  // and the error to standard error, so the two streams are checked apart.
  out = run({"list", "--dir-server", "127.0.0.1:8888"}, /*qdxctl_on_path=*/false);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.stdout_data, "Searching Quelldex (127.0.0.1:8888) for parlanx adapters...\n\n");
  EXPECT_EQ(out.stderr_data, "error: QDX search failed: qdxctl not found in PATH\n");
}

}  // namespace
}  // namespace parlanx::cli
