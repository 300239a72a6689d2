#include "rt/wake_batch.h"

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/receive_until.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace asio = boost::asio;

namespace parlanx::rt {
namespace {

enum class Kind { Recv, Until };

const char* name(Kind k) {
  return k == Kind::Recv ? "recv" : "receive_until";
}

// The receive of one waiter: by recv() or by receive_until. Once it has its item it appends
// `tag` to `order` and the item to `items`. `alive` lives as long as its frame.
asio::awaitable<void> receive(Receiver<int> rx, Kind kind, CancellationToken never,
                              std::shared_ptr<int> alive, std::vector<int>& order,
                              std::vector<int>& items, int tag) {
  (void)alive;
  std::optional<int> item;
  if (kind == Kind::Until)
    (void)co_await receive_until(rx, item, never.cancelled());
  else
    item = co_await rx.recv();
  order.push_back(tag);
  items.push_back(item.value_or(-1));
}

// Waiters parked on a context that the test turns by hand, woken from the test's own thread
// (which no Runtime runs, so that every wake it gives in a batch is held).
struct WakeBatchTest : ::testing::Test {
  std::unique_ptr<asio::io_context> ctx = std::make_unique<asio::io_context>();
  CancellationToken never;
  std::vector<int> order;  // the tags of the waiters that have resumed, in turn
  std::vector<int> items;  // what each took
  std::vector<Sender<int>> senders;
  std::vector<std::weak_ptr<int>> frames;

