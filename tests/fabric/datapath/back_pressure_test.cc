// Back-pressure through one node, on the virtual clock: a publication that finds its target's
// queue full waits for room, so a slow reader gets everything and slows its publisher; only a
// queue that takes nothing for its stall bound loses publications, and a fan-out is held up one
// stall bound at most however many of its targets stalled; a shared path (a link this node
// dialled, a peer's link) that takes nothing for its longer bound is closed as a failed link is,
// and dialled again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fabric/datapath/reconnect.h"
#include "log/capture.h"
#include "mesh_fakes.h"

namespace parlanx::fabric::datapath::testing::back_pressure {
namespace {

constexpr std::string_view kStalled =
    "outbound queue stalled, publications dropped until it drains";
constexpr std::string_view kSharedStalled =
    "outbound queue of a shared link stalled, closing the link";

proto::Message to_conn(proto::Message m, std::uint64_t conn) {
  m.get_kova_header_mut().forward_to = conn;
  return m;
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

std::size_t warnings(const log::ScopedCapture& cap) {
  std::size_t n = 0;
  for (const auto& e : cap.events()) n += e.level <= log::Level::Warn ? 1 : 0;
  return n;
}

/// read_slowly: the publications `reader` takes, one every 400 ms (a slow reader, well within
/// the stall bound), until it has `want` of them or four times as many turns have passed.
std::vector<std::string> read_slowly(World& w, RawPeer& reader, std::size_t want) {
  std::vector<std::string> got;
  for (std::size_t turn = 0; got.size() < want && turn < 4 * want; ++turn) {
    w.advance(400ms);
    auto taken = reader.rx.try_recv();
    if (taken && *taken && (*taken)->is_publish()) got.push_back(payload_of(**taken));
  }
  return got;
}

// A subscriber that takes one publication every 400 ms, well within the stall bound, from a
// publisher that sends far more than its queue holds: it gets every one, in order, and the
// node drops nothing and warns of nothing.
TEST(BackPressure, ASlowReaderGetsEveryPublicationInOrder) {
  log::ScopedCapture cap;
  World w;
  auto node = w.add("n1", unkeyed_settings("n1"));
  RawPeer sub = w.raw(node, "sub-link");
  ASSERT_TRUE(sub.negotiate(ConnType::Remote));
  sub.send(subscribe("slow", 1));
  ASSERT_EQ(sub.messages().size(), 1u);
  App pub = w.app(node);
  const int total = static_cast<int>(kLinkChannelCapacity) + 20;
  for (int i = 0; i < total; ++i) pub.send(publish("slow", std::to_string(i)));
  EXPECT_EQ(read_slowly(w, sub, static_cast<std::size_t>(total)), numbered(0, total));
  EXPECT_EQ(warnings(cap), 0u);
  EXPECT_TRUE(pub.received().empty()) << "the publisher is told of no error";
}

// A fan-out publication whose name one connection alone holds here waits for room in that
// queue once it is full, as a single publication does: the slow reader gets every one, in
// order, and nothing is dropped.
TEST(BackPressure, AFanOutToOneSlowReaderWaitsForRoomAsOnePublicationDoes) {
  for (const std::uint32_t fanout : {2u, 100u}) {
    SCOPED_TRACE(fanout);
    log::ScopedCapture cap;
    World w;
    auto node = w.add("n1", unkeyed_settings("n1"));
    RawPeer reader = w.raw(node, "reader-link");
    ASSERT_TRUE(reader.negotiate(ConnType::Remote));
    reader.send(subscribe("one", 1));
    ASSERT_EQ(reader.messages().size(), 1u);
    App app = w.app(node);
    const std::vector<std::string> sent = numbered(0, static_cast<int>(kLinkChannelCapacity) * 2);
    for (const std::string& p : sent) app.send(publish("one", p, fanout));
    EXPECT_EQ(read_slowly(w, reader, sent.size()), sent);
    EXPECT_EQ(warnings(cap), 0u);
    EXPECT_TRUE(app.received().empty()) << "the publisher is told of no error";
  }
}

// A fan-out to two subscribers that stopped reading and one that reads: the reading one gets
// it at once, and what the publisher sends it next is held up one stall bound, not one per
// stalled subscriber.
TEST(BackPressure, AFanOutIsHeldUpOneStallBoundHoweverManyTargetsStalled) {
  log::ScopedCapture cap;
  World w;
  auto node = w.add("n1", unkeyed_settings("n1"));
  RawPeer a = w.raw(node, "a-link"), b = w.raw(node, "b-link"), c = w.raw(node, "c-link");
  for (RawPeer* r : {&a, &b, &c}) {
    ASSERT_TRUE(r->negotiate(ConnType::Remote));
    r->send(subscribe("all", 1));
    ASSERT_EQ(r->messages().size(), 1u);
  }
  App pub = w.app(node);
  for (RawPeer* r : {&a, &b})
    for (std::size_t i = 0; i < kLinkChannelCapacity; ++i)
      pub.send(to_conn(publish("all", "fills"), *r->id()));
  pub.send(publish("all", "x", 3));
  pub.send(to_conn(publish("all", "y"), *c.id()));
  auto at_c = [&] {
    std::vector<std::string> out;
    for (const auto& m : c.messages()) out.push_back(payload_of(m));
    return out;
  };
  EXPECT_EQ(at_c(), std::vector<std::string>{"x"});
  const rt::Duration bound = ProcessorSettings{}.stall_bound;
  w.advance(bound - 1ms);
  EXPECT_TRUE(at_c().empty());
  w.advance(1ms);
  EXPECT_EQ(at_c(), std::vector<std::string>{"y"});
  EXPECT_EQ(cap.count(log::Level::Warn, kStalled), 2u) << "both judged at once";
}

// A fan-out queued with more behind it, to subscribers some of whose queues are full (the first,
// the last, one in the middle, all): the ones with room get it at once; the publisher's later
// publications, to them and to another subscriber, wait until every full one has taken it, each
// in turn as it makes room; every subscriber gets each publication once, in order.
TEST(BackPressure, AFanOutToFullQueuesHoldsUpWhatComesAfterItUntilTheyTakeIt) {
  const std::vector<std::vector<std::size_t>> full_sets{{0}, {2}, {1}, {0, 2}, {0, 1, 2}};
  // Debug logging takes every publication on the path that waits; without, the stream's burst
  // sends the fan-out in place.
  for (const std::string_view logging : {"info", "debug"})
    for (const auto& full : full_sets) {
      SCOPED_TRACE(std::string(logging) + " " + ::testing::PrintToString(full));
      log::ScopedCapture cap(log::Filter::from_spec(logging, nullptr));
      World w;
      auto node = w.add("n1", unkeyed_settings("n1"));
      std::vector<RawPeer> subs;
      for (const char* link : {"a-link", "b-link", "c-link", "other-link"})
        subs.push_back(w.raw(node, link));
      for (std::size_t i = 0; i < subs.size(); ++i) {
        ASSERT_TRUE(subs[i].negotiate(ConnType::Remote));
        subs[i].send(subscribe(i < 3 ? "all" : "other", 1));
        ASSERT_EQ(subs[i].messages().size(), 1u);
      }
      App pub = w.app(node);
      for (std::size_t i : full)
        for (std::size_t n = 0; n < kLinkChannelCapacity; ++n)
          pub.send(to_conn(publish("all", "fill"), *subs[i].id()));
      // Queued together, so that the stream's burst takes the fan-out with more behind it.
      for (auto m : {publish("all", "x", 3), publish("other", "y"), publish("all", "z", 3)})
        asio::co_spawn(
            w.io,
            [to = pub.conn->to_datapath, m = std::move(m)]() mutable -> asio::awaitable<void> {
              co_await to.send_message(std::move(m));
            },
            rt::log_failure("queue"));
      w.run();
      // What each subscriber got, fills left out. A full one is read only to make room.
      std::vector<std::vector<std::string>> got(subs.size());
      auto take = [&](std::size_t i) {
        for (const auto& m : subs[i].messages())
          if (payload_of(m) != "fill") got[i].push_back(payload_of(m));
      };
      auto is_full = [&](std::size_t i) { return std::ranges::find(full, i) != full.end(); };
      // The full ones make room one after another: until the last has, the ones with room have
      // the fan-out alone, and nothing behind it moves.
      for (std::size_t k = 0; k < full.size(); ++k) {
        SCOPED_TRACE("before subscriber " + std::to_string(full[k]) + " makes room");
        for (std::size_t i = 0; i < 3; ++i) {
          if (is_full(i)) continue;
          take(i);
          EXPECT_EQ(got[i], std::vector<std::string>{"x"}) << "subscriber " << i;
        }
        take(3);
        EXPECT_TRUE(got[3].empty());
        take(full[k]);
        w.run();
      }
      for (std::size_t i = 0; i < 4; ++i) take(i);
      const std::vector<std::string> xz{"x", "z"};
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], xz) << "subscriber " << i;
      EXPECT_EQ(got[3], std::vector<std::string>{"y"});
      EXPECT_EQ(warnings(cap), 0u);
      EXPECT_TRUE(pub.received().empty()) << "the publisher is told of no error";
    }
}

// A peer's link, or any other link this node dialled, is a shared path: when the node at its far
// end takes nothing, it waits a longer bound than a reader's (a peer's link, since it may wait
// behind a reader of the far node; another dialled link longer still, since it may wait behind a
// peer's link of the far node), then is closed as a failed link is: a peer's link is dialled
// again under its id, any other dialled link is dropped.
TEST(BackPressure, ASharedPathThatTakesNothingIsClosedAsAFailedLink) {
  for (const ConnType kind : {ConnType::Remote, ConnType::Peer}) {
    SCOPED_TRACE(conn_type_name(kind));
    log::ScopedCapture cap;
    World w;
    ScriptedDialer dialer(w, "b");
    auto node = w.add("a", in_deployment("blue"));
    node->set_reconnector(make_reconnector(borrow(dialer)));
    if (kind == ConnType::Peer) admit(node);
    config::ClientConfig cfg;
    cfg.endpoint = "b";
    cfg.connection_type = kind;
    auto id = finish(w, node->connect_dataplane_client(dialer, cfg));
    ASSERT_TRUE(id && *id);
    const std::uint64_t link = **id;
    App pub = w.app(node);
    // The remote reads nothing: its queue fills, and one more waits.
    for (std::size_t i = 0; i <= kLinkChannelCapacity; ++i)
      pub.send(to_conn(publish("far", "before"), link));
    const ProcessorSettings settings;
    w.advance(settings.stall_bound);
    EXPECT_EQ(warnings(cap), 0u) << "a reader's bound is not a shared path's";
    EXPECT_EQ(dialer.num_aborts, 0);
    const rt::Duration bound =
        kind == ConnType::Peer ? settings.peer_stall_bound : settings.dialled_stall_bound;
    w.advance(bound - settings.stall_bound - 1ms);
    EXPECT_EQ(dialer.num_aborts, 0);
    w.advance(1ms);
    EXPECT_EQ(cap.count(log::Level::Warn, kSharedStalled), 1u);
    EXPECT_EQ(dialer.num_aborts, 1);
    w.run();
    if (kind == ConnType::Peer) {
      EXPECT_EQ(dialer.num_dials, 2) << "dialled again";
      EXPECT_TRUE(node->forwarder().get_connection(link)) << "under the same id";
      pub.send(to_conn(publish("far", "after"), link));
      auto got = dialer.remotes.back()->messages();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(payload_of(got.back()), "after") << "the new link carries what comes after";
    } else {
      EXPECT_EQ(dialer.num_dials, 1);
      EXPECT_FALSE(node->forwarder().get_connection(link)) << "dropped, as a lost Remote link is";
    }
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing::back_pressure
