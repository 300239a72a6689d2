// Member resolution: a target resolves locally first, then in the directory by DID; and the
// locators a member is dialled and shown by.
#include <gtest/gtest.h>

#include "fixture.h"
#include "korvo_directory/local_registry.h"
#include "korvo_directory/member_source.h"
#include "platform/env.h"

namespace parlanx::korvo_directory {
namespace {

using korvo_a2a::A2aBinding;
using korvo_a2a::A2aLocator;
using nlohmann::json;
using testing::FakeDirectory;
using testing::TempDir;

// The text is trimmed, one doubled did: prefix is reduced, and otherwise a non-empty method
// between two colons is required. The part after the method may be empty, so did:key: passes while
// did:key and did::x do not. The prefix is case-sensitive.
TEST(MemberResolution, FormatMemberDid) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } kCases[] = {
      {" did:key:z6MkExample\t", "did:key:z6MkExample"},
      {"did:did:key:z6MkExample", "did:key:z6MkExample"},
      {"did:did:", std::nullopt},
      {"did:did:x", "did:x"},  // the rest after a doubled prefix is not examined
      {"did:key:", "did:key:"},
      {"did:key", std::nullopt},
      {"did::x", std::nullopt},
      {"did:", std::nullopt},
      {"DID:key:z6MkExample", std::nullopt},
      {"reviewer", std::nullopt},
      {"\xe3\x80\x80"
       "did:web:x\xc2\xa0",
       "did:web:x"},  // Unicode blanks are trimmed
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(format_member_did(c.in), c.out);
  }
}

TEST(MemberResolution, Locators) {
  const struct {
    const char* label;
    MemberRecord member;
    std::optional<A2aLocator> primary;
    std::vector<A2aLocator> all;
  } kCases[] = {
      {"url and endpoint",
       {"r", "d", "127.0.0.1:47357", "http://127.0.0.1:50051/", A2aBinding::JsonRpc},
       A2aLocator{"http://127.0.0.1:50051", A2aBinding::JsonRpc},
       {{"kova://127.0.0.1:47357", A2aBinding::Kova},
        {"http://127.0.0.1:50051", A2aBinding::JsonRpc}}},
      {"kova binding without endpoint", {"r", "d", {}, "http://h:1", A2aBinding::Kova}, {}, {}},
      {"kova binding with endpoint",
       {"r", "d", "n:1", "http://h:1", A2aBinding::Kova},
       A2aLocator{"kova://n:1", A2aBinding::Kova},
       {{"kova://n:1", A2aBinding::Kova}}},
      {"blank url", {"r", "d", {}, "  ", A2aBinding::Grpc}, {}, {}},
      {"url without binding",
       {"r", "d", " ", " 10.0.0.5:9000 ", {}},
       A2aLocator{"http://10.0.0.5:9000", A2aBinding::Grpc},
       {{"http://10.0.0.5:9000", A2aBinding::Grpc}}},
      {"no address", {"r", "d", {}, {}, {}}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(member_primary_locator(c.member), c.primary);
    EXPECT_EQ(member_locators(c.member), c.all);
  }
}

// One resolution with a caller's locator or binding: the member and the route it gives.
struct OverrideCase {
  const char* name;
  std::string target;
  // The outcome of the resolution is supplied ready-made, so the override rules are tested without
  // a registry or a directory client.
  std::expected<MemberRecord, DirectoryError> resolved;
  // Both parts are optional. A locator brings its own binding, while a binding alone applies to
  // the URL the member already has.
  LocatorOverride override;
  std::optional<MemberRecord> want;  // none: the resolution's error
  // Set in exactly those cases that want a member, since a failed resolution gives no route.
  std::optional<korvo_a2a::TaskRoute> route;
};

constexpr const char* kReviewerDid = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
const DirectoryError kUnknownReviewer{DirectoryError::NoLiveAdapterNamed{"reviewer"}};
// The caller's own node, the route to a member with no address.
constexpr std::string_view kOwnNode = "mine:47357";

std::vector<OverrideCase> override_cases() {
  const MemberRecord with_url{"reviewer", kReviewerDid, std::string("node:47357"),
                              std::string("http://10.0.0.1:50051"), A2aBinding::Grpc};
  const A2aLocator fabric{"kova://other:47357", A2aBinding::Kova};
  const A2aLocator jsonrpc{"http://host:8080", A2aBinding::JsonRpc};
  MemberRecord on_fabric = with_url;
  on_fabric.kova_endpoint = "other:47357";
  on_fabric.a2a_url.reset();
  on_fabric.a2a_binding.reset();
  // An HTTP locator replaces URL and binding together but leaves the known kova_endpoint in place.
  // The route still goes to the new URL.
  MemberRecord on_jsonrpc = with_url;
  on_jsonrpc.a2a_url = "http://host:8080";
  on_jsonrpc.a2a_binding = A2aBinding::JsonRpc;
  MemberRecord rebound = with_url;
  rebound.a2a_binding = A2aBinding::HttpJson;
  // When the target is a DID that resolved to nothing, the member is built from the caller's input
  // alone: the DID serves as name and identity, and the locator gives the address.
  const MemberRecord by_did{kReviewerDid, kReviewerDid, std::nullopt,
                            std::string("http://host:8080"), A2aBinding::JsonRpc};
  const MemberRecord no_address{"reviewer", kReviewerDid, std::nullopt, std::nullopt, std::nullopt};
  const auto official = [](A2aLocator locator) {
    return korvo_a2a::TaskRoute(korvo_a2a::OfficialRoute{std::move(locator)});
  };
  // A fabric route names the node to go through and the agent's full name there, in which the
  // member name reviewer becomes vexmar/korvo/reviewer-a2a.
  const auto over_fabric = [](std::string node) {
    return korvo_a2a::TaskRoute(
        korvo_a2a::FabricRoute{std::move(node), "vexmar/korvo/reviewer-a2a"});
  };
  // Three cases share this error. A locator rescues only the one whose target is a DID: a bare
  // name does not say which identity should answer at that address, so its error stands.
  const auto unknown = std::unexpected(kUnknownReviewer);
  return {
      {"member unchanged",
       "reviewer",
       with_url,
       {},
       with_url,
       official(A2aLocator{"http://10.0.0.1:50051", A2aBinding::Grpc})},
      {"binding alone",
       "reviewer",
       with_url,
       {std::nullopt, A2aBinding::HttpJson},
       rebound,
       official(A2aLocator{"http://10.0.0.1:50051", A2aBinding::HttpJson})},
      {"fabric locator drops the url",
       "reviewer",
       with_url,
       {fabric, std::nullopt},
       on_fabric,
       over_fabric("other:47357")},
      {"official locator",
       "reviewer",
       with_url,
       {jsonrpc, std::nullopt},
       on_jsonrpc,
       official(jsonrpc)},
      {"no address: the fabric through the caller's own node",
       "reviewer",
       no_address,
       {},
       no_address,
       over_fabric(std::string(kOwnNode))},
      {"unknown name", "reviewer", unknown, {}, std::nullopt, std::nullopt},
      {"unknown name with a locator",
       "reviewer",
       unknown,
       {jsonrpc, std::nullopt},
       std::nullopt,
       std::nullopt},
      {"unknown DID with a locator",
       kReviewerDid,
       unknown,
       {jsonrpc, std::nullopt},
       by_did,
       official(jsonrpc)},
  };
}

TEST(MemberResolution, LocatorOverride) {
  for (const auto& c : override_cases()) {
    SCOPED_TRACE(c.name);
    auto got = override_target(c.target, c.resolved, c.override, kOwnNode);
    // The original resolution error must come through unchanged, even if a locator was given. The
    // loop then moves on, because there is no member or route to compare.
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), kUnknownReviewer.text());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->member, *c.want);
    EXPECT_EQ(got->route, c.route);
  }
}

