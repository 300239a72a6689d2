// The controller over our gRPC layer on loopback: control planes that connect in (each call a
// stream of its own), and a scripted control plane that the node connects to, which registers
// it, lists, and ends the stream so that the node reconnects and registers again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fabric/controller/controller.h"
#include "fabric/datapath/dataplane_service.h"
#include "fabric/transport/client.h"
#include "net/tcp.h"
#include "net_test_util.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::controller::testing {
namespace {

namespace asio = boost::asio;
namespace pc = proto::control;
using namespace std::chrono_literals;

// Waits up to 10 s of real time for `done`.
template <class F>
bool eventually(F done) {
  // A thousand polls 10 ms apart make up the 10 s. The predicate runs on the test's own thread, so
  // one that reads state changed on the io thread has to take that state's lock itself, as
  // ScriptedPlane::call and num_served do.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more check after the last sleep, so a condition that came true during those 10 ms still
  // counts.
  return done();
}

config::ClientConfig plain_client(const std::string& endpoint) {
  auto c = config::ClientConfig::with_endpoint(endpoint);
  // The endpoints used with this are plain http on loopback. The 10 ms retry interval set below
  // keeps a reconnect far inside the 10 s that eventually allows.
  c.tls_setting.insecure = true;
  c.backoff = config::fixed_interval::Config{config::Duration::millis(10), 0};
  return c;
}

// The processor runs on the executor of `io`, so the IoThread has to be declared before the Node
// and outlive it; finish shuts the processor down while that thread still runs.
struct Node {
  explicit Node(net::testing::IoThread& io)
      : processor(datapath::MessageProcessor::create(
            io.executor(), rt::system_clock(),
            datapath::ProcessorSettings::defaults("node", false))) {}
  std::shared_ptr<datapath::MessageProcessor> processor;
};

// A control plane's stream as our scripted server holds it.
struct ServedCall {
  rt::Receiver<datapath::ControlItem> from_node;
  rt::Sender<datapath::ControlItem> to_node;
};

// Hands both ends of each stream to the test instead of answering by itself. Calls are appended on
// the server's executor and looked up from the test's thread, so `mu` guards the vector. Entries
// are never removed: index 0 stays the node's first stream after it has ended, and a reconnect
// shows up as index 1.
class ScriptedPlane final : public datapath::ControllerService {
 public:
  asio::awaitable<std::expected<rt::Receiver<datapath::ControlItem>, net::grpc::Status>>
  open_control_channel(datapath::OpenControlChannelRequest request) override {
    auto [tx, rx] = rt::bounded_channel<datapath::ControlItem>(kOutboundCapacity);
    {
      std::lock_guard lock(mu);
      // The stored copy of `tx` outlives this coroutine and so keeps the response stream open; if
      // the local one were the only sender, the stream would end as soon as the handler returned.
      calls.push_back(std::make_shared<ServedCall>(ServedCall{std::move(request.incoming), tx}));
    }
    co_return std::move(rx);
  }
  std::shared_ptr<ServedCall> call(std::size_t i) {
    std::lock_guard lock(mu);
    // Null until the i-th stream has arrived, which lets eventually poll for it. The returned
    // pointer stays valid when the vector grows later.
    return i < calls.size() ? calls[i] : nullptr;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<ServedCall>> calls;
};

// next reads one message of `rx` on `io` (nullopt at the end or on a status).
std::optional<ControlMessage> next(net::testing::IoThread& io,
                                   rt::Receiver<datapath::ControlItem>& rx) {
  return io.run([&]() -> asio::awaitable<std::optional<ControlMessage>> {
    auto receiving = rx.recv();
    auto item = co_await std::move(receiving);
    // A closed channel gives no item, and a stream that failed gives an item holding a status;
    // both become nullopt, so callers cannot tell the two apart.
    if (!item || !item->has_value()) co_return std::nullopt;
    co_return std::move(**item);
  }());
}

// Reads up to ten messages and returns the first whose payload is a T, so other messages the node
// sends in between do not upset a test. The skipped ones are lost: ask for payload types in the
// order they are expected. Nullopt means that the stream ended or that ten others came first.
template <class T>
std::optional<T> next_of(net::testing::IoThread& io, rt::Receiver<datapath::ControlItem>& rx) {
  for (int i = 0; i < 10; ++i) {
    auto m = next(io, rx);
    if (!m) return std::nullopt;
    if (auto* p = std::get_if<T>(&m->payload)) return *p;
  }
  return std::nullopt;
}

void send(net::testing::IoThread& io, rt::Sender<datapath::ControlItem>& tx, pc::ControlPayload p,
          std::string id) {
  // The coroutine captures the parameters by reference, which holds because io.run waits for its
  // result. That result is dropped here, so a failed send shows only as a reply that never comes.
  io.run([&]() -> asio::awaitable<bool> {
    auto sending = tx.send(datapath::ControlItem(ControlMessage{std::move(id), std::move(p)}));
    auto r = co_await std::move(sending);
    co_return r.has_value();
  }());
}

std::unique_ptr<Controller> make(net::testing::IoThread& io, Node& node, ControllerConfig cfg) {
  // The id given here is the one the scripted control plane later reads back from
  // RegisterNodeRequest.
  auto made = Controller::create(cfg, "node-1", std::nullopt, node.processor, {}, {}, nullptr,
                                 nullptr, Controller::Options{});
  EXPECT_TRUE(made.has_value());
  auto ctl = std::move(*made);
  auto started = io.run(ctl->start());
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
  return ctl;
}

// The controller is stopped and destroyed before the processor it was created with is shut down.
// Both steps run on `io`, which must still be running; `ctl` is null afterwards.
void finish(net::testing::IoThread& io, Node& node, std::unique_ptr<Controller>& ctl) {
  (void)io.run(ctl->stop());
  ctl.reset();
  io.run([&]() -> asio::awaitable<int> {
    auto stopping = node.processor->shutdown(1s);
    co_await std::move(stopping);
    co_return 0;
  }());
}

TEST(ControllerGrpc, EachServedCallIsAStreamOfItsOwn) {
  net::testing::IoThread io;
  Node node(io);
  ControllerConfig cfg;
  transport::ServerConfig server;
  // Port 0 lets the system pick a free port, so test runs do not collide. The real address is
  // known only after start, from server_addresses.
  server.endpoint = "127.0.0.1:0";
  server.tls_setting.insecure = true;
  cfg.servers.push_back(server);
  auto ctl = make(io, node, cfg);
  const auto addresses = ctl->server_addresses();
  ASSERT_EQ(addresses.size(), 1u);

  auto channel = io.run(transport::connect_grpc(plain_client("http://" + addresses[0].second), {}));
  ASSERT_TRUE(channel.has_value()) << channel.error().text();
  datapath::ControllerServiceClient client(channel->channel());
  rt::JoinSet pumps(io.executor());
  // Two calls over one connection: the same remote address, two streams.
  auto [out1, in1] = rt::bounded_channel<ControlMessage>(8);
  auto [out2, in2] = rt::bounded_channel<ControlMessage>(8);
  auto open = [&](rt::Receiver<ControlMessage> in) {
    // The receiver is passed as a parameter, which the coroutine's frame owns; `client` and
    // `pumps` are only referred to and outlive the call. A call that fails to open gives nullopt.
    return io.run([&client, &pumps](rt::Receiver<ControlMessage> in)
                      -> asio::awaitable<std::optional<datapath::OpenControlChannelResponse>> {
      auto opening = client.open_control_channel(std::move(in), pumps);
      auto r = co_await std::move(opening);
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }(std::move(in)));
  };
  auto call1 = open(std::move(in1));
  auto call2 = open(std::move(in2));
  ASSERT_TRUE(call1 && call2);
  io.run([&]() -> asio::awaitable<int> {
    auto one = out1.send(ControlMessage{"one", pc::ConnectionListRequest{}});
    (void)co_await std::move(one);
    auto two = out2.send(ControlMessage{"two", pc::ConnectionListRequest{}});
    (void)co_await std::move(two);
    co_return 0;
  }());
  auto r1 = next_of<pc::ConnectionListResponse>(io, call1->incoming);
  auto r2 = next_of<pc::ConnectionListResponse>(io, call2->incoming);
  ASSERT_TRUE(r1 && r2);
  // The two requests differ only in their ids, so replies sent down the wrong stream would show up
  // here as swapped ids.
  EXPECT_EQ(r1->original_message_id, "one");
  EXPECT_EQ(r2->original_message_id, "two");
  auto num_served = [&] {
    // Tasks on the io thread change this map while the test reads it, hence the lock. Two calls
    // from one remote address count as 2, so the entries cannot be keyed by address alone.
    std::shared_lock lock(ctl->state()->senders_mu);
    return ctl->state()->control_plane_senders.size();
  };
  EXPECT_EQ(num_served(), 2u);
  // The first call ends: its entries go, which ends its response stream; the second goes on.
  out1 = rt::bounded_channel<ControlMessage>(1).first;
  // The end of the request stream reaches the controller some time after the sender is replaced,
  // so the count is polled rather than read once.
  EXPECT_TRUE(eventually([&] { return num_served() == 1u; }));
  EXPECT_FALSE(next(io, call1->incoming));
  io.run([&]() -> asio::awaitable<int> {
    auto three = out2.send(ControlMessage{"three", pc::ConnectionListRequest{}});
    (void)co_await std::move(three);
    co_return 0;
  }());
  auto r3 = next_of<pc::ConnectionListResponse>(io, call2->incoming);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->original_message_id, "three");
  // The assignment destroys the only sender of the second call, which ends its request stream
  // before the controller is stopped; the connection itself is closed last.
  out2 = rt::bounded_channel<ControlMessage>(1).first;
  finish(io, node, ctl);
  channel->close();
}

// A scripted control plane served over our gRPC server on loopback, for the node to connect to.
struct PlaneServer {
  explicit PlaneServer(net::testing::IoThread& io)
      : io(io),
        server(routes(plane), net::grpc::ServerOptions{}, io.executor()),
        listener(net::bind_listener(io.executor(), "127.0.0.1:0")) {
    if (listener)
      serving =
          asio::co_spawn(io.io(), server.serve(*listener, net::AcceptOptions{}), asio::use_future);
  }
  // Runs from the initialiser list, before `server` exists, so it uses nothing but its argument.
  // The router and the test share one plane, which is how the test sees the calls served.
  static std::shared_ptr<net::grpc::Router> routes(std::shared_ptr<ScriptedPlane> plane) {
    auto router = std::make_shared<net::grpc::Router>();
    datapath::ControllerServiceServer(std::move(plane)).add_to(*router);
    return router;
  }
  // One client of the node: this control plane.
  ControllerConfig client_config() const {
    ControllerConfig cfg;
    // Needs a bound listener, since the port the system chose is read from it.
    cfg.clients.push_back(
        plain_client("http://127.0.0.1:" + std::to_string(listener->local_endpoint().port())));
    return cfg;
  }
  void stop() {
    // Open calls get up to 1 s to finish, then closing the listener lets the accept loop end. The
    // loop works on `server` and on the acceptor held here, so its end is awaited, for 5 s at
    // most, before the members are destroyed.
    io.run(server.shutdown(1s));
    net::testing::close_listener(io, *listener);
    serving.wait_for(5s);
  }

