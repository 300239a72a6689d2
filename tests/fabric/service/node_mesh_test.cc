// The fabric-node program's mesh under clients that leave holding many subscriptions and a
// client that claims a peer's node id, as separate processes: three nodes of one deployment,
// each listing the others (and node n0, which never comes) as static peers in clear text, and
// clients that are processors of their own with an application, linked to one node. A client
// that is to be killed runs in a process of its own: this test program, run again.
// - a client holding 2,000 subscriptions on n1 is killed, another closes its link cleanly: a
//   later subscriber of their names on n2 receives every publication sent from n2 and from n3;
// - a client that claims to be node n0 is held to the subscription bound of a clear-text peer
//   (set in n1's configuration), and nothing it subscribes is passed on to n2 or n3;
// - 20,000 client names on n1 are all routed from n2 and from n3.
// Each prints its figures ("[ figures  ]").
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/document.h"
#include "fabric/config/client.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/transport_link.h"
#include "fabric/proto/builder.h"
#include "net_test_util.h"
#include "rt/clock.h"
#include "support/process.h"

namespace parlanx::fabric::service::testing {
namespace {

namespace asio = boost::asio;
namespace dp = fabric::datapath;
using namespace std::chrono_literals;
using net::testing::IoThread;
using net::testing::TempDir;

// The variable that makes this program the client process of MeshClientProcess.Serves (a
// test's own, no setting of the system's).
constexpr const char* kClientVariable = "PARLANX_MESH_TEST_CLIENT";
// How long a node may take to come up, and an answer to come, under the sanitizers.
constexpr auto kStartTimeout = 60s;
constexpr auto kAnswerTimeout = 60s;

proto::Name name_of(std::string_view agent) {
  return proto::Name::from_strings("org", "ns", agent);
}

std::string names_of(const std::string& prefix, std::size_t i) {
  return prefix + "-" + std::to_string(i);
}

/// rss_mib: the resident memory of process `pid`, in MiB.
std::size_t rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) / 1024;
  return 0;
}

/// A fabric-node process: one clear-text data-plane server on 127.0.0.1, deployment "mesh",
/// and the static peers given (id and address; an empty address for a node that this one
/// never dials, whose entry only admits it); `extra` holds further keys of its configuration.
class MeshNode {
 public:
  MeshNode(std::filesystem::path dir, std::string id, std::vector<std::string> peers,
           std::string log = "info", nlohmann::json extra = nlohmann::json::object())
      : dir_(std::move(dir)), id_(std::move(id)), log_(std::move(log)), extra_(std::move(extra)) {
    for (auto& p : peers) peers_[p] = "";
  }

  void set_peer_address(const std::string& id, const std::string& address) {
    if (peers_.contains(id)) peers_[id] = address;
  }

  bool start() {
    nlohmann::json peers = nlohmann::json::array();
    for (const auto& [id, address] : peers_)
      peers.push_back({{"node_id", id},
                       {"endpoint", "http://" + (address.empty() ? "127.0.0.1:1" : address)},
                       {"insecure", true}});
    nlohmann::json config = {{"name", id_},
                             {"node_id", id_},
                             {"domain_name", "mesh"},
                             {"servers", {{{"endpoint", "127.0.0.1:0"}, {"insecure", true}}}},
                             {"peers", peers}};
    config.update(extra_);
    const auto path = dir_ / (id_ + ".json");
    std::ofstream(path) << config.dump();
    // The log filter is raised from the default (errors and the node's own warnings) to info,
    // or to debug for the subscription table, only for the lines the tests read: a peer link
    // up, and a dropped connection's names withdrawn. What the proofs count is deliveries.
    process_ = std::make_unique<test_support::Process>(
        test_support::ProcessOptions{.argv = {PARLANX_FABRIC_NODE, path.string()},
                                     .env = {{"PARLANX_LOG", log_}, {"NO_COLOR", "1"}}});
    auto listening = process_->wait_for("@@ listening ", kStartTimeout);
    if (!listening || !process_->wait_for("@@ ready", kStartTimeout)) {
      ADD_FAILURE() << id_ << " did not come up:\n" << process_->transcript();
      return false;
    }
    address_ = listening->substr(listening->rfind(' ') + 1);
    return true;
  }

  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  test_support::Process& process() { return *process_; }
  /// lines: the lines of the node's output so far that hold both texts.
  std::size_t lines(std::string_view needle, std::string_view also = "") const {
    std::size_t n = 0;
    std::istringstream in(process_->transcript());
    for (std::string line; std::getline(in, line);)
      n += line.find(needle) != std::string::npos && line.find(also) != std::string::npos;
    return n;
  }