// The registry and the fake directory live in separate scratch directories, and googletest builds
// a new fixture object for each test, so no lease or logged run carries over.
class ResolveMember : public ::testing::Test {
 protected:
  // The pid is a parameter so that a test can register one name twice: leases are keyed by name
  // and pid, and the same pair would overwrite. A failed ASSERT here returns from this helper
  // only, not from the calling test.
  void add_local(const std::string& name, const std::string& did, std::uint32_t pid) {
    LocalAdapterRecord r{name, did, "127.0.0.1:1", "", A2aBinding::Grpc, pid};
    ASSERT_TRUE(register_local_adapter(registry_.path(), r).has_value());
  }
  std::expected<MemberRecord, DirectoryError> resolve(std::string_view target) {
    // The server address and the limit of 5 reappear as --server-addr and --limit in the client's
    // arguments, which the directory test checks.
    return resolve_member(target, registry_.path(), {"127.0.0.1:8888", std::nullopt, 5});
  }
  TempDir registry_;
  FakeDirectory dir_;
};

TEST_F(ResolveMember, LocalMatchNeedsNoDirectory) {
  add_local("reviewer", "did:key:z6MkRev", platform::current_pid());
  // The fake client is set to fail, and the log is checked at the end, so a needless directory
  // lookup would show up even if the local match still won.
  dir_.env().set("FAKE_QDXCTL_MODE", "fail");
  for (const char* target :
       {"reviewer", "reviewer-a2a", "vexmar/korvo/reviewer-a2a", "did:key:z6MkRev"}) {
    SCOPED_TRACE(target);
    auto r = resolve(target);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The lease has an empty a2a_url, so the member ends up with neither URL nor binding, although
    // the lease itself says Grpc.
    EXPECT_EQ(*r, (MemberRecord{"reviewer", "did:key:z6MkRev", "127.0.0.1:1", {}, {}}));
  }
  EXPECT_TRUE(dir_.runs().empty());
}