  net::testing::IoThread& io;
  // Has to stay above `server`: members are initialised in declaration order, and the constructor
  // passes this pointer to routes() to build the server.
  std::shared_ptr<ScriptedPlane> plane = std::make_shared<ScriptedPlane>();
  net::grpc::Server server;
  std::expected<asio::ip::tcp::acceptor, net::NetError> listener;
  std::future<std::error_code> serving;
};

// A node whose controller connects to a scripted control plane, which has the node's first
// stream once set-up is done.
class ControllerWithPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plane_server_.listener.has_value());
    ctl_ = make(io_, node_, plane_server_.client_config());
    // The controller's start may return before the server has seen the stream, so its arrival is
    // polled for.
    ASSERT_TRUE(eventually([&] { return plane_server_.plane->call(0) != nullptr; }));
  }
  void TearDown() override {
    // The node goes first; with the plane gone first, its controller would see the stream end and
    // try to reconnect.
    if (ctl_) finish(io_, node_, ctl_);
    plane_server_.stop();
  }

  // Declared first and so destroyed last, because the members below run on its executor.
  net::testing::IoThread io_;
  Node node_{io_};
  PlaneServer plane_server_{io_};
  std::unique_ptr<Controller> ctl_;
};

TEST_F(ControllerWithPlane, NodeRegistersAndReconnects) {
  auto& io = io_;
  auto& plane = plane_server_.plane;
  auto first = plane->call(0);
  auto reg = next_of<pc::RegisterNodeRequest>(io, first->from_node);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->node_id, "node-1");
  pc::RegisterNodeResponse ok;
  ok.success = true;
  send(io, first->to_node, ok, "r1");
  send(io, first->to_node, pc::RouteListRequest{}, "routes");
  auto routes = next_of<pc::RouteListResponse>(io, first->from_node);
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->original_message_id, "routes");
  // No routes were set up in this node, so the first response is also the last of the listing.
  EXPECT_TRUE(routes->done);

  // The control plane ends the stream: the node opens a new one and registers again.
  io.run([&]() -> asio::awaitable<int> {
    // An item holding a status instead of a message ends the response stream with that status.
    auto ending = first->to_node.send(datapath::ControlItem(
        std::unexpected(net::grpc::Status::with(net::grpc::Code::Unavailable, "restarting"))));
    (void)co_await std::move(ending);
    co_return 0;
  }());
  ASSERT_TRUE(eventually([&] { return plane->call(1) != nullptr; }));
  auto second = plane->call(1);
  auto again = next_of<pc::RegisterNodeRequest>(io, second->from_node);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->node_id, "node-1");
  send(io, second->to_node, ok, "r2");
  // A request answered on the second stream shows that it carries traffic both ways, beyond the
  // registration.
  send(io, second->to_node, pc::ConnectionListRequest{}, "conns");
  auto conns = next_of<pc::ConnectionListResponse>(io, second->from_node);
  ASSERT_TRUE(conns);
  EXPECT_EQ(conns->original_message_id, "conns");
}

// A stream stopped while it is open: when stop returns, the call's pumps have ended with it and
// the control plane sees the stream end.
TEST_F(ControllerWithPlane, StopEndsTheStreamAndItsPumps) {
  auto& io = io_;
  auto& plane = plane_server_.plane;
  auto call = plane->call(0);
  // Reading the registration first makes sure the stream is up before the tasks are counted.
  ASSERT_TRUE(next_of<pc::RegisterNodeRequest>(io, call->from_node));
  const auto state = ctl_->state();
  EXPECT_GE(state->tasks.size(), 3u) << "the connection task and the call's two pumps";

  // TearDown calls stop again through finish, so stop has to bear a second call.
  ASSERT_TRUE(io.run(ctl_->stop()).has_value());
  // Checked at once, without polling: stop must wait for the tasks to end, not merely ask them to.
  EXPECT_EQ(state->tasks.size(), 0u) << "nothing of the stream runs once stop has returned";
  EXPECT_FALSE(next(io, call->from_node)) << "the control plane sees the stream end";
}

}  // namespace
}  // namespace parlanx::fabric::controller::testing
