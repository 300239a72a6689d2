// A link's inbound stream waiting for its next item under the drain and the token, for each kind
// of stream: the budgeted queue, the two channels of in-memory links, and a stream that only
// knows next() (served by the base class through a select).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fabric/datapath/link.h"
#include "rt/spawn.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::datapath::testing {
namespace {

// A stream with nothing but next() and close(): it gets the base class's other forms.
class PlainInbound final : public LinkInbound {
 public:
  explicit PlainInbound(rt::Receiver<proto::Message> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<InboundItem>> next() override {
    auto got = co_await rx_.recv();
    if (!got) co_return std::nullopt;
    co_return InboundItem(std::move(*got));
  }
  void close() override { rx_.close(); }

 private:
  rt::Receiver<proto::Message> rx_;
};

enum class InboundKind { Queue, Messages, Responses, Plain };
constexpr InboundKind kInboundKinds[] = {InboundKind::Queue, InboundKind::Messages,
                                         InboundKind::Responses, InboundKind::Plain};

const char* inbound_kind_name(InboundKind k) {
  switch (k) {
    case InboundKind::Queue:
      return "queue";
    case InboundKind::Messages:
      return "messages";
    case InboundKind::Responses:
      return "responses";
    case InboundKind::Plain:
      return "plain";
  }
  return "?";
}

// One inbound stream and its producer's end.
struct InboundSource {
  std::unique_ptr<LinkInbound> inbound;
  std::function<bool(std::string)> push;  // queues a publication at once; false without room
  std::function<void()> end;              // the producer goes: the stream ends once drained
};

template <class T, class Wrap>
InboundSource channel_inbound_source(std::unique_ptr<LinkInbound> (*make)(rt::Receiver<T>),
                                     Wrap wrap) {
  auto [tx, rx] = rt::bounded_channel<T>(16);
  auto sender = std::make_shared<std::optional<rt::Sender<T>>>(std::move(tx));
  return {make(std::move(rx)),
          [sender, wrap](std::string payload) {
            return *sender && (*sender)->try_send(wrap(publish("x", payload))).has_value();
          },
          [sender] { sender->reset(); }};
}

std::unique_ptr<LinkInbound> plain_inbound(rt::Receiver<proto::Message> rx) {
  return std::make_unique<PlainInbound>(std::move(rx));
}

InboundSource make_inbound_source(InboundKind kind) {
  auto as_message = [](proto::Message m) { return m; };
  switch (kind) {
    case InboundKind::Queue: {
      auto [writer, inbound] = make_inbound_queue(16, LinkLimits{});
      auto w = std::make_shared<std::optional<InboundWriter>>(std::move(writer));
      return {std::move(inbound),
              [w](std::string payload) {
                InboundItem item(publish("x", payload));
                return *w && (*w)->try_send(item, 1);
              },
              [w] { w->reset(); }};
    }
    case InboundKind::Messages:
      return channel_inbound_source<proto::Message>(&inbound_from_messages, as_message);
    case InboundKind::Responses:
      return channel_inbound_source<ResponseItem>(
          &inbound_from_responses, [](proto::Message m) { return ResponseItem(std::move(m)); });
    case InboundKind::Plain:
      return channel_inbound_source<proto::Message>(&plain_inbound, as_message);
  }
  return {};
}

std::string boxed_payload(const BoxedInbound& item) {
  return item && item->has_value() ? payload_of(**item) : std::string();
}

// One wait of next_boxed_until and where it landed.
struct PendingWait {
  BoxedInbound out;
  std::optional<InboundWait> ended;
};

// start_inbound_wait starts a wait on `io` and runs what is ready.
void start_inbound_wait(asio::io_context& io, LinkInbound& inbound, PendingWait& w,
                        const rt::DrainSignal& drain, const rt::CancellationToken& cancel) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto waiting = inbound.next_boxed_until(w.out, drain.started(), cancel.cancelled());
        w.ended = co_await std::move(waiting);
      },
      rt::log_failure("wait"));
  io.restart();
  io.poll();
}

