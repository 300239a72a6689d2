// KOVARPC unary calls between two applications, each with its own session layer on its own
// message processor and thread, the processors joined by one negotiated link over loopback gRPC
// (plain HTTP/2, header MACs signed and checked); side by side in the same run, the same calls
// (128-byte request, echoed) over our gRPC layer directly, client and server on two threads,
// grpc++'s callback client and server (when installed), and a message echoed over the same
// session without KOVARPC (what sessions alone cost). The figures: calls per second with
// `--inflight` callers, and latency percentiles with one call in flight; the ratios tell what
// sessions and KOVARPC add over gRPC.
//
// KOVARPC runs twice: over a session without group security (both ends inserted at once, no
// handshake), and over a point-to-point session with MLS that the session layer sets up with
// its moderator and participant roles. Identities there are local signing keys in tokens that
// the peer's verifier reads without a network round trip, so the figures are the sessions', not
// an identity provider's.
//
// Each core count of `--cores` (support/cores.h; 2,8 by default) runs every road with all of this
// process's threads on the same CPUs, and prints one ratio line per row.
//
//   rpc_bench [--cores 2,8] [--calls N] [--inflight N] [--latency N]
//             [--only grpc|grpc++|kovarpc|kovarpc-mls]
// --only runs one road alone, unpinned (for a profiler), and prints its figures without ratios.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/transport_link.h"
#include "fabric/rpc/app.h"
#include "fabric/rpc/channel.h"
#include "fabric/rpc/server.h"
#include "fabric/session/session_layer.h"
#include "net/connector.h"
#include "net/grpc/client.h"
#include "net/grpc/server.h"
#include "net/tcp.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "support/cores.h"
#include "support/io_thread.h"
#include "support/node_io.h"
#include "support/publish_figures.h"
#include "support/ratio_row.h"
#include "support/session_parts.h"

#ifdef PARLANX_BENCH_GRPCPP
#include "support/grpcpp_echo.h"
#endif

namespace asio = boost::asio;
namespace dp = parlanx::fabric::datapath;
namespace proto = parlanx::fabric::proto;
namespace session = parlanx::fabric::session;
namespace rpc = parlanx::fabric::rpc;
namespace rt = parlanx::rt;
namespace grpc_ours = parlanx::net::grpc;
using parlanx::bench::IoThread;
using parlanx::bench::NodeIo;
using parlanx::bench::pump_to_layer;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Config {
  int calls = 20000;
  int inflight = 16;
  int latency = 2000;
  std::string only;  // empty: every road
};

constexpr std::size_t kPayloadLen = 128;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "rpc_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- the session side --------------------------------------------------------------------

// A node: processor, data-plane server on 127.0.0.1, one application with its session layer.
class Node final : public rpc::RpcApp {
 public:
  Node(const std::string& who, bool mls)
      : name_(mls ? proto::Name::from_strings("bench", "rpc", who)
                  : proto::Name::with_id(proto::Name::from_strings("bench", "rpc", who), 1)),
        mls_(mls) {
    processor_ = dp::MessageProcessor::create(
        io_.executor(), rt::system_clock(), dp::ProcessorSettings::defaults("node-" + who, false));
    parlanx::fabric::transport::ServerConfig config;
    config.endpoint = "127.0.0.1:0";
    config.tls_setting.insecure = true;
    auto handle = io_.run(dp::setup_dataplane_server(processor_, config, rt::DrainSignal{}));
    if (!handle) fail("data-plane server: " + handle.error().text());
    server_ = *handle;
    auto conn = processor_->register_local_connection(false);
    if (!conn) fail("local connection: " + conn.error().text());
    auto [tx, rx] = rt::bounded_channel<session::AppNotice>(session::kAppNotifyCapacity);
    notify_tx_.emplace(tx);
    source_ = std::make_shared<rpc::NotificationSource>(std::move(rx));
    session::LayerOptions options;
    options.roles = parlanx::bench::roles(mls);
    auto id = parlanx::bench::identity(who, mls);
    layer_ = session::SessionLayer::create(io_.executor(), name_, std::move(id.provider),
                                           std::move(id.verifier), conn->conn_id, conn->to_datapath,
                                           std::move(tx), session::SessionDirection::Bidirectional,
                                           "", std::nullopt, false, std::move(options))
                 .layer;
    // With MLS the application speaks under its name with its identity's id, as the receiving
    // side checks that a sealed message's source carries the identity of the member that sealed it.
    if (mls) name_ = proto::Name::with_id(name_, layer_->identity_id());
    asio::co_spawn(io_.executor(), pump_to_layer(std::move(conn->from_datapath), layer_),
                   asio::detached);
  }

