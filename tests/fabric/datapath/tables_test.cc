// The routing tables: the slot pool and connection table, the subscription table, the
// forwarder's connection drop, the control-plane listings, the peer forwarder's pending
// acknowledgements and the remote subscription state; and the datapath's error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fabric/datapath/error_payload.h"
#include "fabric/datapath/forwarder.h"
#include "fabric/datapath/peer_forwarder.h"
#include "log/capture.h"
#include "rt/spawn.h"

namespace parlanx::fabric::datapath {
namespace {

namespace asio = boost::asio;

// Keeps only the first half of the new channel pair. The other half dies with the temporary at the
// end of the statement, so these records serve the tables' bookkeeping and are not meant to carry
// a message. The default kind is Local, which tests rely on when they call it bare.
DataplaneConnection record(ConnType kind = ConnType::Local) {
  return DataplaneConnection(ClientChannel{rt::bounded_channel<proto::Message>(1).first}, kind);
}
// Each call allocates a record of its own, so two handles never compare equal. That lets a test
// tell by pointer which record a slot holds.
ConnectionHandle handle() {
  return std::make_shared<const DataplaneConnection>(record());
}

// Returns the ids in the order the pool iterates, without sorting. Tests compare whole vectors, so
// they pin the positions as well as the members.
std::vector<std::uint64_t> walk(const Pool& p) {
  std::vector<std::uint64_t> out;
  for (const auto& [id, c] : p.iter()) out.push_back(id);
  return out;
}

// Organisation and namespace are fixed, so two names differ only by agent and optional id. Without
// an id the name is left as from_strings built it; when used in a lookup such a name matches
// subscribers under any id, while name("x", 7) matches only those under 7.
proto::Name name(std::string_view agent, std::optional<proto::Id128> id = std::nullopt) {
  auto n = proto::Name::from_strings("org", "ns", agent);
  if (id) n.set_id(*id);
  return n;
}

TEST(Pool, IdsAreDenseAndReusedLastFreedFirst) {
  auto p = Pool::with_capacity(4);
  // The capacity of 4 is no limit: the fifth insert succeeds and gets id 4.
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(p.insert(handle()), i);
  EXPECT_TRUE(p.remove(1));
  EXPECT_TRUE(p.remove(3));
  // A failed removal must not free the id again. Were 3 put on the free list twice, the two
  // inserts below would both get 3 and the second would land on a live slot.
  EXPECT_FALSE(p.remove(3));
  // Ids 1 and 3 were freed in that order, so they come back as 3, then 1. With none left to reuse,
  // the next insert opens slot 5.
  EXPECT_EQ(p.insert(handle()), 3u);
  EXPECT_EQ(p.insert(handle()), 1u);
  EXPECT_EQ(p.insert(handle()), 5u);
  EXPECT_FALSE(p.get(99));
}

TEST(Pool, WalkOrderAndInsertAt) {
  auto p = Pool::with_capacity(4);
  for (int i = 0; i < 4; ++i) p.insert(handle());
  p.remove(1);
  // Removing 1 from 0, 1, 2, 3 moves the last entry into the gap instead of shifting the rest,
  // hence 0, 3, 2. The position changes but the id does not, so an id held elsewhere stays good.
  EXPECT_EQ(walk(p), (std::vector<std::uint64_t>{0, 3, 2}));
  p.remove(2);  // the last position: nothing moves
  EXPECT_EQ(walk(p), (std::vector<std::uint64_t>{0, 3}));

  auto q = Pool::with_capacity(1);
  // Slot 5 of an empty pool forces growth to six slots, 0 to 5, of which five stay empty. The walk
  // must pass over those and give only 5.
  q.insert_at(5, handle());
  EXPECT_EQ(q.num_slots(), 6u);
  EXPECT_EQ(walk(q), std::vector<std::uint64_t>{5});
  EXPECT_EQ(q.insert(handle()), 6u) << "slots left empty by insert_at are not handed out";
  auto replacement = handle();
  // Writing to an occupied slot replaces the record in place: 5 keeps its position ahead of 6 and
  // is not listed twice.
  q.insert_at(5, replacement);
  EXPECT_EQ(q.get(5), replacement);
  EXPECT_EQ(walk(q), (std::vector<std::uint64_t>{5, 6}));

  auto r = Pool::with_capacity(1);
  for (int i = 0; i < 3; ++i) r.insert(handle());
  // Freeing 2 puts it on the free list, and filling the slot by insert_at leaves that entry
  // behind. The next insert therefore has to check that a listed slot is really empty, or it would
  // overwrite the live record in 2.
  r.remove(2);
  r.insert_at(2, handle());
  EXPECT_EQ(r.insert(handle()), 3u) << "the stale free entry 2 is skipped";
}

TEST(ConnectionTable, SnapshotsAndKindChanges) {
  ConnectionTable t;
  const auto id = t.insert(record(ConnType::Remote));
  // Both the record and the whole pool are taken before the changes, to show that writers put new
  // objects in place and do not alter the ones readers already hold.
  auto before = t.get(id);
  auto old_snapshot = t.snapshot();
  EXPECT_TRUE(t.set_conn_type(id, ConnType::Edge));
  EXPECT_EQ(before->connection_type(), ConnType::Remote) << "a holder keeps the old record";
  EXPECT_EQ(t.get(id)->connection_type(), ConnType::Edge);
  EXPECT_TRUE(t.remove(id));
  EXPECT_FALSE(t.remove(id));
  EXPECT_FALSE(t.set_conn_type(id, ConnType::Peer));
  // The table has since changed the record's kind and removed it, yet the snapshot taken first
  // still lists the id, because each write publishes another pool.
  EXPECT_EQ(walk(*old_snapshot), std::vector<std::uint64_t>{id}) << "an older walk still sees it";
}

// A reader keeps the snapshot it loaded for the lookups after it, and loads the table's current
// one again as soon as a writer has changed it: a lookup through it never answers from a stale
// snapshot, and a released reader keeps nothing alive.
TEST(SnapshotCell, ReaderFollowsEveryStoreAndReleasesWhatItHeld) {
  SnapshotCell<int> cell(std::make_shared<const int>(1));
  SnapshotCell<int>::Reader reader;
  // The address is kept, not just the value: a reload of an equal number would pass a comparison
  // of values, while the same address shows that the same object is being read.
  const int* first = &reader.get(cell);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(&reader.get(cell), first) << "unchanged: the same snapshot, not loaded again";
  // A weak pointer watches the snapshot without owning it. After the next store the cell no longer
  // refers to it, so whether it has expired tells whether the reader still does.
  std::weak_ptr<const int> old = cell.load();
  cell.store(std::make_shared<const int>(2));
  EXPECT_FALSE(old.expired()) << "held by the reader until its next lookup";
  EXPECT_EQ(reader.get(cell), 2);
  EXPECT_TRUE(old.expired()) << "the lookup let the old snapshot go";
  std::weak_ptr<const int> current = cell.load();
  cell.store(std::make_shared<const int>(3));
  EXPECT_FALSE(current.expired());
  // Without another lookup, release is the only way for the reader to let go of the snapshot
  // holding 2. An idle reader that is not released would keep an outdated snapshot in memory.
  reader.release();
  EXPECT_FALSE(reader.holds());
  EXPECT_TRUE(current.expired()) << "released: nothing held";
  EXPECT_EQ(reader.get(cell), 3);

  SnapshotCell<int> other(std::make_shared<const int>(7));
  EXPECT_EQ(reader.get(other), 7) << "another cell at the same version is loaded, not mistaken";
  EXPECT_EQ(reader.get(cell), 3);
}

TEST(SnapshotCell, ReaderOnAnotherThreadSeesEachStoreInOrder) {
  constexpr int kStores = 20000;
  SnapshotCell<int> cell(std::make_shared<const int>(0));
  std::atomic<bool> done{false};
  // The stored values rise by one each time, so a value lower than the one read before can only
  // mean an older snapshot.
  std::thread writer([&] {
    for (int i = 1; i <= kStores; ++i) cell.store(std::make_shared<const int>(i));
    done = true;
  });
  SnapshotCell<int>::Reader reader;
  int last = 0;
  bool ordered = true;
  // How often this loop runs depends on scheduling, possibly not at all if the writer finishes
  // first. The checks after the join hold in either case.
  while (!done) {
    const int seen = reader.get(cell);
    // Equal values and gaps are both fine, since the reader may look twice between stores or miss
    // several. Only a step backwards clears the flag, and once cleared it stays so.
    ordered = ordered && seen >= last;
    last = seen;
  }
  // Joining puts every store before the last lookup, which is why that one can demand the exact
  // final value.
  writer.join();
  EXPECT_TRUE(ordered) << "a reader never goes back to an older snapshot";
  EXPECT_EQ(reader.get(cell), kStores) << "once the writer is done, its last store";
}

TEST(ConnectionTable, FindThroughAReaderFollowsInsertsRemovalsAndKindChanges) {
  ConnectionTable t;
  ConnectionTable::Reader reader;
  // The lookup on the empty table also leaves the reader holding an empty snapshot, so the next
  // lookup succeeds only if the reader notices the insert.
  EXPECT_EQ(t.find(0, reader), nullptr);
  const auto id = t.insert(record(ConnType::Remote));
  ASSERT_NE(t.find(id, reader), nullptr) << "inserted after the reader's first lookup";
  EXPECT_EQ(t.find(id, reader)->connection_type(), ConnType::Remote);
  EXPECT_TRUE(t.set_conn_type(id, ConnType::Edge));
  EXPECT_EQ(t.find(id, reader)->connection_type(), ConnType::Edge);
  // The handle from get is a temporary, so only the table and the reader can own the record from
  // here on.
  std::weak_ptr<const DataplaneConnection> removed = t.get(id);
  EXPECT_TRUE(t.remove(id));
  // Slot id still exists but is empty, unlike id + 1 below, which lies beyond the slots. Both have
  // to give a null pointer, the second through a bounds check.
  EXPECT_EQ(t.find(id, reader), nullptr);
  EXPECT_EQ(t.find(id + 1, reader), nullptr) << "past the last slot";
  reader.release();
  EXPECT_TRUE(removed.expired()) << "no reader keeps a removed record alive once released";
}

TEST(SubscriptionTable, MatchOneThroughAReaderFollowsTheTable) {
  SubscriptionTable t;
  SubscriptionTable::Reader reader;
  // Asking before anything is subscribed makes the reader load the empty table, so the answer 4
  // after the add proves that it reloaded.
  EXPECT_FALSE(t.match_one(name("r"), kNoConnection, kAllKinds, reader));
  t.add_subscription(name("r"), 4, ConnType::Local, 1);
  EXPECT_EQ(*t.match_one(name("r"), kNoConnection, kAllKinds, reader), 4u);
  EXPECT_FALSE(t.match_one(name("r"), 4, kAllKinds, reader)) << "never back to the sender";
  t.add_subscription(name("r"), 5, ConnType::Local, 2);
  // A set is used because the test does not fix which subscriber comes first. Four lookups over
  // two subscribers go round twice, enough for both to turn up.
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 4; ++i)
    seen.insert(*t.match_one(name("r"), kNoConnection, kAllKinds, reader));
  EXPECT_EQ(seen, (std::set<std::uint64_t>{4, 5})) << "round robin as without a reader";
  // Whatever place the rotation had reached, it must now fall on the one subscriber left. Three
  // lookups in a row make sure that no turn still points at connection 4.
  ASSERT_TRUE(t.remove_subscription(name("r"), 4, ConnType::Local, 1));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(*t.match_one(name("r"), kNoConnection, kAllKinds, reader), 5u);
  // Removing the connection takes its subscriptions along without naming them, so the name has no
  // subscriber left and the lookup fails.
  ASSERT_TRUE(t.remove_connection(5, ConnType::Local));
  EXPECT_FALSE(t.match_one(name("r"), kNoConnection, kAllKinds, reader));
}

// match_sole finds what match_all finds, told through a reader: the connection when it is the
// only one, none when there are more, and match_all's error when there is none.
TEST(SubscriptionTable, MatchSoleAgreesWithMatchAll) {
  SubscriptionTable t;
  SubscriptionTable::Reader reader;
  t.add_subscription(name("x"), 1, ConnType::Local, 1);
  t.add_subscription(name("x"), 2, ConnType::Local, 2);
  t.add_subscription(name("x", 7), 3, ConnType::Remote, 3);
  t.add_subscription(name("y"), 4, ConnType::Peer, 4);
  // The flags go by connection kind, Local first and Remote second.
  const ConnKinds local_only{true, false, false, false};
  const ConnKinds none{false, false, false, false};
  const struct {
    proto::Name name;
    std::uint64_t incoming;
    ConnKinds kinds;
  } cases[] = {
      {name("x"), kNoConnection, kAllKinds},  // many
      {name("x"), 1, local_only},             // one left once the sender is left out
      {name("x", 7), kNoConnection, kAllKinds},
      {name("x", 8), kNoConnection, kAllKinds},  // no such id
      {name("x"), kNoConnection, none},
      {name("y"), 4, kAllKinds},  // only the sender
      {name("z"), kNoConnection, kAllKinds},
  };
  // match_sole has three outcomes: an error, a connection, or success without a connection. For x
  // from nowhere match_all gives 1, 2 and 3, so the sole answer is empty; for x sent by 1 with
  // only Local allowed it gives just 2, so the answer is 2.
  for (const auto& c : cases) {
    const auto all = t.match_all(c.name, c.incoming, c.kinds);
    const auto sole = t.match_sole(c.name, c.incoming, c.kinds, reader);
    // This has to stop the test on a mismatch, because the code below reads either both errors or
    // both values.
    ASSERT_EQ(sole.has_value(), all.has_value()) << c.name.to_string();
    if (!all) {
      EXPECT_EQ(sole.error().text(), all.error().text());
      continue;
    }
    if (all->size() == 1)
      EXPECT_EQ(*sole, std::optional<std::uint64_t>(all->front())) << c.name.to_string();
    else
      EXPECT_EQ(*sole, std::nullopt) << c.name.to_string();
  }
  // The reader follows the table's changes.
  ASSERT_TRUE(t.remove_subscription(name("x"), 1, ConnType::Local, 1));
  // Connection 3 is named as the sender but is Remote, so local_only leaves it out anyway. Of the
  // Local subscribers 1 is gone and 2 remains; adding 5 then makes two and the answer becomes
  // empty.
  EXPECT_EQ(*t.match_sole(name("x"), 3, local_only, reader), std::optional<std::uint64_t>(2));
  t.add_subscription(name("x"), 5, ConnType::Local, 5);
  EXPECT_EQ(*t.match_sole(name("x"), 3, local_only, reader), std::nullopt);
}

// match_sole with a memo answers as a fresh lookup whatever it kept: the same question again,
// another name, sender or kinds, the table written in between (the reader let go of or not),
// and another table of the same version asked with the same memo.
TEST(SubscriptionTable, MatchSoleMemoAnswersAsAFreshLookup) {
  SubscriptionTable t;
  SubscriptionTable::Reader reader;
  SubscriptionTable::SoleMatch memo;
  t.add_subscription(name("x"), 1, ConnType::Local, 1);
  t.add_subscription(name("y", 7), 2, ConnType::Local, 2);
  const ConnKinds remote_only{false, true, false, false};
  using Answer = std::optional<std::optional<std::uint64_t>>;  // outer nullopt: an error
  const Answer none = std::nullopt;
  // The typed empty optional gives an outer optional that holds an empty inner one: success, but
  // more than one match. A plain nullopt here would empty the outer one and mean an error, as in
  // none.
  const Answer many = std::optional<std::uint64_t>{};
  auto one = [](std::uint64_t c) { return Answer(std::optional<std::uint64_t>(c)); };
  // The rows share one table, reader and memo and run in order, so each answer rests on the
  // changes before it. Subscriber 3 joins 1 on x, giving many; 1 leaves, giving 3; then 3 is
  // dropped, giving an error. Moving a row changes what later rows should expect.
  const struct {
    std::function<void()> change;
    proto::Name name;
    std::uint64_t incoming;
    ConnKinds kinds;
    Answer want;
  } steps[] = {
      {{}, name("x"), kNoConnection, kAllKinds, one(1)},
      {{}, name("x"), kNoConnection, kAllKinds, one(1)},  // kept
      {{}, name("x"), 1, kAllKinds, none},                // only the sender
      {{}, name("x"), kNoConnection, remote_only, none},
      {{}, name("x"), kNoConnection, kAllKinds, one(1)},
      {{}, name("y", 7), kNoConnection, kAllKinds, one(2)},
      {{}, name("x"), kNoConnection, kAllKinds, one(1)},
      {[&] { t.add_subscription(name("x"), 3, ConnType::Local, 3); }, name("x"), kNoConnection,
       kAllKinds, many},
      {[&] { ASSERT_TRUE(t.remove_subscription(name("x"), 1, ConnType::Local, 1)); }, name("x"),
       kNoConnection, kAllKinds, one(3)},
      {[&] { reader.release(); }, name("x"), kNoConnection, kAllKinds, one(3)},
      {[&] {
         reader.release();
         ASSERT_TRUE(t.remove_connection(3, ConnType::Local));
       },
       name("x"), kNoConnection, kAllKinds, none},
  };
  // The index is kept for the failure message, since several rows ask the same question and the
  // name alone would not say which one failed.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    // A row without a change holds an empty std::function, which tests false. An ASSERT that fails
    // inside a change returns only from that lambda, so the lookup below still runs and reports
    // the step as well.
    if (s.change) s.change();
    const auto got = t.match_sole(s.name, s.incoming, s.kinds, reader, memo);
    ASSERT_EQ(got.has_value(), s.want.has_value()) << "step " << i;
    if (got) {
      EXPECT_EQ(*got, *s.want) << "step " << i;
    }
  }
  // Two tables at the same version: what one answered does not answer for the other.
  SubscriptionTable a, b;
  // Each table gets exactly one add, so their histories are equally long and only the table's
  // identity can tell them apart. The memo must not return 8 when b is asked, although name,
  // sender and kinds are the same.
  a.add_subscription(name("x"), 8, ConnType::Local, 8);
  b.add_subscription(name("x"), 9, ConnType::Local, 9);
  SubscriptionTable::Reader ra, rb;
  EXPECT_EQ(*a.match_sole(name("x"), kNoConnection, kAllKinds, ra, memo),
            std::optional<std::uint64_t>(8));
  EXPECT_EQ(*b.match_sole(name("x"), kNoConnection, kAllKinds, rb, memo),
            std::optional<std::uint64_t>(9));
}

