// Reliable point-to-point session messages between two applications, each with its own session
// layer on its own message processor, the processors joined by one negotiated in-memory link
// (header MACs signed and checked), all on one thread with the real clock. The sender keeps
// `--window` messages in flight and waits for each one's acknowledgement from the far session;
// the figure is acknowledged messages per second, with the CPU time per message. Beside it, the
// floor of what MLS must do per message (support/mls_floor.h), measured with OpenSSL alone.
//
// One run measures two sessions, each between fresh processors and applications: first without
// group security (both ends inserted at once), then with MLS, set up by the session layer's
// handshake through its moderator and participant roles, every message sealed by the sender and
// opened by the receiver. Identities there are local signing keys in tokens the peer reads
// without a network round trip. The ratio of the two figures is what MLS costs a message.
//
// `--only none` or `--only mls` measures one of the two sessions (for a profile of one path).
//
//   session_bench [--messages N] [--window N] [--payload BYTES] [--only none|mls]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fabric/datapath/message_processor.h"
#include "fabric/proto/builder.h"
#include "fabric/session/session_layer.h"
#include "log/log.h"
#include "rt/clock.h"
#include "support/cores.h"
#include "support/mls_floor.h"
#include "support/session_parts.h"

namespace asio = boost::asio;
namespace dp = parlanx::fabric::datapath;
namespace proto = parlanx::fabric::proto;
namespace session = parlanx::fabric::session;
namespace rt = parlanx::rt;
using namespace std::chrono_literals;

namespace {

struct Config {
  int messages = 50000;
  int window = 128;
  std::size_t payload = 128;
  bool plain = true;  // measure the session without MLS
  bool mls = true;    // and the one with it
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "session_bench: %s\n", what.c_str());
  std::exit(1);
}

class MemoryDialer final : public dp::LinkDialer {
 public:
  explicit MemoryDialer(std::shared_ptr<dp::MessageProcessor> target)
      : target_(std::move(target)) {}
  asio::awaitable<dp::DataPathResult<dp::LinkEnds>> dial(
      const parlanx::fabric::config::ClientConfig&, rt::CancellationToken) override {
    auto [tx, rx] = rt::bounded_channel<proto::Message>(dp::kLinkChannelCapacity);
    auto response = target_->accept_open_channel(dp::inbound_from_messages(std::move(rx)),
                                                 std::nullopt, std::nullopt);
    if (!response)
      co_return std::unexpected(dp::DataPathError{dp::DataPathError::GrpcError{response.error()}});
    co_return dp::LinkEnds{dp::inbound_from_responses(std::move(*response)),
                           dp::ClientChannel{std::move(tx)}, std::nullopt, std::nullopt};
  }

 private:
  std::shared_ptr<dp::MessageProcessor> target_;
};

struct App {
  std::shared_ptr<dp::MessageProcessor> processor;
  std::shared_ptr<session::SessionLayer> layer;
  std::optional<rt::Receiver<session::AppNotice>> notices;
};

// attach: an application on `p`, with MLS through the moderator and participant roles or
// without, each end then playing DataRole.
App attach(asio::io_context& io, std::shared_ptr<dp::MessageProcessor> p, const std::string& who,
           bool mls) {
  auto conn = p->register_local_connection(false);
  if (!conn) fail("local connection: " + conn.error().text());
  auto [notify_tx, notify_rx] = rt::bounded_channel<session::AppNotice>(8);
  session::LayerOptions options;
  options.roles = parlanx::bench::roles(mls);
  auto id = parlanx::bench::identity(who, mls);
  App a{p, nullptr, std::move(notify_rx)};
  a.layer = session::SessionLayer::create(
                io.get_executor(), proto::Name::from_strings("bench", "fabric", who),
                std::move(id.provider), std::move(id.verifier), conn->conn_id, conn->to_datapath,
                std::move(notify_tx), session::SessionDirection::Bidirectional, "", std::nullopt,
                false, std::move(options))
                .layer;
  asio::co_spawn(io, parlanx::bench::pump_to_layer(std::move(conn->from_datapath), a.layer),
                 asio::detached);
  return a;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto running = std::move(op);
        out = co_await std::move(running);
      },
      asio::detached);
  while (!out) io.run_one();
  return std::move(*out);
}

