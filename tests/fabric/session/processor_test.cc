// Sessions over real message processors: two applications, each with its own session layer on
// its own processor, the processors joined by a negotiated in-memory link. Reliable messages
// from one session reach the other once and in order, and each is acknowledged back across the
// link; a session whose peer is unreachable reports the loss instead of hanging.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "fabric/session/session_layer.h"
#include "fakes.h"
#include "roles_harness.h"
#include "support/datapath_fakes.h"
#include "support/session_identity_fakes.h"

namespace parlanx::fabric::session {
namespace {

namespace asio = boost::asio;
namespace dp = datapath;
using namespace std::chrono_literals;
using testing::DataRole;
using testing::name_of;

// One application's side of the link. The processor is set first; layer and conn_id are filled in
// by attach, so layer is null until then.
struct Node {
  std::shared_ptr<dp::MessageProcessor> processor;
  std::shared_ptr<SessionLayer> layer;
  std::uint64_t conn_id = 0;
};

// Everything runs on the one io_context and clock in world_, so nothing proceeds until a test
// calls run or advance. A message published at a goes through a's layer and processor, over the
// link to b's processor, and is pumped into b's layer; acknowledgements take the opposite way.
class OverProcessors : public ::testing::Test {
 protected:
  // The order matters: the processors must exist before they are linked, and subscribe works
  // through the layer that attach creates.
  OverProcessors() {
    a_.processor = world_.add("a");
    b_.processor = world_.add("b");
    auto link = world_.connect(a_.processor, "b");
    EXPECT_TRUE(link.has_value());
    a_to_b_ = *link;
    // Each processor has its own id for the connection. The link id is common to both ends, so it
    // serves to find b's id from a's.
    auto link_id = a_.processor->forwarder().get_connection(a_to_b_)->link_id().value();
    b_to_a_ = *b_.processor->connection_id_by_link_id(link_id);
    attach(a_, "alice");
    attach(b_, "bob");
    // Each application's name is subscribed on its own node and routed from the other.
    subscribe(a_, alice_, std::nullopt);
    subscribe(b_, bob_, std::nullopt);
    // Traffic for bob leaves a over the link, and traffic for alice leaves b by b's own id for
    // that link.
    subscribe(a_, bob_, a_to_b_);
    subscribe(b_, alice_, b_to_a_);
  }
  // Runs before the members are destroyed, so world_ can still drive the shutdown of both layers.
  ~OverProcessors() override {
    for (Node* n : {&a_, &b_}) {
      bool done = false;
      asio::co_spawn(
          world_.io,
          [&]() -> asio::awaitable<void> {
            auto stopping = n->layer->shutdown(1s);
            co_await std::move(stopping);
            done = true;
          },
          asio::detached);
      world_.run();
      // Moves the clock past the 1s given to shutdown, so one that uses up its whole limit also
      // finishes. done is captured by reference and must be set within this pass of the loop.
      world_.advance(2s);
      EXPECT_TRUE(done);
    }
  }

  void attach(Node& n, std::string_view who) {
    auto conn = n.processor->register_local_connection(false);
    ASSERT_TRUE(conn.has_value());
    auto [notify_tx, notify_rx] = rt::bounded_channel<AppNotice>(8);
    // Kept in the fixture so that the notice channel stays open; the tests do not read it.
    notices_.push_back(std::move(notify_rx));
    LayerOptions options;
    // Shares the test's clock, so that advance also moves the layer's timers.
    options.clock = &world_.clock;
    auto role = [](SessionSettings s, Session session) -> std::unique_ptr<RoleHandler> {
      return std::make_unique<DataRole>(s, std::move(session));
    };
    // Both factories are the same, so a session gets a DataRole whichever of the two the layer
    // picks.
    options.roles = RoleFactories{role, role};
    n.conn_id = conn->conn_id;
    n.layer = SessionLayer::create(
                  world_.io.get_executor(), proto::Name::from_strings("org", "ns", who),
                  std::make_shared<testing::TestProvider>(std::string(who)),
                  std::make_shared<testing::TestVerifier>(), conn->conn_id, conn->to_datapath,
                  std::move(notify_tx), SessionDirection::Bidirectional, "", std::nullopt, false,
                  std::move(options))
                  .layer;
    // Carries what the processor delivers on this connection to the layer. It takes over
    // from_datapath, so without this task nothing from the processor would reach the layer.
    asio::co_spawn(world_.io, testing::pump_to_layer(std::move(conn->from_datapath), n.layer),
                   asio::detached);
    world_.run();
  }
  /// subscribe: `name` on `n`'s node, reachable through `via` when given (a route), else
  /// delivered to `n`'s application; waits for the node's acknowledgement.
  void subscribe(Node& n, const proto::Name& name, std::optional<std::uint64_t> via) {
    // Empty until the coroutine finishes, which tells a wait that never ended from one that ended
    // in an error.
    std::optional<std::expected<void, AckError>> acked;
    const SubscriptionManager& m = n.layer->subscription_manager();
    asio::co_spawn(
        world_.io,
        [&]() -> asio::awaitable<void> {
          auto sending =
              via ? m.add_route(name, name, *via) : m.add_subscription(name, name, std::nullopt);
          auto sent = co_await std::move(sending);
          // If sending already fails there is no acknowledgement to wait for, so the error itself
          // becomes the outcome.
          if (!sent) {
            acked = std::unexpected(sent.error());
            co_return;
          }
          auto waited = SubscriptionManager::wait_for_ack(std::move(sent->second), world_.clock);
          acked = co_await std::move(waited);
        },
        asio::detached);
    world_.run();
    ASSERT_TRUE(acked.has_value());
    ASSERT_TRUE(acked->has_value()) << acked->error().text();
  }
  // Both nodes open their session under id 42, which makes the two halves ends of one session. The
  // check is an EXPECT because gtest's ASSERT macros return without a value and cannot be used in
  // a function that returns a handle.
  AppSessionHandle open(Node& n, const proto::Name& self, const proto::Name& peer) {
    SessionConfig config;
    config.session_type = proto::SessionType::PointToPoint;
    config.interval = 200ms;
    config.max_retries = 5;
    auto h = n.layer->insert_session(config, self, peer, peer, 42);
    EXPECT_TRUE(h.has_value());
    world_.run();
    return std::move(*h);
  }