 private:
  std::filesystem::path dir_;
  std::string id_;
  std::string log_;
  nlohmann::json extra_;
  std::map<std::string, std::string> peers_;
  std::unique_ptr<test_support::Process> process_;
  std::string address_;
};

/// A client: a processor of its own with one application, linked to one node in clear text
/// (as a client, or claiming to be node `claimed` of the deployment, as a peer).
class MeshClient {
 public:
  explicit MeshClient(std::string id, std::optional<std::string> claimed = std::nullopt)
      : id_(std::move(id)), claimed_(std::move(claimed)) {
    auto settings = dp::ProcessorSettings::defaults(claimed_.value_or(id_), false);
    if (claimed_) settings.deployment_name = "mesh";
    processor_ = dp::MessageProcessor::create(io_.executor(), rt::system_clock(), settings);
    dp::TransportDialerOptions dialing;
    dialing.limits = processor_->settings().limits;
    dialer_ = std::make_shared<dp::TransportLinkDialer>(processor_->tasks(), std::move(dialing));
  }
  ~MeshClient() { close(); }

  bool connect(const std::string& address) {
    auto cfg = config::ClientConfig::with_endpoint("http://" + address);
    cfg.tls_setting.insecure = true;
    cfg.connection_type = claimed_ ? config::ConnType::Peer : config::ConnType::Remote;
    cfg.backoff = config::fixed_interval::Config{config::Duration::millis(100), 1};
    auto app = processor_->register_local_connection(false);
    if (!app) return false;
    to_datapath_ = app->to_datapath;
    processor_->spawn(receive(std::move(app->from_datapath)), "mesh test client");
    auto linked = io_.run(processor_->connect_dataplane_client(*dialer_, cfg));
    if (!linked) {
      ADD_FAILURE() << id_ << ": no link to " << address << ": " << linked.error().text();
      return false;
    }
    link_ = *linked;
    return true;
  }

