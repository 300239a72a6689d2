// The local adapter registry: record files written, read back, filtered, expired and matched.
#include "korvo_directory/local_registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/env.h"
#include "platform/process.h"

namespace parlanx::korvo_directory {
namespace {

namespace fs = std::filesystem;
namespace record_json = common::json;
using korvo_a2a::A2aBinding;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// The pid of a process that has ended and been reaped.
std::uint32_t ended_pid() {
  // The child leaves through _exit, which skips the exit handlers and stream flushing it inherited
  // from the test process, so no buffered test output appears twice.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Waiting for the child also reaps it, which takes its entry out of the process table. After
  // that the kernel may give the number to a new process, so the pid stands for a dead process
  // only until it is reused.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

// The record carries the test process's own pid, so it counts as live for as long as the test
// runs. It has a kova_endpoint and no a2a_url, since one address is enough to register.
LocalAdapterRecord live_record(std::string name, std::string did = "did:key:z6MkLive") {
  LocalAdapterRecord r;
  r.name = std::move(name);
  r.did = std::move(did);
  r.kova_endpoint = "127.0.0.1:47357";
  r.pid = platform::current_pid();
  return r;
}

// The limits sit side by side in the table: 64 characters pass and 65 fail, a dash may end a name
// but not begin it, and a lone underscore will do. Dots, slashes, blanks and non-ASCII bytes are
// refused; the name becomes the first part of the lease's file name.
TEST(LocalRegistry, SafeAgentNames) {
  const struct {
    std::string name;
    bool safe;
  } kCases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"a-b_C9", true},
      {"-x", false},
      {"a.b", false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"x-", true},
      {"_", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_agent_name(c.name), c.safe);
  }
}

TEST(LocalRegistry, DirectoryFollowsKorvoTmpDir) {
  ScopedEnv env;
  env.set("KORVO_TMP_DIR", "/srv/shared");
  EXPECT_EQ(local_registry_dir(), fs::path("/srv/shared/parlanx-local"));
  // Set but empty is not the same as unset. The empty value is still used as the base, which
  // leaves the relative path parlanx-local, and only the unset variable below lets XDG_RUNTIME_DIR
  // decide.
  env.set("KORVO_TMP_DIR", "");
  EXPECT_EQ(local_registry_dir(), fs::path("parlanx-local"));
  env.unset("KORVO_TMP_DIR");
  env.set("XDG_RUNTIME_DIR", "/run/user/4242");
  EXPECT_EQ(local_registry_dir(), fs::path("/run/user/4242/parlanx-local"));
}

TEST(LocalRegistry, WritesThePrettyRecordFile) {
  TempDir tmp;
  LocalAdapterRecord r;
  r.name = "builder";
  r.did = "did:key:z6MkB\x1b\xc3\xa9";
  r.a2a_url = "http://127.0.0.1:50051";
  r.a2a_binding = A2aBinding::JsonRpc;
  r.pid = 4242;
  auto path = register_local_adapter(tmp.path() / "reg", r);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  // The lease is named after the record's name and pid, so builder with pid 4242 gives
  // builder-4242.json. Two processes may therefore hold leases under one name.
  EXPECT_EQ(*path, tmp.path() / "reg" / "builder-4242.json");
  // The comparison is byte for byte: two-space indent, fixed field order, no newline at the end,
  // and an empty kova_endpoint written out instead of left off.
  EXPECT_EQ(read_text(*path),
            "{\n  \"name\": \"builder\",\n  \"did\": \"did:key:z6MkB\\u001b\xc3\xa9\",\n"
            "  \"kova_endpoint\": \"\",\n  \"a2a_url\": \"http://127.0.0.1:50051\",\n"
            "  \"a2a_binding\": \"JSONRPC\",\n  \"pid\": 4242\n}");
  // Registering again overwrites the lease, and the file reads back as written.
  r.a2a_url = "http://127.0.0.1:50052";
  // Name and pid are unchanged, so this write lands on the same path. That is why the path from
  // the first call can be read back below to see the new URL.
  ASSERT_TRUE(register_local_adapter(tmp.path() / "reg", r).has_value());
  auto back = record_json::from_text<LocalAdapterRecord>(read_text(*path));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, r);
  // Nothing but the lease is left in the directory (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "reg"), fs::directory_iterator()), 1);
}