// subscribe: `name` for the application itself (via none) or routed over the link.
void subscribe(asio::io_context& io, App& a, const proto::Name& name,
               std::optional<std::uint64_t> via) {
  const auto& m = a.layer->subscription_manager();
  auto ok = run(io, [&]() -> asio::awaitable<bool> {
    auto sending =
        via ? m.add_route(name, name, *via) : m.add_subscription(name, name, std::nullopt);
    auto sent = co_await std::move(sending);
    if (!sent) co_return false;
    auto waited =
        session::SubscriptionManager::wait_for_ack(std::move(sent->second), rt::system_clock());
    auto r = co_await std::move(waited);
    if (r && !via) a.layer->add_app(name, sent->first);
    co_return r.has_value();
  }());
  if (!ok) fail("subscription of " + name.to_string() + " not acknowledged");
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  int acked = 0;
  std::size_t delivered = 0;
  double per_s = 0;
  double cpu_us = 0;  // per message
};

// names: what an application is reached under. With MLS, its name, and the name its sessions
// send under (its identity's id); without, one name with a fixed id.
std::vector<proto::Name> names(const App& a, const std::string& who, bool mls, std::uint64_t id) {
  const auto base = proto::Name::from_strings("bench", "fabric", who);
  if (!mls) return {proto::Name::with_id(base, id)};
  return {base, proto::Name::with_id(base, a.layer->identity_id())};
}

Figures measure(const Config& cfg, bool mls) {
  asio::io_context io;
  auto pa = dp::MessageProcessor::create(io.get_executor(), rt::system_clock(),
                                         dp::ProcessorSettings::defaults("node-a", false));
  auto pb = dp::MessageProcessor::create(io.get_executor(), rt::system_clock(),
                                         dp::ProcessorSettings::defaults("node-b", false));
  MemoryDialer dialer(pb);
  parlanx::fabric::config::ClientConfig link;
  link.connection_type = dp::ConnType::Remote;
  link.require_header_mac = true;
  auto a_to_b = run(io, pa->connect_dataplane_client(dialer, link));
  if (!a_to_b) fail("link: " + a_to_b.error().text());
  std::optional<std::uint64_t> b_to_a;
  for (int i = 0; i < 1000 && !b_to_a; ++i) {
    io.run_for(1ms);
    b_to_a = pb->connection_id_by_link_id(link.link_id);
  }
  if (!b_to_a) fail("link not registered on node-b");

  App alice = attach(io, pa, "alice", mls), bob = attach(io, pb, "bob", mls);
  const auto alice_names = names(alice, "alice", mls, 1);
  const auto bob_names = names(bob, "bob", mls, 2);
  for (const auto& n : alice_names) {
    subscribe(io, alice, n, std::nullopt);
    subscribe(io, bob, n, *b_to_a);
  }
  for (const auto& n : bob_names) {
    subscribe(io, bob, n, std::nullopt);
    subscribe(io, alice, n, *a_to_b);
  }
  // Sessions send under the name that carries the identity's id: a receiver with MLS refuses a
  // message whose source is not the member that sealed it.
  const proto::Name& alice_name = alice_names.back();
  const proto::Name& bob_name = bob_names.back();

  session::SessionConfig sc;
  sc.session_type = proto::SessionType::PointToPoint;
  sc.interval = 1s;
  sc.max_retries = 5;
  std::optional<session::AppSessionHandle> at_a, at_b;
  if (mls) {
    // alice opens the session; the handshake brings bob's end to his application.
    sc.initiator = true;
    sc.mls = session::SessionMlsSettings{};
    auto opened =
        run(io, [&]() -> asio::awaitable<session::SessionResult<session::AppSessionHandle>> {
          auto creating = alice.layer->create_session(sc, alice_name, bob_name, std::nullopt);
          auto created = co_await std::move(creating);
          if (!created) co_return std::unexpected(std::move(created.error()));
          auto waiting = created->second.wait();
          auto handshake = co_await std::move(waiting);
          if (!handshake) co_return std::unexpected(std::move(handshake.error()));
          co_return std::move(created->first);
        }());
    if (!opened) fail("MLS session not set up: " + opened.error().text());
    at_a.emplace(std::move(*opened));
    auto notice = run(io, [&]() -> asio::awaitable<std::optional<session::AppNotice>> {
      auto receiving = bob.notices->recv();
      auto item = co_await std::move(receiving);
      if (!item) co_return std::nullopt;
      co_return std::move(*item);
    }());
    if (!notice || !notice->has_value()) fail("bob was not given the MLS session");
    at_b.emplace(std::move(**notice));
  } else {
    auto a = alice.layer->insert_session(sc, alice_name, bob_name, bob_name, 42);
    auto b = bob.layer->insert_session(sc, bob_name, alice_name, alice_name, 42);
    if (!a || !b) fail("session not created");
    at_a.emplace(std::move(*a));
    at_b.emplace(std::move(*b));
  }
  auto sender = at_a->controller.lock();
  if (!sender) fail("session closed before use");

  std::size_t received = 0;
  asio::co_spawn(
      io,
      [&, rx = std::move(at_b->rx)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto receiving = rx.recv();
          auto item = co_await std::move(receiving);
          if (!item) co_return;
          if (item->has_value()) ++received;
        }
      },
      asio::detached);

  const proto::Bytes payload(cfg.payload, 0x5a);
  auto send_all = [&](int n) -> asio::awaitable<int> {
    int acked = 0;
    for (int done = 0; done < n;) {
      const int batch = std::min(cfg.window, n - done);
      std::vector<session::CompletionHandle> pending;
      for (int i = 0; i < batch; ++i) {
        auto publishing = sender->publish(bob_name, payload);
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
  (void)run(io, send_all(std::min(2000, cfg.messages)));  // warm-up
  received = 0;
  Figures f;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  f.acked = run(io, send_all(cfg.messages));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  f.delivered = received;
  f.per_s = f.acked / secs;
  f.cpu_us = cpu * 1e6 / std::max(f.acked, 1);

  sender.reset();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto a = alice.layer->shutdown(1s);
        co_await std::move(a);
        auto b = bob.layer->shutdown(1s);
        co_await std::move(b);
        auto c = pa->shutdown(1s);
        co_await std::move(c);
        auto d = pb->shutdown(1s);
        co_await std::move(d);
        done = true;
      },
      asio::detached);
  while (!done) io.run_one();
  return f;
}