  /// subscribe subscribes to the names "`prefix`-<i>" for i in [from, to) (under id i + 1), up
  /// to 500 at a time, and waits for every acknowledgement; the number that said success.
  std::size_t subscribe(const std::string& prefix, std::size_t from, std::size_t to) {
    std::size_t before = 0;
    {
      std::lock_guard lock(mu_);
      before = successes_;
    }
    for (std::size_t first = from; first < to; first += 500) {
      const std::size_t last = std::min(to, first + 500);
      std::size_t want = 0;
      {
        std::lock_guard lock(mu_);
        want = acks_ + (last - first);
      }
      for (std::size_t i = first; i < last; ++i) {
        proto::MessageBuilder b;
        b.source(name_of(id_)).destination(name_of(names_of(prefix, i)));
        b.subscription_id(i + 1).fanout(1).ttl(8).forward_to(*link_);
        send(b.build_subscribe());
      }
      std::unique_lock lock(mu_);
      if (!changed_.wait_for(lock, kAnswerTimeout, [&] { return acks_ >= want; })) {
        ADD_FAILURE() << id_ << ": " << want - acks_ << " acknowledgements missing";
        break;
      }
    }
    std::lock_guard lock(mu_);
    return successes_ - before;
  }
  /// announce sends the link Subscribes of the names "`prefix`-<i>" for i in [from, to) (under
  /// id i + 1, TTL 8) as they are, past the client's own tables, as a node sends its peers.
  void announce(const std::string& prefix, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      proto::MessageBuilder b;
      b.source(name_of(names_of(prefix, i))).destination(name_of(names_of(prefix, i)));
      b.subscription_id(i + 1).ttl(8);
      auto built = b.build_subscribe();
      ASSERT_TRUE(built) << built.error().text();
      auto sent = io_.run(processor_->send_to_connection(std::move(*built), *link_));
      ASSERT_TRUE(sent) << sent.error().text();
    }
  }

  void publish(const std::string& agent, const std::string& payload) {
    proto::MessageBuilder b;
    b.source(name_of(id_)).destination(name_of(agent)).fanout(1).ttl(8);
    b.session_type(proto::SessionType::PointToPoint).session_id(7).message_id(9);
    b.application_payload("text", proto::Bytes(payload.begin(), payload.end()));
    b.forward_to(*link_);
    send(b.build_publish());
  }

  /// missing waits up to `limit` for `payloads` to arrive; those that did not.
  std::vector<std::string> missing(const std::vector<std::string>& payloads,
                                   std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    auto all_in = [&] {
      return std::all_of(payloads.begin(), payloads.end(),
                         [&](const auto& p) { return got_.contains(p); });
    };
    changed_.wait_for(lock, limit, all_in);
    std::vector<std::string> out;
    for (const auto& p : payloads)
      if (!got_.contains(p)) out.push_back(p);
    return out;
  }

  /// delivered waits up to `limit` for `payloads` to arrive; how many did.
  std::size_t delivered(const std::vector<std::string>& payloads, std::chrono::milliseconds limit) {
    return payloads.size() - missing(payloads, limit).size();
  }

  /// close shuts the processor down: its link ends as a stream closed cleanly.
  void close() {
    if (processor_) io_.run(processor_->shutdown(1s));
    processor_.reset();
  }

 private:
  void send(proto::MessageResult<proto::Message> built) {
    ASSERT_TRUE(built) << built.error().text();
    (void)io_.run([](dp::InboundWriter w, proto::Message m) -> asio::awaitable<bool> {
      auto sending = w.send_message(std::move(m));
      co_return co_await std::move(sending);
    }(*to_datapath_, std::move(*built)));
  }

  asio::awaitable<void> receive(rt::Receiver<dp::ResponseItem> rx) {
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) co_return;
      if (!item->has_value()) continue;
      const proto::Message& m = **item;
      std::lock_guard lock(mu_);
      if (m.is_subscription_ack()) {
        ++acks_;
        successes_ += m.get_subscription_ack().success;
      } else if (m.is_publish() && m.get_payload()) {
        if (const auto* app =
                std::get_if<proto::ApplicationPayload>(&m.get_payload()->content_type))
          got_.emplace(app->blob.begin(), app->blob.end());
      }
      changed_.notify_all();
    }
  }

  std::string id_;
  std::optional<std::string> claimed_;
  IoThread io_;
  std::shared_ptr<dp::MessageProcessor> processor_;
  std::shared_ptr<dp::TransportLinkDialer> dialer_;
  std::optional<dp::InboundWriter> to_datapath_;
  std::optional<std::uint64_t> link_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t acks_ = 0, successes_ = 0;
  std::set<std::string> got_;
};

// The client process: "<address> <prefix> <count>" in the variable. It links to the node,
// subscribes, says "@@ subscribed <n>", and closes its link cleanly once its standard input
// ends (unless it is killed first).
TEST(MeshClientProcess, Serves) {
  const char* spec = std::getenv(kClientVariable);
  if (!spec) GTEST_SKIP() << "the client process of the mesh tests, run by them";
  std::istringstream in(spec);
  std::string address, prefix;
  std::size_t count = 0;
  in >> address >> prefix >> count;
  MeshClient client(prefix);
  ASSERT_TRUE(client.connect(address));
  std::printf("@@ subscribed %zu\n", client.subscribe(prefix, 0, count));
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  client.close();
  std::printf("@@ closed\n");
  std::fflush(stdout);
}

