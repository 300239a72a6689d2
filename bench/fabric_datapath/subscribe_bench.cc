// Many clients subscribing on one server: one fabric-node process against one Debian
// nats-server. Both sides get the same clients: --clients connections (2,000 unless told) held
// by --procs client processes (4), every connection subscribing --subs names of its own (10). On
// our side a client process is one message processor with one link (header MACs) per connection
// and one application that sends each subscription over its connection's link and counts the
// acknowledgements; on theirs a client process holds one libnats connection per connection,
// subscribes on each and flushes each (the server's answer to the flush says it has applied
// every subscription sent before it).
//
// The figures of each side: the time to open every connection, the time from the start of the
// subscriptions until every one is acknowledged (effective), and the server's resident size from
// /proc before the clients and once every subscription holds. The server and every client
// process are pinned to the same CPUs, at each count of --cores (2 and 8 unless told), and each
// mask prints one ratio line (ours over theirs: time and memory, lower is better).
//
//   subscribe_bench [--cores 2,8] [--clients N] [--subs N] [--procs N]
// The same program is the client processes (--client ours|nats, started by the rows).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/transport_link.h"
#include "fabric/proto/builder.h"
#include "rt/clock.h"
#include "support/children.h"
#include "support/cores.h"
#include "support/io_thread.h"
#include "support/process.h"
#include "support/publish_figures.h"

#ifdef PARLANX_BENCH_NATS
#include "support/nats_peer.h"
#endif

namespace asio = boost::asio;
namespace dp = parlanx::fabric::datapath;
namespace proto = parlanx::fabric::proto;
namespace bench = parlanx::bench;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench::await_line;
using bench::Child;
using bench::children;
using bench::CoreMask;
using bench::fail;
using bench::forget;
using bench::say;
using bench::spawn;
using bench::tell;
// The next line the parent tells a client on its standard input; the end of input ends it.
void await_command(const char* what) {
  std::string line;
  while (std::getline(std::cin, line))
    if (line == what) return;
  std::_Exit(0);
}

double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------------
// Client processes. Each says "started", opens its connections on "connect" and says
// "connected <ms>", subscribes on "subscribe" and says "subscribed <acknowledged>", and ends
// when its input ends.

struct ClientArgs {
  std::string side, url, id;
  int conns = 500;
  int subs = 10;
};

// The name a connection's subscription `j` is of, and the connection's own name.
std::string topic_of(const ClientArgs& a, int conn, int j) {
  return a.id + "-" + std::to_string(conn) + "-" + std::to_string(j);
}

proto::Name name(std::string_view agent) {
  return proto::Name::from_strings("bench", "fabric", agent);
}

// Ours: one message processor, one link per connection, one application.
class OurClient {
 public:
  explicit OurClient(const ClientArgs& a) : a_(a) {
    processor_ = dp::MessageProcessor::create(io_.io().get_executor(), parlanx::rt::system_clock(),
                                              dp::ProcessorSettings::defaults(a.id, false));
  }

  // connect opens every link, all at once.
  void connect() {
    dp::TransportLinkDialer dialer(processor_->tasks());
    parlanx::fabric::config::ClientConfig c;
    c.endpoint = "http://" + a_.url;
    c.tls_setting.insecure = true;
    c.connection_type = dp::ConnType::Remote;
    c.require_header_mac = true;
    links_.assign(static_cast<std::size_t>(a_.conns), 0);
    std::vector<std::future<bool>> dials;
    for (int i = 0; i < a_.conns; ++i)
      dials.push_back(asio::co_spawn(
          io_.io(),
          [this, &dialer, c, i]() -> asio::awaitable<bool> {
            auto conn = co_await processor_->connect_dataplane_client(dialer, c);
            if (!conn) co_return false;
            links_[static_cast<std::size_t>(i)] = *conn;
            co_return true;
          },
          asio::use_future));
    for (auto& d : dials)
      if (!d.get()) fail(a_.id + ": a link did not open");
  }

  // subscribe sends every subscription, each over its connection's link to the node, while the
  // acknowledgements are counted as they come; the acknowledged ones. The application stays
  // (its subscriptions held) until the process ends, as a libnats client's do.
  int subscribe() {
    app_ = io_.run([&]() -> asio::awaitable<std::optional<dp::LocalConnection>> {
      auto l = processor_->register_local_connection(false);
      if (!l) co_return std::nullopt;
      co_return std::move(*l);
    }());
    if (!app_) fail(a_.id + ": local connection");
    auto& app = app_;
    const int total = a_.conns * a_.subs;
    auto counting = asio::co_spawn(
        io_.io(),
        [&]() -> asio::awaitable<int> {
          int acked = 0;
          for (int seen = 0; seen < total; ++seen) {
            auto ack = co_await app->from_datapath.recv();
            if (!ack) break;
            if (!ack->has_value()) continue;
            const auto* s = std::get_if<proto::SubscriptionAck>(&(*ack)->message_type);
            if (s && s->success) ++acked;
          }
          co_return acked;
        },
        asio::use_future);
    io_.run([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < a_.conns; ++i) {
        const proto::Name self = name(a_.id + "-" + std::to_string(i));
        for (int j = 0; j < a_.subs; ++j) {
          proto::MessageBuilder s;
          s.source(self)
              .destination(name(topic_of(a_, i, j)))
              .subscription_id(static_cast<std::uint64_t>(j + 1))
              .ttl(8)
              .fanout(1)
              .forward_to(links_[static_cast<std::size_t>(i)]);
          auto sending = app->to_datapath.send_message(*s.build_subscribe());
          if (!co_await std::move(sending)) co_return false;
        }
      }
      co_return true;
    }());
    return counting.get();
  }

 private:
  ClientArgs a_;
  bench::IoThread io_;
  std::shared_ptr<dp::MessageProcessor> processor_;
  std::vector<std::uint64_t> links_;
  std::optional<dp::LocalConnection> app_;
};

