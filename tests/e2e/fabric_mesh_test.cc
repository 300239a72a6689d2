// Meshes of fabric-node processes on loopback (three and five nodes, TLS with client
// certificates) losing and regaining nodes under traffic. Publishers and subscribers are
// applications of the test process, each linked to one node; every case counts what was
// delivered, what arrived twice and what was lost, and nothing may be lost or arrive twice
// (but what the queue of a subscriber that stopped reading has no room for).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fabric_harness.h"
#include "mesh_client.h"
#include "net_test_util.h"

namespace parlanx::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNodeProgram = PARLANX_FABRIC_NODE;
// How long deliveries may take to arrive once a route exists.
constexpr auto kDeliveryTimeout = 20s;
// How long a mesh may take to route a name again after a node came back: the node that dials
// it retries with a back-off that grows to several seconds.
constexpr auto kRecoveryTimeout = 60s;

// payloads: `n` distinct payloads starting with `tag`.
std::vector<std::string> payloads(const std::string& tag, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(tag + "-" + std::to_string(i));
  return out;
}

// deliver publishes each of `sent` to `agent` from `from`, waits until the receivers hold that
// many deliveries between them, and counts them.
DeliveryCount deliver(MeshClient& from, std::string_view agent,
                      const std::vector<std::string>& sent,
                      std::initializer_list<const MeshClient*> receivers) {
  for (const auto& payload : sent) EXPECT_TRUE(from.publish(agent, payload));
  net::testing::eventually(
      [&] { return MeshClient::tally(sent, receivers).delivered == sent.size(); },
      kDeliveryTimeout);
  return MeshClient::tally(sent, receivers);
}

// route_open publishes probes to `agent` from `from` until `to` receives one: traffic flows.
bool route_open(MeshClient& from, std::string_view agent, const MeshClient& to,
                std::chrono::milliseconds limit = kRecoveryTimeout) {
  const std::string tag = "probe-" + std::string(agent) + "-";
  int sent = 0;
  int polls = 0;
  return net::testing::eventually(
      [&] {
        for (int i = 0; i < sent; ++i)
          if (to.count(tag + std::to_string(i)) > 0) return true;
        // One probe every 20 polls (about 100 ms): a route that is not there yet is not
        // flooded.
        if (polls++ % 20 == 0) from.publish(agent, tag + std::to_string(sent++));
        return false;
      },
      limit);
}

void expect_none_lost(const DeliveryCount& c, const std::string& what) {
  SCOPED_TRACE(what);
  std::printf("[mesh] %s: %s\n", what.c_str(), ::testing::PrintToString(c).c_str());
  EXPECT_EQ(c.lost, 0u) << c;
  EXPECT_EQ(c.duplicated, 0u) << c;
  EXPECT_EQ(c.delivered, c.sent) << c;
}

class FabricMesh : public ::testing::Test {
 protected:
  // mesh starts one node per id, each listing the others, and waits until every pair is
  // linked as peers.
  std::vector<std::unique_ptr<FabricNode>> mesh(std::vector<std::string> ids) {
    auto nodes = start_mesh(kNodeProgram, pki_, dir_.path() / "nodes", std::move(ids));
    for (std::size_t i = 0; i < nodes.size(); ++i)
      for (std::size_t j = i + 1; j < nodes.size(); ++j)
        EXPECT_TRUE(
            nodes[i]->wait_for("connected to peer peer_id=" + nodes[j]->id(), kStartTimeout))
            << nodes[i]->transcript();
    return nodes;
  }

  // client: an application linked to `node`.
  std::unique_ptr<MeshClient> client(const std::string& id, const FabricNode& node) {
    auto c = std::make_unique<MeshClient>(pki_, id);
    EXPECT_TRUE(c->connect(node));
    return c;
  }

  net::testing::TempDir dir_;
  FabricPki pki_{dir_.path() / "pki"};
};

