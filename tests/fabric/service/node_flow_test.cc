// The fabric-node program's mesh under fast publishers and consumers that stop reading, as
// separate processes: two nodes on 127.0.0.1 joined as peers (over gRPC or WebSocket), and
// clients of this process, each a message processor of its own with one application and one
// link to a node.
// - a publisher faster than the path is slowed to it, and every subscriber gets every
//   publication, in order: one flow, eight flows on eight names, and a fan-out of a hundred;
// - a subscriber that stops reading holds up the peer link into its node, its other
//   subscribers and the publisher's deliveries on its own node for one stall bound at most:
//   they get every publication within seconds, the node says in a few lines what it drops for
//   the stalled one, and the stalled one gets what is sent once it reads again;
// - a peer that stops (SIGSTOP) is caught by the stall bound of its link, which is closed and
//   comes back once the peer runs again;
// - 250 publications of 2 MiB towards a peer that is stopped, or whose subscriber stopped
//   reading, leave each node under 150 MB resident (its anonymous memory: the file pages of a
//   sanitized build's program alone take more than that).
// Each prints its figures ("[ figures  ]").
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "common/json/document.h"
#include "fabric/datapath/transport_link.h"
#include "fabric/proto/builder.h"
#include "net_test_util.h"
#include "rt/join_set.h"
#include "rt/select.h"
#include "support/process.h"
#include "transport_test_util.h"

