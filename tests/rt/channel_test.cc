#include "rt/channel.h"

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/receive_all.h"
#include "rt/select.h"
#include "rt/spawn.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace parlanx::rt {
namespace {

TEST(Channel, TrySendTellsFullFromClosedAndHandsItemBack) {
  auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));

  auto full = tx.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().text(), "channel full");
  ASSERT_TRUE(full.error().item);
  EXPECT_EQ(*full.error().item, 2);

  rx.close();
  auto closed = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().text(), "channel closed");
  EXPECT_EQ(*closed.error().item, 3);

  // What was queued before close is still delivered, then the end.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

// Counts the live objects and the moves made, to see what a hand-off costs and what it leaks.
// About the size of a fabric message.
struct Counted {
  static inline int live = 0;
  static inline int moves = 0;
  int value = 0;
  std::array<char, 1020> payload{};
  explicit Counted(int v) : value(v) { ++live; }
  Counted(const Counted& o) : value(o.value) { ++live; }
  Counted(Counted&& o) noexcept : value(o.value) {
    ++live;
    ++moves;
  }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&& o) noexcept {
    value = o.value;
    ++moves;
    return *this;
  }
  ~Counted() { --live; }
};

TEST(Channel, HandOffMovesAnItemOnceInAndOnceOut) {
  Counted::live = 0;
  asio::io_context ctx;
  {
    auto [tx, rx] = bounded_channel<Counted>(4);
    Counted item(7);
    Counted::moves = 0;
    ASSERT_TRUE(tx.try_send(std::move(item)));
    EXPECT_EQ(Counted::moves, 1);  // into the channel
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, 7);
    EXPECT_EQ(Counted::moves, 2);  // and out, straight into the result

    // A copy sent leaves the caller's item as it was.
    const Counted kept(8);
    ASSERT_TRUE(tx.try_send(kept));
    EXPECT_EQ(kept.value, 8);
    EXPECT_EQ(rx.try_recv()->value, 8);

    // recv() hands the item over through the coroutine's result: out, then to the caller.
    ASSERT_TRUE(tx.try_send(Counted(9)));
    Counted::moves = 0;
    std::optional<Counted> received;
    asio::co_spawn(
        ctx, [&rx = rx, &received]() -> asio::awaitable<void> { received = co_await rx.recv(); },
        asio::detached);
    ctx.run();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->value, 9);
    EXPECT_LE(Counted::moves, 4);

    // An item built in the channel is not moved at all; without room nothing is built and the
    // caller keeps what it passed.
    Counted::moves = 0;
    Counted source(10);
    ASSERT_TRUE(tx.try_emplace(11));
    EXPECT_EQ(Counted::moves, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_emplace(std::move(source)));
    EXPECT_EQ(Counted::moves, 3);
    const int live = Counted::live;
    auto full = tx.try_emplace(std::move(source));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), TrySendError<Counted>::Kind::Full);
    EXPECT_EQ(Counted::moves, 3);
    EXPECT_EQ(Counted::live, live);
    EXPECT_EQ(rx.try_recv()->value, 11);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.try_recv()->value, 10);
  }
  EXPECT_EQ(Counted::live, 0);
}

// recv_into moves an item once, out of the channel into the caller's place, whether it was
// queued already or arrived while the receive waited; at the end it says so and leaves the place
// as it was.
TEST(Channel, ReceiveIntoMovesTheItemOnceIntoTheCallersPlace) {
  Counted::live = 0;
  {
    asio::io_context ctx;
    auto [tx, rx] = bounded_channel<Counted>(2);
    std::optional<Counted> place;
    std::vector<int> got;
    bool ended = false;
    asio::co_spawn(
        ctx,
        [&rx = rx, &place, &got, &ended]() -> asio::awaitable<void> {
          for (;;) {
            auto receiving = rx.recv_into(place);
            const bool received = co_await std::move(receiving);
            if (!received) break;
            got.push_back(place->value);
          }
          ended = true;
        },
        asio::detached);
    ASSERT_TRUE(tx.try_send(Counted(1)));  // queued before the receive starts
    Counted::moves = 0;
    run_until_idle(ctx);
    EXPECT_EQ(got, (std::vector<int>{1}));
    EXPECT_EQ(Counted::moves, 1);

    ASSERT_TRUE(tx.try_send(Counted(2)));  // arrives while the receive waits
    Counted::moves = 0;
    run_until_idle(ctx);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_EQ(Counted::moves, 1);

    { Sender<Counted> last = std::move(tx); }
    run_until_idle(ctx);
    EXPECT_TRUE(ended);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->value, 2);  // the end leaves the last item where it was
  }
  EXPECT_EQ(Counted::live, 0);
}

