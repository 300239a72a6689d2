// A subscription forwarded over a named forward connection, on the virtual clock: it is re-sent
// after each silent wait of the ack timeout (counted from the send before it), up to three
// times; its subscriber is acknowledged once, with the remote's answer, a refusal, a time-out, or
// the reason a re-send failed; and nothing is acknowledged once the drain has started.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fabric/datapath/subscription_forwards.h"
#include "log/capture.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::datapath::testing::subscription_forward {
namespace {

constexpr const char* kTimedOut =
    "remote subscription ack error: remote subscription ack timed out after 3 retries";

proto::Message with_forward_to(proto::Message m, std::uint64_t conn) {
  m.get_kova_header_mut().forward_to = conn;
  return m;
}

proto::Message ack_of(std::uint64_t sub_id, std::optional<std::string> refusal) {
  proto::Message m;
  m.message_type = proto::SubscriptionAck{sub_id, !refusal, refusal.value_or("")};
  return m;
}

// A node, its application and a raw remote on a forward connection, the application's
// subscription `sub_id` already forwarded (the first send read off the remote's link).
struct Forwarded {
  World w;
  std::shared_ptr<MessageProcessor> node = w.add("node");
  RawPeer remote = w.raw(node, "forward-link");
  std::optional<App> app;

  explicit Forwarded(std::uint64_t sub_id = 5) {
    EXPECT_TRUE(remote.negotiate(ConnType::Remote));
    app.emplace(w.app(node));
    app->send(with_forward_to(subscribe("far", sub_id), *remote.id()));
    auto first = remote.messages();
    EXPECT_EQ(first.size(), 1u);
    if (!first.empty()) {
      EXPECT_TRUE(first[0].is_subscribe());
    }
  }
  // resends: the subscriptions the remote was sent again since it last read.
  std::size_t resends() {
    std::size_t n = 0;
    for (const auto& m : remote.messages()) n += m.is_subscribe() ? 1 : 0;
    return n;
  }
};

TEST(SubscriptionForward, EachAnswerAtTheEdgeOfAWaitIsTheOneAcknowledged) {
  struct Case {
    const char* what;
    rt::Duration answer_at;  // after the first send
    std::optional<std::string> refusal;
    std::size_t resends;  // before the answer
    const char* outcome;  // the subscriber's error text; empty: acknowledged
  };
  const std::vector<Case> cases = {
      {"just before the first wait ends", 4999ms, std::nullopt, 0, ""},
      {"just after the first re-send", 5001ms, std::nullopt, 1, ""},
      {"just before the third wait ends", 14999ms, std::nullopt, 2, ""},
      {"refused just after the last re-send", 15001ms, "no such name", 3,
       "remote subscription ack error: no such name"},
      {"just after the last wait ended: too late", 20001ms, std::nullopt, 3, kTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::ScopedCapture cap;
    Forwarded f;
    f.w.advance(c.answer_at - 1ms);
    auto acks = f.app->acks();
    EXPECT_EQ(acks.size(), c.answer_at - 1ms >= 20s ? 1u : 0u) << "acknowledged before the answer";
    f.w.advance(1ms);
    EXPECT_EQ(f.resends(), c.resends);
    f.remote.send(ack_of(5, c.refusal));
    for (const auto& later : f.app->acks()) acks.push_back(later);
    f.w.advance(30s);
    for (const auto& later : f.app->acks()) acks.push_back(later);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].subscription_id, 5u);
    EXPECT_EQ(acks[0].success, std::string(c.outcome).empty());
    EXPECT_EQ(acks[0].error, c.outcome);
    EXPECT_EQ(f.resends(), 0u) << "nothing is re-sent once the wait has ended";
    EXPECT_EQ(cap.count(log::Level::Debug, "remote sub ack timeout, retrying"), c.resends);
    EXPECT_EQ(f.node->peer_forwarder()->num_pending_acks(), 0u);
  }
}

// The forward connection goes away during the first wait: the re-send at its end fails, and
// the subscriber is told why then, once.
TEST(SubscriptionForward, ALinkGoneDuringTheWaitFailsTheReSend) {
  log::ScopedCapture cap;
  Forwarded f;
  const std::uint64_t link = *f.remote.id();
  f.w.advance(2s);
  f.remote.close();
  EXPECT_FALSE(f.node->forwarder().get_connection(link));
  f.w.advance(2999ms);
  EXPECT_TRUE(f.app->acks().empty());
  f.w.advance(1ms);
  auto acks = f.app->acks();
  f.w.advance(30s);
  for (const auto& later : f.app->acks()) acks.push_back(later);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_FALSE(acks[0].success);
  EXPECT_EQ(acks[0].error,
            "remote subscription ack error: connection not found: " + std::to_string(link));
  EXPECT_EQ(f.node->peer_forwarder()->num_pending_acks(), 0u);
}

