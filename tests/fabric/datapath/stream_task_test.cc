// The receive loop of a connection's task: how it ends on the drain and on its token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/capture.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::datapath::testing {
namespace {

// The drain or the connection's token ends its receive loop, whether it waits for an item or
// has items queued: the loop says why, the connection leaves the table, and of what was queued
// only a first part in order reaches the subscriber (nothing twice, nothing out of order).
TEST(StreamTask, StopsOnDrainOrTokenWhileWaitingOrWithItemsQueued) {
  enum class Stop { Drain, Token };
  const struct {
    const char* name;
    Stop stop;
    int queued;
  } kCases[] = {
      {"drain while waiting", Stop::Drain, 0},
      {"drain with items queued", Stop::Drain, 3},
      {"token while waiting", Stop::Token, 0},
      {"token with items queued", Stop::Token, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    World w;
    auto p = w.add("n1");
    auto sub = w.app(p);
    auto pub = w.app(p);
    sub.send(subscribe("x", 5));
    ASSERT_EQ(sub.acks().size(), 1u);
    const std::size_t tasks = p->num_tasks();
    const std::uint64_t pub_id = pub.conn->conn_id;
    log::ScopedCapture cap;
    // Queued in one step with the stop: the loop has not run in between.
    for (int i = 0; i < c.queued; ++i) {
      InboundItem item(publish("x", std::to_string(i)));
      ASSERT_TRUE(pub.conn->to_datapath.try_send(item, 1));
    }
    if (c.stop == Stop::Token) {
      // A local connection has no settings to give back; its token is cancelled all the same.
      EXPECT_FALSE(p->disconnect(pub_id));
      w.run();
      EXPECT_EQ(cap.count(log::Level::Info, "shutting down stream on cancellation token"), 1u);
      EXPECT_EQ(cap.count(log::Level::Info, "shutting down stream on drain"), 0u);
      EXPECT_EQ(p->num_tasks(), tasks - 1);
    } else {
      w.shutdown();
      EXPECT_EQ(cap.count(log::Level::Info, "shutting down stream on drain"), 2u)
          << "the publisher's and the subscriber's";
      EXPECT_EQ(cap.count(log::Level::Info, "shutting down stream on cancellation token"), 0u);
      EXPECT_EQ(p->num_tasks(), 0u);
    }
    EXPECT_FALSE(p->forwarder().get_connection(pub_id));
    std::vector<std::string> delivered;
    for (const auto& m : sub.messages()) delivered.push_back(payload_of(m));
    ASSERT_LE(delivered.size(), static_cast<std::size_t>(c.queued));
    for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i], std::to_string(i));
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
