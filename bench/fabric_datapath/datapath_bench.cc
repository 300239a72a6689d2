// Publish -> deliver between two local applications on two message processors joined by one
// negotiated link over loopback gRPC (OpenChannel, plain HTTP/2, header MACs signed and checked
// on the link), against Debian's nats-server doing the same: two servers joined by one cluster
// route (the same shape), and one server alone, with Debian's C client libnats. Then the cost of
// a link set-up, classical and hybrid.
//
// Each processor runs on a thread of its own (its io_context); the publishing application sits
// on processor b, the subscribing one on processor a, which dialled b. Payloads are 128 bytes
// and carry the send time; latency is one way, measured with one message in flight. The same
// two processors on one thread over an in-memory link give the datapath's own cost, and the
// CPU time per message tells whether a run was bound by CPU.
//
//   datapath_bench [--messages N] [--latency N] [--setups N] [--only link|link-accepting|memory|nats|memory-size|setups]
//
// --only runs one part alone (a profile of one path).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/transport_link.h"
#include "fabric/proto/builder.h"
#include "support/io_thread.h"
#include "support/publish_figures.h"
#include "support/self_signed.h"
#include "rt/clock.h"

#ifdef PARLANX_BENCH_NATS
#include "support/nats_peer.h"
#endif

namespace asio = boost::asio;
namespace dp = parlanx::fabric::datapath;
namespace proto = parlanx::fabric::proto;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Config {
  int messages = 200000;
  int latency = 20000;
  int setups = 200;
  std::string only;  // empty: every part
  bool runs(std::string_view part) const { return only.empty() || only == part; }
};

constexpr std::size_t kPayloadLen = 128;
constexpr int kWarmup = 2000;

using parlanx::bench::Figures;
using parlanx::bench::IoThread;
using parlanx::bench::percentile_us;
using parlanx::bench::Receipts;
using parlanx::bench::stamp;
using parlanx::bench::stamp_of;
using parlanx::bench::cpu_us;

void print_figures(const char* name, const Figures& f) {
  parlanx::bench::print_figures(name, f, "both processors and the transport");
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "datapath_bench: %s\n", what.c_str());
  std::exit(1);
}

// Dials over the fabric transport (the node's own dialer) and keeps the time its transport
// part took: connect, HTTP/2 set-up, the call opened.
class TimedDialer final : public dp::LinkDialer {
 public:
  // The links' tasks belong to `processor`, the node that dials.
  explicit TimedDialer(std::shared_ptr<dp::MessageProcessor> processor)
      : inner_(processor->tasks()) {}
  asio::awaitable<dp::DataPathResult<dp::LinkEnds>> dial(
      const parlanx::fabric::config::ClientConfig& config,
      parlanx::rt::CancellationToken token) override {
    const auto t0 = SteadyClock::now();
    // Operands of co_await are named first: g++ 12 mishandles temporaries that live across a
    // suspension.
    auto dialling = inner_.dial(config, std::move(token));
    auto ends = co_await std::move(dialling);
    transport_ns_ += (SteadyClock::now() - t0).count();
    co_return ends;
  }
  std::int64_t take_transport_ns() { return std::exchange(transport_ns_, 0); }

 private:
  dp::TransportLinkDialer inner_;
  std::int64_t transport_ns_ = 0;
};

// The certificate and key the TLS nodes serve, made once.
const std::pair<std::string, std::string>& identity() {
  static const auto made = parlanx::bench::make_identity();
  return made;
}

// A node: one processor on a thread (its own, or one it shares), serving OpenChannel on
// 127.0.0.1 through a data-plane server built from settings.
struct Node {
  std::unique_ptr<IoThread> own;
  IoThread* io = nullptr;
  std::shared_ptr<dp::MessageProcessor> processor;
  parlanx::fabric::transport::ServerHandle server;
  std::string address;

