/*
 * Gives the tests a blocking interface to an application, a pausable relay and a refusing node,
 * each of which works on an IoThread of its own. Calls from the test's thread hand a coroutine to
 * that thread and wait for its result, while receiving, relaying and background publishing stay
 * spawned there. A client must connect before anything else: that stores the writer into its
 * datapath and the id of the link its messages are forwarded to. What comes back is recorded under
 * a mutex by one receiving coroutine; subscribing waits there for its acknowledgement, and the
 * counts are read from the same records.
 */
#include "mesh_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fabric/config/client.h"
#include "fabric/datapath/dataplane_service.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/transport_link.h"
#include "fabric/proto/builder.h"
#include "fabric/transport/server.h"
#include "net/grpc/server.h"
#include "net_test_util.h"
#include "rt/clock.h"
#include "rt/drain.h"
#include "rt/task_scope.h"

namespace parlanx::e2e {

namespace asio = boost::asio;
namespace dp = fabric::datapath;
namespace proto = fabric::proto;
namespace config = fabric::config;

namespace {

// How long a subscription's acknowledgement may take under the sanitizers on a busy machine:
// the node waits for its peers' acknowledgements first.
constexpr auto kAckTimeout = 30s;

// Senders and destinations are both named here, so a client's own id lives in the same org/ns
// space as the agents it publishes to.
proto::Name name_of(std::string_view agent) {
  return proto::Name::from_strings("org", "ns", agent);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const DeliveryCount& c) {
  return out << "sent " << c.sent << ", delivered " << c.delivered << ", duplicated "
             << c.duplicated << ", lost " << c.lost;
}

// The test's thread and the io thread meet here. `mu` guards `delivered`, `num_delivered` and
// `acks`; `num_published` is atomic because the publishing coroutine raises it without the lock.
// `io` is declared first so that it outlives the processor and the dialer, which work on its
// executor.
struct MeshClient::Impl {
  net::testing::IoThread io;
  std::shared_ptr<dp::MessageProcessor> processor;
  std::shared_ptr<dp::TransportLinkDialer> dialer;
  std::optional<dp::InboundWriter> to_datapath;
  // Empty until connect succeeds; a message built while it is empty names no link to be forwarded
  // to.
  std::optional<std::uint64_t> link;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::size_t> delivered;
  std::size_t num_delivered = 0;
  std::atomic<std::size_t> num_published = 0;
  // A list for each id, since one id is acknowledged more than once: subscribe("beta", 2) and then
  // unsubscribe("beta", 2) wait for one entry each.
  std::map<std::uint64_t, std::vector<proto::SubscriptionAck>> acks;

  explicit Impl(const std::string& id) {
    processor = dp::MessageProcessor::create(io.executor(), rt::system_clock(),
                                             dp::ProcessorSettings::defaults(id, false));
    dp::TransportDialerOptions dialing;
    dialing.limits = processor->settings().limits;
    dialer = std::make_shared<dp::TransportLinkDialer>(processor->tasks(), std::move(dialing));
  }

  // The application's end: publications are counted by payload, acknowledgements kept by id.
  asio::awaitable<void> receive(rt::Receiver<dp::ResponseItem> rx) {
    for (;;) {
      auto item = co_await rx.recv();
      // No item means that the channel has closed, which ends the coroutine; an item that holds an
      // error is passed over and receiving goes on.
      if (!item) co_return;
      if (!item->has_value()) continue;
      const proto::Message& m = **item;
      // Held to the end of this round, the notification included. Nothing below may co_await: the
      // coroutine would be suspended with the mutex locked and would hold up the test's thread.
      std::lock_guard lock(mu);
      if (m.is_subscription_ack()) {
        acks[m.get_subscription_ack().subscription_id].push_back(m.get_subscription_ack());
      } else if (m.is_publish()) {
        const auto& content = m.get_payload();
        if (!content) continue;
        if (const auto* app = std::get_if<proto::ApplicationPayload>(&content->content_type)) {
          // A large payload is known by what precedes its padding.
          const auto end = std::find(app->blob.begin(), app->blob.end(), '|');
          // "large-12|xxx..." is counted under "large-12"; a payload without '|' is its own key,
          // because find then returns the end of the blob.
          ++delivered[std::string(app->blob.begin(), end)];
          ++num_delivered;
        }
      }
      changed.notify_all();
    }
  }

