#pragma once
// Fixtures of the datapath tests: processors on one io_context under a virtual clock, local
// applications attached to them, and in-memory links between them that a dialler opens as the
// OpenChannel call does (the dialling side sends plain messages, the accepting side answers on
// a server-form stream).
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fabric/datapath/header_mac.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/negotiation.h"
#include "fabric/proto/builder.h"
#include "rt/blocking_pool.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace parlanx::fabric::datapath::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline proto::Name name(std::string_view agent) {
  return proto::Name::from_strings("org", "ns", agent);
}

inline proto::Message subscribe(std::string_view agent, std::uint64_t sub_id,
                                std::uint32_t ttl = 8) {
  proto::MessageBuilder b;
  b.source(name("src")).destination(name(agent)).subscription_id(sub_id).ttl(ttl);
  return *b.build_subscribe();
}

inline proto::Message unsubscribe(std::string_view agent, std::uint64_t sub_id) {
  proto::MessageBuilder b;
  b.source(name("src")).destination(name(agent)).subscription_id(sub_id);
  return *b.build_unsubscribe();
}

inline proto::Message publish(std::string_view agent, std::string_view payload,
                              std::uint32_t fanout = 1, std::uint32_t ttl = 8) {
  proto::MessageBuilder b;
  b.source(name("src")).destination(name(agent)).fanout(fanout).ttl(ttl);
  b.session_type(proto::SessionType::PointToPoint).session_id(7).message_id(9);
  b.application_payload("text", proto::Bytes(payload.begin(), payload.end()));
  return *b.build_publish();
}

inline std::string payload_of(const proto::Message& m) {
  const auto& c = m.get_payload();
  if (!c) return "";
  auto* app = std::get_if<proto::ApplicationPayload>(&c->content_type);
  return app ? std::string(app->blob.begin(), app->blob.end()) : "";
}

/// World: one io_context, one virtual clock, processors by name, links between them.
class World;

/// An in-process client of a processor.
struct App {
  World* world = nullptr;
  std::shared_ptr<MessageProcessor> processor;
  std::optional<LocalConnection> conn;

  void send(proto::Message m);
  /// received drains what the datapath delivered so far.
  std::vector<ResponseItem> received();
  std::vector<proto::Message> messages();
  std::vector<proto::SubscriptionAck> acks();
};

/// RawPeer: a remote node played by the test over an OpenChannel-like link into a processor:
/// it negotiates with the datapath's own negotiation and sends what the test chooses.
struct RawPeer {
  World* world = nullptr;
  std::shared_ptr<MessageProcessor> target;
  rt::Sender<proto::Message> tx;
  rt::Receiver<ResponseItem> rx;
  std::optional<DataplaneConnection> conn;
  std::string link_id = "raw-link";

  /// negotiate runs the initiator's side; the outcome, or why it failed.
  DataPathResult<LinkNegotiationOutcome> negotiate(ConnType kind, bool pqc = false,
                                                   std::string node_id = "raw",
                                                   std::string deployment = "");
  /// id is the connection id the target registered this link under.
  std::optional<std::uint64_t> id() { return target->connection_id_by_link_id(link_id); }
  /// send signs the header with the link key (when it has one and `sign`) and sends.
  void send(proto::Message m, bool sign = true);
  std::vector<ResponseItem> received();
  std::vector<proto::Message> messages();
  void close();
};

/// MemoryDialer opens links to the processors of a World, by endpoint = processor name.
class MemoryDialer final : public LinkDialer {
 public:
  explicit MemoryDialer(World& w) : world_(w) {}
  boost::asio::awaitable<DataPathResult<LinkEnds>> dial(const config::ClientConfig& config,
                                                        rt::CancellationToken token) override;
  int num_dials = 0;

 private:
  World& world_;
};

/// unkeyed_settings: a node's defaults, but asking no header MAC of its links (the raw peers of
/// these tests install no link key).
inline ProcessorSettings unkeyed_settings(std::string node) {
  auto s = ProcessorSettings::defaults(std::move(node), false);
  s.require_header_mac = false;
  return s;
}

class World {
 public:
  World() : clock(io), dialer(*this) {}
  ~World() { shutdown(); }

  std::shared_ptr<MessageProcessor> add(std::string node, ProcessorSettings s) {
    s.node_id = node;
    auto p = MessageProcessor::create(io.get_executor(), clock, std::move(s));
    nodes[node] = p;
    return p;
  }
  std::shared_ptr<MessageProcessor> add(std::string node) {
    return add(node, ProcessorSettings::defaults(node, false));
  }

  App app(const std::shared_ptr<MessageProcessor>& p, bool control_plane = false) {
    App a{this, p, std::nullopt};
    auto c = p->register_local_connection(control_plane);
    if (c) a.conn.emplace(std::move(*c));
    run();
    return a;
  }