// A waiting recv_into that is cancelled takes nothing and leaves the caller's place as it was: the
// item sent afterwards stays in the channel for the next receive.
TEST(Channel, CancelledReceiveIntoTakesNothing) {
  asio::io_context ctx;
  BoundedChannel<std::string> ch(1);
  std::optional<std::string> place("untouched");
  asio::cancellation_signal stop;
  bool aborted = false;
  asio::co_spawn(
      ctx,
      [&ch, &place]() -> asio::awaitable<void> {
        auto receiving = ch.recv_into(place);
        (void)co_await std::move(receiving);
      },
      asio::bind_cancellation_slot(stop.slot(),
                                   [&aborted](std::exception_ptr e) { aborted = e != nullptr; }));
  run_until_idle(ctx);  // parked
  stop.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(ch.try_send("kept"));
  run_until_idle(ctx);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(place, "untouched");
  EXPECT_EQ(ch.try_recv().value(), "kept");
}

// A parked receive is woken on the executor it waits on, whatever kind that is: on a strand it
// runs inside the strand. A wake still queued when its context goes is dropped with it.
TEST(Channel, WokenReceiveResumesOnItsOwnExecutor) {
  using Plain = asio::io_context::executor_type;
  enum class Kind { Plain, StrandOverPlain, StrandOverAny };
  for (const Kind kind : {Kind::Plain, Kind::StrandOverPlain, Kind::StrandOverAny}) {
    SCOPED_TRACE(static_cast<int>(kind));
    asio::io_context ctx;
    const asio::any_io_executor any = ctx.get_executor();
    std::optional<asio::strand<Plain>> over_plain;
    std::optional<asio::strand<asio::any_io_executor>> over_any;
    asio::any_io_executor ex = ctx.get_executor();
    if (kind == Kind::StrandOverPlain)
      ex = over_plain.emplace(asio::make_strand(ctx.get_executor()));
    if (kind == Kind::StrandOverAny) ex = over_any.emplace(asio::make_strand(any));
    auto [tx, rx] = bounded_channel<int>(1);
    std::optional<int> got;
    bool in_strand = false;
    auto receive = [&rx = rx, &got, &in_strand, &over_plain, &over_any]() -> asio::awaitable<void> {
      got = co_await rx.recv();
      in_strand = (over_plain && over_plain->running_in_this_thread()) ||
                  (over_any && over_any->running_in_this_thread());
    };
    asio::co_spawn(ex, receive(), asio::detached);
    run_until_idle(ctx);
    ASSERT_TRUE(tx.try_send(7));
    run_until_idle(ctx);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(in_strand, kind != Kind::Plain);

    // Woken, then the context goes before the wake runs: freed unrun (the leak check sees it).
    {
      asio::io_context gone;
      auto [tx2, rx2] = bounded_channel<std::string>(1);
      asio::any_io_executor gone_ex = gone.get_executor();
      if (kind == Kind::StrandOverPlain) gone_ex = asio::make_strand(gone.get_executor());
      if (kind == Kind::StrandOverAny)
        gone_ex = asio::make_strand(asio::any_io_executor(gone.get_executor()));
      asio::co_spawn(
          gone_ex, [&rx2 = rx2]() -> asio::awaitable<void> { (void)co_await rx2.recv(); },
          asio::detached);
      run_until_idle(gone);
      ASSERT_TRUE(tx2.try_send(std::string(64, 'x')));
    }
  }
}

// Contexts made and destroyed one after another on one thread (likely at one address) each park
// their waiters with their own record of them: each one's parked receive goes with it, and the
// channel it waited on carries on.
TEST(Channel, ReceiveParkedInAContextThatGoesIsDroppedWithIt) {
  auto [tx, rx] = bounded_channel<std::string>(2);
  for (int round = 0; round < 3; ++round) {
    {
      asio::io_context ctx;
      asio::co_spawn(
          ctx, [&rx = rx]() -> asio::awaitable<void> { (void)co_await rx.recv(); }, asio::detached);
      ctx.poll();  // the receive parks
    }
    ASSERT_TRUE(tx.try_send("item " + std::to_string(round)));
    EXPECT_EQ(rx.try_recv().value(), "item " + std::to_string(round));
  }
}

TEST(Channel, ReceiverDrainsThenSeesEndOnceLastSenderIsGone) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(
      ctx,
      [&rx = rx, &got, &ended]() -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
        ended = true;
      },
      log_failure("receiver"));

  {
    Sender<int> second = tx;
    ASSERT_TRUE(second.try_send(1));
  }
  run_until_idle(ctx);
  EXPECT_EQ(got, std::vector<int>{1});
  EXPECT_FALSE(ended) << "one sender is still there";

  ASSERT_TRUE(tx.try_send(2));
  { Sender<int> gone = std::move(tx); }  // the last sender leaves while the receiver waits
  run_until_idle(ctx);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ended);
}

