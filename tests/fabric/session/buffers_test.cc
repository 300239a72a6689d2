// ReceiverBuffer and ProducerBuffer: the edge cases of ordering, loss and eviction, and both
// buffers against simple models over random operation sequences, serial-number wrap included;
// the set of endpoints a sent message waits for against the hash set it stands for.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fabric/session/pending_acks.h"
#include "fabric/session/producer_buffer.h"
#include "fabric/session/receiver_buffer.h"
#include "fakes.h"

namespace parlanx::fabric::session {
namespace {

using testing::data_message;
using testing::name_of;

proto::Message msg(std::uint32_t id) {
  return data_message(name_of("src"), name_of("dst"), id);
}

/// ids of released entries; a lost entry reads as -1.
std::vector<std::int64_t> ids(const ReleasedEntries& r) {
  std::vector<std::int64_t> out;
  for (const auto& e : r) out.push_back(e ? std::int64_t(e->get_message_id()) : -1);
  return out;
}

using Ids = std::vector<std::int64_t>;
using Rtx = std::vector<std::uint32_t>;

TEST(ReceiverBuffer, OrdersReleasesAndAsksForGaps) {
  ReceiverBuffer b;
  auto [r1, x1] = b.on_received_message(msg(1000));  // the first message is taken as it is
  EXPECT_EQ(ids(r1), Ids{1000});
  EXPECT_TRUE(x1.empty());
  EXPECT_EQ(b.last_sent(), 1000u);

  auto dup = b.on_received_message(msg(1000));
  EXPECT_TRUE(dup.first.empty() && dup.second.empty());

  auto [r2, x2] = b.on_received_message(msg(1003));
  EXPECT_TRUE(r2.empty());
  EXPECT_EQ(x2, (Rtx{1001, 1002}));
  EXPECT_EQ(b.len(), 3u);

  auto again = b.on_received_message(msg(1003));  // a duplicate inside the buffer
  EXPECT_TRUE(again.first.empty() && again.second.empty());

  auto [r3, x3] = b.on_received_message(msg(1006));  // past the end: two more gaps
  EXPECT_TRUE(r3.empty());
  EXPECT_EQ(x3, (Rtx{1004, 1005}));

  auto [r4, x4] = b.on_received_message(msg(1001));
  EXPECT_EQ(ids(r4), Ids{1001});
  EXPECT_EQ(b.first_entry(), 1u);
  EXPECT_EQ(ids(b.on_lost_message(1002)), (Ids{-1, 1003}));
  EXPECT_EQ(ids(b.on_received_message(msg(1005)).first), Ids{});
  EXPECT_EQ(ids(b.on_received_message(msg(1004)).first), (Ids{1004, 1005, 1006}));
  EXPECT_EQ(b.len(), 0u);  // drained: storage given back
  EXPECT_EQ(b.first_entry(), 0u);
  EXPECT_EQ(b.last_sent(), 1006u);
}

TEST(ReceiverBuffer, SerialWrapAndWindow) {
  {
    ReceiverBuffer b;
    b.on_received_message(msg(2147483647u));
    EXPECT_EQ(ids(b.on_received_message(msg(0)).first), Ids{0});
  }
  {
    ReceiverBuffer b;
    b.on_received_message(msg(2147483646u));
    auto [r, x] = b.on_received_message(msg(1));
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(x, (Rtx{2147483647u, 0}));
  }
  {
    // 2^30 + 1 or more ids ahead reads as old: dropped.
    ReceiverBuffer b;
    b.on_received_message(msg(10));
    auto [r, x] = b.on_received_message(msg(10 + (1u << 30) + 1));
    EXPECT_TRUE(r.empty() && x.empty());
    EXPECT_EQ(b.last_sent(), 10u);
  }
}

TEST(ReceiverBuffer, LostMessages) {
  {
    ReceiverBuffer b;
    b.on_received_message(msg(5));
    EXPECT_EQ(ids(b.on_lost_message(6)), Ids{-1});
    EXPECT_EQ(b.last_sent(), 6u);
    EXPECT_TRUE(b.on_lost_message(8).empty());  // not at the front: kept until reached
    EXPECT_EQ(b.num_lost(), 1u);
    // Reached in order: released behind 7, never asked for.
    EXPECT_EQ(ids(b.on_received_message(msg(7)).first), (Ids{7, -1}));
    EXPECT_TRUE(b.on_received_message(msg(10)).second == Rtx{9});
    EXPECT_EQ(b.last_sent(), 8u);
    // A loss declared for an id already released is ignored and not remembered.
    EXPECT_TRUE(b.on_lost_message(3).empty());
    EXPECT_EQ(b.num_lost(), 0u);
  }
  {
    ReceiverBuffer b;
    b.on_received_message(msg(10));
    b.on_received_message(msg(13));
    EXPECT_EQ(ids(b.on_lost_message(11)), Ids{-1});
    EXPECT_EQ(b.last_sent(), 11u);
    EXPECT_EQ(ids(b.on_received_message(msg(12)).first), (Ids{12, 13}));
  }
}

TEST(ReceiverBuffer, GapBeyondTheWindowIsALossNotAnAllocation) {
  ReceiverBuffer b(/*max_gap=*/16);
  b.on_received_message(msg(1));
  // From an empty buffer: one loss entry, then the message; nothing to ask for.
  auto [r1, x1] = b.on_received_message(msg(1000000));
  EXPECT_EQ(ids(r1), (Ids{-1, 1000000}));
  EXPECT_TRUE(x1.empty());
  EXPECT_EQ(b.len(), 0u);
  // From a waiting buffer: the held messages follow the loss entry.
  b.on_received_message(msg(1000003));  // waiting for 1000001, 1000002
  auto [r2, x2] = b.on_received_message(msg(1000100));
  EXPECT_EQ(ids(r2), (Ids{-1, 1000003, 1000100}));
  EXPECT_TRUE(x2.empty());
  EXPECT_EQ(b.last_sent(), 1000100u);
  EXPECT_EQ(b.len(), 0u);
  // Within the window, gaps are buffered as before.
  EXPECT_EQ(b.on_received_message(msg(1000110)).second.size(), 9u);
}

// The model: messages come out once each, in serial order from the first one received; an id
// is released when it was received or declared lost; each missing id is asked for once.
// A message is taken either by on_received_message alone, or, as the session's receiver takes
// it, by on_next_in_order first (the caller then releases the message itself, followed by the
// lost entries it names) and by on_received_message only when it is not next in order.
std::pair<ReleasedEntries, Rtx> receive(ReceiverBuffer& b, std::uint32_t id, bool in_order_first) {
  if (in_order_first) {
    if (auto num_lost = b.on_next_in_order(id)) {
      ReleasedEntries out;
      out.emplace_back(msg(id));
      out.resize(1 + *num_lost);
      return {std::move(out), {}};
    }
  }
  return b.on_received_message(msg(id));
}

TEST(ReceiverBuffer, MatchesModelOverRandomSequences) {
  for (const bool in_order_first : {false, true})
    for (std::uint32_t seed = 1; seed <= 16; ++seed) {
      SCOPED_TRACE(::testing::Message()
                   << "seed " << seed << (in_order_first ? ", in order first" : ""));
      std::mt19937 rng(seed);
      const std::uint64_t start = seed % 2 ? kSerialModulo - 60 : 1000;  // half of them wrap
      ReceiverBuffer b;
      std::uint64_t last = start, end = start;
      std::set<std::uint64_t> held, lost, asked;
      auto in_range = [&](std::uint64_t id) {  // ahead of last, not ahead of end
        return serial_ahead(id, last) && !serial_ahead(id, end);
      };
      auto check_release = [&](const ReleasedEntries& got) {
        Ids want;
        while (held.contains(serial_next(last)) || lost.contains(serial_next(last))) {
          last = serial_next(last);
          want.push_back(held.contains(last) ? std::int64_t(last) : -1);
          held.erase(last);
          lost.erase(last);
        }
        if (serial_ahead(last, end)) end = last;
        EXPECT_EQ(ids(got), want);
      };
      auto first = receive(b, std::uint32_t(start), in_order_first);
      ASSERT_EQ(ids(first.first), Ids{std::int64_t(start)});
      for (int step = 0; step < 400; ++step) {
        const int op = int(rng() % 10);
        if (op < 8) {
          // A message somewhere from a little behind to a little past the end.
          const std::uint64_t id = (last + kSerialModulo - 3 + rng() % 12) % kSerialModulo;
          auto [rel, rtx] = receive(b, std::uint32_t(id), in_order_first);
          Rtx want_rtx;
          if (serial_ahead(id, last) && !held.contains(id)) {
            if (serial_ahead(id, end)) {
              for (std::uint64_t x = serial_next(end); x != id; x = serial_next(x)) {
                want_rtx.push_back(std::uint32_t(x));
                EXPECT_TRUE(asked.insert(x).second) << "asked twice for " << x;
              }
              end = id;
            }
            held.insert(id);
          }
          EXPECT_EQ(rtx, want_rtx);
          check_release(rel);
        } else {
          // The owner declares a missing id lost.
          std::vector<std::uint64_t> missing;
          for (std::uint64_t x = serial_next(last); in_range(x); x = serial_next(x))
            if (!held.contains(x) && !lost.contains(x)) missing.push_back(x);
          if (missing.empty()) continue;
          const std::uint64_t id = missing[rng() % missing.size()];
          lost.insert(id);
          check_release(b.on_lost_message(std::uint32_t(id)));
        }
        ASSERT_EQ(b.last_sent(), std::uint32_t(last));
        if (b.len() == 0) {
          EXPECT_EQ(b.first_entry(), 0u);
        }
      }
    }
}

TEST(ProducerBuffer, EvictsTheOldest) {
  auto b = ProducerBuffer::with_capacity(512);
  EXPECT_TRUE(b.messages_in_order().empty());
  EXPECT_FALSE(b.get(1).has_value());
  for (std::uint32_t i = 1; i <= 513; ++i) b.push(msg(i));
  EXPECT_FALSE(b.get(1).has_value());
  EXPECT_TRUE(b.get(2).has_value());
  EXPECT_EQ(b.write_pos(), 1u);
  for (std::uint32_t i = 514; i <= 600; ++i) b.push(msg(i));
  auto all = b.messages_in_order();
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.front().get_message_id(), 89u);
  EXPECT_EQ(all.back().get_message_id(), 600u);
  b.push(msg(1));  // evicted before: stored again as the newest
  EXPECT_EQ(b.messages_in_order().back().get_message_id(), 1u);
}

TEST(ProducerBuffer, KeepsFirstCopyAndFirstDestination) {
  auto b = ProducerBuffer::with_capacity(4);
  b.push(data_message(name_of("src"), name_of("first"), 7, "one"));
  b.push(data_message(name_of("src"), name_of("second"), 7, "two"));
  b.push(data_message(name_of("src"), name_of("second"), 8, "three"));
  EXPECT_EQ(testing::blob_text(*b.get(7)), "one");
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.write_pos(), 2u);
  EXPECT_EQ(b.destination(), name_of("first"));
  EXPECT_EQ(ProducerBuffer::with_capacity(0).capacity(), 1u);
}