int run_our_client(const ClientArgs& a) {
  OurClient c(a);
  say("started");
  await_command("connect");
  const auto t0 = SteadyClock::now();
  c.connect();
  say("connected " + std::to_string(ms_since(t0)));
  await_command("subscribe");
  say("subscribed " + std::to_string(c.subscribe()));
  await_command("exit");
  std::fflush(stdout);
  std::_Exit(0);  // the node may be gone: no goodbye on the links
}

#ifdef PARLANX_BENCH_NATS
int run_nats_client(const ClientArgs& a) {
  using namespace bench::nats_peer_detail;
  say("started");
  await_command("connect");
  const auto t0 = SteadyClock::now();
  std::vector<natsConnection*> conns;
  for (int i = 0; i < a.conns; ++i) conns.push_back(nats_connect(a.url, false));
  say("connected " + std::to_string(ms_since(t0)));
  await_command("subscribe");
  // Subscriptions without a callback: libnats gives an asynchronous one a thread of its own.
  std::vector<natsSubscription*> subs;
  for (int i = 0; i < a.conns; ++i)
    for (int j = 0; j < a.subs; ++j) {
      natsSubscription* sub = nullptr;
      const std::string subject = "bench.fabric." + topic_of(a, i, j);
      check(natsConnection_SubscribeSync(&sub, conns[static_cast<std::size_t>(i)], subject.c_str()),
            "subscribe");
      subs.push_back(sub);
    }
  int effective = 0;
  for (natsConnection* nc : conns)
    if (natsConnection_Flush(nc) == NATS_OK) effective += a.subs;
  say("subscribed " + std::to_string(effective));
  await_command("exit");
  std::fflush(stdout);
  std::_Exit(0);
}
#endif

int run_client(int argc, char** argv) {
  ClientArgs a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], v = argv[i + 1];
    if (flag == "--client")
      a.side = v;
    else if (flag == "--url")
      a.url = v;
    else if (flag == "--id")
      a.id = v;
    else if (flag == "--conns")
      a.conns = std::max(1, std::stoi(v));
    else if (flag == "--subs")
      a.subs = std::max(1, std::stoi(v));
  }
  if (a.side == "ours") return run_our_client(a);
#ifdef PARLANX_BENCH_NATS
  if (a.side == "nats") return run_nats_client(a);
#endif
  fail("unknown side " + a.side);
}

// ---------------------------------------------------------------------------------------------
// The rows.

struct Config {
  int clients = 2000;
  int subs = 10;
  int procs = 4;
};

struct Row {
  double connect_ms = 0;
  double subscribe_ms = 0;
  long acknowledged = 0, expected = 0;
  double idle_mb = 0, resident_mb = 0;  // the server's, before the clients and once subscribed
  double server_cpu_ms = 0, clients_cpu_ms = 0;  // over the subscriptions
};

// The number after `key` in `line`.
double number_after(const std::string& line, std::string_view key) {
  const auto pos = line.find(key);
  return pos == std::string::npos ? 0 : std::strtod(line.c_str() + pos + key.size(), nullptr);
}

// The CPU time (user and system) process `pid` has used so far, in ms.
double cpu_ms(pid_t pid) {
  return bench::process_cpu_us(pid) / 1e3;
}