TEST(Channel, DroppingLastReceiverFailsWaitingAndLaterSends) {
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued"));
  std::optional<std::string> handed_back;
  asio::co_spawn(
      ctx,
      [&tx = tx, &handed_back]() -> asio::awaitable<void> {
        auto r = co_await tx.send("waiting");
        if (!r) handed_back = std::move(r.error().item);
      },
      log_failure("sender"));
  run_until_idle(ctx);
  EXPECT_FALSE(handed_back) << "the send waits for room";

  { Receiver<std::string> gone = std::move(rx); }
  run_until_idle(ctx);
  EXPECT_EQ(handed_back, "waiting");
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.try_send("late");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_closed());
  EXPECT_EQ(r.error().item, "late");
}

TEST(Channel, BoundedSendWaitsForRoomAndKeepsOrder) {
  asio::io_context ctx;
  BoundedChannel<int> ch(2);
  int sent = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          auto r = co_await ch.send(i);
          EXPECT_TRUE(r);
          ++sent;
        }
      },
      log_failure("sender"));
  run_until_idle(ctx);
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(ch.size(), 2u);

  std::vector<int> got;
  for (int round = 0; round < 5; ++round) {
    auto v = ch.try_recv();
    ASSERT_TRUE(v);
    got.push_back(*v);
    run_until_idle(ctx);  // the sender fills the freed place
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sent, 5);
}

TEST(Channel, ReceiveAllTakesEveryQueuedItemInOrderAndGivesTheRoomBack) {
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<int>(3);
  ReceivedBatch<int> batch(rx);
  EXPECT_EQ(try_receive_all(rx, batch), TryRecvError::Empty);
  // Three senders wait behind a full channel: a batch frees three places at once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(int{i}));
  int sent = 0;
  for (int i = 3; i < 6; ++i)
    asio::co_spawn(
        ctx,
        [&, i, tx = tx]() mutable -> asio::awaitable<void> {
          auto sending = tx.send(int{i});
          auto r = co_await std::move(sending);
          EXPECT_TRUE(r);
          ++sent;
        },
        log_failure("sender"));
  run_until_idle(ctx);
  EXPECT_EQ(sent, 0);

  std::vector<int> got;
  auto drain = [&] {
    while (!batch.empty()) {
      got.push_back(batch.front());
      batch.pop_front();
    }
  };
  ASSERT_EQ(try_receive_all(rx, batch), std::nullopt);
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(rx.size(), 0u);
  drain();
  run_until_idle(ctx);
  EXPECT_EQ(sent, 3);
  ASSERT_EQ(try_receive_all(rx, batch), std::nullopt);
  drain();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(tx.fill().taken, 6u);

  ASSERT_TRUE(tx.try_send(6));
  {
    auto last = std::move(tx);  // the senders the coroutines held are gone already
  }
  ASSERT_EQ(try_receive_all(rx, batch), std::nullopt);  // what was queued still comes
  drain();
  EXPECT_EQ(got.back(), 6);
  EXPECT_EQ(try_receive_all(rx, batch), TryRecvError::Closed);
  EXPECT_TRUE(batch.empty());
}

// Each receive frees the weight of the item it takes, oldest first, across the array's wrap and
// growth; an item whose construction throws leaves neither an item nor a weight behind.
TEST(Channel, EachReceiveFreesItsOwnItemsWeight) {
  struct Item {
    explicit Item(int v) : value(v) {
      if (v < 0) throw std::runtime_error("refused");
    }
    int value;
  };
  detail::ChannelCore<Item> core(16, 1000);
  core.add_sender();
  core.add_receiver();
  std::deque<std::pair<int, std::size_t>> queued;  // value, weight
  std::size_t weight = 0;
  int next = 0;
  auto send = [&](std::size_t w) {
    ASSERT_TRUE(core.try_emplace(w, next));
    queued.emplace_back(next++, w);
    weight += w;
  };
  auto receive = [&] {
    auto got = core.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, queued.front().first);
    weight -= queued.front().second;
    queued.pop_front();
  };
  for (std::size_t w : {7, 1, 30}) send(w);
  receive();                                            // the array now wraps as it fills
  for (std::size_t w : {2, 50, 3, 100, 5, 9}) send(w);  // past the first array
  EXPECT_EQ(core.fill().weight, weight);
  EXPECT_THROW((void)core.try_emplace(4, -1), std::runtime_error);
  EXPECT_EQ(core.fill().weight, weight);
  EXPECT_EQ(core.fill().size, queued.size());
  // Over the budget until the heavy ones ahead of it are taken.
  EXPECT_EQ(core.try_emplace(900, next).error(), TrySendError<Item>::Kind::Full);
  while (!queued.empty()) {
    receive();
    EXPECT_EQ(core.fill().weight, weight);
  }
  send(900);
  receive();
  EXPECT_EQ(core.fill().weight, 0u);
}