  /// connect dials `to` from `from`, with the given kind and settings; the connection id on
  /// `from`'s side.
  DataPathResult<std::uint64_t> connect(const std::shared_ptr<MessageProcessor>& from,
                                        const std::string& to, config::ClientConfig cfg) {
    cfg.endpoint = to;
    std::optional<DataPathResult<std::uint64_t>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out = co_await from->connect_dataplane_client(dialer, cfg);
        },
        rt::log_failure("connect"));
    run();
    if (!out) return std::unexpected(DataPathError{DataPathError::ConnectionError{}});
    return std::move(*out);
  }
  DataPathResult<std::uint64_t> connect(const std::shared_ptr<MessageProcessor>& from,
                                        const std::string& to, ConnType kind = ConnType::Remote) {
    config::ClientConfig cfg;
    cfg.connection_type = kind;
    return connect(from, to, std::move(cfg));
  }

  RawPeer raw(const std::shared_ptr<MessageProcessor>& p, std::string link_id = "raw-link",
              std::optional<std::string> verified_identity = std::nullopt) {
    auto [tx, rx] = rt::bounded_channel<proto::Message>(kLinkChannelCapacity);
    auto response = p->accept_open_channel(inbound_from_messages(std::move(rx)), std::nullopt,
                                           std::nullopt, std::move(verified_identity));
    RawPeer r{this, p, std::move(tx), std::move(*response), std::nullopt, std::move(link_id)};
    return r;
  }

  // run runs what is ready, and what the work it hands to the blocking pool wakes when it ends:
  // that work runs on real threads, so time must not move on while it still runs (a loaded
  // machine would let deadlines pass that only real slowness missed). A job still running
  // after 10 s is left to run on.
  void run() {
    rt::BlockingPool& pool = rt::blocking_pool_of(io.get_executor());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      clock.run_until_idle();
      if (pool.wait_idle_for(std::chrono::milliseconds(20))) {
        if (rt::run_until_idle(io) == 0) return;
      } else if (std::chrono::steady_clock::now() > give_up) {
        return;
      }
    }
  }
  void advance(rt::Duration d) { clock.advance(d); }

  void shutdown() {
    for (auto& [n, p] : nodes) {
      bool done = false;
      asio::co_spawn(
          io,
          [&, p = p]() -> asio::awaitable<void> {
            co_await p->shutdown(1s);
            done = true;
          },
          rt::log_failure("shutdown"));
      for (int i = 0; i < 20 && !done; ++i) {
        run();
        if (!done) clock.advance(1s);
      }
    }
    nodes.clear();
    run();
  }

  asio::io_context io;
  rt::VirtualClock clock;
  MemoryDialer dialer;
  std::map<std::string, std::shared_ptr<MessageProcessor>> nodes;
};

inline void App::send(proto::Message m) {
  asio::co_spawn(
      world->io,
      [w = conn->to_datapath, m = std::move(m)]() mutable -> asio::awaitable<void> {
        co_await w.send_message(std::move(m));
      },
      rt::log_failure("app send"));
  world->run();
}

inline std::vector<ResponseItem> App::received() {
  world->run();
  std::vector<ResponseItem> out;
  while (auto item = conn->from_datapath.try_recv()) out.push_back(std::move(*item));
  return out;
}

inline std::vector<proto::Message> App::messages() {
  std::vector<proto::Message> out;
  for (auto& item : received())
    if (item) out.push_back(std::move(*item));
  return out;
}

inline std::vector<proto::SubscriptionAck> App::acks() {
  std::vector<proto::SubscriptionAck> out;
  for (auto& m : messages())
    if (std::holds_alternative<proto::SubscriptionAck>(m.message_type))
      out.push_back(std::get<proto::SubscriptionAck>(m.message_type));
  return out;
}

inline DataPathResult<LinkNegotiationOutcome> RawPeer::negotiate(ConnType kind, bool pqc,
                                                                 std::string node_id,
                                                                 std::string deployment) {
  config::ClientConfig cfg;
  cfg.link_id = link_id;
  cfg.connection_type = kind;
  cfg.require_header_mac = false;
  conn.emplace(ClientChannel{tx}, kind);
  *conn = std::move(*conn).with_client_config(cfg).with_link_id(link_id);
  std::optional<DataPathResult<LinkNegotiationOutcome>> out;
  auto inbound = inbound_from_responses(rx);
  LinkNegotiationContext ctx{std::move(node_id), std::move(deployment), kind, pqc};
  asio::co_spawn(
      world->io,
      [&]() -> asio::awaitable<void> { out = co_await negotiate_link(*conn, *inbound, ctx); },
      rt::log_failure("raw negotiate"));
  world->run();
  if (!out) return std::unexpected(DataPathError::negotiation("no outcome"));
  return std::move(*out);
}

inline void RawPeer::close() {
  conn.reset();
  tx = rt::bounded_channel<proto::Message>(1).first;
  world->run();
}

inline void RawPeer::send(proto::Message m, bool sign) {
  if (sign && conn && conn->link_mac_key() &&
      (m.is_publish() || m.is_subscribe() || m.is_unsubscribe()))
    (void)sign_header_mac(*conn->link_mac_key(), m.get_kova_header_mut(), link_id);
  (void)tx.try_send(std::move(m));
  world->run();
}

inline std::vector<ResponseItem> RawPeer::received() {
  world->run();
  std::vector<ResponseItem> out;
  while (auto item = rx.try_recv()) out.push_back(std::move(*item));
  return out;
}

inline std::vector<proto::Message> RawPeer::messages() {
  std::vector<proto::Message> out;
  for (auto& item : received())
    if (item) out.push_back(std::move(*item));
  return out;
}

inline boost::asio::awaitable<DataPathResult<LinkEnds>> MemoryDialer::dial(
    const config::ClientConfig& config, rt::CancellationToken token) {
  ++num_dials;
  auto it = world_.nodes.find(config.endpoint);
  if (it == world_.nodes.end())
    co_return std::unexpected(DataPathError{DataPathError::ConfigurationError{"no such node"}});
  auto [tx, rx] = rt::bounded_channel<proto::Message>(kLinkChannelCapacity);
  auto response = it->second->accept_open_channel(inbound_from_messages(std::move(rx)),
                                                  "10.0.0.1:4000", "10.0.0.2:46357");
  if (!response)
    co_return std::unexpected(DataPathError{DataPathError::GrpcError{response.error()}});
  co_return LinkEnds{inbound_from_responses(std::move(*response)), ClientChannel{std::move(tx)},
                     "10.0.0.1:4000", "10.0.0.2:46357"};
}

}  // namespace parlanx::fabric::datapath::testing
