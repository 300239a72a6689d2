// Publish -> deliver through the fabric service: two services, each on a thread of its own as
// two processes would be, joined by one gRPC data-plane link over TLS on 127.0.0.1 (header MACs
// signed and checked), an application on each. Two paths:
//   - session messages: a reliable point-to-point session between the applications (both ends
//     inserted at once, no MLS); the sender keeps `--window` messages in flight and waits for
//     each one's acknowledgement from the far end;
//   - a plain publish: the application's send_message (a fresh identity token on every message),
//     delivered to a subscriber attached to the far node's processor, without sessions.
// Against, in the same run, Debian's nats-server with its C client libnats, TLS on every client
// connection and on the route (a CA and a certificate made at run time): two servers joined by
// one cluster route, the publisher on one and the subscriber on the other, beside the plain
// publish; and for the session messages the peer with the same guarantee, JetStream on the same
// two servers (a memory stream on the subscriber's server, every publish acknowledged to its
// publisher, an acknowledging consumer), the publisher keeping the same window in flight.
//
// Payloads are 128 bytes and carry their send time; latency is one way with one message in
// flight (a session message's or a JetStream publish's acknowledgement is back before the next is
// sent). CPU per message is this process's CPU time over the rate run (both services, the TLS
// link, the applications) and for nats-server that of the clients and of both servers.
//
// Each core count of `--cores` (support/cores.h; 2,8 by default) runs every path and its peer
// with this process and the nats-servers pinned to the same CPUs, and prints one ratio line per
// row.
//
//   fabric_service_bench [--cores 2,8] [--messages N] [--latency N] [--window N]
//                        [--only sessions|publish]
//
// --only runs one path and no peer, unpinned (for a profile of that path alone).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fabric/proto/builder.h"
#include "support/cores.h"
#include "support/mls_floor.h"
#include "support/publish_figures.h"
#include "support/ratio_row.h"
#include "support/service_pair.h"
#include "support/session_parts.h"

#ifdef PARLANX_BENCH_NATS
#include "support/nats_tls_peer.h"
#endif

namespace asio = boost::asio;
namespace dp = parlanx::fabric::datapath;
namespace proto = parlanx::fabric::proto;
namespace session = parlanx::fabric::session;
namespace svc = parlanx::fabric::service;
namespace rt = parlanx::rt;
using parlanx::bench::Figures;
using parlanx::bench::LinkSecurity;
using parlanx::bench::Receipts;
using parlanx::bench::ServicePair;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Config {
  int messages = 100000;
  int latency = 5000;
  int window = 128;
  std::string only;  // empty: both paths and the peer
};

constexpr std::size_t kPayloadLen = 128;
constexpr int kWarmup = 2000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fabric_service_bench: %s\n", what.c_str());
  std::exit(1);
}

proto::Bytes stamped_payload() {
  proto::Bytes payload(kPayloadLen, 0x5a);
  parlanx::bench::stamp(payload.data());
  return payload;
}

// take_blob: a receipt for an application payload that carries its send time.
void take_blob(Receipts& r, const proto::Message& m) {
  const auto& content = m.get_payload();
  if (!content) return;
  const auto* app = std::get_if<proto::ApplicationPayload>(&content->content_type);
  if (!app || app->blob.size() < 8) return;
  r.take(parlanx::bench::stamp_of(app->blob.data()));
}

// ---- session messages ----------------------------------------------------------------------