// The resident size of process `pid` in MB, from /proc.
double resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// One side's row: its client processes started under `mask`, their connections opened, then
// their subscriptions, with the server `server` (pid) at `url`.
Row run_row(const Config& cfg, const std::string& side, const std::string& url, pid_t server,
            const CoreMask& mask) {
  Row row;
  row.idle_mb = resident_mb(server);
  const int per = cfg.clients / cfg.procs;
  std::vector<std::unique_ptr<Child>> clients;
  for (int p = 0; p < cfg.procs; ++p) {
    const int conns = p + 1 < cfg.procs ? per : cfg.clients - per * (cfg.procs - 1);
    clients.push_back(spawn({std::filesystem::read_symlink("/proc/self/exe").string(), "--client",
                             side, "--url", url, "--id", "c" + std::to_string(p), "--conns",
                             std::to_string(conns), "--subs", std::to_string(cfg.subs)},
                            mask, {{"PARLANX_LOG", "warn"}}));
    row.expected += static_cast<long>(conns) * cfg.subs;
  }
  for (auto& c : clients) await_line(*c, "@@ started", "a client", 120s);
  auto t0 = SteadyClock::now();
  for (auto& c : clients) tell(*c, "connect");
  for (auto& c : clients) await_line(*c, "@@ connected", "a client", 120s);
  row.connect_ms = ms_since(t0);
  auto clients_cpu = [&] {
    double sum = 0;
    for (auto& c : clients) sum += cpu_ms(c->pid());
    return sum;
  };
  const double server_cpu0 = cpu_ms(server), clients_cpu0 = clients_cpu();
  t0 = SteadyClock::now();
  for (auto& c : clients) tell(*c, "subscribe");
  for (auto& c : clients)
    row.acknowledged += static_cast<long>(
        number_after(await_line(*c, "@@ subscribed", "a client", 120s), "subscribed"));
  row.subscribe_ms = ms_since(t0);
  row.server_cpu_ms = cpu_ms(server) - server_cpu0;
  row.clients_cpu_ms = clients_cpu() - clients_cpu0;
  row.resident_mb = resident_mb(server);
  for (auto& c : clients) {
    tell(*c, "exit");
    c->close_stdin();
    c->wait_exit(20s);
    forget(c->pid());
  }
  return row;
}

int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

Row run_ours(const Config& cfg, const CoreMask& mask, const std::filesystem::path& dir) {
  const std::string addr = "127.0.0.1:" + std::to_string(free_port());
  const std::string config = R"({"name": "node-a", "node_id": "node-a", "domain_name": "bench", )"
                             R"("servers": [{"endpoint": ")" +
                             addr + R"(", "insecure": true, "require_header_mac": true}]})";
  const auto path = dir / "node-a.json";
  std::ofstream(path) << config;
  auto node = spawn({PARLANX_FABRIC_NODE, path.string()}, mask, {{"PARLANX_LOG", "warn"}});
  await_line(*node, "@@ ready", "the node", 120s);
  bench::pin_process(node->pid(), mask);  // the threads it started since
  Row row = run_row(cfg, "ours", addr, node->pid(), mask);
  node->signal(SIGTERM);
  if (node->wait_exit(20s) != std::optional<int>(0))
    std::fprintf(stderr, "subscribe_bench: the node did not stop cleanly: %s\n",
                 node->errors().c_str());
  forget(node->pid());
  return row;
}

void print_row(const char* who, const char* what, const Row& r) {
  std::printf(
      "  %-7s connect %8.1f ms  subscribe %8.1f ms  (%ld of %ld %s)  server resident %7.1f MB "
      "(%.1f MB before the clients)\n          CPU over the subscriptions: server %.0f ms, "
      "clients %.0f ms\n",
      who, r.connect_ms, r.subscribe_ms, r.acknowledged, r.expected, what, r.resident_mb, r.idle_mb,
      r.server_cpu_ms, r.clients_cpu_ms);
}

void run_at(const Config& cfg, const CoreMask& mask, const std::filesystem::path& dir) {
  bench::pin_self(mask);
  std::printf("-- %s\n", mask.label().c_str());
  const Row ours = run_ours(cfg, mask, dir);
  print_row("parlanx", "acknowledged", ours);
#ifdef PARLANX_BENCH_NATS
  std::optional<Row> theirs;
  {
    bench::NatsServer server(dir, false, "");
    bench::pin_process(server.pid(), mask);
    theirs = run_row(cfg, "nats", server.client_url().substr(7), server.pid(), mask);
  }
  print_row("nats", "effective", *theirs);
  std::printf(
      "ratio %s clients x %d subscriptions on one node / one nats-server, %s: time %.3f, "
      "connect %.3f, memory %.3f\n",
      cfg.clients == 2000 ? "2,000" : std::to_string(cfg.clients).c_str(), cfg.subs,
      mask.tag().c_str(), ours.subscribe_ms / std::max(theirs->subscribe_ms, 1e-9),
      ours.connect_ms / std::max(theirs->connect_ms, 1e-9),
      ours.resident_mb / std::max(theirs->resident_mb, 1e-9));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--client")) return run_client(argc, argv);
  const std::vector<CoreMask> masks = bench::core_masks(argc, argv);
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--clients"))
      cfg.clients = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--subs"))
      cfg.subs = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--procs"))
      cfg.procs = std::max(1, std::atoi(argv[i + 1]));
  }
  cfg.procs = std::min(cfg.procs, cfg.clients);
  signal(SIGPIPE, SIG_IGN);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("parlanx-subscribe-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::printf(
      "%d clients x %d subscriptions on one server (%d client processes): the time to open "
      "every connection, the time until every subscription is acknowledged, and the server's "
      "resident size\n",
      cfg.clients, cfg.subs, cfg.procs);
  for (const auto& mask : masks) run_at(cfg, mask, dir);
  std::filesystem::remove_all(dir);
  return 0;
}