  bool send(proto::MessageResult<proto::Message> built) {
    if (!built) {
      ADD_FAILURE() << built.error().text();
      return false;
    }
    if (!to_datapath) {
      ADD_FAILURE() << "the client is not connected";
      return false;
    }
    // Blocks the caller until the datapath has answered. The writer is copied, so `to_datapath`
    // stays usable for the next message.
    return io.run([](dp::InboundWriter w, proto::Message m) -> asio::awaitable<bool> {
      auto sending = w.send_message(std::move(m));
      co_return co_await std::move(sending);
    }(*to_datapath, std::move(*built)));
  }

  // ack waits for the next acknowledgement of `sub_id`.
  std::optional<proto::SubscriptionAck> ack(std::uint64_t sub_id) {
    std::unique_lock lock(mu);
    // The predicate is checked before the first wait, so an acknowledgement that came in between
    // send and this call is found at once. A wake-up for another id or for a publication goes back
    // to waiting.
    if (!changed.wait_for(lock, kAckTimeout, [&] { return !acks[sub_id].empty(); }))
      return std::nullopt;
    auto& list = acks[sub_id];
    proto::SubscriptionAck got = list.front();
    // Taken out so that the next call under this id waits for an answer of its own instead of
    // reading this one again.
    list.erase(list.begin());
    return got;
  }