// Mend: a dropped connection's id is handed out again only after its subscriptions are gone;
// no subscription can be added for it in between.
TEST(Forwarder, DroppedIdIsReusedOnlyWithoutItsSubscriptions) {
  Forwarder f;
  const auto id = f.add_connection(record(), std::nullopt);
  // One name has a single id and the other has two, so that the drop below can be seen to group
  // the ids by name.
  ASSERT_TRUE(f.add_subscription(name("x"), id, ConnType::Local, 1));
  ASSERT_TRUE(f.add_subscription(name("y"), id, ConnType::Local, 2));
  ASSERT_TRUE(f.add_subscription(name("y"), id, ConnType::Local, 3));

  // Stops the drop halfway: the record is out of the connection table while the subscriptions of
  // id still stand. A new subscription must fail on the missing connection here, or it would
  // outlive the drop and pass to the id's next owner.
  f.connections().remove_held(id);
  EXPECT_EQ(f.add_subscription(name("z"), id, ConnType::Local, 4).error().text(),
            "connection not found: " + std::to_string(id));
  f.connections().release_held(id);

  // The connection record is already gone, yet the drop still finds the subscriptions, as they are
  // kept in a table of their own. It returns each name with the ids removed for it: x with one and
  // y with two.
  auto removed = f.on_connection_drop(id, ConnType::Local);
  ASSERT_EQ(removed.size(), 2u);
  for (const auto& [n, ids] : removed)
    EXPECT_EQ(ids.size(), n == name("y") ? 2u : 1u) << n.to_string();
  // Getting the same number back is what makes the next check meaningful: the new connection has
  // the old id and must not receive what was meant for x.
  EXPECT_EQ(f.add_connection(record(), std::nullopt), id);
  EXPECT_FALSE(f.subscriptions().match_all(name("x"), kNoConnection, kAllKinds));

  log::ScopedCapture cap;
  // An unknown connection gives an empty result and a log event instead of an error to the caller,
  // so the test has to look in the captured log for the reason.
  EXPECT_TRUE(f.on_connection_drop(77, ConnType::Remote).empty());
  auto ev = cap.find("failed to remove subscriptions for connection");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->field("e"), "connection id not found: 77");
  EXPECT_EQ(ev->field("category"), "Remote");
}

