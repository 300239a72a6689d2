#include "rt/receive_into.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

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

}  // namespace
}  // namespace parlanx::rt