// rest ends the producer and takes what the stream still holds, under flags never set.
std::vector<std::string> take_rest(asio::io_context& io, InboundSource& s) {
  s.end();
  std::vector<std::string> out;
  const rt::DrainSignal drain;
  const rt::CancellationToken cancel;
  for (;;) {
    PendingWait w;
    start_inbound_wait(io, *s.inbound, w, drain, cancel);
    if (!w.ended || !std::holds_alternative<rt::Taken>(*w.ended)) {
      ADD_FAILURE() << "a stream that has ended did not say so";
      break;
    }
    if (!std::get<rt::Taken>(*w.ended).item) {
      EXPECT_EQ(w.out, nullptr);
      break;
    }
    out.push_back(boxed_payload(w.out));
  }
  return out;
}

// What is there before the wait decides at once: a flag already set wins before anything is
// taken (the drain before the token) and leaves a queued item where it was; else a queued item
// is taken, and an ended stream says so.
TEST(LinkInboundWait, WhatIsThereAtOnceDecides) {
  const struct {
    const char* name;
    bool drain_set;
    bool cancel_set;
    bool queued;
    bool ended;
    std::size_t winner;  // in InboundWait
    const char* taken;   // the payload of the item taken, "" for none
    bool left;           // the item still there afterwards
  } kCases[] = {
      {"item queued", false, false, true, false, 0, "a", false},
      {"drain set, item queued", true, false, true, false, 1, "", true},
      {"cancel set, item queued", false, true, true, false, 2, "", true},
      {"both set, item queued", true, true, true, false, 1, "", true},
      {"ended", false, false, false, true, 0, "", false},
      {"ended, item queued", false, false, true, true, 0, "a", false},
      {"cancel set, ended", false, true, false, true, 2, "", false},
  };
  for (const InboundKind kind : kInboundKinds) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(inbound_kind_name(kind)) + ": " + c.name);
      asio::io_context io;
      InboundSource s = make_inbound_source(kind);
      rt::DrainSignal drain;
      rt::CancellationToken cancel;
      if (c.queued) {
        ASSERT_TRUE(s.push("a"));
      }
      if (c.ended) s.end();
      if (c.drain_set) drain.start();
      if (c.cancel_set) cancel.cancel();
      PendingWait w;
      w.out = std::make_unique<InboundItem>(publish("x", "stale"));
      start_inbound_wait(io, *s.inbound, w, drain, cancel);
      ASSERT_TRUE(w.ended.has_value()) << "decided without waiting";
      EXPECT_EQ(w.ended->index(), c.winner);
      EXPECT_EQ(boxed_payload(w.out), c.taken);
      if (c.winner == 0) {
        EXPECT_EQ(std::get<rt::Taken>(*w.ended).item, *c.taken != '\0');
      }
      if (*c.taken == '\0') {
        EXPECT_EQ(w.out, nullptr) << "nothing taken, nothing in the caller's place";
      }
      EXPECT_EQ(take_rest(io, s),
                c.left ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    }
  }
}

// While it waits, whichever comes first ends it: an item, the end of the stream, the drain or
// the token. A flag takes nothing: an item sent after it is the next wait's.
TEST(LinkInboundWait, WhateverComesFirstWhileWaiting) {
  enum class Event { Item, End, Drain, Cancel };
  const struct {
    const char* name;
    Event event;
    std::size_t winner;
    const char* taken;
  } kCases[] = {
      {"item", Event::Item, 0, "b"},
      {"end", Event::End, 0, ""},
      {"drain", Event::Drain, 1, ""},
      {"cancel", Event::Cancel, 2, ""},
  };
  for (const InboundKind kind : kInboundKinds) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(inbound_kind_name(kind)) + ": " + c.name);
      asio::io_context io;
      InboundSource s = make_inbound_source(kind);
      rt::DrainSignal drain;
      rt::CancellationToken cancel;
      PendingWait w;
      start_inbound_wait(io, *s.inbound, w, drain, cancel);
      ASSERT_FALSE(w.ended.has_value()) << "nothing there yet";
      switch (c.event) {
        case Event::Item:
          ASSERT_TRUE(s.push("b"));
          break;
        case Event::End:
          s.end();
          break;
        case Event::Drain:
          drain.start();
          break;
        case Event::Cancel:
          cancel.cancel();
          break;
      }
      io.restart();
      io.poll();
      ASSERT_TRUE(w.ended.has_value());
      EXPECT_EQ(w.ended->index(), c.winner);
      EXPECT_EQ(boxed_payload(w.out), c.taken);
      if (c.event == Event::End) {
        EXPECT_FALSE(std::get<rt::Taken>(*w.ended).item);
        EXPECT_EQ(w.out, nullptr);
        continue;
      }
      ASSERT_TRUE(s.push("later"));
      EXPECT_EQ(take_rest(io, s), std::vector<std::string>{"later"});
    }
  }
}