namespace parlanx::fabric::service::flow_testing {
namespace {

namespace asio = boost::asio;
namespace dp = fabric::datapath;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using net::testing::IoThread;
using net::testing::TempDir;

std::size_t ms_since(Clock::time_point start) {
  return static_cast<std::size_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

/// vm_kib: a field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when unreadable.
std::size_t vm_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

/// PeakSampler: the most anonymous resident memory (RssAnon) each of some processes had, read
/// every 20 ms while it lives (what VmHWM would say of the memory the program holds, without
/// the pages of its program file).
class PeakSampler {
 public:
  explicit PeakSampler(std::vector<pid_t> pids) : pids_(std::move(pids)), peaks_(pids_.size()) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (std::size_t i = 0; i < pids_.size(); ++i)
          peaks_[i] = std::max(peaks_[i].load(), vm_kib(pids_[i], "RssAnon"));
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  std::size_t peak_mb(std::size_t i) const { return peaks_[i].load() / 1024; }

 private:
  std::vector<pid_t> pids_;
  std::vector<std::atomic<std::size_t>> peaks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// How the nodes serve and reach each other and their clients.
enum class Transport { Grpc, WebSocket };

const char* transport_name(Transport t) {
  return t == Transport::Grpc ? "gRPC" : "WebSocket";
}

/// node_url: the endpoint a client or a peer dials for the node's server on `port`.
std::string node_url(Transport t, std::uint16_t port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return t == Transport::Grpc ? "http://" + host : "ws://" + host + "/dataplane";
}

/// A fabric-node process of deployment "mesh" with one clear-text data-plane server on `port`
/// and the other nodes given as its static peers (node id and port).
class MeshNode {
 public:
  MeshNode(const TempDir& dir, const std::string& id, std::uint16_t port,
           const std::vector<std::pair<std::string, std::uint16_t>>& peers,
           Transport transport = Transport::Grpc) {
    nlohmann::json peer_list = nlohmann::json::array();
    for (const auto& [peer, peer_port] : peers)
      peer_list.push_back(
          {{"node_id", peer}, {"endpoint", node_url(transport, peer_port)}, {"insecure", true}});
    const std::string server = transport == Transport::Grpc ? "127.0.0.1:" + std::to_string(port)
                                                            : node_url(transport, port);
    const nlohmann::json config = {{"name", id},
                                   {"node_id", id},
                                   {"domain_name", "mesh"},
                                   {"servers", {{{"endpoint", server}, {"insecure", true}}}},
                                   {"peers", peer_list}};
    const auto path = dir.path() / (id + ".json");
    std::ofstream(path) << config.dump();
    // Freed memory goes back to the allocator at once under the address sanitizer (whose
    // quarantine would otherwise keep up to 256 MB of freed blocks resident), so that the
    // resident figures show what the node holds. All warnings on (the default shows the node's
    // own warnings only), to count the datapath's lines about what it drops.
    const char* asan = std::getenv("ASAN_OPTIONS");
    process_ = std::make_unique<test_support::Process>(test_support::ProcessOptions{
        .argv = {PARLANX_FABRIC_NODE, path.string()},
        .env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=4"},
                {"PARLANX_LOG", "warn"}},
        .stderr_apart = true});
    url_ = node_url(transport, port);
  }

  /// came_up: whether the node says it is ready within a minute.
  bool came_up() { return process_->wait_for("@@ ready", 60s).has_value(); }
  /// output: all the node has written so far, standard output then standard error.
  std::string output() const { return process_->transcript() + process_->errors(); }
  const std::string& url() const { return url_; }
  pid_t pid() const { return process_->pid(); }
  void signal(int sig) { process_->signal(sig); }
  /// lines: the lines of the node's output so far that hold `needle`.
  std::size_t lines(std::string_view needle) const {
    std::istringstream out(process_->transcript());
    std::size_t n = 0;
    for (std::string line; std::getline(out, line);) n += line.find(needle) != line.npos ? 1 : 0;
    return n;
  }
  /// matching: the lines of the node's output so far that hold `needle`, as one text.
  std::string matching(std::string_view needle) const {
    std::istringstream out(process_->transcript());
    std::string all;
    for (std::string line; std::getline(out, line);)
      if (line.find(needle) != line.npos) all += line + "\n";
    return all;
  }
  std::size_t hwm_mb() const { return vm_kib(pid(), "VmHWM") / 1024; }
  std::size_t anon_mb() const { return vm_kib(pid(), "RssAnon") / 1024; }
  std::optional<int> stop() {
    process_->signal(SIGTERM);
    return process_->wait_exit(20s);
  }

 private:
  std::unique_ptr<test_support::Process> process_;
  std::string url_;
};

proto::Name agent(std::string_view id) {
  return proto::Name::from_strings("org", "ns", id);
}

std::string payload_of(const proto::Message& m) {
  const auto& c = m.get_payload();
  if (!c) return "";
  auto* app = std::get_if<proto::ApplicationPayload>(&c->content_type);
  return app ? std::string(app->blob.begin(), app->blob.end()) : "";
}

/// A client of a node: a processor with no server of its own on a thread of its own, one link
/// to the node and one application. stall() stops its thread, as a program that stops reading
/// does: nothing it was sent is read any more, down to its socket.
class MeshClient {
 public:
  /// `patient`: the client's own link to the node is never judged stalled within the test (see
  /// MeshClient::patient_settings).
  explicit MeshClient(const MeshNode& node, bool patient = false) {
    p_ = dp::MessageProcessor::create(
        io_.executor(), rt::system_clock(),
        patient ? patient_settings() : dp::ProcessorSettings::defaults("client", false));
    auto link = transport::testing::plain_client(node.url());
    link.connection_type = config::ConnType::Remote;
    link.require_header_mac = true;
    auto conn = io_.run(p_->connect_dataplane_client(dialer_, link));
    if (!conn) {
      ADD_FAILURE() << conn.error().chain_text();
      return;
    }
    conn_ = *conn;
    app_ = io_.run([&]() -> asio::awaitable<std::optional<dp::LocalConnection>> {
      auto c = p_->register_local_connection(false);
      if (!c) co_return std::nullopt;
      co_return std::move(*c);
    }());
  }
  ~MeshClient() {
    resume();
    io_.run([p = p_]() -> asio::awaitable<void> { co_await p->shutdown(1s); }());
    io_.run(links_.join());
  }
  bool linked() const { return app_.has_value(); }
  /// patient_settings: the defaults but for the bound on the client's own link (and the send
  /// time-out that caps it), a minute instead of 5 s. A publisher its node holds back while the
  /// node waits on a stopped peer sees its link take nothing too, and its 5 s run at the same
  /// time as the node's 3 s for its peer, which begin only once the stopped peer's socket
  /// buffers are full: on a slow machine the publisher would judge its own link first, and a
  /// Remote link is not dialled again. The test is about the node's judgment.
  static dp::ProcessorSettings patient_settings() {
    auto s = dp::ProcessorSettings::defaults("client", false);
    s.dialled_stall_bound = std::chrono::minutes(1);
    s.send_timeout = std::chrono::minutes(1);
    return s;
  }

  /// offer hands `m` to the datapath, waiting at most 2 s for room; whether it was taken.
  bool offer(proto::Message m) {
    return io_.run([](dp::InboundWriter w, proto::Message m) -> asio::awaitable<bool> {
      auto sending = w.send_message(std::move(m));
      auto sleeping = rt::system_clock().sleep(2s);
      auto ev = co_await rt::select(std::move(sending), std::move(sleeping));
      co_return std::holds_alternative<bool>(ev) && std::get<bool>(ev);
    }(app_->to_datapath, std::move(m)));
  }
  /// publication: a publication of `payload` to `to` over the client's link, to `fanout`
  /// subscribers.
  proto::Message publication(std::string_view to, std::string_view payload,
                             std::uint32_t fanout = 1) const {
    proto::MessageBuilder b;
    b.source(agent("client")).destination(agent(to)).fanout(fanout);
    b.session_type(proto::SessionType::PointToPoint).session_id(7).message_id(9);
    b.application_payload("text", proto::Bytes(payload.begin(), payload.end()));
    auto m = *b.build_publish();
    m.get_kova_header_mut().forward_to = conn_;
    return m;
  }
  /// publish sends `payload` to `to` over the client's link, to `fanout` subscribers.
  bool publish(std::string_view to, std::string_view payload, std::uint32_t fanout = 1) {
    return offer(publication(to, payload, fanout));
  }
  /// flood hands `payloads` from `from` on to the datapath one after another on the client's
  /// own thread, each as soon as there is room: a publisher as fast as its client. The number
  /// handed over within `limit` (at most 15 s: the client's thread answers within 20 s).
  std::size_t flood(std::string_view to, const std::vector<std::string>& payloads, std::size_t from,
                    std::uint32_t fanout, Clock::duration limit) {
    const auto wait =
        std::chrono::duration_cast<rt::Duration>(std::min<Clock::duration>(limit, 15s));
    return io_.run([&]() -> asio::awaitable<std::size_t> {
      std::size_t sent = 0;
      auto sending = [&]() -> asio::awaitable<void> {
        for (std::size_t i = from; i < payloads.size(); ++i) {
          auto handing = app_->to_datapath.send_message(publication(to, payloads[i], fanout));
          if (!co_await std::move(handing)) co_return;
          ++sent;
        }
      };
      struct Flooded {};
      auto flooding = rt::named<Flooded>(sending());
      auto sleeping = rt::system_clock().sleep(wait);
      co_await rt::select(std::move(flooding), std::move(sleeping));
      co_return sent;
    }());
  }
  /// subscribe subscribes the application to `name` at the node; true once acknowledged.
  bool subscribe(std::string_view name) {
    proto::MessageBuilder b;
    b.source(agent("client")).destination(agent(name)).subscription_id(++sub_id_);
    auto m = *b.build_subscribe();
    m.get_kova_header_mut().forward_to = conn_;
    if (!offer(std::move(m))) return false;
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
      auto item = next(until - Clock::now());
      if (!item) return false;
      if (const auto* ack = std::get_if<proto::SubscriptionAck>(&item->message_type))
        return ack->success;
    }
    return false;
  }
  /// next: the next message the application got within `limit`.
  std::optional<proto::Message> next(Clock::duration limit) {
    const auto wait = std::chrono::duration_cast<rt::Duration>(std::max(limit, Clock::duration{}));
    return io_.run([&]() -> asio::awaitable<std::optional<proto::Message>> {
      auto receiving = app_->from_datapath.recv();
      auto sleeping = rt::system_clock().sleep(wait);
      auto ev = co_await rt::select(std::move(receiving), std::move(sleeping));
      if (std::holds_alternative<rt::Elapsed>(ev)) co_return std::nullopt;
      auto& got = std::get<rt::Received<dp::ResponseItem>>(ev).value;
      if (!got || !got->has_value()) co_return std::nullopt;
      co_return std::move(**got);
    }());
  }
  /// payload_within: the payload of the next publication the application got within `limit`.
  std::optional<std::string> payload_within(Clock::duration limit) {
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
      auto m = next(until - Clock::now());
      if (!m) return std::nullopt;
      if (m->is_publish()) return payload_of(*m);
    }
    return std::nullopt;
  }