  // park parks a waiter of `kind`, tagged with its index, and returns that index.
  int park(Kind kind) {
    auto [tx, rx] = bounded_channel<int>(4);
    const int tag = static_cast<int>(senders.size());
    senders.push_back(std::move(tx));
    auto alive = std::make_shared<int>(tag);
    frames.push_back(alive);
    asio::co_spawn(*ctx, receive(std::move(rx), kind, never, std::move(alive), order, items, tag),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    turn();
    return tag;
  }

  void wake(int tag, int item) { ASSERT_TRUE(senders[tag].try_send(item).has_value()); }

  // turn runs what the waiters' context has been handed.
  void turn() {
    ctx->restart();
    ctx->poll();
  }
};

// A wake given in a batch is sent when the outermost batch ends, not before (an inner batch
// ending sends nothing); once no batch is open, a wake goes at once again.
TEST_F(WakeBatchTest, AWakeGoesWhenTheOutermostBatchEnds) {
  for (const Kind kind : {Kind::Recv, Kind::Until}) {
    SCOPED_TRACE(name(kind));
    order.clear();
    items.clear();
    senders.clear();
    const int held = park(kind);
    {
      WakeBatch outer;
      {
        WakeBatch inner;
        wake(held, 7);
      }
      turn();
      EXPECT_TRUE(order.empty()) << "resumed while a batch was open";
    }
    turn();
    EXPECT_EQ(order, std::vector<int>{held});
    EXPECT_EQ(items, std::vector<int>{7});

    const int after = park(kind);
    wake(after, 8);
    turn();
    EXPECT_EQ(order, (std::vector<int>{held, after}));
    EXPECT_EQ(items, (std::vector<int>{7, 8}));
  }
}

// Waiters woken in turn in one batch resume in that order, whichever kind of wait each is.
TEST_F(WakeBatchTest, WakesGoInTheOrderGiven) {
  for (int i = 0; i < 4; ++i) park(i % 2 == 0 ? Kind::Recv : Kind::Until);
  const std::vector<int> given{2, 0, 3, 1};
  {
    WakeBatch batch;
    for (const int tag : given) wake(tag, 10 + tag);
  }
  turn();
  EXPECT_EQ(order, given);
  EXPECT_EQ(items, (std::vector<int>{12, 10, 13, 11}));
}

// A batch holds at most kMaxHeld wakes: the one that makes them so many sends them all while the
// batch goes on, and the next is held again until it ends.
TEST_F(WakeBatchTest, AtMostMaxHeldWait) {
  const int n = static_cast<int>(WakeBatch::kMaxHeld) + 1;
  for (int i = 0; i < n; ++i) park(i % 2 == 0 ? Kind::Recv : Kind::Until);
  {
    WakeBatch batch;
    for (int i = 0; i + 1 < n; ++i) wake(i, i);
    turn();
    EXPECT_EQ(order.size(), WakeBatch::kMaxHeld);
    wake(n - 1, n - 1);
    turn();
    EXPECT_EQ(order.size(), WakeBatch::kMaxHeld);
  }
  turn();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(order[i], i);
}

// However a batch ends, what it holds is sent: by an exception thrown through it, or on a thread
// that ends with it.
TEST_F(WakeBatchTest, WhatABatchHoldsIsSentHoweverItEnds) {
  struct Case {
    const char* how;
    void (*end)(WakeBatchTest&, int tag);
  };
  const Case cases[] = {
      {"exception",
       [](WakeBatchTest& t, int tag) {
         try {
           WakeBatch batch;
           t.wake(tag, 1);
           throw std::runtime_error("routing failed");
         } catch (const std::runtime_error&) {
         }
       }},
      {"thread ends",
       [](WakeBatchTest& t, int tag) {
         std::thread([&] {
           WakeBatch batch;
           t.wake(tag, 1);
         }).join();
       }},
  };
  for (const Case& c : cases) {
    for (const Kind kind : {Kind::Recv, Kind::Until}) {
      SCOPED_TRACE(std::string(c.how) + ", " + name(kind));
      const int tag = park(kind);
      c.end(*this, tag);
      turn();
      ASSERT_FALSE(order.empty());
      EXPECT_EQ(order.back(), tag);
      EXPECT_EQ(items.back(), 1);
    }
  }
}

// A held wake for a context that goes without running it is discarded there like any other:
// the waiter's frame is freed, not leaked and not resumed.
TEST_F(WakeBatchTest, AHeldWakeForAContextThatGoesIsDiscarded) {
  park(Kind::Recv);
  park(Kind::Until);
  {
    WakeBatch batch;
    wake(0, 1);
    wake(1, 2);
  }
  ctx.reset();
  EXPECT_TRUE(order.empty());
  for (const auto& f : frames) EXPECT_TRUE(f.expired());
}

// On a thread of a Runtime, a wake for a waiter on the thread's own context is not held: the
// waiter resumes before what the batch posts there after the wake.
TEST(WakeBatchRuntimeTest, AWakeForTheThreadsOwnContextIsNotHeld) {
  Runtime runtime{1};
  const asio::any_io_executor ex = runtime.executor();
  CancellationToken never;
  for (const Kind kind : {Kind::Recv, Kind::Until}) {
    SCOPED_TRACE(name(kind));
    auto [tx, rx] = bounded_channel<int>(4);
    std::vector<int> order, items;
    std::promise<void> parked, done;
    asio::post(ex, [&, rx = std::move(rx)]() mutable {
      asio::co_spawn(ex, receive(std::move(rx), kind, never, nullptr, order, items, 0),
                     [](std::exception_ptr) {});
      // Two turns later the receive has run up to its wait.
      asio::post(ex, [&] { asio::post(ex, [&] { parked.set_value(); }); });
    });
    parked.get_future().wait();
    asio::post(ex, [&] {
      WakeBatch batch;
      ASSERT_TRUE(tx.try_send(5).has_value());
      asio::post(ex, [&] {
        order.push_back(1);
        done.set_value();
      });
    });
    done.get_future().wait();
    std::promise<std::vector<int>> seen;
    asio::post(ex, [&] { seen.set_value(order); });
    EXPECT_EQ(seen.get_future().get(), (std::vector<int>{0, 1}));
  }
}

}  // namespace
}  // namespace parlanx::rt