  const proto::Name& name() const override { return name_; }
  asio::any_io_executor executor() const override { return io_.executor(); }
  rt::Clock& clock() const override { return rt::system_clock(); }
  std::shared_ptr<session::SessionLayer> session_layer() const override { return layer_; }
  asio::awaitable<std::expected<void, rpc::AppError>> subscribe(
      const proto::Name&, std::optional<std::uint64_t>) override {
    co_return std::expected<void, rpc::AppError>{};  // done once at set-up
  }
  asio::awaitable<std::expected<void, rpc::AppError>> set_route(const proto::Name&,
                                                                std::uint64_t) override {
    co_return std::expected<void, rpc::AppError>{};
  }
  // With MLS, the session layer's handshake; without, both ends of the session at once: this
  // one, and the peer's, announced to its server.
  asio::awaitable<rpc::RpcResult<session::AppSessionHandle>> create_persistent_session(
      std::optional<std::uint64_t> connection, proto::Name remote,
      proto::SessionType type) override {
    if (mls_) {
      auto creating = rpc::create_persistent_session_on(*this, connection, std::move(remote), type);
      co_return co_await std::move(creating);
    }
    session::SessionConfig sc;
    sc.session_type = type;
    sc.interval = 1s;
    sc.max_retries = 5;
    auto mine = layer_->insert_session(sc, name_, remote, remote, 77);
    auto theirs = peer->layer_->insert_session(sc, peer->name_, name_, name_, 77);
    if (!mine || !theirs)
      co_return std::unexpected(
          rpc::RpcError::rpc(rpc::RpcCode::Unavailable, "Failed to create session"));
    (void)peer->notify_tx_->try_send(session::AppNotice(std::move(*theirs)));
    co_return std::move(*mine);
  }
  asio::awaitable<session::SessionResult<void>> invite_participant(
      std::shared_ptr<session::SessionController>, const proto::Name&) override {
    co_return std::unexpected(session::SessionError::CannotInviteToP2P{});
  }

  void subscribe_local(const proto::Name& name, std::optional<std::uint64_t> via) {
    bool ok = io_.run([&]() -> asio::awaitable<bool> {
      const auto& m = layer_->subscription_manager();
      auto sending =
          via ? m.add_route(name, name, *via) : m.add_subscription(name, name, std::nullopt);
      auto sent = co_await std::move(sending);
      if (!sent) co_return false;
      auto waited =
          session::SubscriptionManager::wait_for_ack(std::move(sent->second), rt::system_clock());
      auto r = co_await std::move(waited);
      if (r && !via) layer_->add_app(name, sent->first);
      co_return r.has_value();
    }());
    if (!ok) fail("subscription of " + name.to_string() + " not acknowledged");
  }

  void stop() {
    io_.run([this]() -> asio::awaitable<bool> {
      auto closing = layer_->shutdown(1s);
      co_await std::move(closing);
      server_.token().cancel();
      auto ending = server_.ended();
      co_await std::move(ending);
      auto stopping = processor_->shutdown(1s);
      co_await std::move(stopping);
      co_return true;
    }());
  }

  NodeIo& io() { return io_; }
  const std::shared_ptr<session::SessionLayer>& layer() const { return layer_; }
  std::shared_ptr<dp::MessageProcessor> processor() const { return processor_; }
  std::shared_ptr<rpc::NotificationSource> source() const { return source_; }
  std::string address() const { return server_.local_address(); }
  // names: the application's name, which with MLS carries its identity's id.
  std::vector<proto::Name> names() const { return {name_}; }
  Node* peer = nullptr;

 private:
  mutable NodeIo io_;
  proto::Name name_;
  bool mls_;
  std::shared_ptr<dp::MessageProcessor> processor_;
  parlanx::fabric::transport::ServerHandle server_;
  std::optional<rt::Sender<session::AppNotice>> notify_tx_;
  std::shared_ptr<rpc::NotificationSource> source_;
  std::shared_ptr<session::SessionLayer> layer_;
};

struct Figures {
  double per_s = 0;
  double cpu_us = 0;  // this process's CPU time (both ends) per call of the rate run
  std::vector<double> latencies_us;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size())));
  return v[i];
}

