#include "rt/receive_into.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/drain.h"
#include "rt/spawn.h"

namespace asio = boost::asio;

namespace parlanx::rt {
namespace {

// An item that counts the moves made of it.
struct MoveCounted {
  std::string text;
  int* moves;
  MoveCounted(std::string t, int* m) : text(std::move(t)), moves(m) {}
  MoveCounted(MoveCounted&& o) noexcept : text(std::move(o.text)), moves(o.moves) { ++*moves; }
  MoveCounted& operator=(MoveCounted&& o) noexcept {
    text = std::move(o.text);
    moves = o.moves;
    ++*moves;
    return *this;
  }
};

// A caller's place: the item lands in a box of its own.
struct IntoCountedBox {
  std::unique_ptr<MoveCounted>* box;
  int* landings;
  IntoCountedBox& operator=(MoveCounted&& c) {
    ++*landings;
    *box = std::make_unique<MoveCounted>(std::move(c));
    return *this;
  }
};

using IntoOutcome = std::variant<Taken, Draining, Cancelled>;

// The item goes from the channel straight into the caller's place: one move on the way out, by
// the try form and by a wait that parked first.
TEST(ReceiveInto, LandsWithOneMove) {
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "parked first" : "queued first");
    asio::io_context ctx;
    auto [tx, rx] = bounded_channel<MoveCounted>(4);
    int moves = 0;
    int landings = 0;
    std::unique_ptr<MoveCounted> box;
    IntoCountedBox into{&box, &landings};
    DrainSignal drain;
    CancellationToken cancel;
    std::optional<IntoOutcome> out;
    auto send = [&] {
      ASSERT_TRUE(tx.try_emplace("a", &moves));
      moves = 0;  // only what the receive does counts
    };
    if (!parked) {
      send();
      EXPECT_EQ(try_receive_into(rx, into), std::nullopt);
    } else {
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            auto receiving = receive_until_into(rx, into, drain.started(), cancel.cancelled());
            out = co_await std::move(receiving);
          },
          log_failure("receive"));
      ctx.poll();
      ASSERT_FALSE(out.has_value());
      send();
      ctx.restart();
      ctx.poll();
      ASSERT_TRUE(out.has_value());
      ASSERT_TRUE(std::holds_alternative<Taken>(*out));
      EXPECT_TRUE(std::get<Taken>(*out).item);
    }
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text, "a");
    EXPECT_EQ(landings, 1);
    EXPECT_EQ(moves, 1);
  }
}

// Nothing lands when nothing is taken: an empty or ended channel, or a flag that wins (the
// queued item stays in the channel).
TEST(ReceiveInto, NothingLandsUnlessTaken) {
  enum class State { Empty, Ended, DrainSet, CancelSet };
  const struct {
    const char* name;
    State state;
    std::optional<TryRecvError> try_result;
    std::size_t waited;  // in IntoOutcome, when a wait decides at once
  } kCases[] = {
      {"empty", State::Empty, TryRecvError::Empty, 0},
      {"ended", State::Ended, TryRecvError::Closed, 0},
      {"drain set", State::DrainSet, std::nullopt, 1},
      {"cancel set", State::CancelSet, std::nullopt, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [tx, rx] = bounded_channel<MoveCounted>(4);
    int moves = 0;
    int landings = 0;
    std::unique_ptr<MoveCounted> box;
    IntoCountedBox into{&box, &landings};
    DrainSignal drain;
    CancellationToken cancel;
    if (c.state == State::Ended) rx.close();
    if (c.state == State::DrainSet || c.state == State::CancelSet) {
      ASSERT_TRUE(tx.try_emplace("kept", &moves));
      if (c.state == State::DrainSet) drain.start();
      if (c.state == State::CancelSet) cancel.cancel();
    } else {
      EXPECT_EQ(try_receive_into(rx, into), c.try_result);
      EXPECT_EQ(landings, 0);
    }
    if (c.state == State::Empty) continue;  // a wait would park
    std::optional<IntoOutcome> out;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto receiving = receive_until_into(rx, into, drain.started(), cancel.cancelled());
          out = co_await std::move(receiving);
        },
        log_failure("receive"));
    ctx.poll();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->index(), c.waited);
    if (c.state == State::Ended) {
      EXPECT_FALSE(std::get<Taken>(*out).item);
    }
    EXPECT_EQ(landings, 0);
    EXPECT_EQ(box, nullptr);
    if (c.state != State::Ended) {
      auto left = rx.try_recv();
      ASSERT_TRUE(left.has_value());
      EXPECT_EQ(left->text, "kept");
    }
  }
}

