// The EndpointSlice list-and-watch over HTTP against a scripted API server
// (interop/k8s/api_server.mjs), whose objects pass through @kubernetes/client-node's models:
// authentication, paging, bookmarks, 410 Gone and re-listing, failures, and the peers and peer
// events that discovery makes of what it serves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "endpoint_slice_cases.h"
#include "fabric/datapath/k8s_client.h"
#include "support/process.h"

namespace parlanx::fabric::datapath::testing {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kToken = "s3cret-token";

// The server process: a command per line in, an answer per line out.
struct ApiServer {
  test_support::Process proc;
  int port = 0;

  // Blocks until the server has printed its first line, so the port is known before the test goes
  // on. With a page size of 2, five slices take three pages.
  explicit ApiServer(int page_size = 500)
      : proc(test_support::line_peer(
            {"node", std::string(PARLANX_SOURCE_DIR) + "/interop/k8s/api_server.mjs",
             std::string(kToken), std::to_string(page_size)},
            {})) {
    auto first = line();
    EXPECT_TRUE(first.starts_with("listening ")) << first << proc.errors();
    if (first.starts_with("listening ")) port = std::stoi(first.substr(10));
  }
  std::string line() { return proc.next_line().value_or(""); }
  // Sends one line and waits for the answer, so each command must be answered by exactly one line
  // to keep the two paired. The wait blocks the test's thread, and a Following handles nothing
  // meanwhile.
  Json command(const Json& c) {
    std::string text = c.dump() + "\n";
    EXPECT_EQ(write(proc.stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return Json::parse(line(), nullptr, false);
  }
  void apply(Json slice) { command({{"op", "apply"}, {"slice", std::move(slice)}}); }
  std::vector<std::string> requests() { return command({{"op", "requests"}})["requests"]; }
  KubeConfig config(std::string token = std::string(kToken)) const {
    KubeConfig c;
    c.server = "http://127.0.0.1:" + std::to_string(port);
    c.token = std::move(token);
    return c;
  }
};

// A slice of the service "kova" on port 7000 listing pods ("pod", "pod@address", "pod!" not
// ready).
Json service_slice(std::string name, std::vector<std::string> pods, int port = 7000) {
  Json eps = Json::array();
  for (auto p : pods) {
    Json cond = nullptr;
    // The mark is cut off before the length is taken and the address looked for, so "p!" gets the
    // same default address as "p".
    if (p.ends_with('!')) {
      p.pop_back();
      cond = {{"ready", false}};
    }
    std::string addr = "10.0.0." + std::to_string(p.size());
    if (auto at = p.find('@'); at != std::string::npos) {
      addr = p.substr(at + 1);
      p = p.substr(0, at);
    }
    eps.push_back(pod_endpoint(p, {addr}, cond));
  }
  Json s = slice_json(name, Json{{{"port", port}}}, eps);
  s["metadata"]["labels"] = {{"kubernetes.io/service-name", "kova"}};
  return s;
}

// The table must follow the order of the variant's alternatives, which index() counts from 0.
// Adding or moving an alternative without changing it would misname items or read past its end.
const char* kind_of(const SliceWatchItem& i) {
  static constexpr const char* kNames[] = {"init", "listed", "done", "apply", "delete", "error"};
  return kNames[i.kind.index()];
}

// Reads the list-and-watch on a real io_context and feeds a tracker.
struct Following {
  // Spawning run() handles no item yet: the coroutine moves forward only inside until(), which
  // runs io. Tests can therefore send commands between two waits without racing the reader.
  explicit Following(const KubeConfig& config, std::string ns = "mesh")
      : tracker(PeerAddressing{7000, "self", std::nullopt}) {
    auto s = open_endpoint_slice_watch(config, io.get_executor(), rt::system_clock(), ns,
                                       "kubernetes.io/service-name=kova");
    if (!s) {
      open_error = s.error();
      return;
    }
    asio::co_spawn(io, run(std::move(*s)), asio::detached);
  }
  asio::awaitable<void> run(std::unique_ptr<SliceWatchStream> stream) {
    for (;;) {
      auto item = co_await stream->next();
      if (!item || stopped) co_return;
      items.push_back(*item);
      if (std::holds_alternative<SliceWatchItem::Error>(item->kind)) {
        errors.push_back(std::get<SliceWatchItem::Error>(item->kind).text);
        // Gives up at the 21st error, so a server that keeps refusing cannot fill the lists for as
        // long as until() waits.
        if (errors.size() > 20) co_return;
        continue;
      }
      for (const auto& e : tracker.handle(*item)) {
        const bool add = std::holds_alternative<PeerEvent::Added>(e.kind);
        const auto& p = add ? std::get<PeerEvent::Added>(e.kind).peer
                            : std::get<PeerEvent::Removed>(e.kind).peer;
        events.push_back((add ? "+" : "-") + p.peer_id);
      }
    }
  }
  // Runs io in turns of 10 ms until the condition holds or ten seconds are over, then tests it
  // once more for the result. A condition that asks the server for its requests sends a command at
  // each test.
  template <class Pred>
  bool until(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      // run_for leaves the context stopped when it runs out of work, and a stopped context returns
      // at once from later runs, so it is made ready again before each turn.
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  std::size_t count(std::string_view kind) const {
    std::size_t n = 0;
    for (const auto& i : items) n += std::string_view(kind_of(i)) == kind;
    return n;
  }
  ~Following() {
    stopped = true;
    io.stop();
  }

  // Members are destroyed in reverse order, so io, declared first, goes last, and whatever still
  // waits on it is dropped there without being resumed.
  asio::io_context io;
  EndpointSliceTracker tracker;
  std::vector<SliceWatchItem> items;
  std::vector<std::string> events;
  std::vector<std::string> errors;
  std::optional<std::string> open_error;
  bool stopped = false;
};

TEST(KubernetesApi, EverySlicePeersCaseThroughTheApiServersModels) {
  ApiServer server;
  const auto cases = slice_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json s = cases[i].slice;
    s["metadata"] = {{"name", "case-" + std::to_string(i)},
                     {"labels", {{"kubernetes.io/service-name", "kova"}}}};
    server.apply(s);
  }
  Following f(server.config());
  ASSERT_TRUE(f.until([&] { return f.count("done") == 1; })) << ::testing::PrintToString(f.errors);
  std::size_t i = 0;
  for (const auto& item : f.items) {
    auto* listed = std::get_if<SliceWatchItem::InitApply>(&item.kind);
    if (!listed) continue;
    // The index names both the slice and its case, so another listing order stops the test here
    // rather than checking a slice against the wrong case.
    ASSERT_EQ(listed->slice.name, "case-" + std::to_string(i));
    SCOPED_TRACE(cases[i].name);
    check_slice_case(cases[i], listed->slice);
    ++i;
  }
  EXPECT_EQ(i, cases.size());
}

// The edge cases of following a service's slices, each on a fresh server: what is applied
// before the watcher starts, what changes after, and the events the changes make.
TEST(KubernetesApi, PeerEventsFollowTheSlicesThroughListAndWatch) {
  struct Step {
    std::string op;  // apply, delete, vanish
    Json slice;
    std::string name;
  };
  auto apply = [](Json s) { return Step{"apply", std::move(s), ""}; };
  auto del = [](std::string n) { return Step{"delete", nullptr, std::move(n)}; };
  // The case that uses this expects the log line of a re-listing, not that of a deletion: the
  // watcher has to learn from the slice's absence that it is gone.
  auto vanish = [](std::string n) { return Step{"vanish", nullptr, std::move(n)}; };
  // The steps in before are covered by the first listing; those in after reach a watcher that has
  // finished it. An empty want asserts silence: when slice "a" goes, p is still listed by "b".
  const struct {
    const char* name;
    std::vector<Step> before;
    std::vector<Step> after;
    std::vector<std::string> want;  // the events of the steps after
    const char* logged;
  } kCases[] = {
      {"two slices list one pod",
       {apply(service_slice("a", {"p"})), apply(service_slice("b", {"p"}))},
       {del("a")},
       {},
       nullptr},
      {"the last slice that listed it goes",
       {apply(service_slice("a", {"p"})), apply(service_slice("b", {"p"}))},
       {del("a"), del("b")},
       {"-p"},
       "k8s peer gone (EndpointSlice deleted)"},
      {"the node itself", {}, {apply(service_slice("a", {"self"}))}, {}, nullptr},
      {"an address changes",
       {apply(service_slice("a", {"p@10.1.1.1"}))},
       {apply(service_slice("a", {"p@10.9.9.9"}))},
       {},
       nullptr},
      {"one pod replaced by another",
       {apply(service_slice("a", {"zed"}))},
       {apply(service_slice("a", {"abe"}))},
       {"-zed", "+abe"},
       "k8s peer removed from EndpointSlice"},
      {"the port is no longer exposed",
       {apply(service_slice("a", {"p"}))},
       {apply(service_slice("a", {"p"}, 7001))},
       {"-p"},
       nullptr},
      {"a pod turns not ready",
       {apply(service_slice("a", {"p", "q"}))},
       {apply(service_slice("a", {"p!", "q"}))},
       {"-p"},
       nullptr},
      {"a slice vanishes while the watch is broken",
       {apply(service_slice("a", {"p"})), apply(service_slice("b", {"q"}))},
       {vanish("b")},
       {"-q"},
       "k8s peer gone after re-list"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ApiServer server;
    auto run = [&](const Step& s) {
      if (s.op == "apply")
        server.apply(s.slice);
      else
        server.command({{"op", s.op}, {"name", s.name}});
    };
    for (const auto& s : c.before) run(s);
    Following f(server.config());
    // Without this wait the steps that follow could be folded into the first listing and make no
    // change to see.
    ASSERT_TRUE(f.until([&] { return f.count("done") == 1; }));
    log::ScopedCapture cap;
    // Counts out the events of the first listing. For "one pod replaced by another" that is 1
    // ("+zed"); the wait below ends at 3 events, and got is the two between "+zed" and the
    // sentinel.
    const std::size_t listed_events = f.events.size();
    for (const auto& s : c.after) run(s);
    // This wait must come before the sentinel. In the vanish case an earlier sentinel could be
    // part of the re-listing and be announced ahead of "-q", as the peers of a missing slice go
    // when the listing ends.
    ASSERT_TRUE(f.until([&] { return f.events.size() >= listed_events + c.want.size(); }));
    server.apply(service_slice("zz-sentinel", {"sentinel"}));  // everything before it has arrived
    // Where want is empty the wait above returns at once, so it is the sentinel's arrival that
    // shows nothing else came. The empty check guards back(), which needs at least one element.
    ASSERT_TRUE(f.until([&] { return !f.events.empty() && f.events.back() == "+sentinel"; }));
    std::vector<std::string> got(f.events.begin() + listed_events, f.events.end() - 1);
    EXPECT_EQ(got, c.want);
    if (c.logged) {
      EXPECT_TRUE(cap.find(c.logged));
    }
  }
}

// Five slices at two a page make pages of 2, 2 and 1. With the second page refused once, the
// listing takes five requests: the first page, the refusal, the first page again, then the tokens
// 2 and 4. The sixth request is the watch.
TEST(KubernetesApi, ListsInPagesAndFollowsBookmarks) {
  ApiServer server(2);  // the server gives at most two items a page
  for (char n : std::string("abcde"))
    server.apply(service_slice(std::string(1, n), {std::string(1, n) + "-pod"}));
  server.apply(slice_json("other-service", Json{{{"port", 7000}}},
                          Json::array({pod_endpoint("x", {"10.0.0.1"})})));
  server.command({{"op", "expire_continue"}});  // the second page's token is too old
  Following f(server.config());
  ASSERT_TRUE(f.until([&] { return f.count("done") == 1; }));
  // The restart stays inside one listing: one init and five listed items, although the first page
  // was fetched twice.
  EXPECT_EQ(f.count("init"), 1u);
  EXPECT_EQ(f.count("listed"), 5u) << "the selector leaves the other service out";
  EXPECT_EQ(f.events.size(), 5u);
  EXPECT_TRUE(f.errors.empty()) << "an expired page token starts the listing again";
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 5u);
  // The client asks for 500 and gets two, so it has to go by the continue token and not by how
  // full a page is.
  EXPECT_NE(reqs[0].find("limit=500"), std::string::npos);
  EXPECT_NE(reqs[0].find("labelSelector=kubernetes.io%2Fservice-name%3Dkova"), std::string::npos);
  EXPECT_NE(reqs[1].find("continue=2"), std::string::npos);  // refused with 410
  EXPECT_EQ(reqs[2].find("continue="), std::string::npos);
  EXPECT_NE(reqs[3].find("continue=2"), std::string::npos);
  EXPECT_NE(reqs[4].find("continue=4"), std::string::npos);

  // A bookmark moves the version a new watch starts from.
  ASSERT_TRUE(f.until([&] { return server.requests().size() >= 6; }));
  server.apply(slice_json("other-2", Json{{{"port", 7000}}}, Json::array()));  // not ours: no event
  server.command({{"op", "bookmark"}});
  // The version a client holds shows in the request for its next watch, so the open one is ended
  // to force a seventh request.
  server.command({{"op", "close_watches"}});
  ASSERT_TRUE(f.until([&] { return server.requests().size() >= 7; }));
  auto last = server.requests().back();
  EXPECT_NE(last.find("watch=1"), std::string::npos);
  EXPECT_NE(last.find("allowWatchBookmarks=true"), std::string::npos);
  // The change to other-2 raised the server's version without giving this watch an item; the
  // bookmark is what carries the new version to the client.
  EXPECT_NE(last.find("resourceVersion=8"), std::string::npos) << last;
  EXPECT_TRUE(f.errors.empty());
}

TEST(KubernetesApi, FailuresAreErrorItemsAndTheNextReadResumes) {
  {
    ApiServer server;
    Following f(server.config("wrong"));
    ASSERT_TRUE(f.until([&] { return !f.errors.empty(); }));
    EXPECT_EQ(f.errors[0], "list failed: HTTP 401");
  }
  ApiServer server;
  server.apply(service_slice("a", {"p"}));
  // Set before the follower starts, so both refusals hit the listing: two error items, then the
  // third try succeeds.
  server.command({{"op", "fail"}, {"count", 2}});
  Following f(server.config());
  ASSERT_TRUE(f.until([&] { return f.count("done") == 1; }));
  EXPECT_EQ(f.errors, (std::vector<std::string>{"list failed: HTTP 500", "list failed: HTTP 500"}));
  EXPECT_EQ(f.events, std::vector<std::string>{"+p"});
  // A watch refused once, then resumed from its version: nothing lost, nothing repeated.
  server.command({{"op", "fail"}, {"count", 1}});
  // No wait separates these commands, so io does not run and the client notices nothing until q
  // has been added. The refusal then falls on its next watch request, and the single init item
  // below shows that q came by resuming, not by a new listing.
  server.command({{"op", "close_watches"}});
  server.apply(service_slice("a", {"p", "q"}));
  ASSERT_TRUE(f.until([&] { return f.events.size() == 2; }));
  EXPECT_EQ(f.errors.back(), "watch failed: HTTP 500");
  EXPECT_EQ(f.events, (std::vector<std::string>{"+p", "+q"}));
  EXPECT_EQ(f.count("init"), 1u) << "resumed, not listed again";

  Following bad(server.config(), "../other");
  EXPECT_EQ(bad.open_error, "namespace \"../other\" is not a DNS label");
}

// The process id keeps test processes that run side by side apart, the name the tests within one.
// The caller removes the directory.
std::filesystem::path scratch_dir(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("parlanx-k8s-" + std::string(name) + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next step reads it.
  std::ofstream(p, std::ios::trunc) << text;
}

// A service-account token is rotated while the node runs: each request reads the file again.
TEST(KubernetesApi, ATokenFileIsReadAgainForEachRequest) {
  ApiServer server;
  server.apply(service_slice("a", {"p"}));
  const auto dir = scratch_dir("token");
  write_file(dir / "token", "expired\n");
  // The file and the inline token both start out refused. Just the file changes later, while the
  // config stays as it is, so getting in proves that the file was read again.
  KubeConfig config = server.config("expired");
  config.token_file = (dir / "token").string();
  Following f(config);
  ASSERT_TRUE(f.until([&] { return !f.errors.empty(); }));
  EXPECT_EQ(f.errors[0], "list failed: HTTP 401");
  write_file(dir / "token", std::string(kToken) + "\n");
  EXPECT_TRUE(f.until([&] { return f.events == std::vector<std::string>{"+p"}; }));
  std::filesystem::remove_all(dir);
}

TEST(KubeConfigFile, InClusterSettingsComeFromTheServiceAccount) {
  const auto dir = scratch_dir("account");
  write_file(dir / "token", "tok\n");
  write_file(dir / "ca.crt", "CA");
  write_file(dir / "namespace", "fabric\n");
  // A good row wants the server's URL, a bad one the error text. An IPv6 host is put in brackets
  // to keep its colons apart from the port's, and a port given by name is turned down.
  const struct {
    const char* host;
    const char* port;
    std::string want;  // the server, or the error
  } kCases[] = {
      {"10.96.0.1", "443", "https://10.96.0.1:443"},
      {"fd00::1", "6443", "https://[fd00::1]:6443"},
      {"10.96.0.1", "https", "KUBERNETES_SERVICE_PORT \"https\" is not a port"},
      {"", "443", "not running in a cluster (no KUBERNETES_SERVICE_HOST)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    setenv("KUBERNETES_SERVICE_HOST", c.host, 1);
    setenv("KUBERNETES_SERVICE_PORT", c.port, 1);
    auto got = in_cluster_config(dir.string());
    EXPECT_EQ(got ? got->server : got.error(), c.want);
    if (got) {
      EXPECT_EQ(got->token, "tok");
      EXPECT_EQ(got->token_file, (dir / "token").string());
      EXPECT_EQ(got->ca_pem, "CA");
      EXPECT_EQ(got->namespace_name, "fabric");
    }
  }
  // The environment belongs to the whole process; if these stayed set, later tests would seem to
  // run in a cluster.
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
  std::filesystem::remove_all(dir);
}

TEST(KubeConfigFile, TheCurrentContextsClusterAndUser) {
  const std::string yaml = R"(
apiVersion: v1
kind: Config
current-context: mesh
clusters:
- name: other
  cluster: {server: "https://wrong:1"}
- name: prod
  cluster:
    server: https://10.0.0.1:6443
    certificate-authority-data: Q0EgUEVN
contexts:
- name: mesh
  context: {cluster: prod, user: node, namespace: fabric}
users:
- name: node
  user: {token: tok-123}
)";
  auto c = kubeconfig_from_yaml(yaml, ".");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->server, "https://10.0.0.1:6443");
  EXPECT_EQ(c->ca_pem, "CA PEM");
  EXPECT_EQ(c->token, "tok-123");
  EXPECT_EQ(c->namespace_name, "fabric");
  // The debug text must show that a token is set without giving it away: the marker is there, the
  // token is not.
  const auto shown = debug_text(*c);
  EXPECT_EQ(shown.find("tok-123"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<redacted>"), std::string::npos);

  const struct {
    std::string text;
    std::string error;
  } kBad[] = {
      {"current-context: x\ncontexts: []\n", "kubeconfig: context \"x\" not found"},
      {"clusters: []\n", "kubeconfig: no current-context"},
      {"current-context: m\ncontexts: [{name: m, context: {cluster: c}}]\nclusters: [{name: c, "
       "cluster: {server: s, "
       "certificate-authority-data: '***'}}]\n",
       "kubeconfig: certificate-authority-data is not base64"},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.text);
    auto r = kubeconfig_from_yaml(b.text, ".");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