void print(const char* name, const Figures& f) {
  std::printf(
      "  %-22s %9.0f calls/s (CPU %7.1f us)   latency us p50 %7.1f  p90 %7.1f  p99 %7.1f  "
      "max %8.1f\n",
      name, f.per_s, f.cpu_us, percentile(f.latencies_us, 50), percentile(f.latencies_us, 90),
      percentile(f.latencies_us, 99), percentile(f.latencies_us, 100));
}

// print_ratio: one row beside its peer at one core mask, in the form every benchmark prints.
void print_ratio(const char* row, const Figures& f, const char* peer, const Figures& p,
                 const parlanx::bench::CoreMask& mask) {
  using parlanx::bench::ratio_of;
  parlanx::bench::print_ratio_row(
      std::string(row) + " / " + peer, mask,
      {ratio_of(f.per_s, p.per_s), ratio_of(f.cpu_us, p.cpu_us),
       ratio_of(percentile(f.latencies_us, 99), percentile(p.latencies_us, 99))});
}

// measure: `calls` calls by `inflight` callers, then `latency` calls one at a time.
template <class Call>
Figures measure(const Config& cfg, asio::any_io_executor ex, Call call) {
  Figures f;
  std::atomic<int> done{0};
  auto caller = [&](int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto calling = call();
      if (co_await std::move(calling)) done.fetch_add(1, std::memory_order_relaxed);
    }
  };
  // Warm-up: the session (or connection) is set up by the first calls.
  asio::co_spawn(ex, caller(200), asio::use_future).get();
  done = 0;
  const auto t0 = SteadyClock::now();
  const double cpu0 = parlanx::bench::cpu_us();
  std::vector<std::future<void>> futs;
  for (int k = 0; k < cfg.inflight; ++k)
    futs.push_back(asio::co_spawn(ex, caller(cfg.calls / cfg.inflight), asio::use_future));
  for (auto& fu : futs) fu.get();
  f.per_s = done.load() / std::chrono::duration<double>(SteadyClock::now() - t0).count();
  f.cpu_us = (parlanx::bench::cpu_us() - cpu0) / std::max(done.load(), 1);
  if (done.load() != cfg.calls / cfg.inflight * cfg.inflight)
    std::fprintf(stderr, "rpc_bench: %d of %d calls succeeded\n", done.load(),
                 cfg.calls / cfg.inflight * cfg.inflight);
  auto one_by_one = [&]() -> asio::awaitable<std::vector<double>> {
    std::vector<double> out;
    for (int i = 0; i < cfg.latency; ++i) {
      const auto s = SteadyClock::now();
      auto calling = call();
      if (co_await std::move(calling))
        out.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - s).count());
    }
    co_return out;
  };
  f.latencies_us = asio::co_spawn(ex, one_by_one(), asio::use_future).get();
  return f;
}

// The sessions alone: alice publishes on a session, bob's application publishes each message
// back on its end; a round trip per call, the same payload, the same callers in flight.
Figures session_echo(const Config& cfg, Node& a, Node& b) {
  session::SessionConfig sc;
  sc.session_type = proto::SessionType::PointToPoint;
  sc.interval = 1s;
  sc.max_retries = 5;
  auto at_a = a.layer()->insert_session(sc, a.name(), b.name(), b.name(), 78);
  auto at_b = b.layer()->insert_session(sc, b.name(), a.name(), a.name(), 78);
  if (!at_a || !at_b) fail("echo session not created");
  auto to_b = at_a->controller.lock();
  auto echo = [](rt::Receiver<session::AppItem> rx, std::shared_ptr<session::SessionController> s,
                 proto::Name back) -> asio::awaitable<void> {
    for (;;) {
      auto receiving = rx.recv();
      auto item = co_await std::move(receiving);
      if (!item) co_return;
      if (!item->has_value()) continue;
      const auto& content = (*item)->get_payload();
      if (!content) continue;
      const auto* app = std::get_if<proto::ApplicationPayload>(&content->content_type);
      if (!app) continue;
      auto publishing = s->publish(back, app->blob);
      (void)co_await std::move(publishing);
    }
  };
  asio::co_spawn(b.executor(), echo(std::move(at_b->rx), at_b->controller.lock(), a.name()),
                 asio::detached);
  // Echoes come back in order on one session: each caller takes the next one after its send.
  auto replies = std::make_shared<rt::Receiver<session::AppItem>>(std::move(at_a->rx));
  auto tickets = std::make_shared<rt::Mutex>();
  const proto::Bytes request(kPayloadLen, 0x5a);
  Figures f = measure(cfg, a.executor(), [&]() -> asio::awaitable<bool> {
    auto publishing = to_b->publish(b.name(), request);
    auto published = co_await std::move(publishing);
    if (!published) co_return false;
    auto locking = tickets->lock();
    auto guard = co_await std::move(locking);
    auto receiving = replies->recv();
    auto item = co_await std::move(receiving);
    co_return item && item->has_value();
  });
  (void)a.layer()->remove_session(78);
  (void)b.layer()->remove_session(78);
  return f;
}