// The drain starts during a wait: the subscription is not acknowledged, neither by the end of
// the wait nor by an answer that comes after.
TEST(SubscriptionForward, TheDrainEndsTheWaitWithoutAnAcknowledgement) {
  log::ScopedCapture cap;
  Forwarded f;
  f.w.advance(2s);
  bool done = false;
  asio::co_spawn(
      f.w.io,
      [&]() -> asio::awaitable<void> {
        co_await f.node->shutdown(1s);
        done = true;
      },
      rt::log_failure("drain"));
  f.w.run();
  EXPECT_EQ(cap.count(log::Level::Debug, "subscription forwarder stopped by drain"), 1u);
  f.remote.send(ack_of(5, std::nullopt));
  f.w.advance(30s);
  EXPECT_TRUE(done);
  EXPECT_TRUE(f.app->acks().empty());
}

// As many forwarded subscriptions as the forward connection's queue holds, and a remote that
// reads nothing until after the first re-sends were due: the re-sends find the queue full and
// wait for room, each goes once there is, and every subscription is acknowledged once, when the
// remote answers them all.
TEST(SubscriptionForward, ReSendsToAFullQueueWaitForRoom) {
  log::ScopedCapture cap;
  World w;
  auto node = w.add("node");
  RawPeer remote = w.raw(node, "forward-link");
  ASSERT_TRUE(remote.negotiate(ConnType::Remote));
  auto app = w.app(node);
  const std::uint64_t total = kLinkChannelCapacity;
  for (std::uint64_t id = 1; id <= total; ++id)
    app.send(with_forward_to(subscribe("far-" + std::to_string(id), id), *remote.id()));
  w.advance(5s);
  w.advance(1s);
  std::vector<std::size_t> sent(total + 1, 0);
  for (int round = 0; round < 10; ++round)
    for (const auto& m : remote.messages())
      ++sent[std::get<proto::Subscribe>(m.message_type).subscription_id];
  for (std::uint64_t id = 1; id <= total; ++id) {
    EXPECT_EQ(sent[id], 2u) << id;
    remote.send(ack_of(id, std::nullopt));
  }
  std::vector<int> acked(total + 1, 0);
  for (int round = 0; round < 10; ++round)
    for (const auto& a : app.acks()) {
      EXPECT_TRUE(a.success) << a.error;
      ++acked[a.subscription_id];
    }
  w.advance(30s);
  for (const auto& a : app.acks()) ++acked[a.subscription_id];
  for (std::uint64_t id = 1; id <= total; ++id) EXPECT_EQ(acked[id], 1) << id;
  EXPECT_TRUE(remote.messages().empty()) << "nothing is re-sent once acknowledged";
  EXPECT_EQ(node->peer_forwarder()->num_pending_acks(), 0u);
}

// The waits of subscriptions forwarded in place are held in the processor's one table, watched
// by one task, not by a task each; the table empties as the answers come.
TEST(SubscriptionForward, WaitsInPlaceTakeOneTaskForAll) {
  World w;
  auto node = w.add("node");
  RawPeer remote = w.raw(node, "forward-link");
  ASSERT_TRUE(remote.negotiate(ConnType::Remote));
  auto app = w.app(node);
  const auto& table = *node->forwarder().forward_waits();
  const std::size_t tasks = node->num_tasks();
  const std::uint64_t total = 40;
  for (std::uint64_t id = 1; id <= total; ++id)
    app.send(with_forward_to(subscribe("far-" + std::to_string(id), id), *remote.id()));
  EXPECT_EQ(remote.messages().size(), total);
  EXPECT_EQ(num_forward_waits(table), total);
  EXPECT_LE(node->num_tasks(), tasks + 1);
  for (std::uint64_t id = 1; id <= total; ++id) remote.send(ack_of(id, std::nullopt));
  EXPECT_EQ(app.acks().size(), total);
  EXPECT_EQ(num_forward_waits(table), 0u);
  w.advance(5s);
  EXPECT_EQ(node->num_tasks(), tasks) << "the watcher ends once no wait is left";
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing::subscription_forward
