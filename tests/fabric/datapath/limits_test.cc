// What one link can make a node hold: the byte budget of a gRPC link's inbound queue, the cap
// on the subscriptions a link may hold, and the cost of a subscription table write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocation hooks (its runtime's interface).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#define PARLANX_ALLOCATION_HOOKS 1
#endif

#include "fabric/datapath/header_mac.h"
#include "fabric/datapath/transport_link.h"
#include "log/capture.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::datapath::testing {
namespace {

// A remote node played by the test whose link the processor accepted as a WebSocket or an
// in-memory link is: the test chooses how many messages its outbound channel holds.
RawPeer accept_raw(World& w, const std::shared_ptr<MessageProcessor>& p, std::string link_id,
                   std::size_t outbound_slots) {
  auto [tx, in] = rt::bounded_channel<proto::Message>(kLinkChannelCapacity);
  auto [out, rx] = rt::bounded_channel<ResponseItem>(outbound_slots);
  p->accept_link(LinkEnds{inbound_from_messages(std::move(in)), ServerChannel{std::move(out)},
                          std::nullopt, std::nullopt, std::nullopt});
  return RawPeer{&w, p, std::move(tx), std::move(rx), std::nullopt, std::move(link_id)};
}

// try_send_signed is RawPeer::send that reports whether the link took the message at once.
bool try_send_signed(RawPeer& peer, proto::Message m) {
  if (peer.conn && peer.conn->link_mac_key())
    (void)sign_header_mac(*peer.conn->link_mac_key(), m.get_kova_header_mut(), peer.link_id);
  return peer.tx.try_send(std::move(m)).has_value();
}

// What the data-plane server's request pump does with a call: one message handed over at a
// time, as fast as the service takes them.
asio::awaitable<void> request_pump(rt::Receiver<proto::Message> from_peer,
                                   rt::Sender<ChannelItem> to_service) {
  while (auto m = co_await from_peer.recv())
    if (!co_await to_service.send(ChannelItem(std::move(*m)))) break;
}

// What the data-plane server's request pump does when the service gives a queue: each message
// put into it at once, waiting while it holds its budget.
asio::awaitable<void> queue_pump(rt::Receiver<proto::Message> from_peer, InboundWriter to_link) {
  while (auto m = co_await from_peer.recv()) {
    auto sending = to_link.send_message(std::move(*m));
    if (!co_await std::move(sending)) break;
  }
}

int index_of(const proto::Message& m) {
  const std::string p = payload_of(m);
  return std::stoi(p.substr(0, p.find(':')));
}

// One round of the test below.
void stalled_subscriber_slows_the_publisher_for_a_stall_bound(bool queued) {
  constexpr std::size_t kMessage = 256 * 1024;
  constexpr int kCount = 64;
  constexpr std::size_t kBudgetMessages = 4;  // of the publisher's inbound queue
  World w;
  auto settings = ProcessorSettings::defaults("n1", false);
  settings.require_header_mac = false;
  settings.limits.inbound_byte_budget = kBudgetMessages * kMessage;
  auto node = w.add("n1", settings);

  // The subscriber's link holds one message on its way out, and it does not read.
  RawPeer sub = accept_raw(w, node, "sub-link", 1);
  ASSERT_TRUE(sub.negotiate(ConnType::Remote));
  sub.send(subscribe("agent", 5));
  ASSERT_EQ(sub.messages().size(), 1u) << "the subscription's acknowledgement";

  // The publisher's link is served as the data-plane server serves an OpenChannel call.
  DataPlaneLinkService service(node);
  auto [to_service, incoming] = rt::bounded_channel<ChannelItem>(kChannelSlots);
  auto queue = queued ? service.inbound_queue() : std::nullopt;
  std::optional<rt::Receiver<ChannelItem>> responses;
  asio::co_spawn(
      w.io,
      [&, in = std::move(incoming)]() mutable -> asio::awaitable<void> {
        OpenChannelRequest request{{}, "10.0.0.3:5000", std::move(in), std::nullopt, nullptr};
        if (queue) request.queued = std::move(queue->second);
        auto opened = co_await service.open_channel(std::move(request));
        if (opened) responses = std::move(*opened);
      },
      rt::log_failure("open channel"));
  w.run();
  ASSERT_TRUE(responses);
  auto [pub_tx, pub_rx] = rt::bounded_channel<proto::Message>(1);
  if (queue)
    asio::co_spawn(w.io, queue_pump(std::move(pub_rx), std::move(queue->first)),
                   rt::log_failure("request pump"));
  else
    asio::co_spawn(w.io, request_pump(std::move(pub_rx), std::move(to_service)),
                   rt::log_failure("request pump"));
  RawPeer pub{&w, node, std::move(pub_tx), std::move(*responses), std::nullopt, "pub-link"};
  ASSERT_TRUE(pub.negotiate(ConnType::Remote));

  const std::string blob(kMessage, 'x');
  auto publication = [&](int i) { return publish("agent", std::to_string(i) + ":" + blob); };
  auto delivered = [&] {
    std::vector<int> out;
    for (auto& m : sub.messages())
      if (m.is_publish()) out.push_back(index_of(m));
    return out;
  };
  int sent = 0;
  auto send_what_is_taken = [&] {
    while (sent < kCount && try_send_signed(pub, publication(sent))) {
      ++sent;
      w.run();
    }
  };
  // The clock standing still, the node takes what its queues hold and then waits for the
  // subscriber: the publisher is held up, its link's queue and budget full.
  send_what_is_taken();
  EXPECT_LT(sent, kCount) << "the publisher is slowed to what the path takes";
  EXPECT_GT(sent, 1);
  // Once the subscriber's queue has taken nothing for the stall bound, what does not fit it is
  // dropped for it alone, and the publisher goes on at the node's pace.
  w.advance(ProcessorSettings{}.stall_bound);
  send_what_is_taken();
  EXPECT_EQ(sent, kCount) << "the node took " << sent << " messages of 256 KiB";
  EXPECT_EQ(delivered(), std::vector<int>{0});
  // Once it has read again, what comes next reaches it.
  ASSERT_TRUE(try_send_signed(pub, publication(kCount)));
  w.run();
  EXPECT_EQ(delivered(), std::vector<int>{kCount});
}

// A stalled subscriber and a publisher over a gRPC link that sends as fast as the node takes
// its messages: the publisher is slowed, its link's queue held to its byte budget, until the
// subscriber's queue has taken nothing for the stall bound; then what does not fit it is
// dropped for it, and once it reads again, what comes next reaches it. The server's pump hands
// the calls' messages over one at a time, or puts them into the queue the service gives.
TEST(LinkBudget, AStalledSubscriberSlowsAGrpcPublisherForOneStallBound) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "the pump fills the link's queue" : "one message at a time");
    stalled_subscriber_slows_the_publisher_for_a_stall_bound(queued);
  }
}

