#pragma once
// Fixtures of the mesh tests: peer-sync forwarders that admit given nodes, a remote end the
// test plays for links a processor dials (ScriptedDialer), and a discovery source the test
// feeds (FakeDiscovery).
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fabric/datapath/forwarding.h"
#include "fabric/datapath/peer_sync.h"
#include "log/capture.h"
#include "rt/select.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::datapath::testing {

/// admit installs a peer-sync forwarder (TTL 2, no Peer kinds synced) on `p` whose discovery
/// reported `nodes`.
inline std::shared_ptr<PeerForwarder> admit(const std::shared_ptr<MessageProcessor>& p,
                                            std::vector<std::string> nodes = {}) {
  auto f = std::make_shared<PeerForwarder>(std::make_shared<PeerStateTable>());
  for (const auto& n : nodes) (void)f->peer_states()->note_discovered(n);
  p->set_peer_forwarder(f);
  return f;
}

inline ProcessorSettings in_deployment(std::string deployment) {
  auto s = ProcessorSettings::defaults("", false);
  s.deployment_name = std::move(deployment);
  return s;
}

inline proto::Message ack(std::uint64_t sub_id, bool ok, std::string error = "") {
  proto::Message m;
  m.message_type = proto::SubscriptionAck{sub_id, ok, std::move(error)};
  return m;
}

/// A shared handle on a dialer the test owns.
inline std::shared_ptr<LinkDialer> borrow(LinkDialer& d) {
  return std::shared_ptr<LinkDialer>(std::shared_ptr<void>{}, &d);
}

/// ScriptedDialer: every dial opens a link to a remote end the test holds. The remote answers
/// the negotiation as the accepting side and keeps what the processor sends; the test can
/// refuse dials, hold them until cancelled, or drop a remote.
class ScriptedDialer final : public LinkDialer {
 public:
  struct Remote {
    explicit Remote(rt::Receiver<proto::Message> rx) : from_node(std::move(rx)) {}
    std::optional<DataplaneConnection> conn;  // the accepting side's record
    rt::Receiver<proto::Message> from_node;
    std::optional<DataPathResult<LinkNegotiationOutcome>> negotiated;
    /// messages: what the node sent since the negotiation.
    std::vector<proto::Message> messages() {
      std::vector<proto::Message> out;
      while (auto m = from_node.try_recv()) out.push_back(std::move(*m));
      return out;
    }
    /// drop ends the link as a lost transport does.
    void drop() {
      conn.reset();
      from_node.close();
    }
  };

  explicit ScriptedDialer(World& w, std::string node_id = "remote")
      : world_(w), node_id_(node_id) {}
  // The world's processors borrow this dialer (a lost link is dialled again through it), and
  // its remotes hold the far ends of their links, whose loss starts such a reconnection: the
  // processors are shut down before either goes.
  ~ScriptedDialer() override { world_.shutdown(); }

  boost::asio::awaitable<DataPathResult<LinkEnds>> dial(const config::ClientConfig& config,
                                                        rt::CancellationToken token) override {
    ++num_dials;
    dialled.push_back(config);
    if (refuse > 0) {
      --refuse;
      co_return std::unexpected(DataPathError{DataPathError::ConfigurationError{"refused"}});
    }
    if (hang) {
      rt::CancellationToken never;
      co_await never.cancelled();  // until the caller gives up
    }
    auto [c2s_tx, c2s_rx] = rt::bounded_channel<proto::Message>(kLinkChannelCapacity);
    auto [s2c_tx, s2c_rx] = rt::bounded_channel<ResponseItem>(kLinkChannelCapacity);
    const bool deaf_now = deaf > 0;
    if (deaf_now) --deaf;
    auto remote = std::make_shared<Remote>(c2s_rx);
    remote->conn.emplace(ServerChannel{std::move(s2c_tx)}, ConnType::Remote);
    remotes.push_back(remote);
    boost::asio::co_spawn(
        world_.io,
        [](std::shared_ptr<Remote> r, rt::Receiver<proto::Message> rx, std::string node,
           bool deaf) -> boost::asio::awaitable<void> {
          auto inbound = inbound_from_messages(std::move(rx));
          LinkNegotiationContext ctx{node, "", ConnType::Remote, false};
          if (r->conn) r->negotiated = co_await negotiate_link(*r->conn, *inbound, ctx);
          if (deaf) r->from_node.close();  // takes nothing after the negotiation
        }(remote, c2s_rx, node_id_, deaf_now),
        rt::log_failure("scripted negotiation"));
    LinkEnds ends{inbound_from_responses(std::move(s2c_rx)), ClientChannel{std::move(c2s_tx)},
                  "10.0.0.9:46000", "10.0.0.1:4000"};
    // An abort loses the link as a lost transport does.
    ends.control.abort = [this, weak = std::weak_ptr<Remote>(remote)] {
      ++num_aborts;
      if (auto r = weak.lock()) r->drop();
    };
    co_return ends;
  }