TEST(SubscriptionTable, AddRemoveAndTheFirstOrLastFlag) {
  SubscriptionTable t;
  // The flag answers whether the name's routing changed for that kind: true when an add brings the
  // first subscriber of the kind, or a removal takes the last one. Further ids or connections of
  // the same kind give false.
  EXPECT_TRUE(t.add_subscription(name("x"), 1, ConnType::Local, 10));
  // An exact repeat leaves no second record. Below, one removal each of 10, 11 and 12 is enough to
  // empty the Local side.
  EXPECT_FALSE(t.add_subscription(name("x"), 1, ConnType::Local, 10));
  EXPECT_FALSE(t.add_subscription(name("x"), 1, ConnType::Local, 11))
      << "a second id, same routing";
  EXPECT_FALSE(t.add_subscription(name("x"), 2, ConnType::Local, 12));
  EXPECT_TRUE(t.add_subscription(name("x"), 3, ConnType::Remote, 13)) << "first of its kind";

  EXPECT_FALSE(*t.remove_subscription(name("x"), 1, ConnType::Local, 10)) << "1 still holds 11";
  EXPECT_FALSE(*t.remove_subscription(name("x"), 1, ConnType::Local, 11)) << "2 remains";
  EXPECT_TRUE(*t.remove_subscription(name("x"), 2, ConnType::Local, 12));
  // Each of the four failures from here on misses at a different point: the connection, the
  // subscription id, the id within the name, and the name itself. Each has its own error, so a
  // caller can tell them apart.
  EXPECT_EQ(t.remove_subscription(name("x"), 1, ConnType::Remote, 13).error().text(),
            "connection id not found: 1")
      << "the record belongs to another connection";
  EXPECT_EQ(t.remove_subscription(name("x"), 3, ConnType::Remote, 99).error().text(),
            "subscription id not found: 99");
  EXPECT_EQ(t.remove_subscription(name("x", 5), 3, ConnType::Remote, 13).error().text(),
            "id not found: 00000000-0000-0000-0000-000000000005");
  EXPECT_TRUE(t.remove_subscription(name("nope"), 3, ConnType::Remote, 13)
                  .error()
                  .is<DataPathError::SubscriptionNotFound>());
  // Succeeds only if the four failed removals left the record alone. It is the last Remote
  // subscriber, so the flag is true, and with no subscriber of any kind left the name goes too.
  EXPECT_TRUE(*t.remove_subscription(name("x"), 3, ConnType::Remote, 13));
  EXPECT_FALSE(t.match_all(name("x"), kNoConnection, kAllKinds)) << "the key is gone";
}