TEST(ProducerBuffer, MatchesModelOverRandomSequences) {
  // Pushes, erasures and lookups against a ring of slots written in turn, the way the buffer
  // works. The messages differ in payload and metadata from push to push, so that a slot
  // that held one message and then holds another is seen to hold exactly the new one.
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::size_t cap = 1 + rng() % 16;
    auto b = ProducerBuffer::with_capacity(cap);
    std::vector<std::optional<std::pair<std::uint32_t, proto::Message>>> ring(cap);
    std::size_t pos = 0;
    auto stored = [&](std::uint32_t id) {
      return std::find_if(ring.begin(), ring.end(),
                          [id](const auto& e) { return e && e->first == id; });
    };
    for (int step = 0; step < 400; ++step) {
      const std::uint32_t id = rng() % 40;
      if (rng() % 4 == 0) {
        b.erase(id);
        if (auto it = stored(id); it != ring.end()) it->reset();
      } else {
        proto::Message m = data_message(name_of("src"), name_of("dst"), id,
                                        std::string(rng() % 3, 'x') + std::to_string(step));
        for (std::uint32_t k = rng() % 3; k > 0; --k)
          m.insert_metadata("k" + std::to_string(k), std::to_string(step));
        std::optional<std::uint32_t> expected_evicted;
        if (stored(id) == ring.end()) {
          if (ring[pos]) expected_evicted = ring[pos]->first;
          ring[pos].emplace(id, m);
          pos = (pos + 1) % cap;
        }
        const auto evicted = rng() % 2 == 0 ? b.push(std::as_const(m)) : b.push(std::move(m));
        EXPECT_EQ(evicted, expected_evicted);
      }
      std::vector<std::uint32_t> want;
      for (std::size_t k = 0; k < cap; ++k)
        if (const auto& e = ring[(pos + k) % cap]) want.push_back(e->first);
      ASSERT_EQ(b.size(), want.size());
      ASSERT_EQ(b.write_pos(), pos);
      std::vector<std::uint32_t> got;
      for (const auto& m : b.messages_in_order()) got.push_back(m.get_message_id());
      ASSERT_EQ(got, want);
      const std::uint32_t probe = rng() % 40;
      auto it = stored(probe);
      EXPECT_EQ(b.contains(probe), it != ring.end());
      auto copy = b.get(probe);
      ASSERT_EQ(copy.has_value(), it != ring.end());
      if (copy) {
        EXPECT_EQ(*copy, (*it)->second);
      }
    }
  }
}

