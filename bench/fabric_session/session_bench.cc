// Reliable point-to-point session messages between two applications, each with its own session
// layer on its own message processor, the processors joined by one negotiated in-memory link
// (header MACs signed and checked), all on one thread with the real clock. The sender keeps
// `--window` messages in flight and waits for each one's acknowledgement from the far session;
// the figure is acknowledged messages per second, with the CPU time per message.
//
// Sessions here run without group security: sealing data with MLS takes the moderator and
// participant roles, which set the group up.
//
//   session_bench [--messages N] [--window N] [--payload BYTES]
#include <sys/resource.h>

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
#include <nlohmann/json.hpp>

#include "fabric/datapath/message_processor.h"
#include "fabric/proto/builder.h"
#include "fabric/session/session_layer.h"
#include "rt/clock.h"

namespace asio = boost::asio;
namespace dp = parlanx::fabric::datapath;
namespace proto = parlanx::fabric::proto;
namespace session = parlanx::fabric::session;
namespace auth = parlanx::fabric::auth;
namespace rt = parlanx::rt;
using namespace std::chrono_literals;

namespace {

struct Config {
  int messages = 50000;
  int window = 128;
  std::size_t payload = 128;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "session_bench: %s\n", what.c_str());
  std::exit(1);
}

// An identity with nothing to prove: sessions without group security check no signature.
class PlainProvider final : public session::TokenProvider {
 public:
  explicit PlainProvider(std::string id) : id_(std::move(id)) {}
  auth::AuthResult<std::string> get_id() const override { return id_; }
  auth::AuthResult<std::string> get_token() const override { return id_; }
  bool has_mls_key_pair() const override { return false; }
  auth::AuthResult<parlanx::fabric::mls::MlsKeyPair> mls_key_pair() const override {
    return std::unexpected(auth::AuthError::MlsNotSupported{});
  }
  asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(
      parlanx::fabric::mls::MlsKeyPair) override {
    co_return std::unexpected(auth::AuthError::MlsNotSupported{});
  }
  std::optional<session::ExportedIdentity> export_identity() const override { return std::nullopt; }
  auth::AuthResult<std::shared_ptr<session::TokenProvider>> with_exported_identity(
      const session::ExportedIdentity&) const override {
    return std::unexpected(auth::AuthError::MlsNotSupported{});
  }

 private:
  std::string id_;
};

class PlainVerifier final : public session::TokenVerifier {
 public:
  auth::AuthResult<nlohmann::json> try_get_claims(std::string_view) const override {
    return nlohmann::json::object();
  }
  auth::AuthResult<void> try_verify(std::string_view) const override { return {}; }
  asio::awaitable<auth::AuthResult<void>> verify(std::string) const override {
    co_return auth::AuthResult<void>{};
  }
  asio::awaitable<auth::AuthResult<nlohmann::json>> get_claims(std::string) const override {
    co_return nlohmann::json::object();
  }
};

// A point-to-point role whose peer is known from the start: every command goes to the core.
class DataRole final : public session::RoleHandler {
 public:
  DataRole(const session::SessionSettings& s, session::Session core)
      : sender_(session::make_controller_sender(s)), core_(std::move(core)), peer_(s.destination) {}
  asio::awaitable<session::SessionResult<void>> init() override {
    auto r = core_.add_participant(proto::Participant{peer_, proto::ParticipantSettings{true, true}, {}});
    if (!r) co_return std::unexpected(r.error());
    co_return session::SessionResult<void>{};
  }
  bool is_draining() const override { return core_.draining(); }
  asio::awaitable<session::SessionResult<session::SessionOutputBatch>> on_message(
      session::SessionMessage command) override {
    co_return core_.on_message(std::move(command));
  }
  std::vector<proto::Participant> participants() const override { return {}; }
  bool drain_completed() const override { return core_.halves_drained(); }
  asio::awaitable<session::SessionResult<void>> on_shutdown() override {
    core_.close();
    co_return session::SessionResult<void>{};
  }
  session::ControllerSender& controller_sender() override { return sender_; }

 private:
  session::ControllerSender sender_;
  session::Session core_;
  proto::Name peer_;
};