  /// stall blocks the client's thread until resume().
  void stall() {
    gate_.emplace();
    asio::post(io_.io(), [f = gate_->get_future().share()] { f.wait(); });
  }
  void resume() {
    if (gate_) gate_->set_value();
    gate_.reset();
  }

 private:
  IoThread io_;
  rt::JoinSet links_{io_.executor()};
  dp::TransportLinkDialer dialer_{links_};
  std::shared_ptr<dp::MessageProcessor> p_;
  std::uint64_t conn_ = 0;
  std::optional<dp::LocalConnection> app_;
  std::uint64_t sub_id_ = 0;
  std::optional<std::promise<void>> gate_;
};

/// route_open: `from` publishes probes to `to` until `at` gets one (the route through the
/// peers is up once a node has passed the subscription on). Between probes `at` reads all it
/// was sent, as a reader that keeps up does: what was on its way before the probes (a stopped
/// peer's backlog, tens of megabytes) comes first, and a reader that took one message per probe
/// would be judged stalled and dropped from, probes included. The route is taken as shut once
/// 30 s pass in which `at` gets nothing; the whole wait ends after 120 s.
bool route_open(MeshClient& from, std::string_view to, MeshClient& at) {
  const auto limit = Clock::now() + 120s;
  auto quiet_until = Clock::now() + 30s;
  for (bool seen = false; Clock::now() < std::min(quiet_until, limit);) {
    // A probe the path cannot take yet (it pushes back) is sent again, after the read.
    (void)from.publish(to, "probe");
    while (auto got = at.payload_within(300ms)) {
      quiet_until = Clock::now() + 30s;
      seen = seen || *got == "probe";
    }
    if (seen) return true;  // and the probes still on their way are read
  }
  return false;
}

/// Two nodes, n1 and n2, each listing the other as its peer.
///
/// Each node must be told the other's port before either starts, so the ports are found free
/// here and only then bound by the nodes. Another program on the machine may bind one of them in
/// between (tests run side by side, and every listener on port 0 draws from the same range); the
/// nodes are then started again on two other ports, as often as that happens within a few tries.
class TwoNodes {
 public:
  explicit TwoNodes(const TempDir& dir, Transport transport = Transport::Grpc)
      : dir_(dir), transport_(transport) {
    start();
  }