// Mend: records are keyed by connection and id: id-less subscribers on two connections keep
// their own records.
TEST(SubscriptionTable, IdLessSubscribersOnTwoConnectionsKeepTheirRecords) {
  SubscriptionTable t;
  // Both connections use subscription id 0 for different names. If records were keyed by that id
  // alone, the two would collide and one of the removals would fail.
  t.add_subscription(name("x"), 1, ConnType::Local, 0);
  t.add_subscription(name("y"), 2, ConnType::Local, 0);
  EXPECT_TRUE(*t.remove_subscription(name("x"), 1, ConnType::Local, 0));
  EXPECT_TRUE(*t.remove_subscription(name("y"), 2, ConnType::Local, 0));
}

TEST(SubscriptionTable, MatchingByIdKindAndIncomingConnection) {
  SubscriptionTable t;
  t.add_subscription(name("x"), 1, ConnType::Local, 1);
  t.add_subscription(name("x"), 2, ConnType::Local, 2);
  t.add_subscription(name("x", 7), 3, ConnType::Remote, 3);
  t.add_subscription(name("x"), 4, ConnType::Peer, 4);

  // A name without an id gathers subscribers of every id, including connection 3, which subscribed
  // under id 7.
  EXPECT_EQ(*t.match_all(name("x"), kNoConnection, kAllKinds),
            (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(*t.match_all(name("x", 7), kNoConnection, kAllKinds), std::vector<std::uint64_t>{3});
  // Three filters apply together: the name matches 1 to 4, the kinds keep 1 and 2, and leaving out
  // the sender drops 1.
  EXPECT_EQ(*t.match_all(name("x"), 1, ConnKinds{true, false, false, false}),
            std::vector<std::uint64_t>{2});
  EXPECT_FALSE(t.match_all(name("x"), kNoConnection, ConnKinds{false, false, false, false}));
  // Only the 23 characters of fixed text are compared, because the encoded components of the name
  // follow the bracket.
  EXPECT_EQ(t.match_one(name("x", 8), kNoConnection, kAllKinds).error().text().substr(0, 23),
            "no matching found for [");

  // Round robin among the local subscribers, which come before the other kinds.
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 4; ++i) seen.insert(*t.match_one(name("x"), kNoConnection, kAllKinds));
  EXPECT_EQ(seen, (std::set<std::uint64_t>{1, 2}));
  // With 1 as the sender only 2 can be chosen, wherever the rotation stands after the four lookups
  // above.
  EXPECT_EQ(*t.match_one(name("x"), 1, ConnKinds{true, false, false, false}), 2u);
  SubscriptionTable only;
  only.add_subscription(name("z"), 5, ConnType::Local, 1);
  EXPECT_FALSE(only.match_one(name("z"), 5, kAllKinds)) << "never back to the sender";

  // The result lists the names the connection was subscribed to, with their ids, so the caller can
  // pass the withdrawal on. A second removal finds nothing and reports an error, not an empty
  // list.
  auto removed = t.remove_connection(3, ConnType::Remote);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ(removed->front().first.to_string(), name("x", 7).to_string());
  EXPECT_TRUE(
      t.remove_connection(3, ConnType::Remote).error().is<DataPathError::ConnectionIdNotFound>());
}

// A name its own application subscribed (Holding::Served) belongs to that connection: another
// connection's subscription of it, under any id and by any kind but a peer's link, is refused
// with nothing changed, until the serving connection lets go of every id of it.
TEST(SubscriptionTable, AServedNameIsNotTakenOver) {
  // The condition handed to add_subscription_if is true throughout, so a refusal in this test
  // comes from the holding rule alone.
  const auto live = [] { return true; };
  const auto add = [&](SubscriptionTable& t, proto::Name n, std::uint64_t conn, ConnType type,
                       std::uint64_t id, Holding holding = Holding::Shared) {
    return t.add_subscription_if(std::move(n), conn, type, id, live, holding);
  };
  // The text names the agent without an id, so the same string fits the attempts on id 7, on id 8
  // and with no id.
  const std::string kRefused =
      "subscription not recorded: org/ns/x is already served on this node by another connection";
  // Checks the error's type and its detail, not merely that the add failed. The detail has to be
  // read directly, because the display text of this error leaves it out. The error is fetched only
  // when r holds no value.
  const auto refused = [&](const DataPathResult<bool>& r) {
    const auto* e = r ? nullptr : r.error().get<DataPathError::RemoteSubscriptionAckError>();
    return e != nullptr && e->detail == kRefused;
  };

  SubscriptionTable t;
  ASSERT_TRUE(add(t, name("x", 7), 1, ConnType::Remote, 10, Holding::Served));
  EXPECT_TRUE(add(t, name("x", 7), 1, ConnType::Remote, 11, Holding::Served)) << "its own again";
  const struct {
    const char* what;
    proto::Name name;
    ConnType type;
    Holding holding;
  } kOthers[] = {
      {"a second server, same id", name("x", 7), ConnType::Remote, Holding::Served},
      {"a second server, another id", name("x", 8), ConnType::Edge, Holding::Served},
      {"a subscriber of another's name", name("x", 7), ConnType::Remote, Holding::Shared},
      {"the name without an id", name("x"), ConnType::Local, Holding::Shared},
  };
  for (const auto& c : kOthers) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(refused(add(t, c.name, 2, c.type, 20, c.holding)));
  }
  // Each row tried connection 2, so finding only 1 shows that a refused add leaves nothing behind.
  EXPECT_EQ(*t.match_all(name("x"), kNoConnection, kAllKinds), std::vector<std::uint64_t>{1})
      << "nothing of the refused ones recorded";
  EXPECT_TRUE(add(t, name("x", 7), 3, ConnType::Peer, 30)) << "a peer's route to it elsewhere";
  EXPECT_TRUE(add(t, name("y"), 2, ConnType::Remote, 21)) << "other names are free";

  // Released once the serving connection holds no id of the name any more.
  ASSERT_TRUE(t.remove_subscription(name("x", 7), 1, ConnType::Remote, 10));
  // Connection 1 registered x under ids 10 and 11. With 10 gone it still serves the name through
  // 11, so the same attempt fails here and succeeds after the second removal.
  EXPECT_TRUE(refused(add(t, name("x", 7), 2, ConnType::Remote, 22, Holding::Served)));
  ASSERT_TRUE(t.remove_subscription(name("x", 7), 1, ConnType::Remote, 11));
  EXPECT_TRUE(add(t, name("x", 7), 2, ConnType::Remote, 22, Holding::Served));
  // A dropped connection releases what it served.
  EXPECT_TRUE(refused(add(t, name("x", 7), 4, ConnType::Remote, 40, Holding::Served)));
  ASSERT_TRUE(t.remove_connection(2, ConnType::Remote));
  // Connection 3's Peer route to the name is still recorded at this point and does not stand in
  // the way of the new server.
  EXPECT_TRUE(add(t, name("x", 7), 4, ConnType::Remote, 40, Holding::Served));
}