  // `tls` serves with a certificate made at start-up instead of plain HTTP/2.
  explicit Node(const std::string& name, IoThread* shared = nullptr, bool tls = false) {
    if (!shared) own = std::make_unique<IoThread>();
    io = shared ? shared : own.get();
    processor = dp::MessageProcessor::create(io->io().get_executor(), parlanx::rt::system_clock(),
                                             dp::ProcessorSettings::defaults(name, false));
    parlanx::fabric::transport::ServerConfig config;
    config.endpoint = "127.0.0.1:0";
    if (tls)
      config.tls_setting.config.source =
          parlanx::fabric::config::tls_source::Pem{identity().first, identity().second};
    else
      config.tls_setting.insecure = true;
    auto handle = io->run(dp::setup_dataplane_server(processor, config, parlanx::rt::DrainSignal{}));
    if (!handle) fail("data-plane server: " + handle.error().text());
    server = *handle;
    address = server.local_address();
  }
  void stop() {
    io->run([this]() -> asio::awaitable<void> {
      server.token().cancel();
      auto ending = server.ended();
      co_await std::move(ending);
    }());
    io->run(processor->shutdown(1s));
  }
};

// Opens in-memory links to one processor on the same thread, as the OpenChannel call does
// without a transport: the datapath's own cost.
class MemoryDialer final : public dp::LinkDialer {
 public:
  explicit MemoryDialer(std::shared_ptr<dp::MessageProcessor> target) : target_(std::move(target)) {}
  asio::awaitable<dp::DataPathResult<dp::LinkEnds>> dial(
      const parlanx::fabric::config::ClientConfig&, parlanx::rt::CancellationToken) override {
    auto [tx, rx] = parlanx::rt::bounded_channel<proto::Message>(dp::kLinkChannelCapacity);
    auto response =
        target_->accept_open_channel(dp::inbound_from_messages(std::move(rx)), std::nullopt,
                                     std::nullopt);
    if (!response) {
      co_return std::unexpected(
          dp::DataPathError{dp::DataPathError::GrpcError{response.error()}});
    }
    co_return dp::LinkEnds{dp::inbound_from_responses(std::move(*response)),
                           dp::ClientChannel{std::move(tx)}, std::nullopt, std::nullopt};
  }

 private:
  std::shared_ptr<dp::MessageProcessor> target_;
};

proto::Name name(std::string_view agent) {
  return proto::Name::from_strings("bench", "fabric", agent);
}

proto::Message publication() {
  // The publisher keeps its names, as an application that publishes to one destination does:
  // each message copies them instead of hashing their texts again.
  static const proto::Name kSource = name("publisher");
  static const proto::Name kDestination = name("subscriber");
  proto::Bytes payload(kPayloadLen, 0x5a);
  stamp(payload.data());
  proto::MessageBuilder b;
  b.source(kSource).destination(kDestination).fanout(1).ttl(8);
  b.session_type(proto::SessionType::PointToPoint).session_id(7).message_id(9);
  b.application_payload("bench", std::move(payload));
  return *b.build_publish();
}

// The subscribing application: every publication it gets is a receipt.
// What is already queued is taken without the coroutine of a waiting receive, as an
// application draining its channel would; a waiting receive moves the item into the loop's own
// place.
asio::awaitable<void> consume(parlanx::rt::Receiver<dp::ResponseItem> rx, Receipts& r) {
  for (;;) {
    auto ready = rx.try_recv();
    const dp::ResponseItem* item = ready ? &*ready : nullptr;
    std::optional<dp::ResponseItem> waited;
    if (!item) {
      if (ready.error() != parlanx::rt::TryRecvError::Empty) co_return;
      auto receiving = rx.recv_into(waited);
      const bool got = co_await std::move(receiving);
      if (!got) co_return;
      item = &*waited;
    }
    if (!item->has_value() || !(*item)->is_publish()) continue;
    const auto& content = (*item)->get_payload();
    if (!content) continue;
    const auto* app = std::get_if<proto::ApplicationPayload>(&content->content_type);
    if (!app || app->blob.size() < 8) continue;
    r.take(stamp_of(app->blob.data()));
  }
}

asio::awaitable<void> publish_n(dp::InboundWriter w, int n) {
  for (int i = 0; i < n; ++i) {
    auto sending = w.send_message(publication());
    if (!co_await std::move(sending)) co_return;
  }
}