  // Declared before the nodes, so it is destroyed after them.
  dp::testing::World world_;
  Node a_, b_;
  std::uint64_t a_to_b_ = 0, b_to_a_ = 0;
  proto::Name alice_ = name_of("alice");
  proto::Name bob_ = name_of("bob");
  std::vector<rt::Receiver<AppNotice>> notices_;
};

TEST_F(OverProcessors, ReliableMessagesArriveOnceInOrderAndAreAcknowledged) {
  AppSessionHandle at_a = open(a_, alice_, bob_);
  // Opened before anything is published, so b already has the session when the first message
  // arrives.
  AppSessionHandle at_b = open(b_, bob_, alice_);
  auto sender = at_a.controller.lock();
  ASSERT_TRUE(sender);
  constexpr int kMessages = 50;
  // Sized in advance because each coroutine writes to its own slot by index, and several may be
  // unfinished at once.
  std::vector<std::optional<SessionResult<void>>> acks(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    // i is captured by value, since the loop variable moves on while a coroutine may still be
    // waiting. The run after each spawn starts the publishes in the order of i.
    asio::co_spawn(
        world_.io,
        [&, i]() -> asio::awaitable<void> {
          const std::string text = "m" + std::to_string(i);
          auto publishing = sender->publish(bob_, proto::Bytes(text.begin(), text.end()));
          auto published = co_await std::move(publishing);
          if (!published) {
            acks[i] = std::unexpected(published.error());
            co_return;
          }
          auto waited = published->wait();
          acks[i] = co_await std::move(waited);
        },
        asio::detached);
    world_.run();
  }
  // Five times the 200ms interval, which gives needless resends time to happen; a duplicate
  // delivery would then raise the count checked below.
  world_.advance(1s);
  std::vector<std::string> got;
  while (auto item = at_b.rx.try_recv()) {
    ASSERT_TRUE(item->has_value()) << item->error().text();
    got.push_back(testing::blob_text(**item));
  }
  // Must come before the loop, which indexes got up to kMessages.
  ASSERT_EQ(got.size(), std::size_t(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
  for (int i = 0; i < kMessages; ++i) {
    // The outer check finds an acknowledgement that never came, the inner one a delivery that was
    // reported as failed.
    ASSERT_TRUE(acks[i].has_value()) << i;
    EXPECT_TRUE(acks[i]->has_value()) << i << ": " << acks[i]->error().text();
  }
}

// The name nobody is neither subscribed nor routed on a, so no acknowledgement can come.
TEST_F(OverProcessors, AnUnreachablePeerIsReportedNotAwaitedForever) {
  AppSessionHandle at_a = open(a_, alice_, name_of("nobody"));
  auto sender = at_a.controller.lock();
  ASSERT_TRUE(sender);
  std::optional<SessionResult<void>> ack;
  asio::co_spawn(
      world_.io,
      [&]() -> asio::awaitable<void> {
        const proto::Name nobody = name_of("nobody");
        auto publishing = sender->publish(nobody, proto::Bytes(1, 1));
        auto published = co_await std::move(publishing);
        // The failure may show up here or in the later wait; the test accepts either, as long as
        // the publisher hears of it.
        if (!published) {
          ack = std::unexpected(published.error());
          co_return;
        }
        auto waited = published->wait();
        ack = co_await std::move(waited);
      },
      asio::detached);
  world_.run();
  // Stops as soon as there is an answer and gives up after 10s of test time. With 5 retries at an
  // even 200ms the attempts take about 1s, so the limit is generous.
  for (int i = 0; i < 10 && !ack; ++i) world_.advance(1s);
  ASSERT_TRUE(ack.has_value());
  EXPECT_FALSE(ack->has_value());
}

}  // namespace
}  // namespace parlanx::fabric::session