TEST(Listings, ConnectionAndRouteEntries) {
  Forwarder f;
  const auto local = f.add_connection(record(ConnType::Local), std::nullopt);
  // The secrets sit in three separate places, the basic credentials, a header and the proxy
  // password, because each has to be masked on its own.
  config::ClientConfig cfg;
  cfg.connection_type = ConnType::Peer;
  cfg.auth = config::basic::Config{"user", "hunter2"};
  cfg.headers["authorization"] = "Bearer secret-token";
  cfg.proxy.password = "proxy-pass";
  auto dialled = record(ConnType::Peer).with_client_config(cfg).with_link_id("L");
  dialled.set_remote_node_id("peer-1");
  const auto peer = f.add_connection(std::move(dialled), std::nullopt);
  const auto remote = f.add_connection(
      DataplaneConnection(ServerChannel{rt::bounded_channel<ResponseItem>(1).first},
                          ConnType::Remote),
      std::nullopt);

  auto entries = list_connection_entries(f.connections());
  // The entries below are read by index in insertion order, so the size must be right before going
  // on.
  ASSERT_EQ(entries.size(), 3u);
  // A connection without client settings is listed with an empty JSON object and direction 1. The
  // dialled one, which has them, carries direction 0.
  EXPECT_EQ(entries[0].config_data, "{}");
  EXPECT_EQ(entries[0].direction, 1);
  EXPECT_EQ(entries[0].connection_type, 0);
  EXPECT_EQ(entries[1].connection_type, 2);
  EXPECT_EQ(entries[1].direction, 0);
  EXPECT_EQ(entries[1].link_id, "L");
  EXPECT_EQ(entries[1].peer_node_id, "peer-1");
  // Mend: the settings sent to the control plane have their secrets masked.
  for (std::string_view secret : {"hunter2", "secret-token", "proxy-pass"})
    EXPECT_EQ(entries[1].config_data.find(secret), std::string::npos) << secret;
  // Finding the mask shows that the secrets were replaced and the settings not simply left out.
  // The user name is no secret and stays readable.
  EXPECT_NE(entries[1].config_data.find("<redacted>"), std::string::npos);
  EXPECT_NE(entries[1].config_data.find("\"user\""), std::string::npos);
  for (const auto& e : list_connection_entries_as_remote(f.connections()))
    EXPECT_EQ(e.connection_type, 1);

  f.add_subscription(name("x"), local, ConnType::Local, 1);
  f.add_subscription(name("x"), peer, ConnType::Peer, 2);
  f.add_subscription(name("x", 9), remote, ConnType::Remote, 3);
  f.add_subscription(name("r"), remote, ConnType::Remote, 4);
  auto routes = f.subscriptions().build_subscription_list(f.connections());
  EXPECT_EQ(routes.size(), 3u) << "x, x with id 9, r";
  // Counts how often the local connection appears over all routes. It subscribed to x without an
  // id, so it must be listed there only and not under x with id 9.
  std::size_t with_local = 0;
  for (const auto& r : routes)
    for (const auto& c : r.connections) with_local += c.id == local;
  EXPECT_EQ(with_local, 1u);
  auto local_routes = f.subscriptions().collect_local_routes();
  ASSERT_EQ(local_routes.size(), 1u) << "remote-only names are not replayed";

  // A subscriber that is not in the connection table: logged once and left out.
  f.connections().remove(peer);
  log::ScopedCapture cap;
  f.subscriptions().build_subscription_list(f.connections());
  EXPECT_EQ(cap.count(log::Level::Error, "no connection entry for id"), 1u);

  EXPECT_EQ(collect_remote_connection_ids(f.connections()).size(), 0u)
      << "accepted links and peers are not dialled remote links";
}