// An item and a flag that arrive together, in either order, while the stream waits: the item
// is taken by this wait or left for the next, never lost and never both. A stream that waits in
// its own queue gives the win to whichever came first.
TEST(LinkInboundWait, ItemAndFlagArrivingTogether) {
  for (const InboundKind kind : kInboundKinds) {
    for (const bool item_first : {true, false}) {
      for (const bool drain_flag : {true, false}) {
        SCOPED_TRACE(std::string(inbound_kind_name(kind)) +
                     (item_first ? ": item first" : ": flag first") +
                     (drain_flag ? ", drain" : ", cancel"));
        asio::io_context io;
        InboundSource s = make_inbound_source(kind);
        rt::DrainSignal drain;
        rt::CancellationToken cancel;
        PendingWait w;
        start_inbound_wait(io, *s.inbound, w, drain, cancel);
        ASSERT_FALSE(w.ended.has_value());
        asio::post(io, [&] {
          if (item_first) {
            ASSERT_TRUE(s.push("c"));
          }
          if (drain_flag)
            drain.start();
          else
            cancel.cancel();
          if (!item_first) {
            ASSERT_TRUE(s.push("c"));
          }
        });
        io.restart();
        io.poll();
        ASSERT_TRUE(w.ended.has_value());
        const bool taken = std::holds_alternative<rt::Taken>(*w.ended);
        EXPECT_EQ(boxed_payload(w.out), taken ? "c" : "");
        if (kind != InboundKind::Plain) {
          EXPECT_EQ(taken, item_first);
          if (!taken) {
            EXPECT_EQ(w.ended->index(), drain_flag ? 1u : 2u);
          }
        }
        EXPECT_EQ(take_rest(io, s),
                  taken ? std::vector<std::string>{} : std::vector<std::string>{"c"});
      }
    }
  }
}

// Under threads, with items sent and a flag set at the same time as the link's task waits:
// every item is taken once, in order, by the task or left in the stream.
TEST(LinkInboundWait, NoItemLostOrTakenTwiceUnderThreads) {
  constexpr int kRounds = 100;
  constexpr int kItems = 8;  // fits the stream: a send never waits
  asio::thread_pool pool(4);
  for (const InboundKind kind : kInboundKinds) {
    SCOPED_TRACE(inbound_kind_name(kind));
    for (int round = 0; round < kRounds; ++round) {
      InboundSource s = make_inbound_source(kind);
      rt::DrainSignal drain;
      rt::CancellationToken cancel;
      const bool by_drain = round % 2 == 0;
      std::vector<std::string> received;
      std::atomic<bool> done{false};
      asio::co_spawn(
          pool,
          [&]() -> asio::awaitable<void> {
            for (;;) {
              BoxedInbound item;
              auto waiting = s.inbound->next_boxed_until(item, drain.started(), cancel.cancelled());
              const InboundWait ev = co_await std::move(waiting);
              if (!std::holds_alternative<rt::Taken>(ev) || !item) break;
              received.push_back(boxed_payload(item));
            }
          },
          [&](std::exception_ptr) { done.store(true, std::memory_order_release); });
      std::thread sender([&] {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(s.push(std::to_string(i)));
      });
      std::thread stopper([&] {
        if (by_drain)
          drain.start();
        else
          cancel.cancel();
      });
      sender.join();
      stopper.join();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      ASSERT_TRUE(done.load(std::memory_order_acquire)) << "round " << round;
      asio::io_context io;
      std::vector<std::string> all = received;
      for (auto& left : take_rest(io, s)) all.push_back(std::move(left));
      std::vector<std::string> sent;
      for (int i = 0; i < kItems; ++i) sent.push_back(std::to_string(i));
      ASSERT_EQ(all, sent) << "round " << round;
    }
  }
  pool.join();
}