void print(const char* mode, const Figures& f) {
  std::printf("  %-8s acknowledged %d, delivered %zu, %9.0f messages/s, %7.2f us CPU per message\n",
              mode, f.acked, f.delivered, f.per_s, f.cpu_us);
}

}  // namespace

int main(int argc, char** argv) {
  parlanx::bench::require_flag_values(argc, argv);
  Config cfg;
  if (const char* spec = std::getenv("PARLANX_LOG"))
    parlanx::log::install_global(parlanx::log::Filter::from_spec(spec, nullptr),
                                 parlanx::log::make_stdout_sink(false));
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--messages"))
      cfg.messages = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--window"))
      cfg.window = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--payload"))
      cfg.payload = std::size_t(std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--only") && !std::strcmp(argv[i + 1], "none"))
      cfg.mls = false;
    else if (!std::strcmp(argv[i], "--only") && !std::strcmp(argv[i + 1], "mls"))
      cfg.plain = false;
    else
      fail(std::string("unknown option ") + argv[i] + " " + argv[i + 1]);
  }
  const Figures plain = cfg.plain ? measure(cfg, false) : Figures{};
  const Figures sealed = cfg.mls ? measure(cfg, true) : Figures{};
  std::printf(
      "reliable point-to-point session, two processors, in-memory link: %d messages of "
      "%zu bytes, window %d\n",
      cfg.messages, cfg.payload, cfg.window);
  if (cfg.plain) print("no MLS", plain);
  if (cfg.mls) print("MLS", sealed);
  if (cfg.plain && cfg.mls)
    std::printf("ratio MLS/no MLS: messages/s %.3f   CPU per message %.2fx\n",
                sealed.per_s / std::max(plain.per_s, 1e-9),
                sealed.cpu_us / std::max(plain.cpu_us, 1e-9));
  if (cfg.mls) {
    // The signed content is the payload with the message's header data and the group context.
    const auto floor = parlanx::bench::measure_mls_floor(cfg.payload + 256, cfg.payload, 2000);
    parlanx::bench::print_mls_floor(floor, sealed.cpu_us, "MLS session message");
  }
  return (!cfg.plain || plain.acked == cfg.messages) && (!cfg.mls || sealed.acked == cfg.messages)
             ? 0
             : 1;
}