TEST(Listings, LinkIdLookupRepairsItsCache) {
  ConnectionTable t;
  LinkIdCache cache;
  const auto a = t.insert(record().with_link_id("L1"));
  // The first lookup fills the cache with L1 and its id, and that entry goes stale when the
  // connection is removed below.
  EXPECT_EQ(cache.lookup(t, "L1"), a);
  t.remove(a);
  const auto b = t.insert(record().with_link_id("L2"));  // takes a's slot
  EXPECT_EQ(b, a);
  // The cached id leads to an occupied slot, so checking that a record exists is not enough. The
  // lookup has to compare the record's own link id, L2, with the one asked for, or it would return
  // the wrong connection.
  EXPECT_FALSE(cache.lookup(t, "L1")) << "the stale entry is evicted";
  EXPECT_EQ(cache.lookup(t, "L2"), b);
}

TEST(PeerForwarder, CountsAcknowledgementsPerConnection) {
  asio::io_context io;
  PeerForwarder f;
  log::ScopedCapture cap;
  // One wait for subscription 9 covers connections 1 and 2 and completes only when both have
  // answered.
  auto wait = f.register_pending_ack(9, {1, 2});
  f.handle_remote_ack(3, 9, {});  // never sent there
  f.handle_remote_ack(
      1, 9, std::unexpected(DataPathError{DataPathError::RemoteSubscriptionAckError{"no"}}));
  // Connection 1 has already reported a failure. This late success neither clears it nor stands in
  // for the answer still due from 2.
  f.handle_remote_ack(1, 9, {});  // a second ack from the same connection does not count
  EXPECT_EQ(f.num_pending_acks(), 1u);
  f.handle_remote_ack(
      2, 9, std::unexpected(DataPathError{DataPathError::RemoteSubscriptionAckError{"nope"}}));
  EXPECT_EQ(f.num_pending_acks(), 0u);
  // The outcome was settled before anyone received it, so it must be kept in the channel until
  // then. An outcome that was lost would leave this call blocked.
  auto got = rt::block_on(io, wait.outcome.recv());
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // One failure does not end the wait early. The details are gathered in order of arrival and
  // joined with a semicolon.
  EXPECT_EQ(got->error().get<DataPathError::RemoteSubscriptionAckError>()->detail, "no; nope");
  // Four acknowledgements came in but only two counted; the one from connection 3 and the repeat
  // from 1 are not logged as received.
  EXPECT_EQ(cap.count(log::Level::Debug, "subscription: remote ack received"), 2u);

  // Two waits for one id (the two legs of a forwarded subscription) are apart.
  auto peers_leg = f.register_pending_ack(4, {1, 2});
  auto forward_leg = f.register_pending_ack(4, {3});
  f.handle_remote_ack(3, 4, {});
  EXPECT_TRUE(rt::block_on(io, forward_leg.outcome.recv()).value());
  // The number counts connections still to answer, not waits: the forward leg is finished, and the
  // peers' leg alone accounts for 2.
  EXPECT_EQ(f.num_pending_acks(), 2u);
  // Removal goes by the wait's own handle, not by subscription id 4, which both legs share. It
  // drops both outstanding connections at once.
  f.remove_pending_ack(peers_leg);
  EXPECT_EQ(f.num_pending_acks(), 0u);
}

TEST(PeerForwarder, ForwardedRecordsAndPeerStates) {
  PeerForwarder f;
  f.record_forwarded_subscription(name("x"), 5);
  EXPECT_TRUE(f.has_forwarded_subscription(5));
  EXPECT_EQ(f.forwarded_id(name("x")), 5u);
  f.forget_forwarded_subscription(name("x"), 6);
  EXPECT_FALSE(f.forwarded_id(name("x"))) << "the name goes whatever id it held";
  EXPECT_FALSE(f.has_forwarded_subscription(5)) << "and so does the id recorded for it";
  EXPECT_EQ(f.peer_message_ttl(), 8u);
  // A forwarder given a peer state table starts its messages with a time to live of 2, against 8
  // without one.
  EXPECT_EQ(PeerForwarder(std::make_shared<PeerStateTable>()).peer_message_ttl(), 2u);

  PeerStateTable states;
  EXPECT_TRUE(states.insert("n1", PeerState{"", 3, false}));
  EXPECT_FALSE(states.insert("n1", PeerState{"", 4, false}));
  // The connection is 3, not 4: inserting a node that is already present returns false and keeps
  // the first state.
  EXPECT_EQ(states.remove("n1")->conn_id, 3u);
  EXPECT_FALSE(states.remove("n1"));
}

TEST(RemoteSubscriptionState, RecordsWithdrawalsAndCopies) {
  RemoteSubscriptionState s;
  s.on_forwarded_subscription(name("a"), name("x"), "id", 1, true, 5);
  // The exact repeat is absorbed, while the record with another identity counts, which makes two
  // records out of three calls.
  s.on_forwarded_subscription(name("a"), name("x"), "id", 1, true, 5);
  s.on_forwarded_subscription(name("a"), name("x"), "other", 1, true, 5);
  EXPECT_EQ(s.get_subscriptions(1).size(), 2u);
  s.on_forwarded_subscription(name("a"), name("x"), "id", 1, false, 6);  // other id: stays
  EXPECT_EQ(s.get_subscriptions(1).size(), 2u);
  s.on_forwarded_subscription(name("a"), name("x"), "id", 1, false, 5);
  s.on_forwarded_subscription(name("a"), name("x"), "other", 1, false, 5);
  EXPECT_TRUE(s.get_subscriptions(1).empty());
  // Names alike in their encoded form, which the records are hashed by, and apart in their
  // string form (one without it) are records of their own, withdrawn one by one.
  proto::Name no_strings = name("x");
  no_strings.str_name.reset();
  proto::Name other_strings = name("x");
  // Changes one string and leaves the encoded components alone, so this name hashes like the other
  // two and only a full comparison can separate them.
  other_strings.str_name->str_component_2 = "y";
  for (const auto& d : {name("x"), no_strings, other_strings})
    s.on_forwarded_subscription(name("a"), d, "id", 1, true, 5);
  EXPECT_EQ(s.get_subscriptions(1).size(), 3u);
  s.on_forwarded_subscription(name("a"), no_strings, "id", 1, false, 5);
  auto left = s.get_subscriptions(1);
  ASSERT_EQ(left.size(), 2u);
  for (const auto& r : left) EXPECT_TRUE(r.destination.str_name) << "the one withdrawn stayed";
  s.on_forwarded_subscription(name("a"), name("x"), "id", 1, false, 5);
  left = s.get_subscriptions(1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].destination, other_strings);
  s.on_forwarded_subscription(name("a"), other_strings, "id", 1, false, 5);
  EXPECT_TRUE(s.get_subscriptions(1).empty());
  log::ScopedCapture cap;
  // Nothing was ever recorded for connection 2. Withdrawing from it logs an error and returns,
  // without an exception or a result for the caller to check.
  s.on_forwarded_subscription(name("a"), name("x"), "id", 2, false, 5);
  EXPECT_EQ(cap.count(log::Level::Error, "on_forwarded_subscription(remove): connection not found"),
            1u);
}