TEST_F(ResolveMember, LocalFailuresThatStopTheResolution) {
  add_local("reviewer", "did:key:z6MkOne", platform::current_pid());
  // Pid 1 is alive and gives the second lease its own file, so both records are live under one
  // name.
  add_local("reviewer", "did:key:z6MkTwo", 1);
  auto r = resolve("reviewer");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("ambiguous: 2 live adapters match 'reviewer'"));
  // Matching is case-sensitive, so this name is unknown. As it is not a DID it is not sent to the
  // directory either, and the error quotes it with its blanks.
  r = resolve(" REVIEWER ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "no live adapter named ' REVIEWER '. Use the DID from `list --local` "
            "(`--to did:key:\u2026`) so a URL change still finds the same agent");
  EXPECT_TRUE(dir_.runs().empty());
}

TEST_F(ResolveMember, DidGoesToTheDirectoryByAuthor) {
  // A second author's record is stored first, so the search has something wrong to return. It is
  // used again below as the misleading answer.
  dir_.add("cid-other", testing::directory_record("did:key:z6MkOther", {{"name", "other"}}));
  dir_.add("cid-remote", testing::directory_record(
                             "did:key:z6MkRemote",
                             {{"name", "remote"},
                              {"supportedInterfaces", {{{"url", "https://r.example/a2a"}}}}}));
  // The doubled prefix and the blanks are removed before the search, so the logged arguments hold
  // the plain DID.
  auto r = resolve(" did:did:key:z6MkRemote ");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The card's interface gives only a URL and no binding, and the member then gets Grpc.
  EXPECT_EQ(*r,
            (MemberRecord{
                "remote", "did:key:z6MkRemote", {}, "https://r.example/a2a", A2aBinding::Grpc}));
  auto runs = dir_.runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0]["argv"], json({"search", "--author", "did:key:z6MkRemote", "--limit", "5",
                                   "--server-addr", "127.0.0.1:8888", "--output", "jsonl"}));
  EXPECT_EQ(runs.size(), 2u);  // one search, one pull

  // The directory answers with members of other DIDs only.
  dir_.env().set("FAKE_QDXCTL_SEARCH_OUTPUT", "\"cid-other\"\n");
  // The forced search result leads to a record whose author is did:key:z6MkOther. A result is
  // accepted only if it carries the DID that was asked for, so this ends as not found instead of
  // reaching the wrong agent.
  r = resolve("did:key:z6MkRemote");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "DID did:key:z6MkRemote was not found locally or in the Quelldex. Re-register the "
            "adapter (new URL, same DID) or pass --a2a-url");

  dir_.env().set("FAKE_QDXCTL_MODE", "fail");
  // If the client fails, its error output becomes the message word for word, newline included.
  // This keeps an unreachable directory apart from a DID that is simply absent.
  dir_.env().set("FAKE_QDXCTL_STDERR", "unreachable\n");
  r = resolve("did:key:z6MkRemote");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unreachable\n");

  // No directory client: the DID is unknown here, and the user learns why it was not looked up.
  dir_.env().set("KORVO_QDXCTL_BINARY", "/nonexistent/qdxctl");
  // A client that cannot be found has its own message, which says that no lookup took place and
  // how to make one possible.
  r = resolve("did:key:z6MkRemote");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "DID did:key:z6MkRemote is not known here: no live local adapter has it, and no "
            "directory client (qdxctl) is installed to look it up. Start its listener on this "
            "machine, install qdxctl (or name it with KORVO_QDXCTL_BINARY), or pass --a2a-url");
}

TEST_F(ResolveMember, UnreadableRegistryFallsThroughToTheDirectory) {
  // A plain file in place of the registry directory makes the local read fail, which is different
  // from an empty registry.
  auto registry_file = registry_.path() / "file";
  testing::write_text(registry_file, "x");
  dir_.add("cid", testing::directory_record("did:key:z6MkR", {{"name", "r"}}));
  // For a DID, a failed local read does not end the resolution and the directory is still asked.
  // An ambiguous local match, in contrast, stops it.
  auto r = resolve_member("did:key:z6MkR", registry_file, {"s", std::nullopt, 5});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The name comes from the card in the directory record, which shows that the answer was taken
  // from there. The card lists no interface, and that does not prevent the member from resolving.
  EXPECT_EQ(r->name, "r");
}

}  // namespace
}  // namespace parlanx::korvo_directory