Figures run_kovarpc(const Config& cfg, bool mls, Figures* sessions) {
  Node a("alice", mls), b("bob", mls);
  a.peer = &b;
  b.peer = &a;
  // The link's tasks belong to the processor that dials it.
  dp::TransportLinkDialer dialer(a.processor()->tasks());
  parlanx::fabric::config::ClientConfig link;
  link.endpoint = "http://" + b.address();
  link.tls_setting.insecure = true;
  link.connection_type = dp::ConnType::Remote;
  link.require_header_mac = true;
  auto conn = a.io().run(a.processor()->connect_dataplane_client(dialer, link));
  if (!conn) fail("link: " + conn.error().text());
  std::optional<std::uint64_t> back;
  for (int i = 0; i < 1000 && !back; ++i) {
    back = b.processor()->connection_id_by_link_id(link.link_id);
    if (!back) std::this_thread::sleep_for(1ms);
  }
  if (!back) fail("link not registered on node-bob");
  for (const auto& n : a.names()) {
    a.subscribe_local(n, std::nullopt);
    b.subscribe_local(n, *back);
  }
  for (const auto& n : b.names()) {
    b.subscribe_local(n, std::nullopt);
    a.subscribe_local(n, *conn);
  }
  if (sessions) *sessions = session_echo(cfg, a, b);

  auto server = std::make_shared<rpc::RpcServer>(
      std::shared_ptr<rpc::RpcApp>(&b, [](rpc::RpcApp*) {}), b.name(), std::nullopt, b.source());
  server->register_unary(
      "bench.Echo", "Unary",
      [](proto::Bytes p, rpc::RpcContext) -> asio::awaitable<rpc::RpcResult<proto::Bytes>> {
        co_return p;
      });
  auto served = asio::co_spawn(b.executor(), server->serve(), asio::use_future);
  auto channel = rpc::RpcChannel::create(std::shared_ptr<rpc::RpcApp>(&a, [](rpc::RpcApp*) {}),
                                         b.name(), std::nullopt);
  const proto::Bytes request(kPayloadLen, 0x5a);
  Figures f = measure(cfg, a.executor(), [&]() -> asio::awaitable<bool> {
    auto calling = channel.unary_call("bench.Echo", "Unary", request, 30s);
    auto r = co_await std::move(calling);
    co_return r.has_value() && r->size() == kPayloadLen;
  });
  b.io().run([&]() -> asio::awaitable<bool> {
    auto stopping = server->shutdown();
    co_await std::move(stopping);
    co_return true;
  }());
  (void)served.get();
  a.stop();
  b.stop();
  return f;
}

Figures run_grpc(const Config& cfg) {
  auto router = std::make_shared<grpc_ours::Router>();
  router->add("/bench.Echo/Unary",
              grpc_ours::unary_handler(
                  [](std::string req, grpc_ours::ServerCall&)
                      -> asio::awaitable<std::expected<std::string, grpc_ours::Status>> {
                    co_return req;
                  }));
  IoThread server_io, client_io;
  grpc_ours::Server server(router, {}, server_io.io().get_executor());
  auto listener = parlanx::net::bind_listener(server_io.io().get_executor(), "127.0.0.1:0");
  if (!listener) fail("listen");
  const auto port = listener->local_endpoint().port();
  asio::co_spawn(server_io.io(), server.serve(*listener, {}), asio::detached);
  auto ch_fut = asio::co_spawn(
      client_io.io(),
      grpc_ours::Channel::connect(parlanx::net::make_tcp_connector(client_io.io().get_executor()),
                                  "http://127.0.0.1:" + std::to_string(port), {}),
      asio::use_future);
  auto ch = ch_fut.get();
  if (!ch) fail("connect: " + ch.error().text());
  const std::string request(kPayloadLen, 'x');
  Figures f = measure(cfg, ch->executor(), [&]() -> asio::awaitable<bool> {
    auto calling = ch->unary("/bench.Echo/Unary", request);
    auto r = co_await std::move(calling);
    co_return r.has_value() && r->message.size() == kPayloadLen;
  });
  ch->close();
  asio::post(server_io.io(), [&] { listener->close(); });
  server_io.run([&]() -> asio::awaitable<bool> {
    auto stopping = server.shutdown(1s);
    co_await std::move(stopping);
    co_return true;
  }());
  return f;
}