// Mend: each record used to be looked for in a list of every record of its connection, so a
// node that forwarded many subscriptions over one link spent minutes recording them. 100,000
// recorded, recorded again and half withdrawn now take well under the bound, and each record
// that differs in one field from the one recorded is a record of its own.
TEST(RemoteSubscriptionState, HundredThousandForwardedSubscriptionsTakeSeconds) {
  constexpr int kRecords = 100'000;
  std::vector<proto::Name> names;
  names.reserve(kRecords);
  // The names are built before the clock starts, so the time measured covers recording,
  // withdrawing and listing only.
  for (int i = 0; i < kRecords; ++i) names.push_back(name("n" + std::to_string(i)));
  const auto src = name("src");
  RemoteSubscriptionState s;
  const auto started = std::chrono::steady_clock::now();
  // The second round repeats the first exactly, so every call has to find its record and add
  // nothing.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kRecords; ++i)
      s.on_forwarded_subscription(src, names[i], "id", 1, true, 1000 + i);
  // Withdraws the even indexes, 50,000 records, using the same subscription id each was recorded
  // with, since a different id would leave the record in place.
  for (int i = 0; i < kRecords; i += 2)
    s.on_forwarded_subscription(src, names[i], "id", 1, false, 1000 + i);
  const auto held = s.get_subscriptions(1);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kRecords / 2));
  EXPECT_LT(took, std::chrono::seconds(20))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  RemoteSubscriptionState one;
  const ForwardedSubscription base{name("a"), name("x"), "id", 5};
  // Each row departs from base in one respect: source, destination, identity, subscription id, or
  // the id inside the destination name.
  const ForwardedSubscription kOthers[] = {
      {name("b"), name("x"), "id", 5},
      {name("a"), name("y"), "id", 5},
      {name("a"), name("x"), "other", 5},
      {name("a"), name("x"), "id", 6},
      {name("a"), name("x", proto::Id128{9}), "id", 5},
  };
  // Base is sent twice and must count once, so the total below is 1 + 5 = 6.
  for (const auto& r : {base, base})
    one.on_forwarded_subscription(r.source, r.destination, r.identity, 2, true, r.subscription_id);
  for (const auto& r : kOthers)
    one.on_forwarded_subscription(r.source, r.destination, r.identity, 2, true, r.subscription_id);
  auto kept = one.get_subscriptions(2);
  EXPECT_EQ(kept.size(), 1 + std::size(kOthers));
  // Compares whole records and expects each exactly once, which catches a row merged into another
  // as well as one stored twice.
  for (const auto& r : kOthers)
    EXPECT_EQ(std::count(kept.begin(), kept.end(), r), 1) << r.destination.to_string();
  // Returns the records it removes, so the caller still has all six after the connection's entry
  // is gone.
  EXPECT_EQ(one.remove_connection(2).size(), kept.size());
  EXPECT_TRUE(one.get_subscriptions(2).empty());
}

TEST(DataPathError, TextsDebugAndChains) {
  using E = DataPathError;
  // The first row shows the two number formats: 255, 16, 0 appear as ff, 10, 0 in the display text
  // and in decimal in the debug text. The row with "hidden" shows a detail that only the debug
  // text gives away.
  const struct {
    DataPathError e;
    std::string text;
    // Left empty, the debug form is not checked for that row.
    std::string debug;
    // Left empty, the chain is expected to equal the display text, as it does for an error without
    // a cause.
    std::string chain;
  } kCases[] = {
      {E{E::NoMatchEncoded{{255, 16, 0}, "abc"}}, "no matching found for [ff, 10, 0, abc]",
       "NoMatchEncoded(255, 16, 0, \"abc\")", ""},
      {E{E::RemoteSubscriptionAckTimeout{3}}, "remote subscription ack timed out after 3 retries",
       "RemoteSubscriptionAckTimeout(3)", ""},
      {E::negotiation("x y"), "link negotiation error x y", "NegotiationError(\"x y\")", ""},
      {E::connection_not_found(7), "connection not found: 7", "ConnectionNotFound(7)", ""},
      {E{E::HeaderIntegrity{HeaderMacError{HeaderMacError::MissingTag{}}}},
       "KOVA header integrity: missing KOVA header integrity tag", "HeaderIntegrity(MissingTag)",
       "KOVA header integrity: missing KOVA header integrity tag\nCaused by:\n  -> missing KOVA "
       "header integrity tag"},
      {E::processing(E::connection_not_found(4), proto::Message{}),
       "message processing error: connection not found: 4", "",
       "message processing error: connection not found: 4\nCaused by:\n  -> connection not found: "
       "4"},
      {E{E::DisconnectionError{3}}, "disconnection error", "DisconnectionError(3)", ""},
      {E{E::RemoteSubscriptionAckError{"hidden"}}, "remote subscription ack error",
       "RemoteSubscriptionAckError(\"hidden\")", ""},
      {E{E::AlreadyClosedError{}}, "data path is already closed", "AlreadyClosedError", ""},
      {E{E::TtlExpired{}}, "message TTL expired", "TtlExpired", "message TTL expired"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.e.text(), c.text);
    if (!c.debug.empty()) {
      EXPECT_EQ(c.e.debug_text(), c.debug);
    }
    EXPECT_EQ(c.e.chain_text(), c.chain.empty() ? c.text : c.chain);
  }
}