Figures run_sessions(const Config& cfg) {
  ServicePair pair(LinkSecurity::Tls);
  session::LayerOptions roles;
  roles.roles = parlanx::bench::plain_roles();
  std::optional<svc::App::Created> alice = ServicePair::attach(pair.a, "alice", roles);
  std::optional<svc::App::Created> bob = ServicePair::attach(pair.b, "bob", roles);
  const proto::Name alice_name = alice->app->name(), bob_name = bob->app->name();
  // Each application subscribes its own name as its loop starts; routes both ways over the link.
  std::this_thread::sleep_for(100ms);
  if (!pair.a.run(alice->app->set_route(bob_name, pair.a_to_b())))
    fail("route to bob not acknowledged");
  if (!pair.b.run(bob->app->set_route(alice_name, pair.b_to_a())))
    fail("route to alice not acknowledged");

  session::SessionConfig sc;
  sc.session_type = proto::SessionType::PointToPoint;
  sc.interval = 1s;
  sc.max_retries = 5;
  auto open = [&](parlanx::bench::ServiceNode& node, svc::App& app, const proto::Name& self,
                  const proto::Name& peer) {
    auto h = node.run([&]() -> asio::awaitable<std::optional<session::AppSessionHandle>> {
      auto r = app.session_layer()->insert_session(sc, self, peer, peer, 42);
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }());
    if (!h) fail("session not created");
    return std::move(*h);
  };
  session::AppSessionHandle at_a = open(pair.a, *alice->app, alice_name, bob_name);
  session::AppSessionHandle at_b = open(pair.b, *bob->app, bob_name, alice_name);
  auto sender = at_a.controller.lock();
  if (!sender) fail("session closed before use");

  Receipts receipts;
  asio::co_spawn(
      pair.b.io.executor(),
      [&, rx = std::move(at_b.rx)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto receiving = rx.recv();
          auto item = co_await std::move(receiving);
          if (!item) co_return;
          if (item->has_value()) take_blob(receipts, **item);
        }
      },
      asio::detached);

  // send: `n` messages, `window` at a time, each window's acknowledgements awaited.
  auto send = [&](int n, int window) -> asio::awaitable<int> {
    int acked = 0;
    for (int done = 0; done < n;) {
      const int batch = std::min(window, n - done);
      std::vector<session::CompletionHandle> pending;
      for (int i = 0; i < batch; ++i) {
        auto publishing = sender->publish(bob_name, stamped_payload());
        auto published = co_await std::move(publishing);
        if (!published) co_return acked;
        pending.push_back(std::move(*published));
      }
      for (auto& h : pending) {
        auto waited = h.wait();
        auto r = co_await std::move(waited);
        if (r) ++acked;
      }
      done += batch;
    }
    co_return acked;
  };
  if (pair.a.run(send(kWarmup, cfg.window)) != kWarmup) fail("warm-up messages not acknowledged");
  Figures f;
  const auto t0 = SteadyClock::now();
  const double cpu0 = parlanx::bench::cpu_us();
  const int acked = pair.a.run(send(cfg.messages, cfg.window));
  f.per_s = acked / std::chrono::duration<double>(SteadyClock::now() - t0).count();
  f.cpu_us_per_msg = (parlanx::bench::cpu_us() - cpu0) / std::max(acked, 1);
  if (acked != cfg.messages) std::fprintf(stderr, "  %d of %d acknowledged\n", acked, cfg.messages);
  receipts.wait_for_sleeping(kWarmup + acked);

  receipts.recording = true;
  for (int i = 0; i < cfg.latency; ++i) (void)pair.a.run(send(1, 1));
  receipts.wait_for_sleeping(kWarmup + acked + cfg.latency);
  receipts.recording = false;
  f.latencies_ns = receipts.latencies_ns;

  sender.reset();
  ServicePair::detach(pair.a, alice);
  ServicePair::detach(pair.b, bob);
  pair.shutdown();
  return f;
}

// ---- a plain publish -----------------------------------------------------------------------

proto::Name subscriber_name() {
  return proto::Name::from_strings("bench", "fabric", "subscriber");
}