// The endpoints a message waits for are walked (to retransmit to each, to list who has not
// acknowledged) in the order of a hash set filled in the same order, for one endpoint or many.
TEST(PendingAcks, MatchesHashSetOverRandomSequences) {
  auto endpoint = [](std::uint32_t k) {
    proto::EncodedName e{k * 0x9E3779B97F4A7C15ull, k, k + 1, std::nullopt};
    if (k % 3 == 0) e.name_id = proto::NameId{k, k * 7};
    return e;
  };
  auto walk = [](const PendingAcks& a) {
    std::vector<proto::EncodedName> out;
    a.for_each([&](const proto::EncodedName& e) { out.push_back(e); });
    return out;
  };
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    PendingAcks acks;
    std::unordered_set<proto::EncodedName, EncodedNameHash> model;
    // A message's endpoints are all added before any is erased.
    const std::uint32_t added = 1 + rng() % (seed <= 4 ? 2 : 20);
    for (std::uint32_t k = 0; k < added; ++k) {
      const auto e = endpoint(rng() % 24);
      acks.insert(e);
      model.insert(e);
      ASSERT_EQ(walk(acks), std::vector<proto::EncodedName>(model.begin(), model.end()));
    }
    while (!model.empty()) {
      const auto e = endpoint(rng() % 24);
      EXPECT_EQ(acks.contains(e), model.contains(e));
      acks.erase(e);
      model.erase(e);
      EXPECT_EQ(acks.size(), model.size());
      EXPECT_EQ(acks.empty(), model.empty());
      ASSERT_EQ(walk(acks), std::vector<proto::EncodedName>(model.begin(), model.end()));
    }
  }
}

}  // namespace
}  // namespace parlanx::fabric::session