// Every variant's display text.
TEST(DataPathError, EveryDisplayText) {
  using E = DataPathError;
  // Shared by three rows that treat it differently: InvalidMessage and ProcessingError append its
  // text, while MalformedMessage shows none of it.
  const proto::MessageError me = proto::MessageError::of(proto::MessageError::Kind::SourceNotFound);
  const struct {
    DataPathError e;
    std::string_view text;
  } kCases[] = {
      {E{E::ConnectionError{}}, "connection error"},
      {E{E::DisconnectionError{1}}, "disconnection error"},
      {E{E::GrpcError{net::grpc::Status::with(net::grpc::Code::Unknown, "x")}}, "grpc error"},
      {E::negotiation("d"), "link negotiation error d"},
      {E{E::UnknownMsgType{}}, "unknown message type"},
      {E{E::InvalidMessage{me}}, "invalid message: source not found"},
      {E{E::InvalidNameIdFormat{"q"}}, "invalid name id format: q"},
      {E{E::InvalidNameFormat{"q"}}, "invalid name format: q"},
      {E{E::NoMatchEncoded{{1, 2, 3}, "NULL_COMPONENT"}},
       "no matching found for [1, 2, 3, NULL_COMPONENT]"},
      {E{E::SubscriptionNotFound{}}, "subscription not found"},
      {E{E::SubscriptionIdNotFound{5}}, "subscription id not found: 5"},
      {E{E::IdNotFound{"i"}}, "id not found: i"},
      {E::connection_not_found(2), "connection not found: 2"},
      {E{E::ConnectionIdNotFound{3}}, "connection id not found: 3"},
      {E{E::MalformedMessage{me}}, "malformed message"},
      {E{E::ProcessingError{me}}, "message processing error: source not found"},
      {E{E::ConnectionSendError{}}, "connection send error"},
      {E{E::ConnectionTableAddError{}}, "error adding connection to connection table"},
      {E::processing(E{E::TtlExpired{}}, proto::Message{}),
       "message processing error: message TTL expired"},
      {E{E::ConfigurationError{"bad endpoint"}}, "configuration error"},
      {E{E::RemoteSubscriptionAckTimeout{0}}, "remote subscription ack timed out after 0 retries"},
      {E{E::RemoteSubscriptionAckError{"d"}}, "remote subscription ack error"},
      {E{E::AlreadyClosedError{}}, "data path is already closed"},
      {E{E::ShuttingDownError{}}, "data plane is shutting down"},
      {E{E::ShutdownTimeoutError{}}, "timeout during shutdown"},
      {E{E::HeaderIntegrity{HeaderMacError{HeaderMacError::KeyTooShort{}}}},
       "KOVA header integrity: header_mac key must be at least 32 bytes"},
      {E{E::HeaderMacAwaitingLinkNegotiation{6}},
       "header MAC requires completed link negotiation on connection 6"},
      {E{E::LinkKeyGeneration{}}, "inter-node ephemeral key generation failed"},
      {E{E::TtlExpired{}}, "message TTL expired"},
  };
  // Adding or removing a variant stops compilation here, which points the maintainer to the table
  // above and to the count below.
  static_assert(std::variant_size_v<E::Kind> == 29);
  std::set<std::size_t> seen;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.e.text(), c.text);
    // Collects the index of the variant, so two rows of one variant count once and cannot hide a
    // missing one. E::processing therefore has to build a variant apart from ProcessingError,
    // although their texts begin alike.
    seen.insert(c.e.kind.index());
  }
  EXPECT_EQ(seen.size(), 29u) << "one row per variant";
  // A transport error is kept as it is, typed: its text and its own causes follow.
  const auto parse =
      transport::ConfigError::carrying(transport::ConfigError::Kind::EndpointParse, {"no scheme"});
  const E typed{E::ConfigurationError{parse}};
  // The display text names only the outer error. The chain adds the transport error and then that
  // error's own cause, one line each.
  EXPECT_EQ(typed.chain_text(),
            "configuration error\nCaused by:\n  -> endpoint parse error\n  -> no scheme");
  // The cause can be text or a typed error. std::get throws if the error was flattened to text, so
  // this also checks which of the two is held.
  EXPECT_EQ(std::get<transport::ConfigError>(typed.get<E::ConfigurationError>()->cause), parse);
  EXPECT_EQ(typed.debug_text(), "ConfigurationError(\"endpoint parse error\")");
  EXPECT_EQ((E{E::ConfigurationError{"bad endpoint"}}.chain_text()),
            "configuration error\nCaused by:\n  -> bad endpoint");
}

TEST(ErrorPayload, JsonTextAndReading) {
  // The context takes the message id first, then the session id and the type. The text form prints
  // the session id first, so swapped fields would show.
  ErrorPayload with{"message TTL expired", MessageContext{7, 42, 2}};
  EXPECT_EQ(
      with.to_json(),
      R"({"error":"message TTL expired","session_context":{"message_id":7,"session_id":42,"session_message_type":2}})");
  EXPECT_EQ(with.text(),
            "ErrorPayload: message TTL expired (session_id=42, message_id=7, "
            "session_message_type=MsgAck)");
  // Without a context the key is left out altogether, not written as null. Reading accepts both
  // forms.
  EXPECT_EQ(ErrorPayload{}.to_json(), R"({"error":""})");
  EXPECT_EQ(ErrorPayload{}.text(), "ErrorPayload: ");
  // A type number without a name is shown as Unspecified in the text, while the JSON below keeps
  // the raw number, even -1, so nothing is lost in transit.
  EXPECT_EQ((ErrorPayload{"e", MessageContext{1, 2, 25}}.text()),
            "ErrorPayload: e (session_id=2, message_id=1, session_message_type=Unspecified)");
  EXPECT_EQ(
      (ErrorPayload{"e", MessageContext{1, 2, -1}}.to_json()),
      R"({"error":"e","session_context":{"message_id":1,"session_id":2,"session_message_type":-1}})");
  EXPECT_EQ(*ErrorPayload::from_json(with.to_json()), with);
  // The largest 32-bit ids must survive a round trip. One more, 4294967296, is refused in the
  // table below instead of wrapping to 0.
  ErrorPayload top{"x", MessageContext{4294967295u, 4294967295u, 0}};
  EXPECT_EQ(*ErrorPayload::from_json(top.to_json()), top);

  // The accepted rows show what reading tolerates: unknown keys, a null or absent context, and an
  // array giving the fields by position. A repeated key is an error, so the second value does not
  // silently win.
  const struct {
    std::string_view text;
    std::optional<std::string> error;  // nullopt: reads as {"x", no context}
  } kCases[] = {
      {R"({"other":1,"session_context":null,"error":"x"})", std::nullopt},
      {R"({"error":"x"})", std::nullopt},
      {R"(["x",null])", std::nullopt},
      {R"({"error":"x","error":"y"})", "duplicate field `error`"},
      {R"({})", "missing field `error`"},
      {R"({"error":"x","session_context":{"message_id":1,"session_id":2}})",
       "missing field `session_message_type`"},
      {R"({"error":"x","session_context":{"message_id":1,"session_id":4294967296,"session_message_type":0}})",
       "invalid value"},
      {R"(not json)", "expected ident"},
      {R"({"error":"x"} trailing)", "trailing characters"},
      {R"(5)", "invalid type"},
      {R"({"error":5})", "invalid type"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = ErrorPayload::from_json(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, (ErrorPayload{"x", std::nullopt}));
    } else {
      ASSERT_FALSE(r);
      // Only the beginning is compared, so the message may go on with further detail after the
      // expected words.
      EXPECT_TRUE(r.error().text().starts_with(*c.error)) << c.text << " -> " << r.error().text();
    }
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath
