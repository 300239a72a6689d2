// Peer discovery from Kubernetes EndpointSlices: the peers one slice lists, the tracker that
// turns a list-and-watch into peer events, the watcher task (back-off, ending) and the
// discovery source under run_peer_sync.
#include <gtest/gtest.h>

#include "common/json/document.h"
#include "endpoint_slice_cases.h"
#include "fabric/datapath/k8s_discovery.h"
#include "mesh_fakes.h"

namespace parlanx::fabric::datapath::testing {
namespace {

using log::Level;

// A slice that does not parse fails the test but yields an empty one, so the caller can go on
// without touching a missing value.
EndpointSlice parse(const Json& j) {
  auto s = endpoint_slice_from_json(j);
  EXPECT_TRUE(s.has_value());
  return s.value_or(EndpointSlice{});
}

TEST(EndpointSlicePeers, ReadyPodsOfThePortButTheNodeItself) {
  for (const auto& c : slice_cases()) {
    SCOPED_TRACE(c.name);
    auto slice = parse(c.slice);
    EXPECT_EQ(slice.name.has_value(), c.slice.contains("metadata"));
    check_slice_case(c, slice);
  }
}

// Mend: with a client template the peer is dialled with its settings, over https unless its
// TLS is off; without one, the default settings over http.
TEST(EndpointSlicePeers, ATemplateGivesItsSettingsAndHttps) {
  config::ClientConfig tmpl;
  tmpl.server_name = "mesh.internal";
  tmpl.tls_setting.config.ca_source = config::ca_source::File{"ca.pem"};
  tmpl.require_header_mac = false;
  auto slice = parse(
      slice_json("s", Json{{{"port", 7000}}}, Json::array({pod_endpoint("p", {"10.0.0.1"})})));
  auto peers = peers_from_endpoint_slice(slice, PeerAddressing{7000, "n", tmpl});
  // The expected config is the template with three fields replaced, and the whole is compared, so
  // a template setting lost on the way would show. The link id is the node's own id, a colon and
  // the peer's.
  auto want = tmpl;
  want.endpoint = "https://10.0.0.1:7000";
  want.link_id = "n:p";
  want.connection_type = ConnType::Peer;
  EXPECT_EQ(peers.at("p").config, want);
  tmpl.tls_setting.insecure = true;
  EXPECT_EQ(
      peers_from_endpoint_slice(slice, PeerAddressing{7000, "n", tmpl}).at("p").config.endpoint,
      "http://10.0.0.1:7000");
}

TEST(EndpointSlicePeers, AnObjectOfTheWrongShapeIsNoSlice) {
  // Each value breaks one rule: the object itself is a list, ports is a number, addresses is a
  // string and not a list, ready is a string and not a boolean.
  for (const Json& j :
       {Json::array(), Json{{"ports", 3}}, Json{{"endpoints", {{{"addresses", "x"}}}}},
        Json{{"endpoints", {{{"conditions", {{"ready", "yes"}}}}}}}}) {
    SCOPED_TRACE(j.dump());
    EXPECT_FALSE(endpoint_slice_from_json(j));
  }
}

// ---- the tracker -------------------------------------------------------------------------

// A slice on port 7000 listing `pods` ("pod" or "pod@address"; "pod!" is not ready).
EndpointSlice slice(std::string name, std::vector<std::string> pods, int port = 7000) {
  Json eps = Json::array();
  for (auto p : pods) {
    Json cond = nullptr;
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
  return parse(slice_json(name, Json{{{"port", port}}}, eps));
}

using Item = SliceWatchItem;
// A listing is init(), one listed() for each slice and done(); applied() and deleted() are changes
// outside it.
Item init() {
  return Item{Item::Init{}};
}
Item listed(EndpointSlice s) {
  return Item{Item::InitApply{std::move(s)}};
}
Item done() {
  return Item{Item::InitDone{}};
}
Item applied(EndpointSlice s) {
  return Item{Item::Apply{std::move(s)}};
}
// The slice lists no pods, so the tracker has to go by what it remembers under the name to know
// which peers leave.
Item deleted(std::string name) {
  return Item{Item::Delete{slice(std::move(name), {})}};
}

// "+pod@endpoint" for Added, "-pod@endpoint" for Removed.
std::string describe(const PeerEvent& e) {
  if (auto* a = std::get_if<PeerEvent::Added>(&e.kind))
    return "+" + a->peer.peer_id + "@" + a->peer.config.endpoint.substr(7);
  const auto& r = std::get<PeerEvent::Removed>(e.kind).peer;
  return "-" + r.peer_id + "@" + r.config.endpoint.substr(7);
}

TEST(EndpointSliceTracker, APodIsAnnouncedOnceAndRemovedWithTheLastSliceThatListsIt) {
  // A peer stays while some slice lists it as ready on port 7000. In the row with the broken
  // watch, a lists p, b lists q and r, c lists r, and the new listing brings just a and c. No
  // slice can be judged gone before done(), which then removes q but not r, still held by c.
  const struct {
    const char* name;
    std::vector<Item> before;  // handled first; their events are not checked
    Item item;
    std::vector<std::string> want;
    const char* logged;  // an event the item logs, or null
  } kCases[] = {
      {"two slices list one pod: the first record is announced",
       {listed(slice("a", {"p@10.1.1.1"}))},
       listed(slice("b", {"p@10.2.2.2"})),
       {},
       nullptr},
      {"deleting one of two slices",
       {applied(slice("a", {"p"})), applied(slice("b", {"p"}))},
       deleted("a"),
       {},
       nullptr},
      {"deleting the last slice",
       {applied(slice("a", {"p"})), applied(slice("b", {"p"})), deleted("a")},
       deleted("b"),
       {"-p@10.0.0.1:7000"},
       "k8s peer gone (EndpointSlice deleted)"},
      {"the node itself",
       {},
       applied(slice("a", {"self", "q"})),
       {"+q@10.0.0.1:7000"},
       "k8s peer discovered via EndpointSlice"},
      {"a pod that changes its address keeps its record",
       {applied(slice("a", {"p@10.1.1.1"}))},
       applied(slice("a", {"p@10.9.9.9"})),
       {},
       nullptr},
      {"removals go before additions",
       {applied(slice("a", {"zed"}))},
       applied(slice("a", {"abe"})),
       {"-zed@10.0.0.3:7000", "+abe@10.0.0.3:7000"},
       "k8s peer removed from EndpointSlice"},
      {"a slice that stops exposing the port",
       {applied(slice("a", {"p", "q"})), applied(slice("b", {"q"}))},
       applied(slice("a", {"p", "q"}, 7001)),
       {"-p@10.0.0.1:7000"},
       nullptr},
      {"a pod that is no longer ready",
       {applied(slice("a", {"p", "q"}))},
       applied(slice("a", {"p!", "q"})),
       {"-p@10.0.0.1:7000"},
       nullptr},
      {"a slice gone while the watch was broken",
       {applied(slice("a", {"p"})), applied(slice("b", {"q", "r"})), applied(slice("c", {"r"})),
        init(), listed(slice("a", {"p"})), listed(slice("c", {"r"}))},
       done(),
       {"-q@10.0.0.1:7000"},
       "k8s peer gone after re-list"},
      {"a listing end without its start",
       {applied(slice("a", {"p"}))},
       done(),
       {},
       "k8s EndpointSlice watcher initial sync complete"},
      {"a slice without a name", {}, applied(slice("", {"p"})), {}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EndpointSliceTracker t(PeerAddressing{7000, "self", std::nullopt});
    for (const auto& i : c.before) (void)t.handle(i);
    // Opened after the earlier items, so a line found in it comes from the item under test.
    log::ScopedCapture cap;
    std::vector<std::string> got;
    for (const auto& e : t.handle(c.item)) got.push_back(describe(e));
    EXPECT_EQ(got, c.want);
    if (c.logged) {
      EXPECT_TRUE(cap.find(c.logged));
    }
  }
}

// The new listing leaves out b, so done() gives one event, the removal of q. The logged number is
// 1 and not 2 because it is taken after the removals.
TEST(EndpointSliceTracker, TheListingCompletionCountsThePeersLeft) {
  EndpointSliceTracker t(PeerAddressing{7000, "self", std::nullopt});
  for (const auto& i :
       {applied(slice("a", {"p"})), applied(slice("b", {"q"})), init(), listed(slice("a", {"p"}))})
    (void)t.handle(i);
  log::ScopedCapture cap;
  EXPECT_EQ(t.handle(done()).size(), 1u);
  EXPECT_EQ(cap.find("k8s EndpointSlice watcher initial sync complete")->field("num_peers"), "1");
  EXPECT_EQ(t.num_peers(), 1u);
}

// ---- the watcher and the discovery source ------------------------------------------------

// A list-and-watch the test scripts; nullopt ends it.
class ScriptedSliceStream final : public SliceWatchStream {
 public:
  explicit ScriptedSliceStream(rt::Receiver<std::optional<Item>> rx) : rx_(std::move(rx)) {}
  // Two optionals are folded into one: recv() gives none once the channel is closed, and a
  // scripted nullopt sits inside a received value. Either ends the watch.
  boost::asio::awaitable<std::optional<Item>> next() override {
    auto got = co_await rx_.recv();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

 private:
  rt::Receiver<std::optional<Item>> rx_;
};

struct Script {
  Script() {
    auto [t, r] = rt::unbounded_channel<std::optional<Item>>();
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }
  void push(std::optional<Item> i) { (void)tx->try_send(std::move(i)); }
  std::unique_ptr<SliceWatchStream> stream() {
    return std::make_unique<ScriptedSliceStream>(std::move(*rx));
  }
  std::optional<rt::Sender<std::optional<Item>>> tx;
  std::optional<rt::Receiver<std::optional<Item>>> rx;
};

// The watcher is started on construction with the default back-off and the clock of w, so its
// waits pass when a test advances that clock.
struct Watching {
  Watching() {
    auto [t, r] = rt::bounded_channel<PeerEvent>(kPeerEventCapacity);
    events.emplace(std::move(r));
    finished =
        start(w, endpointslice_watcher(script.stream(), PeerAddressing{7000, "self", std::nullopt},
                                       std::move(t), w.clock, Backoff{}, stop));
  }
  // Queues the whole batch before the world runs, so what separates two items is the watcher's own
  // waiting and not when they arrived.
  void push(std::vector<std::optional<Item>> items) {
    for (auto& i : items) script.push(std::move(i));
    w.run();
  }
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    while (auto e = events->try_recv()) out.push_back(describe(*e));
    return out;
  }
  World w;
  Script script;
  rt::CancellationToken stop;
  std::optional<rt::Receiver<PeerEvent>> events;
  std::shared_ptr<bool> finished;
};

// Mend: a failing watch is read again after a back-off of 1 s doubling to 30 s, reset by the
// next good item; a fresh listing of unchanged slices after the error announces nothing.
TEST(EndpointSliceWatcher, BacksOffOnErrorsAndARelistOfTheSameSlicesIsQuiet) {
  Watching x;
  x.push({init(), listed(slice("a", {"p"})), done()});
  EXPECT_EQ(x.taken(), std::vector<std::string>{"+p@10.0.0.1:7000"});
  log::ScopedCapture cap;
  const char* kWarn = "k8s EndpointSlice watcher error, will retry";
  // All eight errors are ready at once, and the number of warnings tells how many have been read:
  // one at first, then one more as each wait ends.
  for (int i = 0; i < 8; ++i) x.script.push(Item{Item::Error{"watch failed: 500"}});
  x.w.run();
  EXPECT_EQ(cap.count(Level::Warn, kWarn), 1u);
  x.w.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(cap.count(Level::Warn, kWarn), 1u) << "not read again at once";
  std::size_t seen = 1;
  // The wait doubles up to 16 s; the next would be 32 and is held at 30. Seven waits bring out the
  // seven errors left after the first.
  for (int s : {1, 2, 4, 8, 16, 30, 30}) {
    SCOPED_TRACE(s);
    // Of the first wait 999 ms are already over, so the first round adds the last 1 ms; from then
    // on seen is above 1 and the full wait is added.
    x.w.advance(std::chrono::seconds(s) - (seen == 1 ? std::chrono::milliseconds(999) : 0ms));
    EXPECT_EQ(cap.count(Level::Warn, kWarn), ++seen);
  }
  EXPECT_EQ(cap.find(kWarn)->field("error"), "watch failed: 500");
  x.w.advance(std::chrono::seconds(30));  // the last wait ends: the relist is read
  cap.clear();
  x.push({init(), listed(slice("a", {"p"})), done()});
  EXPECT_TRUE(x.taken().empty());
  EXPECT_EQ(cap.count(Level::Debug, "k8s EndpointSlice watcher initializing"), 1u);
  EXPECT_EQ(cap.count(Level::Info, "k8s EndpointSlice watcher initial sync complete"), 1u);
  // The good listing has reset the back-off, so the applied slice is read 1 s after this error.
  // Without the reset one second would not be enough, as the last wait was 30 s.
  x.push({Item{Item::Error{"again"}}, applied(slice("a", {"p", "q"}))});
  x.w.advance(std::chrono::seconds(1));
  EXPECT_EQ(x.taken(), std::vector<std::string>{"+q@10.0.0.1:7000"}) << "back to 1 s";
}

TEST(EndpointSliceWatcher, EndsWithItsStreamItsStopOrItsListener) {
  {
    Watching x;
    log::ScopedCapture cap;
    x.push({std::nullopt});
    EXPECT_TRUE(*x.finished);
    EXPECT_EQ(cap.count(Level::Warn, "k8s EndpointSlice watcher stream ended"), 1u);
    // The outer value says that the read completed, the inner one is empty because the channel is
    // closed and has nothing left in it.
    auto closed = finish(x.w, x.events->recv());
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed) << "the listener sees the end";
  }
  {
    Watching x;
    x.stop.cancel();
    x.w.run();
    EXPECT_TRUE(*x.finished);
  }
  {
    Watching x;
    // With the receiver gone, the watcher notices when it has an event to send. A slice listing
    // just the node itself makes none, so it runs on until p appears.
    x.events.reset();
    log::ScopedCapture cap;
    x.push({applied(slice("a", {"self"}))});
    EXPECT_FALSE(*x.finished) << "a change without an event sends nothing";
    x.push({applied(slice("a", {"p"}))});
    EXPECT_TRUE(*x.finished);
    EXPECT_EQ(cap.count(Level::Warn, "k8s EndpointSlice watcher stream ended"), 0u);
  }
}

struct Opened {
  Script script;
  int num_opens = 0;
  std::string selector;
  std::optional<std::string> refuse;
  // The function returned keeps a pointer to this object, which must outlive the discovery that
  // calls it. It can hand out one stream, since the script's receiver is moved into it.
  SliceWatchOpener opener() {
    return [this](const std::string& ns, const std::string& sel)
               -> std::expected<std::unique_ptr<SliceWatchStream>, std::string> {
      ++num_opens;
      selector = ns + " " + sel;
      if (refuse) return std::unexpected(*refuse);
      return script.stream();
    };
  }
};

TEST(KubernetesDiscovery, PeerSyncFollowsTheServicesSlices) {
  World w;
  auto a = w.add("a", in_deployment("blue"));
  ScriptedDialer dialer(w, "b");
  Opened o;
  log::ScopedCapture cap;
  rt::CancellationToken token;
  start_peer_sync(
      a, borrow(dialer),
      kubernetes_peer_discovery(KubernetesSettings{"mesh", "kova", 7000, std::nullopt}, o.opener()),
      token);
  w.run();
  EXPECT_EQ(o.selector, "mesh kubernetes.io/service-name=kova");
  auto started = cap.find("starting k8s EndpointSlice watcher");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->field("namespace"), "mesh");
  o.script.push(init());
  // The node skips its own entry. Of two nodes the one with the smaller id dials: "a" is below "b"
  // and dials it, while "0-sorts-first" is below "a" and is noted as discovered but not dialled.
  o.script.push(listed(slice("s", {"a", "b@10.0.0.2", "0-sorts-first@10.0.0.3"})));
  o.script.push(done());
  w.run();
  EXPECT_EQ(dialer.dialled.size(), 1u) << "a dials b only; 0-sorts-first dials a";
  EXPECT_EQ(dialer.dialled.at(0).endpoint, "http://10.0.0.2:7000");
  EXPECT_EQ(dialer.dialled.at(0).link_id, "a:b");
  EXPECT_TRUE(a->peer_forwarder()->peer_states()->contains("b"));
  EXPECT_TRUE(a->peer_forwarder()->peer_states()->is_discovered("0-sorts-first"));
  // Two peers leave with this slice, yet one disconnect is logged: b alone had been dialled.
  o.script.push(applied(slice("s", {"a"})));
  w.run();
  EXPECT_EQ(cap.count(Level::Info, "peer left, disconnecting"), 1u);
  EXPECT_FALSE(a->peer_forwarder()->peer_states()->contains("b"));
  // For peer sync the end of the stream is a failure and not a quiet finish: it shuts down with an
  // error.
  o.script.push(std::nullopt);
  w.run();
  EXPECT_EQ(cap.find("peer discovery error, shutting down")->field("error"),
            "peer discovery stream closed");
}

TEST(KubernetesDiscovery, AClientThatCannotBeMadeOrAnUnstartedSourceFail) {
  World w;
  auto a = w.add("a", in_deployment("blue"));
  Opened o;
  // This text comes back at the end of the logged error, behind the prefixes added on the way up.
  o.refuse = "no kubeconfig and not in a cluster";
  log::ScopedCapture cap;
  auto task =
      kubernetes_peer_discovery(KubernetesSettings{"mesh", "kova", 7000, std::nullopt}, o.opener());
  auto done_flag = start(w, task(PeerSyncContext{a, admit(a), borrow(w.dialer), "a", "blue"},
                                 rt::CancellationToken{}));
  EXPECT_TRUE(*done_flag);
  EXPECT_EQ(
      cap.find("failed to start peer discovery")->field("error"),
      "peer discovery error: failed to create k8s client: no kubeconfig and not in a cluster");
  rt::JoinSet watchers(w.io.get_executor());
  KubernetesDiscovery d(KubernetesSettings{}, "a", o.opener(), watchers, w.clock);
  // Without a start, next() must answer with an error instead of waiting for events that cannot
  // come. The outer value says that it completed, the inner one holds the error.
  auto next = finish(w, d.next());
  ASSERT_TRUE(next && !*next);
  EXPECT_EQ(next->error().text(), "peer discovery error: discovery not started");
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