// run_ours: over loopback gRPC with each processor on its own thread, or (`in_memory`) over an
// in-memory link with both processors on one thread. The publications go to the node that
// dialled the link, or (`to_accepting`) to the node that accepted it.
Figures run_ours(const Config& cfg, bool in_memory, bool to_accepting = false) {
  std::unique_ptr<IoThread> shared;
  if (in_memory) shared = std::make_unique<IoThread>();
  Node a("node-a", shared.get()), b("node-b", shared.get());
  TimedDialer grpc_dialer(a.processor);
  MemoryDialer memory_dialer(b.processor);
  dp::LinkDialer& dialer = in_memory ? static_cast<dp::LinkDialer&>(memory_dialer) : grpc_dialer;
  parlanx::fabric::config::ClientConfig link;
  link.endpoint = "http://" + b.address;
  link.tls_setting.insecure = true;
  link.connection_type = dp::ConnType::Remote;
  link.require_header_mac = true;
  auto conn = a.io->run(a.processor->connect_dataplane_client(dialer, link));
  if (!conn) fail("link: " + conn.error().text());
  // b registers its side once its reply is on the way: wait for it, then check its key.
  auto keyed_on_b = [&]() -> asio::awaitable<bool> {
    auto id = b.processor->connection_id_by_link_id(link.link_id);
    if (!id) co_return false;
    auto c = b.processor->forwarder().get_connection(*id);
    co_return c && c->link_mac_key().has_value();
  };
  bool keyed = false;
  for (int i = 0; i < 1000 && !keyed; ++i) {
    keyed = b.io->run(keyed_on_b());
    if (!keyed) std::this_thread::sleep_for(1ms);
  }
  if (!keyed) fail("the accepted link holds no MAC key");

  // The subscriber on a (the dialling node): its subscription is recorded on a and forwarded
  // over the link to b; with `to_accepting`, the roles are swapped and the publications travel
  // the link the other way, read by the accepting node's server.
  // (Asio's co_spawn needs a default-constructible result: an optional carries the record.)
  using Local = std::optional<dp::LocalConnection>;
  auto local = [](dp::MessageProcessor& p) -> asio::awaitable<Local> {
    auto c = p.register_local_connection(false);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  };
  Node& on_sub = to_accepting ? b : a;
  Node& on_pub = to_accepting ? a : b;
  std::uint64_t sub_link = *conn;
  if (to_accepting) {
    auto id = b.io->run([&]() -> asio::awaitable<std::optional<std::uint64_t>> {
      co_return b.processor->connection_id_by_link_id(link.link_id);
    }());
    if (!id) fail("the accepted link has no connection");
    sub_link = *id;
  }
  Local sub = on_sub.io->run(local(*on_sub.processor));
  Local pub = on_pub.io->run(local(*on_pub.processor));
  if (!sub || !pub) fail("local connections");
  {
    proto::MessageBuilder s;
    s.source(name("subscriber")).destination(name("subscriber")).subscription_id(1).ttl(8);
    auto m = *s.build_subscribe();
    m.get_kova_header_mut().forward_to = sub_link;
    on_sub.io->run([&, w = sub->to_datapath, m]() mutable -> asio::awaitable<void> {
      auto sending = w.send_message(std::move(m));
      co_await std::move(sending);
    }());
    // The acknowledgement comes once the other node has recorded it.
    auto ack = on_sub.io->run([&]() -> asio::awaitable<std::optional<dp::ResponseItem>> {
      co_return co_await sub->from_datapath.recv();
    }());
    if (!ack || !ack->has_value() ||
        !std::holds_alternative<proto::SubscriptionAck>((*ack)->message_type) ||
        !std::get<proto::SubscriptionAck>((*ack)->message_type).success)
      fail("subscription not acknowledged");
  }
  Receipts receipts;
  asio::co_spawn(on_sub.io->io(), consume(std::move(sub->from_datapath), receipts), asio::detached);

  Figures f;
  // Warm-up, then the rate: the publisher sends as fast as the link takes.
  asio::co_spawn(on_pub.io->io(), publish_n(pub->to_datapath, kWarmup), asio::detached);
  receipts.wait_for_sleeping(kWarmup);
  const auto t0 = SteadyClock::now();
  const double cpu0 = cpu_us();
  asio::co_spawn(on_pub.io->io(), publish_n(pub->to_datapath, cfg.messages), asio::detached);
  receipts.wait_for_sleeping(kWarmup + cfg.messages);
  f.per_s = cfg.messages / std::chrono::duration<double>(SteadyClock::now() - t0).count();
  f.cpu_us_per_msg = (cpu_us() - cpu0) / cfg.messages;

  // Latency: one message in flight.
  receipts.recording = true;
  std::uint64_t want = receipts.received.load();
  for (int i = 0; i < cfg.latency; ++i) {
    asio::co_spawn(on_pub.io->io(), publish_n(pub->to_datapath, 1), asio::detached);
    receipts.wait_for(++want);
  }
  receipts.recording = false;
  f.latencies_ns = receipts.latencies_ns;

  a.stop();
  b.stop();
  return f;
}