TEST(Channel, ReceiveAllFreesABudgetedChannelsWholeWeight) {
  auto [tx, rx] = budgeted_channel<std::string>(8, 100);
  ASSERT_TRUE(tx.try_send_weighing(std::string("a"), 60));
  ASSERT_TRUE(tx.try_send_weighing(std::string("b"), 40));
  EXPECT_FALSE(tx.try_send_weighing(std::string("c"), 10));  // over the budget
  ReceivedBatch<std::string> batch(rx);
  ASSERT_EQ(try_receive_all(rx, batch), std::nullopt);
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(tx.fill().weight, 0u);
  EXPECT_TRUE(tx.try_send_weighing(std::string("c"), 100));
  EXPECT_EQ(batch.front(), "a");
  batch.pop_front();
  EXPECT_EQ(batch.front(), "b");
  batch.pop_front();
  // The spent array goes back with the next batch, the queued item comes out.
  ASSERT_EQ(try_receive_all(rx, batch), std::nullopt);
  EXPECT_EQ(batch.front(), "c");
}

TEST(Channel, CancelledReceiveLeavesItemInChannel) {
  asio::io_context ctx;
  CancellationToken stop;
  stop.cancel();
  int received = 0;
  int cancelled = 0;
  for (int round = 0; round < 64; ++round) {
    BoundedChannel<int> ch(1);
    ASSERT_TRUE(ch.try_send(round));
    auto ev = block_on(ctx, select(ch.recv(), stop.cancelled()));
    if (std::holds_alternative<Received<int>>(ev)) {
      ++received;
      EXPECT_EQ(std::get<Received<int>>(ev).value, round);
      EXPECT_EQ(ch.try_recv().error(), TryRecvError::Empty);
    } else {
      ++cancelled;
      auto left = ch.try_recv();
      ASSERT_TRUE(left) << "a losing receive must not consume the item";
      EXPECT_EQ(*left, round);
    }
  }
  // Both branches are ready at once; the random start lets each win sometimes.
  EXPECT_GT(received, 0);
  EXPECT_GT(cancelled, 0);
}

// A queue that took one burst and then fell silent holds no array (its items' weights are kept in
// it); one that keeps refilling keeps its array but for a few give-backs, ever further apart; items
// keep their order through every give-back and regrowth.
TEST(Channel, QueueGivesBackABurstsArrayButKeepsOneThatRefills) {
  detail::ChannelCore<std::string> core(64, 1 << 20);
  core.add_sender();
  core.add_receiver();
  int next_in = 0, next_out = 0;
  auto fill_and_drain = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(core.try_send(std::to_string(next_in++), 10));
    for (int i = 0; i < n; ++i) ASSERT_EQ(core.try_recv().value(), std::to_string(next_out++));
  };
  fill_and_drain(3);
  EXPECT_EQ(core.queue.capacity(), 4u);  // the first array stays
  fill_and_drain(10);
  EXPECT_EQ(core.queue.capacity(), 0u);
  EXPECT_EQ(core.weight_queued, 0u);

  int given = 0;
  for (int round = 0; round < 1000; ++round) {
    fill_and_drain(10);
    if (core.queue.capacity() == 0) ++given;
  }
  EXPECT_EQ(given, 8);  // at the 2nd, 6th, 14th ... 510th fill after the first give-back
  EXPECT_EQ(core.queue.capacity(), 16u);
}

TEST(Channel, ManyProducersAndConsumersOnThreadPool) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 500;
  asio::thread_pool pool(4);
  auto [tx, rx] = bounded_channel<int>(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::atomic<int> finished_consumers{0};
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        asio::make_strand(pool),
        [tx = tx, p]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) {
            auto r = co_await tx.send(p * kPerProducer + i);
            EXPECT_TRUE(r);
          }
        },
        log_failure("producer"));
  }
  { Sender<int> drop = std::move(tx); }
  for (int c = 0; c < kConsumers; ++c) {
    asio::co_spawn(
        asio::make_strand(pool),
        [&, rx = rx]() mutable -> asio::awaitable<void> {
          while (auto v = co_await rx.recv()) {
            sum += *v;
            ++count;
          }
          ++finished_consumers;
        },
        log_failure("consumer"));
  }
  { Receiver<int> drop = std::move(rx); }
  pool.join();
  constexpr int kTotal = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), kTotal);
  EXPECT_EQ(sum.load(), static_cast<long>(kTotal) * (kTotal - 1) / 2);
  EXPECT_EQ(finished_consumers.load(), kConsumers);
}

}  // namespace
}  // namespace parlanx::rt
