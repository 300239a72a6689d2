// Publish -> deliver through the fabric service: two services, each on a thread of its own as
// two processes would be, joined by one gRPC data-plane link over TLS on 127.0.0.1 (header MACs
// signed and checked), an application on each. Two paths:
//   - session messages: a reliable point-to-point session between the applications (both ends
//     inserted at once, no MLS); the sender keeps `--window` messages in flight and waits for
//     each one's acknowledgement from the far end;
//   - a plain publish: the application's send_message (a fresh identity token on every message),
//     delivered to a subscriber attached to the far node's processor, without sessions.
// Against, in the same run, Debian's nats-server: two servers joined by one cluster route, the
// publisher on one and the subscriber on the other, with its C client libnats (the datapath
// benchmark's peer and shape).
//
// Payloads are 128 bytes and carry their send time; latency is one way with one message in
// flight (a session message's acknowledgement is back before the next is sent). CPU per message
// is this process's CPU time over the rate run (both services, the TLS link, the applications)
// and for nats-server that of the client and of both servers.
//
//   fabric_service_bench [--messages N] [--latency N] [--window N] [--only sessions|publish]
//
// --only runs one path and no peer (for a profile of that path alone).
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
#include "support/publish_figures.h"
#include "support/service_pair.h"
#include "support/mls_floor.h"
#include "support/session_parts.h"

#ifdef PARLANX_BENCH_NATS
#include "support/nats_peer.h"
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
  asio::co_spawn(pair.b.io.io(), [&, rx = std::move(at_b.rx)]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto receiving = rx.recv();
      auto item = co_await std::move(receiving);
      if (!item) co_return;
      if (item->has_value()) take_blob(receipts, **item);
    }
  }, asio::detached);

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

proto::Name subscriber_name() { return proto::Name::from_strings("bench", "fabric", "subscriber"); }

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
  asio::co_spawn(pair.b.io.io(), [&, rx = std::move(sub->from_datapath)]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto receiving = rx.recv();
      auto item = co_await std::move(receiving);
      if (!item) co_return;
      if (item->has_value() && (*item)->is_publish()) take_blob(receipts, **item);
    }
  }, asio::detached);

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
  if (!pair.a.run(publish(kWarmup))) fail("publish failed");
  receipts.wait_for_sleeping(kWarmup);
  Figures f;
  const auto t0 = SteadyClock::now();
  const double cpu0 = parlanx::bench::cpu_us();
  if (!pair.a.run(publish(cfg.messages))) fail("publish failed");
  receipts.wait_for_sleeping(kWarmup + cfg.messages);
  f.per_s = cfg.messages / std::chrono::duration<double>(SteadyClock::now() - t0).count();
  f.cpu_us_per_msg = (parlanx::bench::cpu_us() - cpu0) / cfg.messages;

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

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--messages")) cfg.messages = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--latency")) cfg.latency = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--window")) cfg.window = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--only")) cfg.only = argv[i + 1];
    else fail(std::string("unknown option ") + argv[i]);
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("publish -> deliver through two fabric services over one TLS link, %zu-byte payloads, "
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
  const Figures sessions = run_sessions(cfg);
  parlanx::bench::print_figures("parlanx: session messages, acked", sessions, ours_cpu);
  // What a session message with MLS would cost at least on top (these sessions carry no MLS).
  parlanx::bench::print_mls_floor(
      parlanx::bench::measure_mls_floor(kPayloadLen + 256, kPayloadLen, 2000), 0, nullptr);
  const Figures publishes = run_publish(cfg);
  parlanx::bench::print_figures("parlanx: app publish, no session", publishes, ours_cpu);
#ifdef PARLANX_BENCH_NATS
  const auto dir = std::filesystem::temp_directory_path() /
                   ("service-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Figures routed;
  {
    parlanx::bench::NatsServer s1(dir, true, "");
    parlanx::bench::NatsServer s2(dir, true, s1.cluster_url());
    routed = parlanx::bench::run_nats(cfg.messages, cfg.latency, kWarmup, s2.client_url(),
                                      s1.client_url(), [&] { return s1.cpu_us() + s2.cpu_us(); });
  }
  std::filesystem::remove_all(dir);
  parlanx::bench::print_figures("nats: 2 servers, 1 cluster route", routed,
                                "the client and both servers");
  const double nats_p50 = parlanx::bench::percentile_us(routed.latencies_ns, 50);
  for (const auto& [what, f] : {std::pair{"session messages", &sessions}, std::pair{"app publish", &publishes}}) {
    std::printf("  ratio parlanx %s / nats: rate %.3f, CPU per message %.2fx, p50 latency %.2fx\n",
                what, f->per_s / routed.per_s, f->cpu_us_per_msg / std::max(routed.cpu_us_per_msg, 1e-9),
                parlanx::bench::percentile_us(f->latencies_ns, 50) / std::max(nats_p50, 1e-9));
  }
#else
  std::printf("  (nats-server / libnats not found at build time: no comparison)\n");
#endif
  return 0;
}