std::vector<std::string> payloads(std::vector<proto::Message> got) {
  std::vector<std::string> out;
  for (const auto& m : got)
    if (m.is_publish()) out.push_back(payload_of(m));
  return out;
}

std::vector<std::string> numbered(std::string_view prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

constexpr std::string_view kDropping =
    "dropping publications for a connection whose outbound queue is full";

constexpr std::string_view kStalled =
    "outbound queue stalled, publications dropped until it drains";
constexpr std::string_view kDrained =
    "outbound queue drained to half, publications delivered again";

// The drop lines logged so far, as "dropped/dropped_total".
std::vector<std::string> drop_lines(const log::ScopedCapture& cap) {
  std::vector<std::string> told;
  for (const auto& e : cap.events())
    if (e.message == kDropping)
      told.push_back(e.field("dropped").value_or("?") + "/" +
                     e.field("dropped_total").value_or("?"));
  return told;
}

// One node; a publisher's link fills the queue of a subscriber that does not read (a link a
// remote opened, or a local application) and sends one more to it, then ten each to a
// subscriber that reads on another link, to a local application, and to both the stalled
// subscriber and the reading one (fanout 2). The one more waits for room, and the link with it,
// until the stalled queue has taken nothing for the stall bound: then it is dropped, the others
// arrive, and what comes for the stalled subscriber is dropped at once until it has drained to
// half. Every drop is counted in the node's lines, a line a second at most.
TEST(SlowConsumer, AStalledSubscriberHoldsUpTheOthersForOneStallBound) {
  enum class Stalled { Link, LocalApplication };
  for (const Stalled kind : {Stalled::Link, Stalled::LocalApplication}) {
    SCOPED_TRACE(kind == Stalled::Link ? "a link" : "a local application");
    log::ScopedCapture cap;
    World w;
    auto settings = ProcessorSettings::defaults("n1", false);
    settings.require_header_mac = false;
    auto node = w.add("n1", settings);
    RawPeer pub = w.raw(node, "pub-link");
    ASSERT_TRUE(pub.negotiate(ConnType::Remote));
    RawPeer live = w.raw(node, "live-link");
    ASSERT_TRUE(live.negotiate(ConnType::Remote));
    live.send(subscribe("live", 1));
    live.send(subscribe("both", 2));
    App near = w.app(node);
    near.send(subscribe("near", 3));
    std::optional<RawPeer> stalled_link;
    std::optional<App> stalled_app;
    std::size_t capacity = 0;
    if (kind == Stalled::Link) {
      stalled_link.emplace(w.raw(node, "stalled-link"));
      ASSERT_TRUE(stalled_link->negotiate(ConnType::Remote));
      stalled_link->send(subscribe("stalled", 4));
      stalled_link->send(subscribe("both", 5));
      EXPECT_EQ(stalled_link->messages().size(), 2u) << "the acknowledgements";
      capacity = kLinkChannelCapacity;
    } else {
      stalled_app.emplace(w.app(node));
      stalled_app->send(subscribe("stalled", 4));
      stalled_app->send(subscribe("both", 5));
      EXPECT_EQ(stalled_app->acks().size(), 2u);
      capacity = kLocalChannelCapacity;
    }
    EXPECT_EQ(live.messages().size(), 2u);
    EXPECT_EQ(near.acks().size(), 1u);
    auto stalled_got = [&] {
      return payloads(stalled_link ? stalled_link->messages() : stalled_app->messages());
    };

    const rt::Duration bound = ProcessorSettings{}.stall_bound;
    for (std::size_t i = 0; i <= capacity; ++i)
      pub.send(publish("stalled", "s" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) {
      pub.send(publish("live", "l" + std::to_string(i)));
      pub.send(publish("near", "n" + std::to_string(i)));
      pub.send(publish("both", "b" + std::to_string(i), 2));
    }
    EXPECT_TRUE(live.messages().empty()) << "held up behind the one that waits for room";
    EXPECT_TRUE(near.messages().empty());
    w.advance(bound - 1ms);
    EXPECT_TRUE(live.messages().empty());
    EXPECT_EQ(cap.count(log::Level::Warn, kStalled), 0u);

    w.advance(1ms);
    std::vector<std::string> want_live = numbered("l", 0, 10), want_both = numbered("b", 0, 10);
    want_live.insert(want_live.end(), want_both.begin(), want_both.end());
    auto at_live = payloads(live.messages());
    std::stable_partition(at_live.begin(), at_live.end(), [](auto& p) { return p[0] == 'l'; });
    EXPECT_EQ(at_live, want_live);
    EXPECT_EQ(payloads(near.messages()), numbered("n", 0, 10));
    EXPECT_EQ(cap.count(log::Level::Warn, kStalled), 1u);
    EXPECT_EQ(drop_lines(cap), std::vector<std::string>{"1/1"}) << "the first drop, at once";

    // Judged stalled, the subscriber's publications are dropped at once: nobody waits.
    for (int i = 0; i < 49; ++i) pub.send(publish("stalled", "more"));
    pub.send(publish("live", "after"));
    EXPECT_EQ(payloads(live.messages()), std::vector<std::string>{"after"});
    // The drops of the second are counted in one line once it has passed: 10 copies of the
    // fan-out and the 49.
    w.advance(1s);
    EXPECT_EQ(drop_lines(cap), (std::vector<std::string>{"1/1", "59/60"}));
    EXPECT_EQ(stalled_got(), numbered("s", 0, static_cast<int>(capacity)));

    // Once it has read again (drained to half), what comes next reaches it.
    pub.send(publish("stalled", "again"));
    EXPECT_EQ(stalled_got(), std::vector<std::string>{"again"});
    EXPECT_EQ(cap.count(log::Level::Info, kDrained), 1u);
    EXPECT_EQ(drop_lines(cap).size(), 2u) << "no drop after the last count";
  }
}

// An outbound queue holds at most its byte budget (16 MiB unless the settings say otherwise),
// whatever room its slots leave, and a message larger than the budget goes into an empty queue
// alone: publications to a subscriber that does not read, over a link a remote opened and to a
// local application. The budgets are counted in units of 64 KiB, which keeps the sanitized run
// short: the rule is the same at 16 MiB.
TEST(OutboundBudget, AQueueHoldsItsByteBudgetAtMost) {
  constexpr std::size_t kUnit = 64 * 1024;
  const struct {
    std::size_t budget;
    std::size_t len;
    int sent;
    int held;
  } kCases[] = {
      {16 * kUnit, kUnit, 40, 16}, {4 * kUnit, kUnit, 40, 4}, {4 * kUnit, 6 * kUnit, 3, 1}};
  for (const auto& c : kCases) {
    for (const bool local : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << c.budget / kUnit << " units, messages of " << c.len / kUnit << " units, "
                   << (local ? "local application" : "link"));
      log::ScopedCapture cap;  // the warnings of the drops
      World w;
      auto settings = ProcessorSettings::defaults("n1", false);
      settings.require_header_mac = false;
      settings.limits.outbound_byte_budget = c.budget;
      auto node = w.add("n1", settings);
      RawPeer pub = w.raw(node, "pub-link");
      ASSERT_TRUE(pub.negotiate(ConnType::Remote));
      std::optional<RawPeer> link;
      std::optional<App> app;
      if (local) {
        app.emplace(w.app(node));
        app->send(subscribe("big", 1));
        EXPECT_EQ(app->acks().size(), 1u);
      } else {
        link.emplace(w.raw(node, "sub-link"));
        ASSERT_TRUE(link->negotiate(ConnType::Remote));
        link->send(subscribe("big", 1));
        EXPECT_EQ(link->messages().size(), 1u);
      }
      const std::string blob(c.len - 512, 'x');  // with the rest of the message, under c.len
      for (int i = 0; i < c.sent; ++i) pub.send(publish("big", std::to_string(i) + ":" + blob));
      const auto got = payloads(local ? app->messages() : link->messages());
      std::vector<int> held;
      for (const auto& p : got) held.push_back(std::stoi(p.substr(0, p.find(':'))));
      std::vector<int> want(static_cast<std::size_t>(c.held));
      for (int i = 0; i < c.held; ++i) want[static_cast<std::size_t>(i)] = i;
      EXPECT_EQ(held, want);
    }
  }
}

// A link may hold a bounded number of subscriptions; past it, a new one is refused with an
// error acknowledgement that names the bound and is not routed, while one it already holds is
// acknowledged again. Dropping one makes room; local applications are not bounded.
TEST(SubscriptionCap, RefusesSubscriptionsPastTheLinksMaximum) {
  World w;
  auto settings = ProcessorSettings::defaults("n1", false);
  settings.require_header_mac = false;
  settings.max_subscriptions_per_link = 3;
  auto node = w.add("n1", settings);
  RawPeer link = accept_raw(w, node, "capped", kLinkChannelCapacity);
  ASSERT_TRUE(link.negotiate(ConnType::Remote));
  auto pub = w.app(node);

  auto ack_of = [&](proto::Message m) {
    link.send(std::move(m));
    std::vector<proto::SubscriptionAck> acks;
    for (auto& got : link.messages())
      if (auto* a = std::get_if<proto::SubscriptionAck>(&got.message_type)) acks.push_back(*a);
    EXPECT_EQ(acks.size(), 1u);
    return acks.empty() ? proto::SubscriptionAck{} : acks[0];
  };
  const std::string refused =
      "remote subscription ack error: subscription not recorded: the link holds the maximum of "
      "3 subscriptions";
  const struct {
    proto::Message msg;
    bool success;
    const char* why;
  } kSteps[] = {
      {subscribe("a", 1), true, "first"},
      {subscribe("b", 2), true, "second"},
      {subscribe("c", 3), true, "third: at the maximum"},
      {subscribe("d", 4), false, "past the maximum"},
      {subscribe("d", 0), false, "past the maximum without an id"},
      {subscribe("c", 5), true, "a name it holds takes no more room"},
      {unsubscribe("a", 1), true, "one dropped"},
      {subscribe("d", 6), true, "room again"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.why);
    const std::uint64_t id =
        step.msg.is_subscribe()
            ? std::get<proto::Subscribe>(step.msg.message_type).subscription_id
            : std::get<proto::Unsubscribe>(step.msg.message_type).subscription_id;
    if (id == 0) {
      link.send(step.msg);
      pub.send(publish("d", "routed?"));
      EXPECT_TRUE(link.messages().empty()) << "neither acknowledged nor routed";
      continue;
    }
    auto ack = ack_of(step.msg);
    EXPECT_EQ(ack.subscription_id, id);
    EXPECT_EQ(ack.success, step.success);
    if (!step.success) {
      EXPECT_EQ(ack.error, refused);
    }
  }
  pub.send(publish("d", "now routed"));
  auto got = link.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(payload_of(got[0]), "now routed");

  auto local = w.app(node);
  for (int i = 0; i < 5; ++i) local.send(subscribe("local-" + std::to_string(i), 10 + i));
  for (const auto& ack : local.acks()) EXPECT_TRUE(ack.success) << ack.error;
}

// After a long run of adds and removes over many names (nodes of the table split and empty
// again), every name routes to exactly the connections a plain model holds.
TEST(SubscriptionTable, ManyNamesAddedAndRemovedAgreeWithAModel) {
  constexpr int kNames = 1500;
  SubscriptionTable table;
  std::map<int, std::set<std::uint64_t>> model;
  std::mt19937 rng(7);
  for (int step = 0; step < 6000; ++step) {
    const int n = static_cast<int>(rng() % kNames);
    const std::uint64_t conn = 1 + rng() % 3;
    const std::uint64_t id = static_cast<std::uint64_t>(n) * 4 + conn;
    const auto agent = "n" + std::to_string(n);
    if (rng() % 3 != 0) {
      table.add_subscription(name(agent), conn, ConnType::Local, id);
      model[n].insert(conn);
      continue;
    }
    auto removed = table.remove_subscription(name(agent), conn, ConnType::Local, id);
    EXPECT_EQ(removed.has_value(), model[n].erase(conn) == 1) << agent << " on " << conn;
  }
  std::size_t held = 0;
  for (int n = 0; n < kNames; ++n) {
    SCOPED_TRACE(n);
    const auto& want = model[n];
    held += want.empty() ? 0 : 1;
    auto got = table.match_all(name("n" + std::to_string(n)), kNoConnection, kAllKinds);
    ASSERT_EQ(got.has_value(), !want.empty());
    if (got) {
      EXPECT_EQ(std::set<std::uint64_t>(got->begin(), got->end()), want);
    }
  }
  EXPECT_EQ(table.collect_local_subscription_names().size(), held);
}

// A connection's subscriptions of several names under one id (id 0 asks for no
// acknowledgement) all leave with the connection: none keeps routing to its id, which the
// connection table hands out again.
// The maximum the caller gives bounds every link, a peer's too; a local application is this
// node's own.
TEST(SubscriptionCap, BoundsEveryLinkNotLocalApplications) {
  for (ConnType type : {ConnType::Remote, ConnType::Edge, ConnType::Peer, ConnType::Local}) {
    SCOPED_TRACE(conn_type_name(type));
    SubscriptionTable t;
    int recorded = 0;
    for (int i = 0; i < 4; ++i)
      recorded += t.add_subscription_if(
                       name("n" + std::to_string(i)), 7, type, 10 + i, [] { return true; },
                       Holding::Shared, 2)
                      .has_value();
    EXPECT_EQ(recorded, type == ConnType::Local ? 4 : 2);
  }
}

TEST(SubscriptionTable, NamesUnderOneIdAllLeaveWithTheConnection) {
  SubscriptionTable t;
  t.add_subscription(name("x"), 1, ConnType::Remote, 0);
  t.add_subscription(name("y"), 1, ConnType::Remote, 0);
  t.add_subscription(name("z"), 1, ConnType::Remote, 4);
  t.add_subscription(name("x"), 2, ConnType::Remote, 0);
  auto removed = t.remove_connection(1, ConnType::Remote);
  ASSERT_TRUE(removed);
  std::set<std::string> names;
  for (const auto& [n, ids] : *removed) names.insert(n.to_string());
  EXPECT_EQ(names.size(), 3u);
  auto x = t.match_all(name("x"), kNoConnection, kAllKinds);
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, std::vector<std::uint64_t>{2});
  EXPECT_FALSE(t.match_one(name("y"), kNoConnection, kAllKinds));
  EXPECT_FALSE(t.match_one(name("z"), kNoConnection, kAllKinds));
}