  /// ready: whether both nodes came up (a test failure saying why when they did not).
  bool ready() {
    for (int attempt = 1;; ++attempt) {
      const bool up = n1->came_up() && n2->came_up();
      if (up) return true;
      n1->stop();  // so that all either wrote is read
      n2->stop();
      const std::string output = n1->output() + n2->output();
      if (attempt == 5 || output.find("Address already in use") == std::string::npos) {
        ADD_FAILURE() << "the nodes did not come up:\n" << output;
        return false;
      }
      start();
    }
  }

  std::unique_ptr<MeshNode> n1, n2;

 private:
  /// start: (re)starts both nodes on two ports free as they are found.
  void start() {
    n1.reset();
    n2.reset();
    asio::io_context io;
    // Both probes stay bound until both ports are known, so that the two differ.
    asio::ip::tcp::acceptor a1(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::acceptor a2(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t p1 = a1.local_endpoint().port(), p2 = a2.local_endpoint().port();
    a1.close();
    a2.close();
    n1 = std::make_unique<MeshNode>(
        dir_, "n1", p1, std::vector<std::pair<std::string, std::uint16_t>>{{"n2", p2}}, transport_);
    n2 = std::make_unique<MeshNode>(
        dir_, "n2", p2, std::vector<std::pair<std::string, std::uint16_t>>{{"n1", p1}}, transport_);
  }

  const TempDir& dir_;
  Transport transport_;
};

/// numbered: a payload of `len` bytes that begins with `i` and a colon.
std::string numbered(std::size_t i, std::size_t len) {
  std::string p = std::to_string(i) + ":";
  p.resize(std::max(len, p.size()), 'x');
  return p;
}

/// number_of: the number a payload made by numbered() begins with; -1 for another payload.
long number_of(const std::string& p) {
  const auto colon = p.find(':');
  if (colon == std::string::npos || colon == 0) return -1;
  return std::strtol(p.c_str(), nullptr, 10);
}

/// publish_all publishes numbered payloads 0..n-1 to `to` as fast as the client takes them;
/// the number it could not hand over within `limit`.
std::size_t publish_all(MeshClient& pub, const std::string& to, std::size_t n, std::size_t len,
                        std::uint32_t fanout, Clock::duration limit) {
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < n; ++i) payloads.push_back(numbered(i, len));
  const auto until = Clock::now() + limit;
  std::size_t sent = 0;
  while (sent < n && Clock::now() < until)
    sent += pub.flood(to, payloads, sent, fanout, until - Clock::now());
  return n - sent;
}

/// A subscriber's count of what it got: every numbered payload in order, or where it was not.
struct Received {
  std::size_t in_order = 0;  // 0..in_order-1 came, in this order
  std::size_t out_of_order = 0;
  std::size_t probes = 0;  // payloads that are not numbered (route probes still on their way)
};

/// receive_all reads numbered payloads until `n` came in order or none came for `quiet`.
Received receive_all(MeshClient& sub, std::size_t n, Clock::duration quiet) {
  Received r;
  while (r.in_order < n) {
    auto p = sub.payload_within(quiet);
    if (!p) break;
    const long k = number_of(*p);
    if (k < 0)
      ++r.probes;
    else if (static_cast<std::size_t>(k) == r.in_order)
      ++r.in_order;
    else
      ++r.out_of_order;
  }
  return r;
}

/// all_routes_open: `from` publishes probes to `to` (fanout `fanout`) until every one of `at`
/// has got one; then what is still on its way is read. Within 30 s.
bool all_routes_open(MeshClient& from, std::string_view to, std::vector<MeshClient*> at,
                     std::uint32_t fanout) {
  std::vector<bool> reached(at.size(), false);
  for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
    if (!from.publish(to, "probe", fanout)) continue;  // pushed back: sent again
    for (std::size_t i = 0; i < at.size(); ++i)
      if (!reached[i]) reached[i] = at[i]->payload_within(i == 0 ? 300ms : 20ms).has_value();
    if (std::all_of(reached.begin(), reached.end(), [](bool b) { return b; })) {
      for (auto* c : at)
        while (c->payload_within(200ms)) {
        }
      return true;
    }
  }
  return false;
}

class FabricNodeFlow : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Publishers on n1 send as fast as their clients take their messages, to subscribers on n2 that
// read as fast as they can: the publishers are slowed to what the path forwards, and every
// subscriber gets every publication, in order, with nothing dropped and nothing said about
// dropping: one flow, eight flows on eight names, and one publisher's fan-out to a hundred,
// over gRPC and over WebSocket. (The counts are smaller than the benchmark's 200,000, which
// runs without the sanitizers; each flow is many times what the queues on its path hold, which
// is 128 publications each.)
TEST_F(FabricNodeFlow, AFastPublisherLosesNothingOverAHealthyPath) {
  const struct Shape {
    const char* name;
    std::size_t flows;        // publisher and subscriber pairs, each on a name of its own
    std::size_t subscribers;  // of each flow's name
    std::size_t count;        // publications per flow
    std::size_t len;
  } shapes[] = {{"one flow of 128 B", 1, 1, 5'000, 128},
                {"eight flows of 128 B", 8, 1, 1'000, 128},
                {"a fan-out of 1 KiB to a hundred", 1, 100, 300, 1024}};
  for (const Transport transport : {Transport::Grpc, Transport::WebSocket}) {
    for (const Shape& shape : shapes) {
      TwoNodes nodes(dir_, transport);
      ASSERT_TRUE(nodes.ready());
      std::vector<std::unique_ptr<MeshClient>> pubs, subs;
      for (std::size_t f = 0; f < shape.flows; ++f) {
        pubs.push_back(std::make_unique<MeshClient>(*nodes.n1));
        for (std::size_t k = 0; k < shape.subscribers; ++k)
          subs.push_back(std::make_unique<MeshClient>(*nodes.n2));
      }
      const auto fanout = static_cast<std::uint32_t>(shape.subscribers);
      auto flow_name = [](std::size_t f) { return "flow-" + std::to_string(f); };
      for (std::size_t f = 0; f < shape.flows; ++f) {
        std::vector<MeshClient*> at;
        for (std::size_t k = 0; k < shape.subscribers; ++k) {
          MeshClient& sub = *subs[f * shape.subscribers + k];
          ASSERT_TRUE(sub.linked() && sub.subscribe(flow_name(f)));
          at.push_back(&sub);
        }
        ASSERT_TRUE(pubs[f]->linked());
        ASSERT_TRUE(all_routes_open(*pubs[f], flow_name(f), at, fanout));
      }
      const auto start = Clock::now();
      std::vector<std::size_t> unsent(shape.flows);
      std::vector<Received> got(subs.size());
      {
        std::vector<std::thread> threads;
        for (std::size_t f = 0; f < shape.flows; ++f)
          threads.emplace_back([&, f] {
            unsent[f] = publish_all(*pubs[f], flow_name(f), shape.count, shape.len, fanout, 240s);
          });
        for (std::size_t i = 0; i < subs.size(); ++i)
          threads.emplace_back([&, i] { got[i] = receive_all(*subs[i], shape.count, 10s); });
        for (auto& t : threads) t.join();
      }
      const std::size_t took = ms_since(start);
      std::size_t delivered = 0, whole = 0;
      for (const auto& r : got) {
        delivered += r.in_order;
        whole += r.in_order == shape.count && r.out_of_order == 0 ? 1 : 0;
      }
      std::printf(
          "[ figures  ] %s over %s: %zu of %zu delivered in order in %zu ms; %zu of %zu "
          "subscribers got every one\n",
          shape.name, transport_name(transport), delivered, shape.count * subs.size(), took, whole,
          subs.size());
      for (std::size_t f = 0; f < shape.flows; ++f) EXPECT_EQ(unsent[f], 0u) << "flow " << f;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].in_order, shape.count)
            << "subscriber " << i << " (" << got[i].out_of_order << " out of order)";
        EXPECT_EQ(got[i].out_of_order, 0u) << "subscriber " << i;
      }
      EXPECT_EQ(nodes.n1->lines("outbound queue"), 0u) << "nothing dropped, nothing stalled:\n"
                                                       << nodes.n1->matching("outbound queue");
      EXPECT_EQ(nodes.n2->lines("outbound queue"), 0u) << nodes.n2->matching("outbound queue");
      pubs.clear();
      subs.clear();
      EXPECT_EQ(nodes.n1->stop(), 0);
      EXPECT_EQ(nodes.n2->stop(), 0);
    }
  }
}