class FabricNodeMesh : public ::testing::Test {
 protected:
  // mesh starts n1, n2 and n3 (each listing the others and n0), each dialling those whose id
  // sorts after its own, and waits until every pair is linked.
  void start_mesh(const std::map<std::string, std::string>& logs = {},
                  const std::map<std::string, nlohmann::json>& extras = {}) {
    const std::vector<std::string> ids = {"n1", "n2", "n3"};
    for (const auto& id : ids) {
      std::vector<std::string> peers = {"n0"};
      for (const auto& other : ids)
        if (other != id) peers.push_back(other);
      nodes_.push_back(std::make_unique<MeshNode>(
          dir_.path(), id, peers, logs.contains(id) ? logs.at(id) : "info",
          extras.contains(id) ? extras.at(id) : nlohmann::json::object()));
    }
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
      ASSERT_TRUE((*it)->start());
      for (auto& node : nodes_) node->set_peer_address((*it)->id(), (*it)->address());
    }
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      for (std::size_t j = i + 1; j < nodes_.size(); ++j)
        ASSERT_TRUE(nodes_[i]->process().wait_for("connected to peer peer_id=" + nodes_[j]->id(),
                                                  kStartTimeout))
            << nodes_[i]->process().transcript();
  }
  MeshNode& node(std::size_t i) { return *nodes_[i - 1]; }

  // client_process starts a client process that subscribes `count` names on `node`.
  std::unique_ptr<test_support::Process> client_process(MeshNode& node, const std::string& prefix,
                                                        std::size_t count) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    auto p = std::make_unique<test_support::Process>(test_support::ProcessOptions{
        .argv = {self.string(), "--gtest_filter=MeshClientProcess.Serves"},
        .env = {{kClientVariable, node.address() + " " + prefix + " " + std::to_string(count)},
                {"NO_COLOR", "1"}},
        .keep_stdin_open = true});
    return p;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<MeshNode>> nodes_;
};

// A client holding 2,000 subscriptions on n1 leaves, killed or closing its link cleanly. Each of
// its names is withdrawn from n2 and n3: a later subscriber of its last ten names on n2 soon
// gets a whole round of ten publications sent from n2 and one sent from n3, where stale routes
// to n1 took a share of every round before (the withdrawal stopped at 10 s, with 646 of 2,000
// names withdrawn).
TEST_F(FabricNodeMesh, NamesOfADepartedClientAreWithdrawnFromEveryPeer) {
  constexpr std::size_t kNames = 2000;
  start_mesh();
  MeshClient publisher2("pub-n2"), publisher3("pub-n3");
  ASSERT_TRUE(publisher2.connect(node(2).address()));
  ASSERT_TRUE(publisher3.connect(node(3).address()));
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "closed cleanly");
    const std::string prefix = killed ? "gone" : "left";
    auto leaver = client_process(node(1), prefix, kNames);
    auto said = leaver->wait_for("@@ subscribed ", 3 * kAnswerTimeout);
    ASSERT_TRUE(said) << leaver->transcript();
    ASSERT_EQ(*said, "@@ subscribed " + std::to_string(kNames)) << leaver->transcript();
    const std::size_t drops_before = node(1).lines("connection drop notices cut short") +
                                     node(1).lines("names of a dropped connection withdrawn");
    const auto left_at = std::chrono::steady_clock::now();
    if (killed) {
      leaver->signal(SIGKILL);
    } else {
      leaver->close_stdin();
      ASSERT_TRUE(leaver->wait_for("@@ closed", kAnswerTimeout)) << leaver->transcript();
    }
    (void)leaver->wait_exit(kAnswerTimeout);
    // n1 is done with the client's names once it says so (or gives up).
    std::size_t drops = drops_before;
    while (drops == drops_before && std::chrono::steady_clock::now() - left_at < kAnswerTimeout) {
      std::this_thread::sleep_for(100ms);
      drops = node(1).lines("connection drop notices cut short") +
              node(1).lines("names of a dropped connection withdrawn");
    }
    const auto withdrawal_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - left_at)
                                   .count();
    // A later subscriber on n2 of the client's last ten names, and a publication to each of
    // them from n2 and from n3.
    MeshClient later("later-" + prefix);
    ASSERT_TRUE(later.connect(node(2).address()));
    ASSERT_EQ(later.subscribe(prefix, kNames - 10, kNames), 10u);
    // The new subscription and n1's withdrawals reach n2 and n3 a moment later, over different
    // links, and a publication takes one route of its name: each publisher sends rounds of one
    // publication to each of the ten names until a round arrives whole, for at most 20 s. A
    // stale route that lasts takes a share of every round, as before the fix.
    auto whole_round = [&](MeshClient& publisher, const std::string& from, int& rounds) {
      std::size_t got = 0;
      const auto until = std::chrono::steady_clock::now() + 20s;
      for (rounds = 1; got < 10 && std::chrono::steady_clock::now() < until; ++rounds) {
        std::vector<std::string> sent;
        for (std::size_t i = kNames - 10; i < kNames; ++i) {
          sent.push_back(prefix + "-from-" + from + "-" + std::to_string(rounds) + "-" +
                         std::to_string(i));
          publisher.publish(names_of(prefix, i), sent.back());
        }
        got = later.delivered(sent, 2s);
      }
      --rounds;
      return got;
    };
    int rounds2 = 0, rounds3 = 0;
    const std::size_t got2 = whole_round(publisher2, "n2", rounds2);
    const std::size_t got3 = whole_round(publisher3, "n3", rounds3);
    std::printf(
        "[ figures  ] a client of %zu names %s: n1 done with its names after %lld ms (%s); a "
        "later subscriber on n2 got %zu/10 from n2 (round %d) and %zu/10 from n3 (round %d)\n",
        kNames, killed ? "killed" : "closed cleanly", static_cast<long long>(withdrawal_ms),
        node(1).lines("connection drop notices cut short") > 0 ? "cut short" : "all withdrawn",
        got2, rounds2, got3, rounds3);
    EXPECT_EQ(got2, 10u);
    EXPECT_EQ(got3, 10u);
    EXPECT_EQ(node(1).lines("connection drop notices cut short"), 0u);
  }
}