// A node is killed while the node that dials it finds only a stand-in on its port, which
// answers every call with status 14; once the real node is back, the dialling node links to it
// again and its subscriber's name is routed to it.
TEST_F(FabricMesh, APeerKilledWhileItsAddressRefusesIsDialledAgainOnceBack) {
  auto nodes = mesh({"n1", "n2", "n3"});
  ASSERT_EQ(nodes.size(), 3u);
  FabricNode& n1 = *nodes[0];
  FabricNode& n2 = *nodes[1];
  auto publisher = client("pub", n1);
  auto before = client("sub-before", n2);
  ASSERT_TRUE(before->subscribe("alpha", 1));
  expect_none_lost(deliver(*publisher, "alpha", payloads("before", 5), {before.get()}),
                   "before the kill");

  n2.kill();
  before.reset();
  {
    RefusingServer stand_in(pki_, n2.address());
    ASSERT_TRUE(stand_in.listening());
    // n1 is the only node that dials n2: it must meet the refusal at least once.
    EXPECT_TRUE(
        net::testing::eventually([&] { return stand_in.num_refused() > 0; }, kRecoveryTimeout))
        << n1.transcript();
  }
  ASSERT_TRUE(n2.start());
  auto after = client("sub-after", n2);
  ASSERT_TRUE(after->subscribe("alpha", 1));
  ASSERT_TRUE(route_open(*publisher, "alpha", *after)) << n1.transcript();
  expect_none_lost(deliver(*publisher, "alpha", payloads("after", 10), {after.get()}),
                   "after the restart");
  EXPECT_TRUE(stop_nodes(nodes));
}

// Two subscribers of one name on one node, and a third on another node: once both on the
// first node unsubscribed (the last under another id than the first), every publication goes
// to the third.
TEST_F(FabricMesh, TheLastUnsubscriberOfANameTakesItsRouteAway) {
  auto nodes = mesh({"n1", "n2", "n3"});
  ASSERT_EQ(nodes.size(), 3u);
  auto publisher = client("pub", *nodes[0]);
  auto stays = client("stays", *nodes[1]);
  auto first = client("first", *nodes[2]);
  auto last = client("last", *nodes[2]);
  ASSERT_TRUE(stays->subscribe("beta", 1));
  ASSERT_TRUE(first->subscribe("beta", 2));
  ASSERT_TRUE(last->subscribe("beta", 3));
  ASSERT_TRUE(first->unsubscribe("beta", 2));
  ASSERT_TRUE(last->unsubscribe("beta", 3));
  const auto sent = payloads("beta", 10);
  expect_none_lost(deliver(*publisher, "beta", sent, {stays.get()}), "after both unsubscribed");
  EXPECT_EQ(first->num_delivered() + last->num_delivered(), 0u);
  EXPECT_TRUE(stop_nodes(nodes));
}

// A node is killed and restarted with a subscriber of another name: while it is down and after
// it is back, its old name goes to the subscriber that remains elsewhere, and its new name to
// it.
TEST_F(FabricMesh, ARestartedPeerGetsNoTrafficForItsOldNames) {
  auto nodes = mesh({"n1", "n2", "n3"});
  ASSERT_EQ(nodes.size(), 3u);
  FabricNode& n1 = *nodes[0];
  FabricNode& n2 = *nodes[1];
  FabricNode& n3 = *nodes[2];
  auto publisher = client("pub", n1);
  auto stays = client("stays", n2);
  auto old_sub = client("old", n3);
  ASSERT_TRUE(stays->subscribe("gamma", 1));
  ASSERT_TRUE(old_sub->subscribe("gamma", 2));

  n3.kill();
  old_sub.reset();
  // Both other nodes dial n3 and have seen its link go.
  for (FabricNode* dialler : {&n1, &n2})
    ASSERT_TRUE(dialler->wait_for("connection lost with remote endpoint", kStartTimeout))
        << dialler->transcript();
  expect_none_lost(deliver(*publisher, "gamma", payloads("down", 10), {stays.get()}),
                   "while the peer is down");

  ASSERT_TRUE(n3.start());
  auto new_sub = client("new", n3);
  ASSERT_TRUE(new_sub->subscribe("delta", 1));
  ASSERT_TRUE(route_open(*publisher, "delta", *new_sub)) << n1.transcript();
  expect_none_lost(deliver(*publisher, "gamma", payloads("back", 10), {stays.get()}),
                   "old name after the restart");
  expect_none_lost(deliver(*publisher, "delta", payloads("new", 10), {new_sub.get()}),
                   "new name after the restart");
  EXPECT_TRUE(stop_nodes(nodes));
}