Figures run_publish(const Config& cfg) {
  ServicePair pair(LinkSecurity::Tls);
  std::optional<svc::App::Created> alice = ServicePair::attach(pair.a, "alice");

  // The subscriber: a local connection of node b's processor, its name subscribed there.
  auto processor = pair.b.service->processor();
  using Local = std::optional<dp::LocalConnection>;
  Local sub = pair.b.run([&]() -> asio::awaitable<Local> {
    auto c = processor->register_local_connection(false);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  }());
  if (!sub) fail("local connection on node b");
  {
    proto::MessageBuilder s;
    s.source(subscriber_name()).destination(subscriber_name()).subscription_id(1).ttl(8);
    auto acked = pair.b.run([&, m = *s.build_subscribe()]() mutable -> asio::awaitable<bool> {
      auto sending = sub->to_datapath.send_message(std::move(m));
      if (!co_await std::move(sending)) co_return false;
      auto receiving = sub->from_datapath.recv();
      auto ack = co_await std::move(receiving);
      co_return ack && ack->has_value() &&
          std::holds_alternative<proto::SubscriptionAck>((*ack)->message_type) &&
          std::get<proto::SubscriptionAck>((*ack)->message_type).success;
    }());
    if (!acked) fail("subscription not acknowledged");
  }
  std::this_thread::sleep_for(100ms);  // alice's own subscription, made as its loop starts
  if (!pair.a.run(alice->app->set_route(subscriber_name(), pair.a_to_b())))
    fail("route to the subscriber not acknowledged");

  Receipts receipts;
  asio::co_spawn(
      pair.b.io.executor(),
      [&, rx = std::move(sub->from_datapath)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto receiving = rx.recv();
          auto item = co_await std::move(receiving);
          if (!item) co_return;
          if (item->has_value() && (*item)->is_publish()) take_blob(receipts, **item);
        }
      },
      asio::detached);

  // An application keeps the names it publishes under and to; it does not hash them per message.
  const proto::Name from = alice->app->name();
  const proto::Name to = subscriber_name();
  auto publish = [&](int n) -> asio::awaitable<bool> {
    for (int i = 0; i < n; ++i) {
      proto::MessageBuilder b;
      b.source(from).destination(to).fanout(1).ttl(8);
      b.application_payload("bench", stamped_payload());
      auto sending = alice->app->send_message(*b.build_publish());
      auto sent = co_await std::move(sending);
      if (!sent) co_return false;
    }
    co_return true;
  };
  // Publications are best effort: one that finds the link's queue full is dropped, so the rate
  // counts what was delivered.
  if (!pair.a.run(publish(kWarmup))) fail("publish failed");
  const std::uint64_t base = receipts.wait_for_or_quiet(kWarmup);
  Figures f;
  const std::int64_t t0 = parlanx::bench::now_ns();
  const double cpu0 = parlanx::bench::cpu_us();
  if (!pair.a.run(publish(cfg.messages))) fail("publish failed");
  const std::uint64_t got = receipts.wait_for_or_quiet(base + cfg.messages) - base;
  parlanx::bench::delivered_rate(f, receipts, cfg.messages, got, t0,
                                 parlanx::bench::cpu_us() - cpu0);

  receipts.recording = true;
  std::uint64_t want = receipts.received.load();
  for (int i = 0; i < cfg.latency; ++i) {
    (void)pair.a.run(publish(1));
    receipts.wait_for(++want);
  }
  receipts.recording = false;
  f.latencies_ns = receipts.latencies_ns;

  ServicePair::detach(pair.a, alice);
  sub.reset();
  pair.shutdown();
  return f;
}

