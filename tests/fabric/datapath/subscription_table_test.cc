// The subscription table against a plain model of what it records, over many writes that grow
// its trie several levels deep and shrink it again; and its snapshots, held by readers on other
// threads across the writes and past the table itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fabric/datapath/subscription_table.h"

namespace parlanx::fabric::datapath {
namespace {

proto::Name name(int n, proto::Id128 id) {
  auto out = proto::Name::from_strings("org", "ns", "agent-" + std::to_string(n));
  if (id != proto::kNullId) out.set_id(id);
  return out;
}

// Model: for each name and id, the connections of each kind, and the subscription ids each
// connection holds it under.
struct Model {
  using Key = std::pair<int, proto::Id128>;
  std::map<Key, std::array<std::set<std::uint64_t>, 4>> conns;
  std::map<std::tuple<int, proto::Id128, std::uint64_t>, std::set<std::uint64_t>> subs;

  // add: true when the name and id had no connection of `type` before.
  bool add(int n, proto::Id128 id, std::uint64_t conn, ConnType type, std::uint64_t sub) {
    auto& kind = conns[{n, id}][static_cast<std::size_t>(type)];
    const bool first = kind.empty();
    kind.insert(conn);
    subs[{n, id, conn}].insert(sub);
    return first;
  }
  // remove: nullopt when the connection does not hold the name under `sub`; else true when no
  // connection of `type` is left for the name and id.
  std::optional<bool> remove(int n, proto::Id128 id, std::uint64_t conn, ConnType type,
                             std::uint64_t sub) {
    auto held = subs.find({n, id, conn});
    if (held == subs.end() || !held->second.erase(sub)) return std::nullopt;
    if (!held->second.empty()) return false;
    subs.erase(held);
    auto& kinds = conns[{n, id}];
    auto& kind = kinds[static_cast<std::size_t>(type)];
    kind.erase(conn);
    const bool last = kind.empty();
    if (std::all_of(kinds.begin(), kinds.end(), [](const auto& k) { return k.empty(); }))
      conns.erase({n, id});
    return last;
  }
  void drop(std::uint64_t conn) {
    for (auto it = subs.begin(); it != subs.end();) {
      const auto [n, id, c] = it->first;
      if (c != conn) {
        ++it;
        continue;
      }
      it = subs.erase(it);
      auto& kinds = conns[{n, id}];
      for (auto& kind : kinds) kind.erase(conn);
      if (std::all_of(kinds.begin(), kinds.end(), [](const auto& k) { return k.empty(); }))
        conns.erase({n, id});
    }
  }
  // expected: what match_all gives for name `n` with `id` (any id when it is the null id).
  std::set<std::uint64_t> expected(int n, proto::Id128 id) const {
    std::set<std::uint64_t> out;
    for (auto it = conns.lower_bound({n, 0}); it != conns.end() && it->first.first == n; ++it)
      if (id == proto::kNullId || it->first.second == id)
        for (const auto& kind : it->second) out.insert(kind.begin(), kind.end());
    return out;
  }
};

std::set<std::uint64_t> matched(const SubscriptionTable& t, int n, proto::Id128 id) {
  auto all = t.match_all(name(n, id), kNoConnection, kAllKinds);
  if (!all) return {};
  return std::set<std::uint64_t>(all->begin(), all->end());
}

// Each connection keeps one kind, as a connection does; a kind's index is its ConnType.
ConnType kind_of(std::uint64_t conn) {
  return static_cast<ConnType>(conn % 4);
}

TEST(SubscriptionTable, AgreesWithAModelThroughManyWritesDeepAndBack) {
  constexpr int kNames = 3000;  // enough for three levels of the trie
  constexpr std::uint64_t kConns = 12;
  const std::array<proto::Id128, 3> ids{proto::kNullId, 5, proto::Id128{7} << 64};
  SubscriptionTable t;
  Model model;
  std::mt19937 random(67);
  auto check_all = [&](const char* when) {
    for (int n = 0; n < kNames; ++n)
      for (auto id : ids)
        ASSERT_EQ(matched(t, n, id), model.expected(n, id)) << when << ": name " << n;
  };
  auto step = [&](int n, proto::Id128 id, std::uint64_t conn, std::uint64_t sub, bool add) {
    if (add) {
      ASSERT_EQ(t.add_subscription(name(n, id), conn, kind_of(conn), sub),
                model.add(n, id, conn, kind_of(conn), sub))
          << "the first-of-its-kind flag, name " << n;
      return;
    }
    const auto want = model.remove(n, id, conn, kind_of(conn), sub);
    auto got = t.remove_subscription(name(n, id), conn, kind_of(conn), sub);
    ASSERT_EQ(got.has_value(), want.has_value()) << "name " << n;
    if (want) {
      ASSERT_EQ(*got, *want) << "the last-of-its-kind flag, name " << n;
    }
  };
  // Grow: every name, with one of the ids, on one or two connections.
  for (int n = 0; n < kNames; ++n) {
    step(n, ids[n % 3], n % kConns, 1 + n % 2, true);
    if (n % 5 == 0) step(n, ids[(n + 1) % 3], (n + 3) % kConns, 9, true);
  }
  check_all("grown");
  // Mixed writes: adds and removals of names present and absent, and connections dropped.
  for (int i = 0; i < 20000; ++i) {
    const int n = static_cast<int>(random() % kNames);
    const auto id = ids[random() % 3];
    const std::uint64_t conn = random() % kConns;
    const std::uint64_t sub = 1 + random() % 3;
    step(n, id, conn, sub, random() % 2 == 0);
    ASSERT_EQ(matched(t, n, proto::kNullId), model.expected(n, proto::kNullId)) << "name " << n;
    if (i % 5000 == 4999) {
      const std::uint64_t dropped = random() % kConns;
      (void)t.remove_connection(dropped, kind_of(dropped));
      model.drop(dropped);
    }
  }
  check_all("mixed");
  // Shrink to nothing.
  for (std::uint64_t conn = 0; conn < kConns; ++conn) {
    (void)t.remove_connection(conn, kind_of(conn));
    model.drop(conn);
  }
  check_all("emptied");
  EXPECT_TRUE(t.collect_subscriptions(kNoConnection, kAllKinds).empty());
  EXPECT_TRUE(t.add_subscription(name(1, 5), 2, kind_of(2), 1)) << "the empty table takes more";
  EXPECT_EQ(matched(t, 1, proto::kNullId), (std::set<std::uint64_t>{2}));
}

// A batch gives each subscription the answer add_subscription_if gives it one after another,
// the earlier ones of the batch counted (a first holder, a served name, a link's route bound),
// a refused one leaving nothing behind; and the table holds afterwards what the one-by-one
// table holds.
TEST(SubscriptionTable, ABatchAnswersAndRecordsAsOneByOne) {
  constexpr auto kLocal = ConnType::Local;
  constexpr auto kRemote = ConnType::Remote;
  constexpr auto kPeer = ConnType::Peer;
  constexpr std::uint64_t kGone = 40;  // not admitted: the connection has left
  struct Case {
    int n;  // the name; -1: none encoded
    std::uint64_t conn;
    ConnType type;
    std::uint64_t sub;
    Holding holding;
    std::size_t max_routes;
    const char* what;
  };
  const std::vector<Case> cases{
      {1, 10, kLocal, 1, Holding::Served, kUnlimitedRoutes, "an application serves its name"},
      {1, 11, kLocal, 1, Holding::Shared, kUnlimitedRoutes, "another may not take it"},
      {1, 12, kRemote, 2, Holding::Routed, kUnlimitedRoutes, "a route is never refused for it"},
      {1, 13, kPeer, 2, Holding::Shared, kUnlimitedRoutes, "nor a peer's"},
      {1, 10, kLocal, 3, Holding::Served, kUnlimitedRoutes, "its server, under another id"},
      {2, 20, kRemote, 1, Holding::Shared, 2, "a link's first route"},
      {2, 21, kRemote, 1, Holding::Shared, 2, "the name's second holder"},
      {3, 20, kRemote, 2, Holding::Shared, 2, "the link's second route"},
      {4, 20, kRemote, 3, Holding::Shared, 2, "past the link's bound"},
      {2, 20, kRemote, 4, Holding::Shared, 2, "a route the link holds already"},
      {4, 21, kRemote, 2, Holding::Shared, 2, "the refused name, on another link"},
      {5, kGone, kRemote, 1, Holding::Shared, kUnlimitedRoutes, "a connection not admitted"},
      {-1, 21, kRemote, 3, Holding::Shared, kUnlimitedRoutes, "no encoded name"},
      {5, 20, kRemote, 5, Holding::Shared, 3, "the bound counts nothing of the refused route"},
  };
  auto name_of = [](const Case& c) { return c.n < 0 ? proto::Name{} : name(c.n, 0); };
  auto answer = [](const DataPathResult<bool>& r) {
    if (r) return std::string(*r ? "first" : "not first");
    const auto* refused = r.error().get<DataPathError::RemoteSubscriptionAckError>();
    return refused ? refused->detail : r.error().text();
  };
  SubscriptionTable one_by_one, batched;
  std::vector<std::string> want;
  std::vector<NewSubscription> batch;
  for (const auto& c : cases) {
    want.push_back(answer(one_by_one.add_subscription_if(
        name_of(c), c.conn, c.type, c.sub, [&] { return c.conn != kGone; }, c.holding,
        c.max_routes)));
    batch.push_back(NewSubscription{name_of(c), c.conn, c.type, c.sub, c.holding, c.max_routes});
  }
  const auto got =
      batched.add_subscriptions_if(batch, [&](std::uint64_t conn) { return conn != kGone; });
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(answer(got[i]), want[i]) << cases[i].what;
  // What the cases say of each, as the one-by-one table answered.
  const std::vector<std::string> expected{
      "first", "served",       "first",     "first", "not first", "first",     "not first",
      "first", "maximum of 2", "not first", "first", "not found", "not first", "first"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (expected[i] == std::string("first") || expected[i] == std::string("not first"))
      EXPECT_EQ(want[i], expected[i]) << cases[i].what;
    else
      EXPECT_NE(want[i].find(expected[i]), std::string::npos) << cases[i].what << ": " << want[i];
  }
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(matched(batched, n, proto::kNullId), matched(one_by_one, n, proto::kNullId))
        << "name " << n;
  EXPECT_EQ(matched(batched, 4, proto::kNullId), (std::set<std::uint64_t>{21}))
      << "the refused route left nothing";
  auto sorted = [](std::vector<std::pair<proto::Name, std::uint64_t>> v) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto& [n, id] : v) out.emplace_back(n.to_string(), id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(sorted(batched.collect_subscriptions(kNoConnection, kAllKinds)),
            sorted(one_by_one.collect_subscriptions(kNoConnection, kAllKinds)));
  // What the batch recorded goes with its connections as what was recorded one by one does.
  for (std::uint64_t conn : {10, 11, 12, 13, 20, 21}) {
    const ConnType type = conn == 13 ? kPeer : conn < 12 ? kLocal : kRemote;
    auto a = batched.remove_connection(conn, type);
    auto b = one_by_one.remove_connection(conn, type);
    ASSERT_EQ(a.has_value(), b.has_value()) << "conn " << conn;
    if (a) {
      EXPECT_EQ(*a, *b) << "conn " << conn;
    }
  }
  EXPECT_TRUE(batched.collect_subscriptions(kNoConnection, kAllKinds).empty());
}

// A removal of an id the connection holds no name under says why: another connection holds
// names under the id (ConnectionIdNotFound), or none does (SubscriptionIdNotFound); which one
// follows every add, removal and drop of the connections that hold the id.
TEST(SubscriptionTable, AnUnmatchedRemovalSaysWhetherAnyConnectionHoldsTheId) {
  constexpr auto kRemote = ConnType::Remote;
  SubscriptionTable t;
  t.add_subscription(name(4, proto::kNullId), 5, kRemote, 9);
  enum class Op { Add, Drop, Removed, OtherConnection, NoConnection };
  const struct {
    Op op;
    int name;
    std::uint64_t conn, sub;
  } steps[] = {
      {Op::NoConnection, 4, 3, 7},
      {Op::Add, 1, 1, 7},
      {Op::Add, 2, 1, 7},  // a second name under one id
      {Op::Add, 3, 2, 7},
      {Op::OtherConnection, 4, 3, 7},
      {Op::NoConnection, 4, 3, 8},
      {Op::Removed, 1, 1, 7},  // connection 1 still holds name 2 under 7
      {Op::Drop, 0, 2, 0},
      {Op::OtherConnection, 4, 3, 7},
      {Op::Removed, 2, 1, 7},
      {Op::NoConnection, 4, 3, 7},
      {Op::Add, 4, 6, 7},
      {Op::OtherConnection, 4, 3, 7},
      {Op::Removed, 4, 6, 7},
      {Op::NoConnection, 4, 3, 7},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    if (s.op == Op::Add) {
      t.add_subscription(name(s.name, proto::kNullId), s.conn, kRemote, s.sub);
      continue;
    }
    if (s.op == Op::Drop) {
      ASSERT_TRUE(t.remove_connection(s.conn, kRemote).has_value());
      continue;
    }
    auto r = t.remove_subscription(name(s.name, proto::kNullId), s.conn, kRemote, s.sub);
    ASSERT_EQ(r.has_value(), s.op == Op::Removed) << (r ? "" : r.error().text());
    if (s.op == Op::OtherConnection) {
      EXPECT_TRUE(r.error().is<DataPathError::ConnectionIdNotFound>()) << r.error().text();
    }
    if (s.op == Op::NoConnection) {
      EXPECT_TRUE(r.error().is<DataPathError::SubscriptionIdNotFound>()) << r.error().text();
    }
  }
}

// Readers on two threads look names up through their holds while the writer adds and removes
// them; every name added before a lookup is found, and a snapshot held past its table is
// freed when its reader lets go (the sanitiser's build catches a node freed early or never).
TEST(SubscriptionTable, SnapshotsHeldByReadersOutliveWritesAndTheTable) {
  constexpr int kNames = 4000;
  constexpr ConnKinds kLocal{true, false, false, false};
  auto t = std::make_unique<SubscriptionTable>();
  std::atomic<int> added{0};
  std::atomic<bool> missed{false};
  auto read = [&](SubscriptionTable::Reader& reader) {
    while (added.load() < kNames) {
      const int upto = added.load();
      if (upto == 0) continue;
      const int n = upto - 1;
      auto found = t->match_one(name(n, proto::kNullId), kNoConnection, kLocal, reader);
      if (!found || *found != static_cast<std::uint64_t>(n % 8 + 1)) missed = true;
    }
  };
  SubscriptionTable::Reader first, second;
  std::thread a([&] { read(first); });
  std::thread b([&] { read(second); });
  for (int n = 0; n < kNames; ++n) {
    t->add_subscription(name(n, proto::kNullId), n % 8 + 1, ConnType::Local, 1);
    t->add_subscription(name(n, 3), 99, ConnType::Remote, 2);
    if (n >= 10) {
      EXPECT_TRUE(t->remove_subscription(name(n - 10, 3), 99, ConnType::Remote, 2));
    }
    added = n + 1;
  }
  a.join();
  b.join();
  EXPECT_FALSE(missed) << "a name added before a lookup was not found";
  t->add_subscription(name(kNames, proto::kNullId), 1, ConnType::Local, 1);
  ASSERT_TRUE(first.holds() && second.holds()) << "each holds a snapshot older than the table's";
  t.reset();
  first.release();
  second.release();
}

// The string form of a name is the one it was first added with, and it stays the table's: a
// change to the caller's name after the add, or to a name the table gave out, shows in no later
// listing (the table and the names share that form until one of them changes it).
TEST(SubscriptionTable, TheStringFormOfANameStaysAsAdded) {
  SubscriptionTable t;
  proto::Name added = name(1, 5);
  t.add_subscription(added, 7, ConnType::Local, 1);
  added.str_name->str_component_2 = "changed-by-the-caller";
  t.add_subscription(name(1, 5), 8, ConnType::Local, 1);

  auto listed = t.collect_local_subscription_names();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].str_name);
  EXPECT_EQ(listed[0].str_name->str_component_2, "agent-1");
  listed[0].str_name->str_component_2 = "changed-by-a-reader";

  const auto again = t.collect_local_subscription_names();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], name(1, 5));
  EXPECT_EQ(again[0].str_name->str_component_2, "agent-1");
  auto matched = t.match_all(name(1, 5), kNoConnection, kAllKinds);
  ASSERT_TRUE(matched);
  EXPECT_EQ(std::set<std::uint64_t>(matched->begin(), matched->end()),
            (std::set<std::uint64_t>{7, 8}));
}

}  // namespace
}  // namespace parlanx::fabric::datapath