// Five nodes, a client on each that subscribes its own name under the same subscription id as
// every other client: every subscription is taken, and each client's publication to every
// other client's name arrives once.
TEST_F(FabricMesh, ClientsOnFiveNodesMayChooseTheSameSubscriptionId) {
  auto nodes = mesh({"n1", "n2", "n3", "n4", "n5"});
  ASSERT_EQ(nodes.size(), 5u);
  std::vector<std::unique_ptr<MeshClient>> clients;
  for (auto& node : nodes) clients.push_back(client("c-" + node->id(), *node));
  {
    // Each acknowledgement waits for the node's peers: the clients subscribe side by side.
    std::vector<std::thread> subscribing;
    for (auto& c : clients)
      subscribing.emplace_back([&c] { EXPECT_TRUE(c->subscribe("name-" + c->id(), 7)); });
    for (auto& t : subscribing) t.join();
  }
  if (::testing::Test::HasFailure()) return;
  std::vector<std::string> sent;
  for (auto& from : clients) {
    for (auto& to : clients) {
      if (from == to) continue;
      sent.push_back(from->id() + " to " + to->id());
      EXPECT_TRUE(from->publish("name-" + to->id(), sent.back()));
    }
  }
  auto received = [&] {
    DeliveryCount c{.sent = sent.size()};
    for (auto& to : clients) {
      std::vector<std::string> mine;
      for (const auto& s : sent)
        if (s.ends_with(" to " + to->id())) mine.push_back(s);
      const DeliveryCount one = MeshClient::tally(mine, {to.get()});
      c.delivered += one.delivered;
      c.duplicated += one.duplicated;
      c.lost += one.lost;
    }
    return c;
  };
  net::testing::eventually([&] { return received().delivered == sent.size(); }, kDeliveryTimeout);
  expect_none_lost(received(), "every client to every other");
  std::size_t total = 0;
  for (auto& c : clients) total += c->num_delivered();
  EXPECT_EQ(total, sent.size()) << "a publication reached a client of another name";
  EXPECT_TRUE(stop_nodes(nodes));
}

// Node w-a lists w-b as a peer and dials it; w-b's discovery does not list w-a, so w-b withholds
// the upgrade. Both ends then hold the link as a plain one: w-a says so, records no peer, and
// w-b refuses nothing w-a sends over it. (What such a link carries each way, over the routes set
// for it, is counted by the datapath's own tests: a plain link gets no routes from discovery.)
TEST_F(FabricMesh, ALinkWhoseUpgradeIsWithheldIsAPlainLinkAtBothEnds) {
  FabricNode b(kNodeProgram, pki_, dir_.path() / "nodes", "w-b");
  b.add_peer({"w-0", ""});  // discovery runs, and lists another node only
  ASSERT_TRUE(b.start());
  FabricNode a(kNodeProgram, pki_, dir_.path() / "nodes", "w-a");
  a.add_peer({"w-b", b.address()});
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.wait_for("peer upgrade withheld", kStartTimeout)) << b.transcript();
  ASSERT_TRUE(
      a.wait_for("peer upgrade withheld by the remote node, link stays Remote", kStartTimeout))
      << a.transcript();
  auto on_a = client("on-a", a);
  auto on_b = client("on-b", b);
  ASSERT_TRUE(on_a->subscribe("east", 1));
  ASSERT_TRUE(on_b->subscribe("west", 1));
  EXPECT_TRUE(a.stop());
  EXPECT_TRUE(b.stop());
  const std::string at_a = a.transcript();
  const std::string at_b = b.transcript();
  EXPECT_EQ(at_a.find("connected to peer"), std::string::npos) << at_a;
  EXPECT_EQ(at_b.find("HMAC"), std::string::npos) << "w-b refused what w-a sent: " << at_b;
  EXPECT_EQ(at_b.find(" ERROR "), std::string::npos) << at_b;
}