  int num_dials = 0;
  int num_aborts = 0;
  int refuse = 0;
  bool hang = false;
  /// deaf: the next n remotes stop reading once negotiated (every send to them fails).
  int deaf = 0;
  std::vector<config::ClientConfig> dialled;
  std::vector<std::shared_ptr<Remote>> remotes;

 private:
  World& world_;
  std::string node_id_;
};

/// MeshDialer dials the World's processors by endpoint and, while the endpoint's node is down,
/// tries again every second until the link's token is cancelled, as a transport whose back-off
/// allows unbounded attempts does.
class MeshDialer final : public LinkDialer {
 public:
  explicit MeshDialer(World& w) : world_(w) {}
  // The world's processors borrow this dialer: they are shut down before it goes.
  ~MeshDialer() override { world_.shutdown(); }
  boost::asio::awaitable<DataPathResult<LinkEnds>> dial(const config::ClientConfig& config,
                                                        rt::CancellationToken token) override {
    for (;;) {
      auto r = co_await world_.dialer.dial(config, token);
      if (r) co_return r;
      auto ev = co_await rt::select(token.cancelled(), world_.clock.sleep(std::chrono::seconds(1)));
      if (std::holds_alternative<rt::Cancelled>(ev)) co_return r;
    }
  }

 private:
  World& world_;
};

/// FakeDiscovery: a source whose events and failures the test queues.
class FakeDiscovery final : public PeerDiscovery {
 public:
  FakeDiscovery() {
    auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  boost::asio::awaitable<DiscoveryResult<void>> start() override {
    ++num_starts;
    if (start_error) co_return std::unexpected(*start_error);
    co_return DiscoveryResult<void>{};
  }
  boost::asio::awaitable<DiscoveryResult<PeerEvent>> next() override {
    ++num_nexts;
    auto got = co_await rx_->recv();
    if (!got) co_return std::unexpected(PeerDiscoveryError{PeerDiscoveryError::StreamClosed{}});
    co_return std::move(*got);
  }
  void push(PeerEvent e) { (void)tx_->try_send(std::move(e)); }
  /// close ends the source: next() then fails with StreamClosed.
  void close() { tx_.reset(); }

  std::optional<PeerDiscoveryError> start_error;
  int num_starts = 0;
  int num_nexts = 0;

 private:
  std::optional<rt::Sender<PeerEvent>> tx_;
  std::optional<rt::Receiver<PeerEvent>> rx_;
};

inline DiscoveredPeer peer(std::string id, std::string endpoint = "") {
  config::ClientConfig cfg;
  cfg.endpoint = endpoint.empty() ? id : endpoint;
  cfg.connection_type = ConnType::Peer;
  return DiscoveredPeer{std::move(id), std::move(cfg)};
}

/// messages_in_order: the messages of the events with `message`, in the order logged.
inline std::vector<std::string> field_values(const log::ScopedCapture& cap,
                                             std::string_view message, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& e : cap.events())
    if (e.message == message) out.push_back(e.field(key).value_or("<none>"));
  return out;
}

/// start runs `task` on the world's context; the flag says when it has finished.
inline std::shared_ptr<bool> start(World& w, boost::asio::awaitable<void> task) {
  auto done = std::make_shared<bool>(false);
  boost::asio::co_spawn(
      w.io,
      [](boost::asio::awaitable<void> t, std::shared_ptr<bool> d) -> boost::asio::awaitable<void> {
        co_await std::move(t);
        *d = true;
      }(std::move(task), done),
      rt::log_failure("test task"));
  w.run();
  return done;
}

/// finish runs `task` until the world is idle; its result if it finished.
template <class T>
std::optional<T> finish(World& w, boost::asio::awaitable<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(
      w.io,
      [](boost::asio::awaitable<T> t,
         std::shared_ptr<std::optional<T>> o) -> boost::asio::awaitable<void> {
        o->emplace(co_await std::move(t));
      }(std::move(task), out),
      rt::log_failure("test task"));
  w.run();
  return std::move(*out);
}

}  // namespace parlanx::fabric::datapath::testing
