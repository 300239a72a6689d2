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
//   datapath_bench [--messages N] [--latency N] [--setups N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "rt/clock.h"

#ifdef PARLANX_BENCH_NATS
#include <nats/nats.h>
#endif

extern char** environ;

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
};

constexpr std::size_t kPayloadLen = 128;
constexpr int kWarmup = 2000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

// The 128-byte payload: the send time in its first eight bytes.
void stamp(std::uint8_t* out) {
  const std::int64_t t = now_ns();
  std::memcpy(out, &t, sizeof t);
}
std::int64_t stamp_of(const std::uint8_t* in) {
  std::int64_t t = 0;
  std::memcpy(&t, in, sizeof t);
  return t;
}

using parlanx::bench::IoThread;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "datapath_bench: %s\n", what.c_str());
  std::exit(1);
}

// What one application received: counts and one-way latencies (written by one thread, read by
// another once `received` says so).
struct Receipts {
  std::atomic<std::uint64_t> received{0};
  std::vector<std::int64_t> latencies_ns;  // recorded while `recording`
  std::atomic<bool> recording{false};

  void take(std::int64_t sent_ns) {
    if (recording.load(std::memory_order_relaxed)) latencies_ns.push_back(now_ns() - sent_ns);
    received.fetch_add(1, std::memory_order_release);
  }
  void wait_for(std::uint64_t n) const {
    while (received.load(std::memory_order_acquire) < n) {
    }
  }
  void wait_for_sleeping(std::uint64_t n) const {
    while (received.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(50us);
  }
};

struct Figures {
  double per_s = 0;
  std::vector<std::int64_t> latencies_ns;
  double cpu_us_per_msg = 0;  // this process's CPU time over the rate run, per message
};

// cpu_us is the CPU time (user and system) this process has used so far.
double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double percentile_us(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1000.0;
}

void print_figures(const char* name, const Figures& f) {
  std::printf("  %-34s %10.0f msg/s   latency us p50 %7.1f  p90 %7.1f  p99 %7.1f  p99.9 %7.1f  max %8.1f\n",
              name, f.per_s, percentile_us(f.latencies_ns, 50), percentile_us(f.latencies_ns, 90),
              percentile_us(f.latencies_ns, 99), percentile_us(f.latencies_ns, 99.9),
              percentile_us(f.latencies_ns, 100));
  if (f.cpu_us_per_msg > 0)
    std::printf("  %-34s %10.1f CPU us per message (both processors and the transport)\n", "",
                f.cpu_us_per_msg);
}

// Dials over the fabric transport (the node's own dialer) and keeps the time its transport
// part took: connect, HTTP/2 set-up, the call opened.
class TimedDialer final : public dp::LinkDialer {
 public:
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

// A node: one processor on a thread (its own, or one it shares), serving OpenChannel on
// 127.0.0.1 through a data-plane server built from settings.
struct Node {
  std::unique_ptr<IoThread> own;
  IoThread* io = nullptr;
  std::shared_ptr<dp::MessageProcessor> processor;
  parlanx::fabric::transport::ServerHandle server;
  std::string address;