// A wait that takes an item from the budgeted queue gives its bytes back: a writer held back by
// the budget goes on, also when the wait was parked before the writer came.
TEST(LinkInboundWait, TakingFreesTheBudgetForAWaitingWriter) {
  asio::io_context io;
  LinkLimits limits;
  limits.inbound_byte_budget = 1;  // one item at a time
  auto [writer, inbound] = make_inbound_queue(8, limits);
  const rt::DrainSignal drain;
  const rt::CancellationToken cancel;
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          BoxedInbound item;
          auto waiting = inbound->next_boxed_until(item, drain.started(), cancel.cancelled());
          const InboundWait ev = co_await std::move(waiting);
          if (!std::holds_alternative<rt::Taken>(ev) || !item) co_return;
          got.push_back(boxed_payload(item));
        }
      },
      rt::log_failure("reader"));
  io.poll();  // the reader parks first
  bool all_sent = false;
  asio::co_spawn(
      io,
      [&, w = std::move(writer)]() mutable -> asio::awaitable<void> {
        for (const char* p : {"1", "2", "3"}) {
          auto sending = w.send_message(publish("x", p));
          if (!co_await std::move(sending)) co_return;
        }
        all_sent = true;
      },
      rt::log_failure("writer"));
  io.restart();
  io.run();
  EXPECT_TRUE(all_sent);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
}

// The inbound queue's bounds hold for a writer: with the bytes of its budget or its item
// capacity queued, a send waits (an item heavier than the whole budget goes in only into an
// empty queue) and goes in, in order, once the reader takes what holds it back; a writer
// waiting when the reader closes the queue fails, and the queue takes nothing more.
TEST(InboundQueueBudget, AWriterWaitsForRoomAndFailsOnceTheQueueIsClosed) {
  const struct {
    const char* name;
    std::size_t capacity;
    std::size_t budget;
    std::size_t first_len;  // the bytes queued first
    std::size_t next_len;   // the bytes of the send that waits
    bool close;             // the reader closes instead of taking
  } kCases[] = {
      {"the budget is full", 8, 100, 60, 50, false},
      {"the capacity is full", 1, 1000, 1, 1, false},
      {"a heavy item behind another", 8, 100, 1, 500, false},
      {"closed while it waits", 8, 100, 60, 50, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    LinkLimits limits;
    limits.inbound_byte_budget = c.budget;
    auto [writer, inbound] = make_inbound_queue(c.capacity, limits);
    InboundItem first(publish("x", "first"));
    ASSERT_TRUE(writer.try_send(first, c.first_len));
    InboundItem kept(publish("x", "next"));
    EXPECT_FALSE(writer.try_send(kept, c.next_len));
    EXPECT_EQ(payload_of(*kept), "next") << "an item refused stays the caller's";
    std::optional<bool> sent;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto sending = writer.send(InboundItem(publish("x", "next")), c.next_len);
          sent = co_await std::move(sending);
        },
        rt::log_failure("writer"));
    io.poll();
    ASSERT_FALSE(sent.has_value()) << "the send waits for room";
    if (c.close) {
      inbound->close();
      io.restart();
      io.poll();
      EXPECT_EQ(sent, std::optional<bool>(false));
      EXPECT_TRUE(writer.is_closed());
      InboundItem late(publish("x", "late"));
      EXPECT_FALSE(writer.try_send(late, 1));
      continue;
    }
    BoxedInbound got;
    ASSERT_TRUE(inbound->try_next_boxed(got));
    EXPECT_EQ(boxed_payload(got), "first");
    io.restart();
    io.poll();
    EXPECT_EQ(sent, std::optional<bool>(true));
    ASSERT_TRUE(inbound->try_next_boxed(got));
    EXPECT_EQ(boxed_payload(got), "next");
    EXPECT_FALSE(inbound->try_next_boxed(got)) << "nothing else was queued";
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