// A clear-text client that claims to be n0 (listed by every node, and absent) is admitted as a
// peer of n1, yet held to the subscription bound of a clear-text peer (10,000 in n1's
// configuration, below its default), and n1 passes none of its names on: publications for them
// from n2 or n3 could not be routed back to it (no forwarding between peers). Before, all of its
// 12,000 subscriptions were accepted and passed on to n2 and n3, which passed them on again.
// The nodes' table events count what each recorded.
TEST_F(FabricNodeMesh, AClientThatClaimsAPeersIdIsCappedAndPassedOnNowhere) {
  constexpr std::size_t kSubscriptions = 12'000;
  const std::string tables = "info,kova_datapath::tables::subscription_table=debug";
  start_mesh({{"n1", tables}, {"n2", tables}, {"n3", tables}},
             {{"n1", {{"max_subscriptions_per_unverified_peer", 10'000}}}});
  const std::size_t rss2_before = rss_mib(node(2).process().pid());
  MeshClient claimant("claim", "n0");
  ASSERT_TRUE(claimant.connect(node(1).address()));
  ASSERT_TRUE(
      node(1).process().wait_for("upgrading server-side connection to Peer", kAnswerTimeout))
      << "the claimant is a peer of n1";
  claimant.announce("claim", 0, kSubscriptions);
  const auto recorded = [](MeshNode& n) {
    return n.lines("subscription table: add subscription", "org/ns/claim-");
  };
  const auto refused = [&] {
    return node(1).lines("subscription refused: link at its subscription limit");
  };
  // n1 has handled every one, and what it passed on has settled on n2 and n3.
  const auto start = std::chrono::steady_clock::now();
  while (recorded(node(1)) + refused() < kSubscriptions &&
         std::chrono::steady_clock::now() - start < 3 * kAnswerTimeout)
    std::this_thread::sleep_for(200ms);
  std::size_t on2 = 0, on3 = 0;
  for (int quiet = 0;
       quiet < 10 && std::chrono::steady_clock::now() - start < 4 * kAnswerTimeout;) {
    std::this_thread::sleep_for(200ms);
    const std::size_t now2 = recorded(node(2)), now3 = recorded(node(3));
    quiet = now2 == on2 && now3 == on3 ? quiet + 1 : 0;
    on2 = now2;
    on3 = now3;
  }
  const std::size_t accepted = recorded(node(1));
  std::printf(
      "[ figures  ] a client claiming node id n0 subscribed %zu names on n1: %zu accepted, %zu "
      "refused; passed on to n2 %zu, to n3 %zu; n2 resident memory %zu MiB -> %zu MiB\n",
      kSubscriptions, accepted, refused(), on2, on3, rss2_before, rss_mib(node(2).process().pid()));
  EXPECT_EQ(accepted, 10'000u);
  EXPECT_EQ(refused(), kSubscriptions - 10'000);
  EXPECT_EQ(on2, 0u);
  EXPECT_EQ(on3, 0u);
}

// Four clients of 5,000 names each on n1, in the default clear-text mesh: n1 passes all 20,000
// names to n2 and n3, and a publication to each from n2 and from n3 reaches its subscriber.
// Before, a peer's link was held to the bound of a client's link (10,000), so n2 and n3 kept
// routes to only half of them, while every subscription was acknowledged as successful. A
// publication that found no route is sent again in a later round, so a publication lost on
// the way does not count as a name not routed.
TEST_F(FabricNodeMesh, EveryClientNameOfANodeIsRoutedFromEveryPeer) {
  constexpr std::size_t kClients = 4, kNamesEach = 5'000, kBatch = 100;
  start_mesh();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<MeshClient>> clients;
  for (std::size_t k = 0; k < kClients; ++k) {
    clients.push_back(std::make_unique<MeshClient>("many-" + std::to_string(k)));
    ASSERT_TRUE(clients.back()->connect(node(1).address()));
    ASSERT_EQ(clients.back()->subscribe("many-" + std::to_string(k), 0, kNamesEach), kNamesEach);
  }
  const auto subscribed = std::chrono::steady_clock::now();
  MeshClient publisher2("pub-n2"), publisher3("pub-n3");
  ASSERT_TRUE(publisher2.connect(node(2).address()));
  ASSERT_TRUE(publisher3.connect(node(3).address()));
  // reached: the names a publication from `from` reached. Each round publishes to the names
  // not reached yet, a batch at a time (paced by the deliveries, so that no queue on the way
  // overflows), then waits for the stragglers; the rounds end when one reaches nothing more.
  auto reached = [&](MeshClient& publisher, const std::string& from, int& rounds) {
    std::vector<std::vector<std::string>> left(kClients);  // per client, the payloads to deliver
    for (std::size_t k = 0; k < kClients; ++k)
      for (std::size_t i = 0; i < kNamesEach; ++i)
        left[k].push_back(from + ":" + names_of("many-" + std::to_string(k), i));
    std::size_t before = kClients * kNamesEach + 1, still = kClients * kNamesEach;
    for (rounds = 0; still > 0 && still < before && rounds < 4; ++rounds) {
      for (std::size_t k = 0; k < kClients; ++k)
        for (std::size_t first = 0; first < left[k].size(); first += kBatch) {
          const std::vector<std::string> batch(
              left[k].begin() + static_cast<std::ptrdiff_t>(first),
              left[k].begin() +
                  static_cast<std::ptrdiff_t>(std::min(left[k].size(), first + kBatch)));
          for (const auto& p : batch) publisher.publish(p.substr(p.find(':') + 1), p);
          (void)clients[k]->missing(batch, 200ms);
        }
      const auto until = std::chrono::steady_clock::now() + 10s;
      before = std::exchange(still, 0);
      for (std::size_t k = 0; k < kClients; ++k) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        left[k] = clients[k]->missing(left[k], std::max(wait, std::chrono::milliseconds(0)));
        still += left[k].size();
      }
    }
    return kClients * kNamesEach - still;
  };
  int rounds2 = 0, rounds3 = 0;
  const std::size_t from2 = reached(publisher2, "n2", rounds2);
  const std::size_t from3 = reached(publisher3, "n3", rounds3);
  const auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf(
      "[ figures  ] %zu clients of %zu names each on n1 (subscribed in %.1f s): publications "
      "reached %zu names from n2 (rounds: %d) and %zu from n3 (rounds: %d), in %.1f s\n",
      kClients, kNamesEach, secs(subscribed - started), from2, rounds2, from3, rounds3,
      secs(std::chrono::steady_clock::now() - subscribed));
  EXPECT_EQ(from2, kClients * kNamesEach);
  EXPECT_EQ(from3, kClients * kNamesEach);
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