  explicit Node(const std::string& name, IoThread* shared = nullptr) {
    if (!shared) own = std::make_unique<IoThread>();
    io = shared ? shared : own.get();
    processor = dp::MessageProcessor::create(io->io().get_executor(), parlanx::rt::system_clock(),
                                             dp::ProcessorSettings::defaults(name, false));
    parlanx::fabric::transport::ServerConfig config;
    config.endpoint = "127.0.0.1:0";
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
  proto::Bytes payload(kPayloadLen, 0x5a);
  stamp(payload.data());
  proto::MessageBuilder b;
  b.source(name("publisher")).destination(name("subscriber")).fanout(1).ttl(8);
  b.session_type(proto::SessionType::PointToPoint).session_id(7).message_id(9);
  b.application_payload("bench", std::move(payload));
  return *b.build_publish();
}

// The subscribing application: every publication it gets is a receipt.
asio::awaitable<void> consume(parlanx::rt::Receiver<dp::ResponseItem> rx, Receipts& r) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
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
// in-memory link with both processors on one thread.
Figures run_ours(const Config& cfg, bool in_memory) {
  std::unique_ptr<IoThread> shared;
  if (in_memory) shared = std::make_unique<IoThread>();
  Node a("node-a", shared.get()), b("node-b", shared.get());
  TimedDialer grpc_dialer;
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

  // The subscriber on a: its subscription is recorded on a and forwarded over the link to b.
  // (Asio's co_spawn needs a default-constructible result: an optional carries the record.)
  using Local = std::optional<dp::LocalConnection>;
  auto local = [](dp::MessageProcessor& p) -> asio::awaitable<Local> {
    auto c = p.register_local_connection(false);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  };
  Local sub = a.io->run(local(*a.processor));
  Local pub = b.io->run(local(*b.processor));
  if (!sub || !pub) fail("local connections");
  {
    proto::MessageBuilder s;
    s.source(name("subscriber")).destination(name("subscriber")).subscription_id(1).ttl(8);
    auto m = *s.build_subscribe();
    m.get_kova_header_mut().forward_to = *conn;
    a.io->run([&, w = sub->to_datapath, m]() mutable -> asio::awaitable<void> {
      auto sending = w.send_message(std::move(m));
      co_await std::move(sending);
    }());
    // The acknowledgement comes once b has recorded it.
    auto ack = a.io->run([&]() -> asio::awaitable<std::optional<dp::ResponseItem>> {
      co_return co_await sub->from_datapath.recv();
    }());
    if (!ack || !ack->has_value() ||
        !std::holds_alternative<proto::SubscriptionAck>((*ack)->message_type) ||
        !std::get<proto::SubscriptionAck>((*ack)->message_type).success)
      fail("subscription not acknowledged");
  }
  Receipts receipts;
  asio::co_spawn(a.io->io(), consume(std::move(sub->from_datapath), receipts), asio::detached);

  Figures f;
  // Warm-up, then the rate: the publisher sends as fast as the link takes.
  asio::co_spawn(b.io->io(), publish_n(pub->to_datapath, kWarmup), asio::detached);
  receipts.wait_for_sleeping(kWarmup);
  const auto t0 = SteadyClock::now();
  const double cpu0 = cpu_us();
  asio::co_spawn(b.io->io(), publish_n(pub->to_datapath, cfg.messages), asio::detached);
  receipts.wait_for_sleeping(kWarmup + cfg.messages);
  f.per_s = cfg.messages / std::chrono::duration<double>(SteadyClock::now() - t0).count();
  f.cpu_us_per_msg = (cpu_us() - cpu0) / cfg.messages;

  // Latency: one message in flight.
  receipts.recording = true;
  std::uint64_t want = receipts.received.load();
  for (int i = 0; i < cfg.latency; ++i) {
    asio::co_spawn(b.io->io(), publish_n(pub->to_datapath, 1), asio::detached);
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

SetupFigures run_setups(const Config& cfg, bool hybrid) {
  Node a("node-a"), b("node-b");
  TimedDialer dialer;
  std::vector<std::int64_t> totals, transports, rests;
  for (int i = 0; i < cfg.setups + 10; ++i) {
    parlanx::fabric::config::ClientConfig link;
    link.endpoint = "http://" + b.address;
    link.tls_setting.insecure = true;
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

#ifdef PARLANX_BENCH_NATS
// ---- nats-server and libnats ---------------------------------------------------------------

class NatsServer {
 public:
  // Starts nats-server on 127.0.0.1 with ports the OS picks, in a cluster when `cluster` (and
  // routed to `route` when given); its ports are read from the ports file it writes.
  NatsServer(const std::filesystem::path& dir, bool cluster, const std::string& route) {
    const std::string ports_dir = dir.string();
    std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1", "-p", "-1",
                                     "--ports_file_dir", ports_dir};
    if (cluster) {
      args.insert(args.end(), {"--cluster", "nats://127.0.0.1:-1", "--cluster_name", "bench"});
      if (!route.empty()) args.insert(args.end(), {"--routes", route});
    }
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "nats-server", &actions, nullptr, argv.data(), environ) != 0)
      fail("cannot start nats-server (is Debian's nats-server installed?)");
    posix_spawn_file_actions_destroy(&actions);
    const auto file = dir / ("nats-server_" + std::to_string(pid_) + ".ports");
    for (int i = 0; i < 500 && !read_ports(file); ++i) std::this_thread::sleep_for(10ms);
    if (client_url_.empty()) fail("nats-server wrote no ports file");
  }
  ~NatsServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  const std::string& client_url() const { return client_url_; }
  const std::string& cluster_url() const { return cluster_url_; }

 private:
  // The ports file: {"nats":["nats://127.0.0.1:P"],"cluster":["nats://127.0.0.1:C"]}.
  bool read_ports(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto first_url = [&](const std::string& key) -> std::string {
      auto k = text.find("\"" + key + "\":[\"");
      if (k == std::string::npos) return "";
      auto start = k + key.size() + 5;
      auto end = text.find('"', start);
      return end == std::string::npos ? "" : text.substr(start, end - start);
    };
    client_url_ = first_url("nats");
    cluster_url_ = first_url("cluster");
    return !client_url_.empty();
  }
  pid_t pid_ = -1;
  std::string client_url_, cluster_url_;
};

void check(natsStatus s, const char* what) {
  if (s != NATS_OK) fail(std::string(what) + ": " + natsStatus_GetText(s));
}

natsConnection* nats_connect(const std::string& url, bool send_asap) {
  natsOptions* opts = nullptr;
  check(natsOptions_Create(&opts), "options");
  check(natsOptions_SetURL(opts, url.c_str()), "url");
  check(natsOptions_SetSendAsap(opts, send_asap), "send asap");
  natsConnection* nc = nullptr;
  check(natsConnection_Connect(&nc, opts), "connect");
  natsOptions_Destroy(opts);
  return nc;
}

void on_nats_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* r = static_cast<Receipts*>(closure);
  if (natsMsg_GetDataLength(msg) >= 8)
    r->take(stamp_of(reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg))));
  natsMsg_Destroy(msg);
}

void nats_publish(natsConnection* nc) {
  std::uint8_t payload[kPayloadLen];
  std::memset(payload, 0x5a, sizeof payload);
  stamp(payload);
  check(natsConnection_Publish(nc, "bench.fabric.subscriber", payload, sizeof payload),
        "publish");
}

// One run: the subscriber on `sub_url`, the publisher on `pub_url`.
Figures run_nats(const Config& cfg, const std::string& pub_url, const std::string& sub_url) {
  Receipts receipts;
  natsConnection* sub_nc = nats_connect(sub_url, false);
  natsSubscription* sub = nullptr;
  check(natsConnection_Subscribe(&sub, sub_nc, "bench.fabric.subscriber", on_nats_message,
                                 &receipts),
        "subscribe");
  check(natsSubscription_SetPendingLimits(sub, -1, -1), "pending limits");
  check(natsConnection_Flush(sub_nc), "flush");
  natsConnection* pub_nc = nats_connect(pub_url, false);
  // The subscription reaches the other server of a cluster over the route: publish until one
  // arrives.
  for (int i = 0; receipts.received.load() == 0; ++i) {
    if (i > 5000) fail("nats: the subscription never reached the publisher's server");
    nats_publish(pub_nc);
    check(natsConnection_Flush(pub_nc), "flush");
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  const std::uint64_t base = receipts.received.load();

  Figures f;
  for (int i = 0; i < kWarmup; ++i) nats_publish(pub_nc);
  receipts.wait_for_sleeping(base + kWarmup);
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < cfg.messages; ++i) nats_publish(pub_nc);
  check(natsConnection_Flush(pub_nc), "flush");
  receipts.wait_for_sleeping(base + kWarmup + cfg.messages);
  f.per_s = cfg.messages / std::chrono::duration<double>(SteadyClock::now() - t0).count();

  // Latency: a publisher that sends at once (no batching), one message in flight.
  natsConnection* asap = nats_connect(pub_url, true);
  receipts.recording = true;
  std::uint64_t want = receipts.received.load();
  for (int i = 0; i < cfg.latency; ++i) {
    nats_publish(asap);
    receipts.wait_for(++want);
  }
  receipts.recording = false;
  f.latencies_ns = receipts.latencies_ns;

  natsConnection_Destroy(asap);
  natsConnection_Destroy(pub_nc);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(sub_nc);
  return f;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--messages") cfg.messages = v;
    else if (flag == "--latency") cfg.latency = v;
    else if (flag == "--setups") cfg.setups = v;
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("publish -> deliver, %zu-byte payloads, %d messages (latency: %d, one in flight)\n",
              kPayloadLen, cfg.messages, cfg.latency);
  const Figures ours = run_ours(cfg, false);
  print_figures("parlanx: 2 processors, 1 MAC'd link", ours);
  print_figures("parlanx: same, in-memory link", run_ours(cfg, true));
#ifdef PARLANX_BENCH_NATS
  const auto dir = std::filesystem::temp_directory_path() /
                   ("datapath-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Figures routed, single;
  {
    NatsServer s1(dir, true, "");
    NatsServer s2(dir, true, s1.cluster_url());
    routed = run_nats(cfg, s2.client_url(), s1.client_url());
  }
  {
    NatsServer s(dir, false, "");
    single = run_nats(cfg, s.client_url(), s.client_url());
  }
  std::filesystem::remove_all(dir);
  print_figures("nats: 2 servers, 1 cluster route", routed);
  print_figures("nats: 1 server", single);
  std::printf("  ratio parlanx / nats (2 servers): rate %.2f, p50 latency %.2f\n",
              ours.per_s / routed.per_s,
              percentile_us(ours.latencies_ns, 50) / percentile_us(routed.latencies_ns, 50));
#else
  std::printf("  (nats-server / libnats not found at build time: no comparison)\n");
#endif
  std::printf("link set-up over loopback gRPC, medians of %d (transport: TCP, HTTP/2, the call)\n",
              cfg.setups);
  for (bool hybrid : {false, true}) {
    const SetupFigures s = run_setups(cfg, hybrid);
    std::printf("  %-9s total %8.1f us   transport %8.1f us   negotiation and registration %8.1f us\n",
                hybrid ? "hybrid" : "classical", s.total_us, s.transport_us, s.rest_us);
  }
  return 0;
}