#if defined(PARLANX_ALLOCATION_HOOKS)
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocated{0};
void on_malloc(const volatile void*, std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocated += size;
}
void on_free(const volatile void*) {}
#endif

// A write to a table of 10,000 names allocates for the name it changes, not for every name:
// the table is never copied whole.
TEST(SubscriptionTable, AWriteDoesNotCopyEveryName) {
#if !defined(PARLANX_ALLOCATION_HOOKS)
  GTEST_SKIP() << "counts allocations through the address sanitizer's hooks";
#else
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(installed);
  SubscriptionTable table;
  for (int i = 0; i < 10'000; ++i)
    table.add_subscription(name("n" + std::to_string(i)), 1 + i % 7, ConnType::Remote, i + 1);
  const struct {
    const char* what;
    std::function<void()> write;
  } kWrites[] = {
      {"add a name", [&] { table.add_subscription(name("new"), 3, ConnType::Remote, 20'001); }},
      {"add a connection to a name",
       [&] { table.add_subscription(name("n42"), 9, ConnType::Peer, 20'002); }},
      {"remove it",
       [&] { (void)table.remove_subscription(name("n42"), 9, ConnType::Peer, 20'002); }},
      {"remove a name",
       [&] { (void)table.remove_subscription(name("n43"), 1 + 43 % 7, ConnType::Remote, 44); }},
  };
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.what);
    allocated = 0;
    counting = true;
    w.write();
    counting = false;
    EXPECT_LT(allocated.load(), 32u * 1024) << "bytes allocated by one write";
  }
  EXPECT_TRUE(table.match_one(name("new"), kNoConnection, kAllKinds));
  EXPECT_FALSE(table.match_one(name("n43"), kNoConnection, kAllKinds));
  EXPECT_TRUE(table.match_one(name("n44"), kNoConnection, kAllKinds));
#endif
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