// An item that counts its moves and its destructions (a moved-from one's too).
struct Tracked {
  int id;
  int* moves;
  int* destroyed;
  Tracked(int i, int* m, int* d) : id(i), moves(m), destroyed(d) {}
  Tracked(Tracked&& o) noexcept : id(o.id), moves(o.moves), destroyed(o.destroyed) { ++*moves; }
  Tracked& operator=(Tracked&& o) noexcept {
    id = o.id;
    ++*moves;
    return *this;
  }
  ~Tracked() { ++*destroyed; }
};

// try_lend hands each queued item to the callable where it sits, oldest first, and destroys it
// there once used: no move, whether the callable stops the run or the queue runs dry, and
// whether it returns or throws. The rest stay queued, in order; the result tells an empty
// channel from an ended one.
TEST(ReceiveInto, LendsEachItemInPlace) {
  const struct {
    const char* name;
    int queued;
    int stop_after;  // the callable returns false on this item (0: never)
    bool throws;     // ... or throws on it
    std::vector<int> lent;
  } kCases[] = {
      {"all of them", 3, 0, false, {0, 1, 2}},
      {"stopped on the second", 3, 2, false, {0, 1}},
      {"thrown on the second", 3, 2, true, {0, 1}},
      {"one", 1, 0, false, {0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = bounded_channel<Tracked>(8);
    int moves = 0;
    int destroyed = 0;
    for (int i = 0; i < c.queued; ++i) ASSERT_TRUE(tx.try_emplace(i, &moves, &destroyed));
    std::vector<int> lent;
    std::vector<int> destroyed_before;  // destructions seen as each item is lent
    auto use = [&](Tracked& t) {
      lent.push_back(t.id);
      destroyed_before.push_back(destroyed);
      if (static_cast<int>(lent.size()) == c.stop_after) {
        if (c.throws) throw std::runtime_error("refused");
        return false;
      }
      return true;
    };
    if (c.throws) {
      EXPECT_THROW((void)try_lend(rx, use), std::runtime_error);
    } else {
      EXPECT_EQ(try_lend(rx, use), std::nullopt);
    }
    EXPECT_EQ(lent, c.lent);
    for (std::size_t i = 0; i < destroyed_before.size(); ++i)
      EXPECT_EQ(destroyed_before[i], static_cast<int>(i));  // each gone before the next is lent
    EXPECT_EQ(destroyed, static_cast<int>(c.lent.size()));
    EXPECT_EQ(moves, 0);
    // What was not lent is still queued, oldest first, and comes out as usual.
    for (int i = static_cast<int>(c.lent.size()); i < c.queued; ++i) {
      auto left = rx.try_recv();
      ASSERT_TRUE(left.has_value());
      EXPECT_EQ(left->id, i);
    }
    EXPECT_EQ(try_lend(rx, use), TryRecvError::Empty);
    rx.close();
    EXPECT_EQ(try_lend(rx, use), TryRecvError::Closed);
  }
}

// While an item is lent it still counts: its weight holds the budget, a send that would move the
// queue's array (to grow it) is refused as full, and another receive finds nothing; one that
// fits the array goes in. Once it is given back, the waiting sender is woken and has room.
TEST(ReceiveInto, LentItemStaysQueuedUntilGivenBack) {
  asio::io_context ctx;
  auto [tx, rx] = budgeted_channel<Tracked>(64, 1000);
  int moves = 0;
  int destroyed = 0;
  ASSERT_TRUE(tx.try_emplace_weighing(900, 0, &moves, &destroyed));
  bool woken = false;
  asio::co_spawn(
      ctx, [&, tx = tx]() mutable -> asio::awaitable<void> { woken = co_await tx.wait_room(200); },
      log_failure("wait room"));
  ctx.poll();
  ASSERT_FALSE(woken);
  bool checked = false;
  auto use = [&](Tracked& t) {
    EXPECT_EQ(t.id, 0);
    EXPECT_FALSE(tx.try_emplace_weighing(200, 1, &moves, &destroyed));  // the budget holds
    // The array holds the lent item and has room for three more (its first size is four).
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(tx.try_emplace(i, &moves, &destroyed)) << i;
    auto grow = tx.try_emplace(4, &moves, &destroyed);
    EXPECT_FALSE(grow);
    if (!grow) {
      EXPECT_EQ(grow.error(), TrySendError<Tracked>::Kind::Full);
    }
    auto other = rx.try_recv();
    EXPECT_FALSE(other.has_value());
    if (!other) {
      EXPECT_EQ(other.error(), TryRecvError::Empty);
    }
    EXPECT_EQ(rx.size(), 4u);
    checked = true;
    return false;
  };
  EXPECT_EQ(try_lend(rx, use), std::nullopt);
  ASSERT_TRUE(checked);
  EXPECT_EQ(destroyed, 1);
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(tx.try_emplace(4, &moves, &destroyed));  // the array grows now
  for (int i = 1; i <= 4; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, i);
  }
}

// Receivers that compete are each given an item taken out of the queue first (one move), in
// order; a producer on another thread meanwhile keeps filling the channel of a lending receiver,
// through array growth and full queues, and every item arrives once, in order.
// A receiver that finds the channel empty while an item is lent, and waits, is woken when the
// item is given back: here the channel ends meanwhile, and the wait sees the end.
TEST(ReceiveInto, AWaitOnALentChannelSeesItsEnd) {
  asio::io_context ctx;
  auto [first_tx, rx] = bounded_channel<Tracked>(8);
  std::optional<Sender<Tracked>> tx(std::move(first_tx));
  int moves = 0;
  int destroyed = 0;
  ASSERT_TRUE(tx->try_emplace(0, &moves, &destroyed));
  std::optional<std::optional<Tracked>> seen;
  auto use = [&](Tracked&) {
    asio::co_spawn(
        ctx,
        [&seen, other = rx]() mutable -> asio::awaitable<void> { seen = co_await other.recv(); },
        log_failure("other receiver"));
    ctx.poll();  // it finds nothing and waits
    tx.reset();  // the channel ends while the item is lent
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(seen.has_value());
    return true;
  };
  EXPECT_EQ(try_lend(rx, use), std::nullopt);
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->has_value());
  EXPECT_EQ(destroyed, 1);
}

TEST(ReceiveInto, LendsUnderCompetitionAndAcrossThreads) {
  {
    auto [tx, rx] = bounded_channel<Tracked>(8);
    Receiver<Tracked> other = rx;
    int moves = 0;
    int destroyed = 0;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_emplace(i, &moves, &destroyed));
    std::vector<int> lent;
    EXPECT_EQ(try_lend(rx,
                       [&](Tracked& t) {
                         lent.push_back(t.id);
                         return true;
                       }),
              std::nullopt);
    EXPECT_EQ(lent, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(moves, 3);
  }
  constexpr int kItems = 20000;
  auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(16);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      auto item = std::make_unique<int>(i);
      for (;;) {
        auto put = tx.try_send(std::move(item));
        if (put) break;
        item = std::move(put.error().item);
        std::this_thread::yield();
      }
    }
  });
  int next = 0;
  bool in_order = true;
  for (;;) {
    const auto why = try_lend(rx, [&](std::unique_ptr<int>& v) {
      in_order = in_order && *v == next;
      ++next;
      return true;
    });
    if (why == TryRecvError::Closed) break;
    if (why) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, kItems);
}

}  // namespace
}  // namespace parlanx::rt