// On n2, one subscriber stops reading while a flood of publications for it comes from n1; a
// subscriber beside it on n2, and one on n1, are then sent ten publications each, by a
// publisher on n1 that sends to both in turn. Both get all ten within the stall bound and a
// second of the last, and n2 says that it drops what the stalled subscriber cannot take, a line
// a second at most. Once the stalled subscriber reads again and has read what its queue kept,
// it gets every publication sent to it.
TEST_F(FabricNodeFlow, AStalledSubscriberHoldsUpOthersOneStallBoundAtMost) {
  constexpr int kFlood = 400;  // 25 MiB: more than the stalled subscriber's socket and queues
  constexpr std::size_t kFloodLen = 64 * 1024;
  constexpr int kEach = 10;
  TwoNodes nodes(dir_);
  ASSERT_TRUE(nodes.ready());
  MeshClient flooder(*nodes.n1), publisher(*nodes.n1), near(*nodes.n1);
  MeshClient stalled(*nodes.n2), beside(*nodes.n2);
  for (auto* c : {&flooder, &publisher, &near, &stalled, &beside}) ASSERT_TRUE(c->linked());
  ASSERT_TRUE(stalled.subscribe("stalled"));
  ASSERT_TRUE(beside.subscribe("beside"));
  ASSERT_TRUE(near.subscribe("near"));
  ASSERT_TRUE(route_open(flooder, "stalled", stalled));
  ASSERT_TRUE(route_open(publisher, "beside", beside));
  ASSERT_TRUE(route_open(publisher, "near", near));

  stalled.stall();
  const auto flood_start = Clock::now();
  const std::string blob(kFloodLen, 'x');
  int flooded = 0;
  for (int i = 0; i < kFlood && ms_since(flood_start) < 20'000; ++i)
    flooded += flooder.publish("stalled", blob) ? 1 : 0;
  // The flood has passed n1 and the peer link once a message the flooder sends after it
  // reaches the subscriber beside the stalled one.
  bool flood_through = false;
  const auto through_start = Clock::now();
  while (!flood_through && ms_since(through_start) < 15'000) {
    if (!flooder.publish("beside", "after the flood")) continue;
    if (auto got = beside.payload_within(500ms)) flood_through = *got == "after the flood";
  }
  const std::size_t through_ms = ms_since(through_start);
  while (beside.payload_within(300ms)) {
  }

  const auto start = Clock::now();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(publisher.publish("beside", "beside " + std::to_string(i)));
    EXPECT_TRUE(publisher.publish("near", "near " + std::to_string(i)));
    std::this_thread::sleep_for(50ms);
  }
  // What each live subscriber got within 5 s of the last publication, and when its last came.
  auto collect = [&](MeshClient& c, std::size_t& last_ms) {
    std::vector<std::string> got;
    const auto until = Clock::now() + 5s;
    while (got.size() < static_cast<std::size_t>(kEach) && Clock::now() < until) {
      auto p = c.payload_within(until - Clock::now());
      if (!p) break;
      got.push_back(*p);
      last_ms = ms_since(start);
    }
    return got;
  };
  std::size_t beside_ms = 0, near_ms = 0;
  const auto at_beside = collect(beside, beside_ms);
  const auto at_near = collect(near, near_ms);
  const std::size_t drop_lines = nodes.n2->lines("outbound queue is full");
  std::printf(
      "[ figures  ] %d of %d publications of %zu KiB flooded at a stalled subscriber in %zu ms; "
      "a message after them %s the subscriber beside it (%zu ms); beside it %zu of %d (last "
      "after %zu ms), on the publisher's node %zu of %d (last after %zu ms); %zu lines about "
      "dropping\n",
      flooded, kFlood, kFloodLen / 1024, ms_since(flood_start) - through_ms,
      flood_through ? "reached" : "did not reach", through_ms, at_beside.size(), kEach, beside_ms,
      at_near.size(), kEach, near_ms, drop_lines);
  EXPECT_TRUE(flood_through);
  std::vector<std::string> want_beside, want_near;
  for (int i = 0; i < kEach; ++i) {
    want_beside.push_back("beside " + std::to_string(i));
    want_near.push_back("near " + std::to_string(i));
  }
  EXPECT_EQ(at_beside, want_beside);
  EXPECT_EQ(at_near, want_near);
  // The last of the ten went out about half a second after the first.
  const std::size_t within_ms = 500 + 1000 + 1000;  // the sends, the stall bound, a second
  EXPECT_LT(beside_ms, within_ms);
  EXPECT_LT(near_ms, within_ms);
  EXPECT_GT(drop_lines, 0u) << "the node says that it drops";
  EXPECT_LE(drop_lines, 1 + ms_since(flood_start) / 1000) << "a line a second at most";

  stalled.resume();
  std::size_t kept = 0;
  while (stalled.payload_within(1s)) ++kept;  // what its queue and its socket kept
  std::vector<std::string> after;
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(flooder.publish("stalled", "after " + std::to_string(i)));
    after.push_back("after " + std::to_string(i));
  }
  std::vector<std::string> at_stalled;
  while (at_stalled.size() < after.size())
    if (auto p = stalled.payload_within(5s))
      at_stalled.push_back(*p);
    else
      break;
  std::printf(
      "[ figures  ] the stalled subscriber read %zu kept publications once it resumed, "
      "then %zu of %d sent after\n",
      kept, at_stalled.size(), kEach);
  EXPECT_EQ(at_stalled, after);
  EXPECT_EQ(nodes.n1->stop(), 0);
  EXPECT_EQ(nodes.n2->stop(), 0);
}