// A run of both paths and their peers at one core mask: every thread of this process and the
// nats-servers it starts on the same CPUs.
void run_at(const Config& cfg, const parlanx::bench::CoreMask& mask) {
  using parlanx::bench::print_figures;
  using parlanx::bench::print_ratio_row;
  using parlanx::bench::ratio_of;
  parlanx::bench::pin_self(mask);
  parlanx::bench::pin_process(getpid(), mask);
  std::printf("-- %s\n", mask.label().c_str());
  const char* ours_cpu = "both services, the link and the applications";
  const Figures sessions = run_sessions(cfg);
  print_figures("parlanx: session messages, acked", sessions, ours_cpu);
  const Figures publishes = run_publish(cfg);
  print_figures("parlanx: app publish, no session", publishes, ours_cpu);
#ifdef PARLANX_BENCH_NATS
  const auto dir = std::filesystem::temp_directory_path() /
                   ("service-bench-" + std::to_string(getpid()) + "-" + std::to_string(mask.count));
  std::filesystem::create_directories(dir);
  const parlanx::bench::NatsTls tls = parlanx::bench::make_nats_tls(dir);
  Figures routed, acked;
  {
    parlanx::bench::NatsTlsServer s1(dir, tls, {"s1", -1, {}, false});
    parlanx::bench::NatsTlsServer s2(dir, tls, {"s2", -1, {s1.cluster_url()}, false});
    routed =
        parlanx::bench::run_nats_tls(cfg.messages, cfg.latency, kWarmup, tls, s2.client_url(),
                                     s1.client_url(), [&] { return s1.cpu_us() + s2.cpu_us(); });
  }
  {
    // A JetStream cluster's servers are each given their routes as they start.
    const int p1 = parlanx::bench::free_port(), p2 = parlanx::bench::free_port();
    auto route = [](int port) { return "nats://127.0.0.1:" + std::to_string(port); };
    parlanx::bench::NatsTlsServer s1(dir, tls, {"js1", p1, {route(p2)}, true});
    parlanx::bench::NatsTlsServer s2(dir, tls, {"js2", p2, {route(p1)}, true});
    acked = parlanx::bench::run_jetstream(cfg.messages, cfg.window, cfg.latency, kWarmup, tls,
                                          s1.client_url(), s2.client_url(), "js2",
                                          [&] { return s1.cpu_us() + s2.cpu_us(); });
  }
  std::filesystem::remove_all(dir);
  print_figures("nats TLS: 2 servers, TLS route", routed, "the client and both servers");
  print_figures("JetStream TLS: acked pub + consumer", acked, "the clients and both servers");
  using parlanx::bench::percentile_us;
  auto row = [&](const char* what, const Figures& ours, const Figures& peer) {
    print_ratio_row(
        what, mask,
        {ratio_of(ours.per_s, peer.per_s), ratio_of(ours.cpu_us_per_msg, peer.cpu_us_per_msg),
         ratio_of(percentile_us(ours.latencies_ns, 99), percentile_us(peer.latencies_ns, 99))});
  };
  row("app publish over TLS / nats over TLS", publishes, routed);
  row("session messages, acked, no MLS / JetStream acked publish", sessions, acked);
#else
  std::printf("  (nats-server / libnats not found at build time: no comparison)\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<parlanx::bench::CoreMask> masks = parlanx::bench::core_masks(argc, argv);
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--messages"))
      cfg.messages = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--latency"))
      cfg.latency = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--window"))
      cfg.window = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--only"))
      cfg.only = argv[i + 1];
    else
      fail(std::string("unknown option ") + argv[i]);
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf(
      "publish -> deliver through two fabric services over one TLS link, %zu-byte payloads, "
      "%d messages (session window %d; latency: %d, one in flight)\n",
      kPayloadLen, cfg.messages, cfg.window, cfg.latency);
  const char* ours_cpu = "both services, the link and the applications";
  if (cfg.only == "publish") {
    parlanx::bench::print_figures("parlanx: app publish, no session", run_publish(cfg), ours_cpu);
    return 0;
  }
  if (cfg.only == "sessions") {
    parlanx::bench::print_figures("parlanx: session messages, acked", run_sessions(cfg), ours_cpu);
    return 0;
  }
  if (!cfg.only.empty()) fail("--only takes sessions or publish");
  // What a session message with MLS would cost at least on top (these sessions carry no MLS).
  parlanx::bench::print_mls_floor(
      parlanx::bench::measure_mls_floor(kPayloadLen + 256, kPayloadLen, 2000), 0, nullptr);
  for (const auto& mask : masks) run_at(cfg, mask);
  return 0;
}