class MemoryDialer final : public dp::LinkDialer {
 public:
  explicit MemoryDialer(std::shared_ptr<dp::MessageProcessor> target) : target_(std::move(target)) {}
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

asio::awaitable<void> pump(rt::Receiver<dp::ResponseItem> rx,
                           std::shared_ptr<session::SessionLayer> layer) {
  for (;;) {
    auto receiving = rx.recv();
    auto item = co_await std::move(receiving);
    if (!item) co_return;
    if (!item->has_value()) continue;
    proto::Message m = std::move(**item);
    if (auto* ack = std::get_if<proto::SubscriptionAck>(&m.message_type)) {
      layer->subscription_manager().on_subscription_ack(*ack);
      continue;
    }
    auto handling = layer->handle_message_from_kova(std::move(m));
    auto handled = co_await std::move(handling);
    (void)handled;
  }
}

struct App {
  std::shared_ptr<dp::MessageProcessor> processor;
  std::shared_ptr<session::SessionLayer> layer;
  std::optional<rt::Receiver<session::AppNotice>> notices;
};

App attach(asio::io_context& io, std::shared_ptr<dp::MessageProcessor> p, std::string who) {
  auto conn = p->register_local_connection(false);
  if (!conn) fail("local connection: " + conn.error().text());
  auto [notify_tx, notify_rx] = rt::bounded_channel<session::AppNotice>(8);
  session::LayerOptions options;
  auto role = [](session::SessionSettings s, session::Session core)
      -> std::unique_ptr<session::RoleHandler> { return std::make_unique<DataRole>(s, std::move(core)); };
  options.roles = session::RoleFactories{role, role};
  App a{p, nullptr, std::move(notify_rx)};
  a.layer = session::SessionLayer::create(
                io.get_executor(), proto::Name::from_strings("bench", "fabric", who),
                std::make_shared<PlainProvider>(who), std::make_shared<PlainVerifier>(),
                conn->conn_id, conn->to_datapath, std::move(notify_tx),
                session::SessionDirection::Bidirectional, "", std::nullopt, false,
                std::move(options))
                .layer;
  asio::co_spawn(io, pump(std::move(conn->from_datapath), a.layer), asio::detached);
  return a;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                   auto running = std::move(op);
                   out = co_await std::move(running);
                 },
                 asio::detached);
  while (!out) io.run_one();
  return std::move(*out);
}

void subscribe(asio::io_context& io, App& a, const proto::Name& name, std::optional<std::uint64_t> via) {
  const auto& m = a.layer->subscription_manager();
  auto ok = run(io, [&]() -> asio::awaitable<bool> {
    auto sending = via ? m.add_route(name, name, *via)
                       : m.add_subscription(name, name, std::nullopt);
    auto sent = co_await std::move(sending);
    if (!sent) co_return false;
    auto waited = session::SubscriptionManager::wait_for_ack(std::move(sent->second),
                                                             rt::system_clock());
    auto r = co_await std::move(waited);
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

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--messages")) cfg.messages = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--window")) cfg.window = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--payload")) cfg.payload = std::size_t(std::atoi(argv[i + 1]));
    else fail(std::string("unknown option ") + argv[i]);
  }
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

  App alice = attach(io, pa, "alice"), bob = attach(io, pb, "bob");
  const auto alice_name = proto::Name::with_id(proto::Name::from_strings("bench", "fabric", "alice"), 1);
  const auto bob_name = proto::Name::with_id(proto::Name::from_strings("bench", "fabric", "bob"), 2);
  subscribe(io, alice, alice_name, std::nullopt);
  subscribe(io, bob, bob_name, std::nullopt);
  subscribe(io, alice, bob_name, *a_to_b);
  subscribe(io, bob, alice_name, *b_to_a);

  session::SessionConfig sc;
  sc.session_type = proto::SessionType::PointToPoint;
  sc.interval = 1s;
  sc.max_retries = 5;
  auto at_a = alice.layer->insert_session(sc, alice_name, bob_name, bob_name, 42);
  auto at_b = bob.layer->insert_session(sc, bob_name, alice_name, alice_name, 42);
  if (!at_a || !at_b) fail("session not created");
  auto sender = at_a->controller.lock();

  std::size_t received = 0;
  asio::co_spawn(io, [&, rx = std::move(at_b->rx)]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto receiving = rx.recv();
      auto item = co_await std::move(receiving);
      if (!item) co_return;
      if (item->has_value()) ++received;
    }
  }, asio::detached);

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
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const int acked = run(io, send_all(cfg.messages));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  std::printf("reliable session, two processors, in-memory link, no MLS: %d messages of %zu bytes, "
              "window %d\n",
              cfg.messages, cfg.payload, cfg.window);
  std::printf("  acknowledged %d, delivered %zu, %.0f messages/s, %.2f us CPU per message\n", acked,
              received, acked / secs, cpu * 1e6 / std::max(acked, 1));

  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto a = alice.layer->shutdown(1s);
    co_await std::move(a);
    auto b = bob.layer->shutdown(1s);
    co_await std::move(b);
    auto c = pa->shutdown(1s);
    co_await std::move(c);
    auto d = pb->shutdown(1s);
    co_await std::move(d);
    done = true;
  }, asio::detached);
  while (!done) io.run_one();
  return acked == cfg.messages ? 0 : 1;
}