// A peer that stops (SIGSTOP) while a publisher on n1 sends to a subscriber on it: n1's link to
// it takes nothing, is judged stalled after its bound (a peer's link waits longer than a
// reader's) and closed, as a failed link is; once the peer runs again, the link comes back and
// the subscriber is reached again. Over gRPC and over WebSocket.
TEST_F(FabricNodeFlow, AStoppedPeerIsCaughtByItsStallBoundAndLinkedAgain) {
  constexpr std::string_view kClosing = "outbound queue of a shared link stalled, closing the link";
  for (const Transport transport : {Transport::Grpc, Transport::WebSocket}) {
    SCOPED_TRACE(transport_name(transport));
    TwoNodes nodes(dir_, transport);
    ASSERT_TRUE(nodes.ready());
    MeshClient publisher(*nodes.n1, /*patient=*/true), far(*nodes.n2);
    ASSERT_TRUE(publisher.linked() && far.linked());
    ASSERT_TRUE(far.subscribe("far"));
    ASSERT_TRUE(route_open(publisher, "far", far));

    nodes.n2->signal(SIGSTOP);
    const auto stopped = Clock::now();
    const std::string blob(64 * 1024, 'x');
    while (nodes.n1->lines(kClosing) == 0 && ms_since(stopped) < 30'000)
      (void)publisher.publish("far", blob);
    const std::size_t caught_ms = ms_since(stopped);
    nodes.n2->signal(SIGCONT);
    const auto resumed = Clock::now();
    const bool back = route_open(publisher, "far", far);
    std::printf(
        "[ figures  ] %s: a stopped peer's link closed after %zu ms; the subscriber "
        "reached again %zu ms after the peer resumed\n",
        transport_name(transport), caught_ms, ms_since(resumed));
    EXPECT_EQ(nodes.n1->lines(kClosing), 1u);
    EXPECT_LT(caught_ms, 15'000u) << "the stall bound and the time to fill the path";
    EXPECT_TRUE(back) << "n1:\n" << nodes.n1->matching("") << "n2:\n" << nodes.n2->matching("");
    EXPECT_EQ(nodes.n1->stop(), 0);
    EXPECT_EQ(nodes.n2->stop(), 0);
  }
}

// 250 publications of 2 MiB from a client of n1 to two subscribers, one on n1 and one on n2,
// with n2 stopped (SIGSTOP), or with n2's subscriber no longer reading. The publisher keeps
// four on their way, and sends the next as n1's subscriber gets one, so that every one passes
// n1 and is offered to the stalled side. Each node stays under 150 MB of anonymous resident
// memory at its peak.
TEST_F(FabricNodeFlow, LargePublicationsToAStalledPeerStayWithinTheBudgets) {
  constexpr int kCount = 250;
  constexpr std::size_t kLen = 2 * 1024 * 1024;
  constexpr std::size_t kInFlight = 4;
  constexpr std::size_t kLimitMb = 150;
  enum class Stall { Peer, PeersSubscriber };
  for (const Stall stall : {Stall::Peer, Stall::PeersSubscriber}) {
    const char* what = stall == Stall::Peer ? "peer stopped" : "peer's subscriber stalled";
    SCOPED_TRACE(what);
    TwoNodes nodes(dir_);
    ASSERT_TRUE(nodes.ready());
    MeshClient publisher(*nodes.n1), local(*nodes.n1), remote(*nodes.n2);
    for (auto* c : {&publisher, &local, &remote}) ASSERT_TRUE(c->linked());
    ASSERT_TRUE(local.subscribe("big"));
    ASSERT_TRUE(remote.subscribe("big"));
    // Both routes are up once a probe sent to both has reached each.
    bool both = false;
    for (const auto until = Clock::now() + 30s; !both && Clock::now() < until;) {
      ASSERT_TRUE(publisher.publish("big", "probe", 2));
      const bool at_local = local.payload_within(500ms).has_value();
      both = remote.payload_within(500ms).has_value() && at_local;
    }
    ASSERT_TRUE(both) << "the routes to both subscribers";
    while (local.payload_within(300ms) || remote.payload_within(300ms)) {
    }
    const std::size_t before_mb = std::max(nodes.n1->anon_mb(), nodes.n2->anon_mb());
    std::optional<PeakSampler> peaks(std::in_place,
                                     std::vector<pid_t>{nodes.n1->pid(), nodes.n2->pid()});

    if (stall == Stall::Peer)
      nodes.n2->signal(SIGSTOP);
    else
      remote.stall();
    const auto start = Clock::now();
    const std::string blob(kLen, 'x');
    int sent = 0, delivered = 0;
    // Each publication passes n1 within 10 s, and the whole run ends within 90 s.
    while (delivered < kCount && ms_since(start) < 90'000) {
      while (sent < kCount && static_cast<std::size_t>(sent - delivered) < kInFlight)
        sent += publisher.publish("big", blob, 2) ? 1 : 0;
      if (!local.payload_within(10s)) break;
      ++delivered;
    }
    const std::size_t took = ms_since(start);
    const std::size_t n1_mb = peaks->peak_mb(0), n2_mb = peaks->peak_mb(1);
    peaks.reset();
    std::printf(
        "[ figures  ] %s: %d of %d publications of 2 MiB through n1 in %zu ms; peak anonymous "
        "resident n1 %zu MB, n2 %zu MB (at most %zu MB before); peak resident with the program's "
        "file pages n1 %zu MB, n2 %zu MB\n",
        what, delivered, kCount, took, n1_mb, n2_mb, before_mb, nodes.n1->hwm_mb(),
        nodes.n2->hwm_mb());
    EXPECT_EQ(delivered, kCount);
    EXPECT_LT(n1_mb, kLimitMb);
    EXPECT_LT(n2_mb, kLimitMb);
    // The node before the stalled side says that it drops for it.
    const MeshNode& dropping = stall == Stall::Peer ? *nodes.n1 : *nodes.n2;
    EXPECT_GT(dropping.lines("outbound queue is full"), 0u);
    if (stall == Stall::Peer)
      nodes.n2->signal(SIGCONT);
    else
      remote.resume();
    EXPECT_EQ(nodes.n1->stop(), 0);
    EXPECT_EQ(nodes.n2->stop(), 0);
  }
}

}  // namespace
}  // namespace parlanx::fabric::service::flow_testing