  // Acknowledgements are matched by `sub_id` alone, so two calls under one id on the same client
  // must not overlap. Different clients may share an id, since each has its own `acks`.
  bool subscription(std::string_view agent, std::uint64_t sub_id, bool add,
                    const std::string& who) {
    proto::MessageBuilder b;
    b.source(name_of(who)).destination(name_of(agent)).subscription_id(sub_id).fanout(1).ttl(8);
    if (link) b.forward_to(*link);
    if (!send(add ? b.build_subscribe() : b.build_unsubscribe())) return false;
    const auto got = ack(sub_id);
    const char* what = add ? "subscription" : "unsubscription";
    if (!got) {
      ADD_FAILURE() << who << ": no acknowledgement of the " << what << " of " << agent << " under "
                    << sub_id;
      return false;
    }
    // EXPECT rather than ASSERT: the fatal macros return without a value and do not compile in a
    // function that returns bool.
    EXPECT_TRUE(got->success) << who << ": the " << what << " of " << agent << " under " << sub_id
                              << " was refused: " << got->error;
    return got->success;
  }
};

// `impl_` is declared before `id_` and so is initialised first: it reads `id` before the move
// empties it. `pki_` is a reference, so the PKI must outlive the client.
MeshClient::MeshClient(const FabricPki& pki, std::string id)
    : impl_(std::make_unique<Impl>(id)), pki_(pki), id_(std::move(id)) {}

MeshClient::~MeshClient() {
  // The receiving and publishing coroutines refer to members of Impl, so the processor is shut
  // down, on its own thread, before those members go.
  impl_->io.run(impl_->processor->shutdown(1s));
}

bool MeshClient::connect(const FabricNode& node, const std::string& via) {
  const CertPair own = pki_.client("client-" + id_, id_);
  // `via` replaces only the address that is dialled; certificates and the other settings stay
  // those of a direct link.
  auto cfg = config::ClientConfig::with_endpoint(via.empty() ? node.endpoint() : "https://" + via);
  cfg.tls_setting.config.ca_source = config::ca_source::File{pki_.ca().string()};
  // The PKI's own CA is the only one accepted, whatever the machine has installed.
  cfg.tls_setting.config.include_system_ca_certs_pool = false;
  cfg.tls_setting.config.source = config::tls_source::File{own.cert.string(), own.key.string()};
  cfg.connection_type = config::ConnType::Edge;
  // A client whose node went away tries again soon; the tests drop such clients.
  cfg.backoff = config::fixed_interval::Config{config::Duration::millis(100), 1};
  auto app = impl_->processor->register_local_connection(false);
  if (!app) {
    ADD_FAILURE() << id_ << ": " << app.error().text();
    return false;
  }
  impl_->to_datapath = app->to_datapath;
  // Started before the dialling, so that a reader is in place for whatever arrives once the link
  // is up.
  impl_->processor->spawn(impl_->receive(std::move(app->from_datapath)), "mesh client");
  auto linked = impl_->io.run(impl_->processor->connect_dataplane_client(*impl_->dialer, cfg));
  if (!linked) {
    ADD_FAILURE() << id_ << ": no link to " << node.id() << ": " << linked.error().text();
    return false;
  }
  impl_->link = *linked;
  return true;
}

bool MeshClient::subscribe(std::string_view agent, std::uint64_t sub_id) {
  return impl_->subscription(agent, sub_id, true, id_);
}

bool MeshClient::unsubscribe(std::string_view agent, std::uint64_t sub_id) {
  return impl_->subscription(agent, sub_id, false, id_);
}

namespace {

proto::MessageResult<proto::Message> publication(const std::string& from, std::string_view agent,
                                                 proto::Bytes payload,
                                                 std::optional<std::uint64_t> link) {
  proto::MessageBuilder b;
  b.source(name_of(from)).destination(name_of(agent)).fanout(1).ttl(8);
  // The session and message ids are the same in every publication: the tests tell messages apart
  // by payload alone, so payloads must be distinct.
  b.session_type(proto::SessionType::PointToPoint).session_id(7).message_id(9);
  b.application_payload("text", std::move(payload));
  if (link) b.forward_to(*link);
  return b.build_publish();
}

}  // namespace

// True means that the datapath took the message, not that a subscriber has it; arrival shows in
// count or tally.
bool MeshClient::publish(std::string_view agent, const std::string& payload) {
  return impl_->send(
      publication(id_, agent, proto::Bytes(payload.begin(), payload.end()), impl_->link));
}

void MeshClient::start_publishing(std::string_view agent, std::size_t n, std::size_t len) {
  ASSERT_TRUE(impl_->to_datapath) << "the client is not connected";
  // Each publication is made when the last one was taken: the test holds no more of them than
  // the link does.
  impl_->processor->spawn(
      [](dp::InboundWriter w, std::string from, std::string to, std::size_t n, std::size_t len,
         std::optional<std::uint64_t> link,
         std::atomic<std::size_t>& sent) -> asio::awaitable<void> {
        // What the loop uses came in as parameters, which live in the coroutine's frame; captures
        // would go with the lambda at the end of the spawn statement. `sent` is a reference into
        // Impl, which has to outlive the loop.
        for (std::size_t i = 0; i < n; ++i) {
          const std::string head = to + "-" + std::to_string(i) + "|";
          // Never shorter than the head, or the copy below would run past the end: "large-12|"
          // takes 9 bytes, so a `len` of 4 gives 9 bytes, and one of 524288 gives the head and
          // 524279 bytes of padding.
          proto::Bytes payload(std::max(len, head.size()), 'x');
          std::copy(head.begin(), head.end(), payload.begin());
          auto m = publication(from, to, std::move(payload), link);
          if (!m) co_return;
          auto sending = w.send_message(std::move(*m));
          // A refused message ends the run, and `num_published` then stays below `n`; whoever
          // polls it needs a way out other than reaching `n`.
          if (!co_await std::move(sending)) co_return;
          ++sent;
        }
      }(*impl_->to_datapath, id_, std::string(agent), n, len, impl_->link, impl_->num_published),
      "mesh client publishing");
}

std::size_t MeshClient::num_published() const {
  return impl_->num_published;
}

std::size_t MeshClient::count(const std::string& payload) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->delivered.find(payload);
  return it == impl_->delivered.end() ? 0 : it->second;
}

// Counts arrivals of any application payload, probes and repeats included, so it also shows
// deliveries that no tally was asked about.
std::size_t MeshClient::num_delivered() const {
  std::lock_guard lock(impl_->mu);
  return impl_->num_delivered;
}

// With two receivers, payloads a, b and c, where a reached one receiver twice, b reached both once
// and c none, the arrivals are 2, 2 and 0: delivered 2, duplicated 2, lost 1. Delivered and lost
// add up to sent. The lock is taken anew for each count, so deliveries may come in between;
// callers poll until the figures settle.
DeliveryCount MeshClient::tally(const std::vector<std::string>& payloads,
                                std::initializer_list<const MeshClient*> receivers) {
  DeliveryCount c;
  c.sent = payloads.size();
  for (const auto& payload : payloads) {
    std::size_t n = 0;
    for (const MeshClient* r : receivers) n += r->count(payload);
    if (n == 0) {
      ++c.lost;
    } else {
      ++c.delivered;
      c.duplicated += n - 1;
    }
  }
  return c;
}

// ---- the relay -------------------------------------------------------------------------------

struct PausableRelay::Impl {
  net::testing::IoThread io;
  rt::TaskScope tasks{io.executor(), rt::system_clock(), "relay"};
  std::optional<asio::ip::tcp::acceptor> acceptor;
  asio::ip::tcp::endpoint target;
  std::string address;
  // Set by the test's thread and read by the pumps on the io thread.
  std::atomic<bool> paused = false;
  // Every socket of the relay, closed when it goes (on its own thread, as all its work).
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> sockets;