// Each case changes a valid live record just enough to break one rule. The case without a DID has
// both addresses, which shows that an address does not make up for a missing DID.
TEST(LocalRegistry, RefusesInvalidRecords) {
  TempDir tmp;
  auto base = live_record("ok");
  const struct {
    const char* label;
    std::string name, did, kova, url;
    std::string error;
  } kCases[] = {
      {"unsafe name", "a.b", "did:key:z", "h:1", "", "unsafe agent name 'a.b'"},
      {"no address", "ok", "did:key:z", "", "",
       "local adapter record needs a DID and kova_endpoint or a2a_url"},
      {"no DID", "ok", "", "h:1", "http://h:2",
       "local adapter record needs a DID and kova_endpoint or a2a_url"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto r = base;
    r.name = c.name;
    r.did = c.did;
    r.kova_endpoint = c.kova;
    r.a2a_url = c.url;
    auto result = register_local_adapter(tmp.path() / "reg", r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
  // None of the refused calls may have created the registry directory, so the record has to be
  // checked before the file system is touched.
  EXPECT_FALSE(fs::exists(tmp.path() / "reg"));

  // A DID and only a URL is enough.
  base.kova_endpoint.clear();
  base.a2a_url = "http://127.0.0.1:9";
  EXPECT_TRUE(register_local_adapter(tmp.path() / "reg", base).has_value());
}

// Three stages can fail, each with its own opening words: creating the directory, writing the
// lease and turning the record into JSON.
TEST(LocalRegistry, WriteFailuresNameThePath) {
  TempDir tmp;
  // A regular file stands where a parent directory is needed, so creating the registry fails even
  // for root, which a permission bit would not ensure.
  write_text(tmp.path() / "file", "x");
  auto r = register_local_adapter(tmp.path() / "file" / "reg", live_record("a"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("create local adapter registry " +
                                           (tmp.path() / "file" / "reg").string() + ": "))
      << r.error().text();
  // The system's failure is kept as the cause: the text ends with it.
  ASSERT_EQ(r.error().cause_chain().size(), 1u);
  EXPECT_TRUE(r.error().text().ends_with(": " + r.error().cause_chain()[0])) << r.error().text();

  // A directory takes the exact path the lease would have, name and current pid included. The
  // registry directory itself is fine, so the failure comes from the write step.
  fs::create_directories(tmp.path() / "reg" /
                         ("a-" + std::to_string(platform::current_pid()) + ".json"));
  r = register_local_adapter(tmp.path() / "reg", live_record("a"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("write local adapter lease ")) << r.error().text();

  // The byte 0xff never occurs in valid UTF-8, so the DID is not empty and passes the record check
  // but cannot be serialized as JSON.
  auto bad = live_record("b", "did:key:\xff");
  r = register_local_adapter(tmp.path() / "reg", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("serialize local adapter record: ")) << r.error().text();
}

TEST(LocalRegistry, DefaultDirectoryIsPrivate) {
  TempDir tmp;
  ScopedEnv env;
  env.unset("KORVO_TMP_DIR");
  // The run directory does not exist yet, so registering has to create it along with parlanx-local
  // inside it.
  env.set("XDG_RUNTIME_DIR", (tmp.path() / "run").string());
  auto path = register_local_adapter(local_registry_dir(), live_record("private"));
  ASSERT_TRUE(path.has_value()) << path.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "run" / "parlanx-local").c_str(), &st), 0);
  // The mode must be exactly 0700. A plain mkdir under the common umask 022 would give 0755 and
  // let other users list the leases.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Only the group and other bits are tested here, so the owner's bits may be whatever the writer
  // chose.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// A case without a wanted record must be refused. Unknown fields are skipped, a missing or empty
// binding means Grpc, and the array form takes the values in field order. The pid has to fit 32
// unsigned bits: 4294967295 is read, 4294967296 and -1 are not.
TEST(LocalRegistry, RecordReaderRules) {
  const struct {
    const char* label;
    std::string text;
    std::optional<LocalAdapterRecord> want;
  } kCases[] = {
      {"defaults", R"({"name":"a","did":"d","pid":7,"extra":{"x":[1]}})",
       LocalAdapterRecord{"a", "d", "", "", A2aBinding::Grpc, 7}},
      {"empty binding", R"({"name":"a","did":"d","a2a_binding":"","pid":7})",
       LocalAdapterRecord{"a", "d", "", "", A2aBinding::Grpc, 7}},
      {"lower binding", R"({"name":"a","did":"d","a2a_binding":"grpc","pid":7})",
       LocalAdapterRecord{"a", "d", "", "", A2aBinding::Grpc, 7}},
      {"kovarpc", R"({"name":"a","did":"d","a2a_binding":"KOVARPC","pid":7})",
       LocalAdapterRecord{"a", "d", "", "", A2aBinding::Kova, 7}},
      {"array", R"(["a","d","k:1","http://u","HTTP+JSON",4294967295])",
       LocalAdapterRecord{"a", "d", "k:1", "http://u", A2aBinding::HttpJson, 4294967295u}},
      {"unknown binding", R"({"name":"a","did":"d","a2a_binding":"pigeon","pid":7})", {}},
      {"null url", R"({"name":"a","did":"d","a2a_url":null,"pid":7})", {}},
      {"duplicate", R"({"name":"a","name":"b","did":"d","pid":7})", {}},
      {"missing pid", R"({"name":"a","did":"d"})", {}},
      {"pid too big", R"({"name":"a","did":"d","pid":4294967296})", {}},
      {"negative pid", R"({"name":"a","did":"d","pid":-1})", {}},
      {"trailing", R"({"name":"a","did":"d","pid":7} x)", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto r = record_json::from_text<LocalAdapterRecord>(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
  // The column in the message points at the closing quote of the second key: the brace is column
  // 1, the first key and its value end at column 11, the comma is 12, and the repeated "name"
  // fills 13 to 18.
  auto dup =
      record_json::from_text<LocalAdapterRecord>(R"({"name":"a","name":"b","did":"d","pid":7})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "duplicate field `name` at line 1 column 18");
}

// A registry that was never created is a normal state and reads as an empty list. A path that
// exists but is not a directory is an error instead, so callers can tell the two apart.
TEST(LocalRegistry, MissingDirectoryReadsEmptyAndCreatesNothing) {
  TempDir tmp;
  auto r = read_local_registry(tmp.path() / "none");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "none"));

  write_text(tmp.path() / "plain", "x");
  r = read_local_registry(tmp.path() / "plain");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("read local adapter registry " +
                                           (tmp.path() / "plain").string() + ": "));
}

// The read keeps live records, deletes stale and invalid ones, and leaves alone whatever it
// cannot read as a record of this user.
TEST(LocalRegistry, ReadFiltersExpiresAndSorts) {
  TempDir tmp;
  const auto dir = tmp.path();
  const std::string me = std::to_string(platform::current_pid());
  const std::string dead = std::to_string(ended_pid());
  // The pid is spliced in without quotes so that it is a JSON number; the other values are
  // strings.
  auto rec = [](const std::string& name, const std::string& did, const std::string& pid) {
    return R"({"name":")" + name + R"(","did":")" + did + R"(","kova_endpoint":"h:1","pid":)" +
           pid + "}";
  };
  // The flag says whether the file survives the read, not whether its record is returned. For
  // example, notes.json stays on disk but is missing from the result, because its name does not
  // have the lease form.
  const struct {
    std::string file;
    std::string content;
    bool kept_on_disk;
  } kFiles[] = {
      {"zeta-" + me + ".json", rec("zeta", "did:key:z", me), true},
      {"my-agent-77.json", rec("alpha", "did:key:a", me), true},  // the content counts
      {"agent-.json", rec("beta", "did:key:b", me), true},        // an empty pid part passes
      {"alpha-1.json", rec("alpha", "did:key:a0", "1"), true},    // pid 1 lives
      {"notes.json", rec("n", "did:key:n", me), true},            // no "-"
      {"agent-12a.json", rec("n", "did:key:n", me), true},        // pid part not digits
      {"a.b-1.json", rec("n", "did:key:n", me), true},            // unsafe name part
      {"gamma-1.JSON", rec("n", "did:key:n", me), true},          // suffix is case-sensitive
      {"broken-1.json", "{\"name\":", true},                      // not a record: kept
      {"badbind-1.json", R"({"name":"x","did":"d","a2a_binding":"pigeon","pid":1})", true},
      {"dead-" + dead + ".json", rec("dead", "did:key:d", dead), false},
      {"zero-0.json", rec("zero", "did:key:0", "0"), false},
      {"nodid-1.json", rec("nodid", "", me), false},
      {"unsafe-1.json", rec("un.safe", "did:key:u", me), false},
  };
  for (const auto& f : kFiles) write_text(dir / f.file, f.content);
  // Both entries have names that fit the lease pattern but are not regular files. The link leads
  // to the valid zeta record, so following it would list zeta twice.
  fs::create_directory(dir / "sub-1.json");
  fs::create_symlink(dir / ("zeta-" + me + ".json"), dir / "link-1.json");

  auto r = read_local_registry(dir);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& x : *r) got.emplace_back(x.name, x.did);
  // The order is by name and then by pid, so the alpha record with pid 1 comes before the one with
  // the test's own pid. Sorting by DID text would swap them, since did:key:a sorts before
  // did:key:a0.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"alpha", "did:key:a0"},
                                                                   {"alpha", "did:key:a"},
                                                                   {"beta", "did:key:b"},
                                                                   {"zeta", "did:key:z"}}));
  // Survival is checked after the read, because reading is what deletes. The nodid and unsafe
  // records go although their pid is alive, so an invalid record is removed just as an expired one
  // is.
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    EXPECT_EQ(fs::exists(dir / f.file), f.kept_on_disk);
  }
  EXPECT_TRUE(fs::is_directory(dir / "sub-1.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "link-1.json"));
}

TEST(LocalRegistry, AnotherUsersRecordIsIgnoredAndKept) {
  // Changing a file's owner needs privilege. Running as root also sharpens the test: root could
  // delete the file, so its survival comes from the owner check and not from a refused unlink.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir tmp;
  std::string dead = std::to_string(ended_pid());
  auto path = tmp.path() / ("other-" + dead + ".json");
  write_text(path,
             R"({"name":"other","did":"did:key:o","kova_endpoint":"h:1","pid":)" + dead + "}");
  // The record names a dead pid, so under the test's own user the read would delete it. The new
  // owner is the only reason it must stay.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto r = read_local_registry(tmp.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(fs::exists(path));
}

TEST(LocalRegistry, PidLiveness) {
  // Pid 0 names no single process: kill(2) takes it as the caller's own process group, so passing
  // it straight on would make it look alive.
  EXPECT_FALSE(pid_is_alive(0));
  EXPECT_TRUE(pid_is_alive(platform::current_pid()));
  EXPECT_FALSE(pid_is_alive(ended_pid()));
  // Converted to a signed pid_t this value is -1, which kill(2) takes as every process the caller
  // may signal. It has to be ruled out before such a call.
  EXPECT_FALSE(pid_is_alive(4294967295u));
  // A child that has exited but was not reaped yet has ended.
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // WNOWAIT waits until the child has exited but leaves it unreaped, so it is certain to be a
  // zombie during the check. Without the wait, the child might still be running.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
  // A zombie keeps its process table entry and still accepts signal 0, so a bare signal probe
  // would report it as alive.
  EXPECT_FALSE(pid_is_alive(static_cast<std::uint32_t>(zombie)));
  ::waitpid(zombie, nullptr, 0);
}

TEST(LocalRegistry, MatchingByNameAndDid) {
  TempDir tmp;
  auto builder = live_record("builder", "did:key:z6MkBuilder");
  auto reviewer = live_record("reviewer", "did:key:z6MkReviewer");
  ASSERT_TRUE(register_local_adapter(tmp.path(), builder).has_value());
  ASSERT_TRUE(register_local_adapter(tmp.path(), reviewer).has_value());
  // Blanks around a query are trimmed, a path is cut to its last part and a trailing -a2a is
  // dropped, so vexmar/korvo/builder-a2a finds builder. Names are case-sensitive, a doubled did:
  // prefix is reduced to one, and an endpoint is not accepted as a query.
  const struct {
    std::string query;
    std::optional<std::string> found;  // the DID of the record found
  } kCases[] = {
      {"builder", "did:key:z6MkBuilder"},
      {"  builder\t", "did:key:z6MkBuilder"},
      {"vexmar/korvo/builder-a2a", "did:key:z6MkBuilder"},
      {"builder-a2a", "did:key:z6MkBuilder"},
      {"Builder", std::nullopt},
      {"did:key:z6MkReviewer", "did:key:z6MkReviewer"},
      {" did:did:key:z6MkReviewer ", "did:key:z6MkReviewer"},
      {"did:key:reviewer", std::nullopt},  // looks like a DID: never tried as a name
      {"127.0.0.1:47357", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    auto r = find_live_adapter(tmp.path(), c.query);
    if (c.found) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->did, *c.found);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(),
                "no live parlanx adapter matching '" + c.query +
                    "'. Address the agent by DID (`did:key:\u2026`) after `list --local`, or pass "
                    "--a2a-url only as a locator override with --to <did>");
    }
  }
}