// Medians of one link set-up: all of it (dial, open the call, negotiate, register), and its
// transport part (TCP connect, HTTP/2 set-up, the call opened).
struct SetupFigures {
  double total_us = 0;
  double transport_us = 0;
  double rest_us = 0;
};

// Both over TLS 1.3: the classical key exchange, or the hybrid one the link enforces.
SetupFigures run_setups(const Config& cfg, bool hybrid) {
  Node a("node-a"), b("node-b", nullptr, true);
  TimedDialer dialer(a.processor);
  std::vector<std::int64_t> totals, transports, rests;
  for (int i = 0; i < cfg.setups + 10; ++i) {
    parlanx::fabric::config::ClientConfig link;
    link.endpoint = "https://" + b.address;
    link.tls_setting.config.ca_source = parlanx::fabric::config::ca_source::Pem{identity().first};
    link.tls_setting.config.include_system_ca_certs_pool = false;
    link.server_name = "localhost";  // the name the certificate holds
    link.connection_type = dp::ConnType::Remote;
    link.tls_setting.config.enforce_pqc = hybrid;
    const auto t0 = SteadyClock::now();
    auto conn = a.io->run(a.processor->connect_dataplane_client(dialer, link));
    const auto t = (SteadyClock::now() - t0).count();
    if (!conn) fail("link set-up: " + conn.error().text());
    const std::int64_t tr = a.io->run([&]() -> asio::awaitable<std::int64_t> {
      co_return dialer.take_transport_ns();
    }());
    if (i >= 10) {  // the first few warm the caches
      totals.push_back(t);
      transports.push_back(tr);
      rests.push_back(t - tr);
    }
    a.io->run([&]() -> asio::awaitable<void> {
      (void)a.processor->disconnect(*conn);  // its task's end closes the channel
      co_return;
    }());
  }
  SetupFigures s;
  s.total_us = percentile_us(totals, 50);
  s.transport_us = percentile_us(transports, 50);
  s.rest_us = percentile_us(rests, 50);
  a.stop();
  b.stop();
  return s;
}

// The resident size of this process in MB, from /proc.
double resident_mb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

struct MemoryFigures {
  double before_mb = 0;
  double after_mb = 0;
};