  // pump copies `from` to `to` until either ends; `hold` pauses the copy while set.
  asio::awaitable<void> pump(std::shared_ptr<asio::ip::tcp::socket> from,
                             std::shared_ptr<asio::ip::tcp::socket> to, bool hold) {
    std::vector<char> buf(64 * 1024);
    boost::system::error_code ec;
    for (;;) {
      // Looked at only before a read: a read already waiting when the pause begins still passes on
      // what it gets, up to 64 KiB. After that nothing is read, the socket buffers fill and TCP
      // holds the sender back.
      while (hold && paused) {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      const std::size_t n = co_await from->async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // The whole piece is written before the next read, which keeps the order and lets a slow
      // receiver slow the sender down.
      co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // Closing both sockets makes the opposite pump's pending read or write fail, so the end of one
    // direction ends the connection. The error code overload keeps a close from throwing.
    from->close(ec);
    to->close(ec);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto client = std::make_shared<asio::ip::tcp::socket>(
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) co_return;
      auto server = std::make_shared<asio::ip::tcp::socket>(co_await asio::this_coro::executor);
      co_await server->async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
      // The target did not answer: the client's socket closes as its last owner goes out of scope,
      // and the relay accepts the next one.
      if (ec) continue;
      sockets.push_back(client);
      sockets.push_back(server);
      tasks.spawn(pump(client, server, false), "relay up");
      // Only this direction obeys the pause; what the client sends still reaches the target.
      tasks.spawn(pump(server, client, true), "relay down");
    }
  }
};

PausableRelay::PausableRelay(const std::string& target) : impl_(std::make_unique<Impl>()) {
  const auto colon = target.rfind(':');
  impl_->target =
      asio::ip::tcp::endpoint(asio::ip::make_address(target.substr(0, colon)),
                              static_cast<unsigned short>(std::stoi(target.substr(colon + 1))));
  // Bound and listening before the constructor returns, so `address` can be dialled at once. Port
  // 0 has the system pick one, which is read back below.
  impl_->acceptor.emplace(impl_->io.io(),
                          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->address = "127.0.0.1:" + std::to_string(impl_->acceptor->local_endpoint().port());
  impl_->tasks.spawn(impl_->accept(), "relay accept");
}

PausableRelay::~PausableRelay() {
  // Lifted first, because a paused pump looks only at this flag and would not notice that its
  // sockets were closed.
  impl_->paused = false;
  impl_->io.run([](Impl& r) -> asio::awaitable<void> {
    boost::system::error_code ec;
    r.acceptor->close(ec);
    // The pumps own the sockets; a connection that has already ended has expired here and is
    // skipped.
    for (auto& weak : r.sockets)
      if (auto socket = weak.lock()) socket->close(ec);
    auto stopping = r.tasks.shutdown(100ms);
    co_await std::move(stopping);
  }(*impl_));
}

const std::string& PausableRelay::address() const {
  return impl_->address;
}
void PausableRelay::pause(bool paused) {
  impl_->paused = paused;
}

// ---- the stand-in ----------------------------------------------------------------------------

namespace {

// Refuses with a proper gRPC answer on a connection that was accepted, so the dialling node meets
// a status and not a closed port. The count is atomic, as the test polls it from its own thread.
class RefuseEveryChannel final : public dp::DataPlaneService {
 public:
  asio::awaitable<std::expected<rt::Receiver<dp::ChannelItem>, net::grpc::Status>> open_channel(
      dp::OpenChannelRequest) override {
    ++refused;
    co_return std::unexpected(
        net::grpc::Status::with(net::grpc::Code::Unavailable, "the node is not serving yet"));
  }
  std::atomic<std::size_t> refused = 0;
};

}  // namespace

struct RefusingServer::Impl {
  net::testing::IoThread io;
  rt::TaskScope tasks{io.executor(), rt::system_clock(), "refusing server"};
  rt::DrainSignal drain;
  std::shared_ptr<RefuseEveryChannel> service = std::make_shared<RefuseEveryChannel>();
  // Set only when the server came up, which is what listening() reports.
  std::optional<fabric::transport::ServerHandle> handle;
};

RefusingServer::RefusingServer(const FabricPki& pki, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  auto router = std::make_shared<net::grpc::Router>();
  dp::DataPlaneServiceServer(impl_->service).add_to(*router);
  fabric::transport::ServerConfig server;
  server.endpoint = address;
  server.tls_setting.config.source =
      config::tls_source::File{pki.server().cert.string(), pki.server().key.string()};
  server.tls_setting.client_ca = config::ca_source::File{pki.ca().string()};
  fabric::transport::ServerSetupOptions options;
  options.shutdown_grace = 1s;
  auto handle = impl_->io.run(fabric::transport::setup_grpc_server(
      server, router, impl_->drain, impl_->tasks, std::move(options)));
  // A constructor has no result to return: the failure is added to the test's and the object stays
  // valid without a handle.
  if (!handle) {
    ADD_FAILURE() << "stand-in on " << address << ": " << handle.error().text();
    return;
  }
  impl_->handle = *handle;
}

RefusingServer::~RefusingServer() {
  impl_->io.run([](Impl& s) -> asio::awaitable<void> {
    // The server is told to stop and waited for before its tasks are shut down, since the test
    // starts the real node on the same address right after. Without a handle there is no server to
    // end.
    if (s.handle) {
      s.handle->token().cancel();
      auto ending = s.handle->ended();
      co_await std::move(ending);
    }
    auto stopping = s.tasks.shutdown(1s);
    co_await std::move(stopping);
  }(*impl_));
}

bool RefusingServer::listening() const {
  return impl_->handle.has_value();
}

std::size_t RefusingServer::num_refused() const {
  return impl_->service->refused;
}

}  // namespace parlanx::e2e