// vm_kib: a field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when unreadable.
std::size_t vm_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// A subscriber that stops reading while large publications keep coming: the node holds no more
// than its queues' byte budgets, and its other traffic is not held up or lost.
TEST_F(FabricMesh, AStalledSubscriberHoldsTheNodeToItsBudgets) {
  // Far more publications than the stalled link's queue holds. The node may hold the byte
  // budgets of that link's outbound queue and of the publisher's inbound queue (16 MiB each),
  // and some slack for its buffers; a queue bounded by its slots alone holds 128 messages.
  constexpr int kLarge = 400;
  constexpr std::size_t kLargeLen = 512 * 1024;
  constexpr std::size_t kGrowthLimitKib = (16 + 16 + 32) * 1024;
  FabricNode node(kNodeProgram, pki_, dir_.path() / "nodes", "solo");
  // Freed memory goes back to the allocator at once, so that the peak shows what was held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  node.add_env({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=4"});
  ASSERT_TRUE(node.start());
  PausableRelay relay(node.address());
  MeshClient stalled(pki_, "stalled");
  ASSERT_TRUE(stalled.connect(node, relay.address()));
  auto bulk = client("bulk", node);
  auto chat = client("chat", node);
  auto listener = client("listener", node);
  ASSERT_TRUE(stalled.subscribe("large", 1));
  ASSERT_TRUE(listener->subscribe("small", 2));
  ASSERT_TRUE(route_open(*bulk, "large", stalled, kDeliveryTimeout));
  ASSERT_TRUE(route_open(*chat, "small", *listener, kDeliveryTimeout));

  const std::size_t peak_before = vm_kib(node.pid(), "VmHWM");
  relay.pause(true);
  bulk->start_publishing("large", kLarge, kLargeLen);
  expect_none_lost(deliver(*chat, "small", payloads("during", 10), {listener.get()}),
                   "other traffic during the stall");
  // The node takes every publication: one that the stalled link's queue has no room for is
  // dropped for that link at once. Wait until it took them all, or until it takes no more for
  // a window of 1 s.
  std::size_t taken = 0;
  for (;;) {
    const std::size_t before = bulk->num_published();
    net::testing::eventually([&] { return bulk->num_published() == kLarge; }, 1s);
    taken = bulk->num_published();
    if (taken == kLarge || taken == before) break;
  }
  const std::size_t peak_during = vm_kib(node.pid(), "VmHWM");
  std::printf(
      "[mesh] stalled subscriber: %zu of %d publications of %zu bytes taken; node peak "
      "%zu KiB before, %zu KiB during the stall\n",
      taken, kLarge, kLargeLen, peak_before, peak_during);
  EXPECT_LT(peak_during - peak_before, kGrowthLimitKib);

  relay.pause(false);
  // What did not fit the stalled link's queue was dropped for that subscriber alone. Once it
  // reads again it gets what is published after in full and, before that on the same link,
  // what its queue kept, each once.
  expect_none_lost(deliver(*bulk, "large", payloads("after", 10), {&stalled}),
                   "stalled subscriber after the stall");
  const auto large = MeshClient::tally(payloads("large", kLarge), {&stalled});
  std::printf("[mesh] stalled subscriber: %zu of the %d kept for it\n", large.delivered, kLarge);
  EXPECT_GT(large.delivered, 0u) << large;
  EXPECT_EQ(large.duplicated, 0u) << large;
  EXPECT_TRUE(node.stop());
}

}  // namespace
}  // namespace parlanx::e2e