// Two processors on one thread joined by `links` in-memory links (MAC'd, negotiated as over
// gRPC): a local application on a subscribes to `subscriptions` names, each sent over one of the
// links in turn, so that each node holds every link and every subscription (a's for its local
// application, b's for the links they came on).
MemoryFigures run_memory(int links, int subscriptions) {
  MemoryFigures m;
  m.before_mb = resident_mb();
  {
    IoThread shared;
    Node a("node-a", &shared), b("node-b", &shared);
    MemoryDialer dialer(b.processor);
    std::vector<std::uint64_t> conns;
    for (int i = 0; i < links; ++i) {
      parlanx::fabric::config::ClientConfig link;
      link.endpoint = "http://" + b.address;
      link.tls_setting.insecure = true;
      link.connection_type = dp::ConnType::Remote;
      link.require_header_mac = true;
      auto conn = shared.run(a.processor->connect_dataplane_client(dialer, link));
      if (!conn) fail("link: " + conn.error().text());
      conns.push_back(*conn);
    }
    auto subscribe_all = [&]() -> asio::awaitable<bool> {
      auto sub = a.processor->register_local_connection(false);
      if (!sub) co_return false;
      for (int i = 0; i < subscriptions; ++i) {
        proto::MessageBuilder s;
        const auto topic = name("subscriber-" + std::to_string(i));
        s.source(topic).destination(topic).subscription_id(i + 1).ttl(8);
        auto msg = *s.build_subscribe();
        msg.get_kova_header_mut().forward_to = conns[static_cast<std::size_t>(i) % conns.size()];
        auto sending = sub->to_datapath.send_message(std::move(msg));
        if (!co_await std::move(sending)) co_return false;
        auto ack = co_await sub->from_datapath.recv();
        if (!ack || !ack->has_value() ||
            !std::holds_alternative<proto::SubscriptionAck>((*ack)->message_type) ||
            !std::get<proto::SubscriptionAck>((*ack)->message_type).success)
          co_return false;
      }
      co_return true;
    };
    if (!shared.run(subscribe_all())) fail("subscriptions not acknowledged");
    m.after_mb = resident_mb();
    a.stop();
    b.stop();
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--only") {
      cfg.only = argv[i + 1];
      continue;
    }
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--messages") cfg.messages = v;
    else if (flag == "--latency") cfg.latency = v;
    else if (flag == "--setups") cfg.setups = v;
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("publish -> deliver, %zu-byte payloads, %d messages (latency: %d, one in flight)\n",
              kPayloadLen, cfg.messages, cfg.latency);
  Figures ours;
  if (cfg.runs("link")) {
    ours = run_ours(cfg, false);
    print_figures("parlanx: 2 processors, 1 MAC'd link", ours);
  }
  if (cfg.runs("link-accepting")) {
    print_figures("parlanx: same, to the accepting node", run_ours(cfg, false, true));
  }
  if (cfg.runs("memory")) print_figures("parlanx: same, in-memory link", run_ours(cfg, true));
#ifdef PARLANX_BENCH_NATS
  if (cfg.runs("nats")) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("datapath-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    Figures routed, single;
    {
      parlanx::bench::NatsServer s1(dir, true, "");
      parlanx::bench::NatsServer s2(dir, true, s1.cluster_url());
      routed = parlanx::bench::run_nats(cfg.messages, cfg.latency, kWarmup, s2.client_url(),
                                        s1.client_url(), [&] { return s1.cpu_us() + s2.cpu_us(); });
    }
    {
      parlanx::bench::NatsServer s(dir, false, "");
      single = parlanx::bench::run_nats(cfg.messages, cfg.latency, kWarmup, s.client_url(),
                                        s.client_url(), [&] { return s.cpu_us(); });
    }
    std::filesystem::remove_all(dir);
    parlanx::bench::print_figures("nats: 2 servers, 1 cluster route", routed,
                                  "the clients and both servers");
    parlanx::bench::print_figures("nats: 1 server", single, "the clients and the server");
    if (cfg.runs("link"))
      std::printf("  ratio parlanx / nats (2 servers): rate %.2f, CPU per message %.2fx, p50 "
                  "latency %.2fx, p99 latency %.2fx\n",
                  ours.per_s / routed.per_s, ours.cpu_us_per_msg / routed.cpu_us_per_msg,
                  percentile_us(ours.latencies_ns, 50) / percentile_us(routed.latencies_ns, 50),
                  percentile_us(ours.latencies_ns, 99) / percentile_us(routed.latencies_ns, 99));
  }
#else
  std::printf("  (nats-server / libnats not found at build time: no comparison)\n");
#endif
  if (cfg.runs("memory-size")) {
    constexpr int kLinks = 1000, kSubscriptions = 10000;
    const MemoryFigures m = run_memory(kLinks, kSubscriptions);
    std::printf("resident size, two nodes in one process, each holding %d in-memory links (MAC'd) "
                "and %d subscriptions\n  %.1f MB before the nodes, %.1f MB with them: %.1f MB "
                "per node\n",
                kLinks, kSubscriptions, m.before_mb, m.after_mb, (m.after_mb - m.before_mb) / 2);
  }
  if (!cfg.runs("setups")) return 0;
  std::printf("link set-up over loopback gRPC with TLS 1.3, medians of %d (transport: TCP, HTTP/2, the call)\n",
              cfg.setups);
  for (bool hybrid : {false, true}) {
    const SetupFigures s = run_setups(cfg, hybrid);
    std::printf("  %-9s total %8.1f us   transport %8.1f us   negotiation and registration %8.1f us\n",
                hybrid ? "hybrid" : "classical", s.total_us, s.transport_us, s.rest_us);
  }
  return 0;
}