TEST(LocalRegistry, TwoLiveRecordsOfOneNameAreAmbiguous) {
  TempDir tmp;
  auto first = live_record("reviewer", "did:key:z6MkOne");
  auto second = live_record("reviewer", "did:key:z6MkTwo");
  // Pid 1 is always running, and it differs from the first record's pid. With equal pids the
  // second lease would overwrite the first, as both share a name.
  second.pid = 1;
  ASSERT_TRUE(register_local_adapter(tmp.path(), first).has_value());
  ASSERT_TRUE(register_local_adapter(tmp.path(), second).has_value());
  // The trailing blank is ignored for matching, yet the message quotes the query as it was typed.
  auto r = find_live_adapter(tmp.path(), "reviewer ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "ambiguous: 2 live adapters match 'reviewer '. Two agents can share a URL; use the "
            "DID as the name");
  auto by_did = find_live_adapter(tmp.path(), "did:key:z6MkTwo");
  ASSERT_TRUE(by_did.has_value());
  EXPECT_EQ(by_did->pid, 1u);
  // The plain match hands back both records where find_live_adapter fails, so a caller that wants
  // to show the candidates can use it.
  auto all = match_live_adapters(tmp.path(), "reviewer");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].pid, 1u);  // sorted by pid within a name
}

// Empty strings in a lease turn into unset fields of the member. The binding is dropped as well
// when there is no URL, because it describes how that URL is spoken to. An endpoint is copied as
// it stands, blanks included.
TEST(LocalRegistry, ToMemberRecord) {
  LocalAdapterRecord r{"n", "did:key:x", "", "", A2aBinding::JsonRpc, 3};
  EXPECT_EQ(r.to_member_record(), (MemberRecord{"n", "did:key:x", {}, {}, {}}));
  r.kova_endpoint = " h:1 ";
  r.a2a_url = "http://u";
  EXPECT_EQ(r.to_member_record(),
            (MemberRecord{"n", "did:key:x", " h:1 ", "http://u", A2aBinding::JsonRpc}));
}

}  // namespace
}  // namespace parlanx::korvo_directory