#ifdef PARLANX_BENCH_GRPCPP
// grpc++ with its callback API on both sides, client and server in this process on grpc++'s own
// threads: `inflight` calls at a time (each completion starts the next), then one at a time.
Figures run_grpcpp(const Config& cfg) {
  parlanx::bench::GrpcppEcho echo(std::nullopt);
  parlanx::test::Msg msg;
  msg.set_text(std::string(kPayloadLen - 3, 'x'));  // a 128-byte message, as the others send
  (void)parlanx::bench::unary_callback_calls(*echo.stub, msg, 200, 1);  // warm-up
  Figures f;
  const int total = cfg.calls / cfg.inflight * cfg.inflight;
  const auto t0 = SteadyClock::now();
  const double cpu0 = parlanx::bench::cpu_us();
  const int done = parlanx::bench::unary_callback_calls(*echo.stub, msg, total, cfg.inflight);
  f.per_s = done / std::chrono::duration<double>(SteadyClock::now() - t0).count();
  f.cpu_us = (parlanx::bench::cpu_us() - cpu0) / std::max(done, 1);
  if (done != total)
    std::fprintf(stderr, "rpc_bench: grpc++ %d of %d calls succeeded\n", done, total);
  for (int i = 0; i < cfg.latency; ++i) {
    const auto s = SteadyClock::now();
    if (parlanx::bench::unary_callback_call(*echo.stub, msg))
      f.latencies_us.push_back(
          std::chrono::duration<double, std::micro>(SteadyClock::now() - s).count());
  }
  return f;
}
#endif

// run_at: every road at one core mask (all of this process's threads on its CPUs).
void run_at(const Config& cfg, const parlanx::bench::CoreMask& mask) {
  parlanx::bench::pin_self(mask);
  parlanx::bench::pin_process(getpid(), mask);
  const Figures grpc = run_grpc(cfg);
  Figures sessions;
  const Figures kovarpc = run_kovarpc(cfg, false, &sessions);
  const Figures kovarpc_mls = run_kovarpc(cfg, true, nullptr);
#ifdef PARLANX_BENCH_GRPCPP
  const Figures grpcpp = run_grpcpp(cfg);
#endif
  std::printf(
      "-- %s: unary calls, %zu-byte request echoed: %d calls (%d in flight), then %d one "
      "at a time\n",
      mask.label().c_str(), kPayloadLen, cfg.calls, cfg.inflight, cfg.latency);
  print("gRPC (ours), direct", grpc);
#ifdef PARLANX_BENCH_GRPCPP
  print("grpc++ callback, direct", grpcpp);
#endif
  print("session echo, no MLS", sessions);
  print("KOVARPC, no MLS", kovarpc);
  print("KOVARPC, MLS", kovarpc_mls);
  print_ratio("KOVARPC, no MLS", kovarpc, "gRPC (ours), direct", grpc, mask);
  print_ratio("KOVARPC, MLS", kovarpc_mls, "gRPC (ours), direct", grpc, mask);
  print_ratio("KOVARPC, no MLS", kovarpc, "session echo, no MLS", sessions, mask);
#ifdef PARLANX_BENCH_GRPCPP
  print_ratio("gRPC (ours), direct", grpc, "grpc++ callback, direct", grpcpp, mask);
  print_ratio("KOVARPC, no MLS", kovarpc, "grpc++ callback, direct", grpcpp, mask);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<parlanx::bench::CoreMask> masks = parlanx::bench::core_masks(argc, argv);
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--calls"))
      cfg.calls = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--inflight"))
      cfg.inflight = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--latency"))
      cfg.latency = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--only"))
      cfg.only = argv[i + 1];
    else
      fail(std::string("unknown option ") + argv[i]);
  }
  if (!cfg.only.empty()) {
    Figures f;
    if (cfg.only == "grpc") f = run_grpc(cfg);
#ifdef PARLANX_BENCH_GRPCPP
    else if (cfg.only == "grpc++")
      f = run_grpcpp(cfg);
#endif
    else if (cfg.only == "kovarpc")
      f = run_kovarpc(cfg, false, nullptr);
    else if (cfg.only == "kovarpc-mls")
      f = run_kovarpc(cfg, true, nullptr);
    else
      fail("unknown road " + cfg.only);
    print(cfg.only.c_str(), f);
    return 0;
  }
  for (const auto& mask : masks) run_at(cfg, mask);
  return 0;
}
