// The node mesh over in-memory links on the virtual clock: who becomes a peer, the full
// subscription sync, forwarding to peers with acknowledgements, peer discovery (static list and
// any source), and the reconnection of lost links with their replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "fabric/datapath/reconnect.h"
#include "mesh_fakes.h"
#include "rt/select.h"

namespace parlanx::fabric::datapath::testing {
namespace {

using log::Level;

std::set<std::string> destinations(const std::vector<proto::Message>& msgs) {
  std::set<std::string> out;
  for (const auto& m : msgs) out.insert(m.get_kova_header().get_destination().to_string());
  return out;
}

bool reachable(const std::shared_ptr<MessageProcessor>& p, std::string_view agent) {
  return p->forwarder()
      .subscriptions()
      .match_all(name(agent), kNoConnection, kAllKinds)
      .has_value();
}

// ---- who becomes a peer ------------------------------------------------------------------

// Mends: a link is upgraded to Peer only on a node with a deployment name, for a node id that
// discovery reported, and (where the transport verified the caller) for the identity it
// verified; otherwise it stays Remote and its headers are checked.
TEST(PeerUpgrade, OnlyADiscoveredNodeOfTheDeploymentBecomesAPeer) {
  const struct {
    const char* name;
    std::string deployment;
    bool discovered;
    std::optional<std::string> identity;
    bool peer;
    const char* event;
  } kCases[] = {
      {"no deployment name", "", true, std::nullopt, false,
       "peer upgrade withheld: no deployment name configured"},
      {"not reported by discovery", "blue", false, std::nullopt, false,
       "peer upgrade withheld: node not reported by peer discovery"},
      {"verified identity names another node", "blue", true, "mallory", false,
       "peer upgrade withheld: verified identity does not name the node"},
      {"verified identity names the node", "blue", true, "a", true,
       "upgrading server-side connection to Peer (negotiation)"},
      {"discovered, caller not verified", "blue", true, std::nullopt, true,
       "upgrading server-side connection to Peer (negotiation)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    World w;
    auto b = w.add("b", in_deployment(c.deployment));
    auto peers =
        admit(b, c.discovered ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    auto raw = w.raw(b, "a:b", c.identity);
    log::ScopedCapture cap;
    ASSERT_TRUE(raw.negotiate(ConnType::Peer, false, "a", c.deployment));
    const auto id = raw.id();
    ASSERT_TRUE(id) << "the link stays up either way";
    EXPECT_EQ(cap.find(c.event).has_value(), true);
    EXPECT_EQ(b->forwarder().get_connection(*id)->connection_type(),
              c.peer ? ConnType::Peer : ConnType::Remote);
    EXPECT_EQ(peers->is_peer(*id), c.peer);
    EXPECT_EQ(peers->peer_states()->contains("a"), c.peer);
    // A peer's messages carry no header MAC; on a link left Remote they are refused.
    raw.send(subscribe("x", 1), false);
    EXPECT_EQ(reachable(b, "x"), c.peer);
    EXPECT_TRUE(b->forwarder().get_connection(*id));
  }
}

// Mend: a node that dials again, verified as that node, replaces its old peer-state entry, so
// the new link gets the full sync and the forwarded subscriptions; a dropped peer link takes
// its entry with it.
TEST(PeerUpgrade, ANodeThatDialsAgainReplacesItsEntryAndADroppedLinkForgetsIt) {
  World w;
  auto b = w.add("b", in_deployment("blue"));
  auto peers = admit(b, {"a"});
  auto app = w.app(b);
  app.send(subscribe("on-b", 101));
  ASSERT_EQ(app.acks().size(), 1u);

  auto first = w.raw(b, "a:b", "a");
  ASSERT_TRUE(first.negotiate(ConnType::Peer, false, "a", "blue"));
  const auto id1 = *first.id();
  EXPECT_EQ(destinations(first.messages()), std::set<std::string>{name("on-b").to_string()});

  log::ScopedCapture cap;
  auto second = w.raw(b, "a:b-again", "a");
  ASSERT_TRUE(second.negotiate(ConnType::Peer, false, "a", "blue"));
  const auto id2 = *second.id();
  EXPECT_EQ(cap.count(Level::Info, "replacing peer state of a reconnected peer"), 1u);
  EXPECT_EQ(peers->peer_states()->get("a")->conn_id, id2);
  EXPECT_TRUE(peers->is_peer(id2));
  EXPECT_FALSE(peers->is_peer(id1));
  EXPECT_FALSE(b->forwarder().get_connection(id1)) << "the link it gave up is closed";
  auto synced = second.messages();
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_TRUE(synced[0].is_subscribe());
  EXPECT_EQ(synced[0].get_kova_header().get_destination(), name("on-b"));
  EXPECT_EQ(synced[0].get_kova_header().ttl, 2u);
  app.send(subscribe("later", 102));
  EXPECT_EQ(destinations(second.messages()), std::set<std::string>{name("later").to_string()});

  second.close();
  EXPECT_FALSE(peers->peer_states()->contains("a"));
  cap.clear();
  auto third = w.raw(b, "a:b-third");
  ASSERT_TRUE(third.negotiate(ConnType::Peer, false, "a", "blue"));
  EXPECT_EQ(cap.count(Level::Info, "registering incoming peer in state table"), 1u);
  EXPECT_EQ(destinations(third.messages()),
            (std::set<std::string>{name("on-b").to_string(), name("later").to_string()}));
}

// Mend: withdrawing a name forgets the id recorded for it, not only the name, so a later
// subscription with that id is not dropped as a loop.
TEST(PeerForwarderBook, ForgettingANameForgetsTheIdRecordedForIt) {
  PeerForwarder f;
  f.record_forwarded_subscription(name("x"), 5);
  f.forget_forwarded_subscription(name("x"), 9);
  EXPECT_FALSE(f.has_forwarded_subscription(5));
  EXPECT_FALSE(f.forwarded_id(name("x")));
}

// ---- forwarding to peers -----------------------------------------------------------------

// A node with `n` links registered as its peer connections (remote node ids p0, p1, ...).
struct PeerLinks {
  explicit PeerLinks(int n) {
    node = w.add("n");
    peers = node->peer_forwarder();
    raws.reserve(n);
    for (int i = 0; i < n; ++i) {
      raws.push_back(w.raw(node, "link-" + std::to_string(i)));
      EXPECT_TRUE(raws.back().negotiate(ConnType::Remote, false, "p" + std::to_string(i)));
      ids.push_back(*raws.back().id());
      peers->insert_peer_connection(ids.back());
    }
  }
  std::shared_ptr<bool> forward(std::string_view agent, std::uint64_t sub_id, bool add,
                                std::optional<ForwardPeers> to) {
    return start(w,
                 [](auto task) -> asio::awaitable<void> {
                   auto r = co_await std::move(task);
                   EXPECT_TRUE(r) << "only an unbuildable message fails";
                 }(forward_to_peers(node, peers, name(agent), sub_id, add,
                                    ForwardTargets{to, std::nullopt}, 2)));
  }
  World w;
  std::shared_ptr<MessageProcessor> node;
  std::shared_ptr<PeerForwarder> peers;
  std::vector<RawPeer> raws;
  std::vector<std::uint64_t> ids;
};

std::size_t sync_events(const log::ScopedCapture& cap) {
  std::size_t n = 0;
  for (const auto& e : cap.events()) n += e.target == "kova_datapath::sync::forwarder";
  return n;
}

TEST(ForwardToPeers, NoTargetsOrOnlyTheExcludedPeerSendNothingAndRecordNothing) {
  PeerLinks l(1);
  log::ScopedCapture cap;
  EXPECT_TRUE(*l.forward("x", 3, true, std::nullopt));
  EXPECT_EQ(sync_events(cap), 0u);
  EXPECT_TRUE(*l.forward("x", 3, true, ForwardPeers{ForwardPeers::ExcludeConn{l.ids[0]}}));
  EXPECT_EQ(cap.count(Level::Debug, "no peer connections, skipping peer forwarding"), 1u);
  EXPECT_TRUE(l.raws[0].messages().empty());
  EXPECT_FALSE(l.peers->forwarded_id(name("x")));
}

TEST(ForwardToPeers, AFailedSendIsNamedByItsNodeAndNotAwaited) {
  PeerLinks l(3);
  l.raws[1].rx.close();
  log::ScopedCapture cap;
  auto done = l.forward("x", 7, true, ForwardPeers{ForwardPeers::All{}});
  EXPECT_EQ(field_values(cap, "failed to send to peer", "peer"), std::vector<std::string>{"p1"});
  for (int i : {0, 2}) {
    auto got = l.raws[i].messages();
    ASSERT_EQ(got.size(), 1u);
    const auto& h = got[0].get_kova_header();
    EXPECT_TRUE(got[0].is_subscribe());
    EXPECT_EQ(h.get_source(), name("x"));
    EXPECT_EQ(h.get_destination(), name("x"));
    EXPECT_EQ(h.ttl, 2u);
    EXPECT_EQ(std::get<proto::Subscribe>(got[0].message_type).subscription_id, 7u);
  }
  EXPECT_FALSE(*done) << "waits for the two that were reached";
  l.raws[0].send(ack(7, true));
  EXPECT_FALSE(*done);
  l.raws[2].send(ack(7, true));
  EXPECT_TRUE(*done);
  EXPECT_EQ(cap.count(Level::Warn, "peer ACK timeout"), 0u);
}

TEST(ForwardToPeers, WhenEverySendFailsNothingIsAwaitedYetTheNameIsRecorded) {
  PeerLinks l(2);
  for (auto& r : l.raws) r.rx.close();
  log::ScopedCapture cap;
  EXPECT_TRUE(*l.forward("x", 7, true, ForwardPeers{ForwardPeers::All{}}));
  EXPECT_EQ(cap.count(Level::Warn, "failed to send to peer"), 2u);
  EXPECT_EQ(l.peers->num_pending_acks(), 0u);
  EXPECT_EQ(l.peers->forwarded_id(name("x")), 7u);
  EXPECT_TRUE(l.peers->has_forwarded_subscription(7));
}

TEST(ForwardToPeers, AcknowledgementsAreAggregatedOrTimedOut) {
  const struct {
    const char* name;
    std::vector<proto::Message> acks;
    const char* warning;  // null: none
  } kCases[] = {
      {"all succeed", {ack(7, true), ack(7, true)}, nullptr},
      {"one fails", {ack(7, true), ack(7, false, "no route")}, "peer ACK aggregated failure"},
      {"silence", {}, "peer ACK timeout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PeerLinks l(2);
    log::ScopedCapture cap;
    auto done = l.forward("x", 7, true, ForwardPeers{ForwardPeers::All{}});
    for (std::size_t i = 0; i < c.acks.size(); ++i) l.raws[i].send(c.acks[i]);
    if (c.acks.empty()) {
      l.w.advance(std::chrono::milliseconds(4999));
      EXPECT_FALSE(*done);
      l.w.advance(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(*done);
    EXPECT_EQ(l.peers->num_pending_acks(), 0u);
    for (const char* w : {"peer ACK aggregated failure", "peer ACK timeout"})
      EXPECT_EQ(cap.count(Level::Warn, w), c.warning && std::string(w) == c.warning ? 1u : 0u) << w;
  }
}

// Mend: the wait for the peers' acknowledgements is registered before the sends and lasts the
// ack timeout from there, sends included. A peer whose link has no room holds the forwarding up
// for 5 s at most, and an acknowledgement that comes back while another peer's send still
// waits is counted.
TEST(ForwardToPeers, AnAckBeforeTheLastSendCountsAndAFullLinkHoldsNobodyPastTheTimeout) {
  for (bool stalled_answers : {true, false}) {
    SCOPED_TRACE(stalled_answers ? "the full link drains and answers" : "the full link stays full");
    PeerLinks l(2);
    // Peer p1 reads nothing: its link's queue is full.
    for (std::size_t i = 0; i < kLinkChannelCapacity; ++i)
      (void)finish(
          l.w, l.node->send_to_connection(*build_peer_subscribe(name("filler"), 1, 2), l.ids[1]));
    log::ScopedCapture cap;
    auto done = l.forward("x", 7, true, ForwardPeers{ForwardPeers::All{}});
    ASSERT_EQ(l.raws[0].messages().size(), 1u);
    l.raws[0].send(ack(7, true));  // p0 answers at once, p1's send still waits
    EXPECT_FALSE(*done);
    if (stalled_answers) {
      EXPECT_EQ(l.raws[1].messages().size(), kLinkChannelCapacity) << "p1 reads at last";
      EXPECT_EQ(l.raws[1].messages().size(), 1u) << "the subscription, sent once there is room";
      l.raws[1].send(ack(7, true));
      EXPECT_TRUE(*done) << "both acknowledgements were counted";
      EXPECT_EQ(cap.count(Level::Warn, "peer ACK timeout"), 0u);
    } else {
      l.w.advance(std::chrono::milliseconds(4999));
      EXPECT_FALSE(*done);
      l.w.advance(std::chrono::milliseconds(1));
      EXPECT_TRUE(*done) << "5 s after the forwarding began, the full link's send included";
      EXPECT_EQ(cap.count(Level::Warn, "peer ACK timeout"), 1u);
      (void)l.raws[1].messages();
    }
    EXPECT_EQ(l.peers->num_pending_acks(), 0u);
  }
}

TEST(ForwardToPeers, ADroppedConnectionsNameIsWithdrawnWithTheIdItWasForwardedUnder) {
  PeerLinks l(1);
  auto app = l.w.app(l.node);
  app.send(subscribe("x", 7));
  auto sent = l.raws[0].messages();
  ASSERT_EQ(sent.size(), 1u);
  // The name goes out under the node's own id for it, not the client's.
  const std::uint64_t forwarded = std::get<proto::Subscribe>(sent[0].message_type).subscription_id;
  EXPECT_EQ(forwarded, own_forwarding_id("n", name("x")));
  EXPECT_NE(forwarded, 7u);
  l.raws[0].send(ack(forwarded, true));
  ASSERT_EQ(app.acks().size(), 1u);
  log::ScopedCapture cap;
  app.conn.reset();  // the application goes away
  l.w.run();
  auto got = l.raws[0].messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].is_unsubscribe());
  EXPECT_EQ(std::get<proto::Unsubscribe>(got[0].message_type).subscription_id, forwarded);
  EXPECT_EQ(cap.count(Level::Debug, "notifying peers of unsubscription (connection drop)"), 1u);
  // A name this node never forwarded: nothing sent, nothing logged.
  cap.clear();
  EXPECT_TRUE(*start(l.w, notify_peers_of_unsubscription(l.node, l.peers, name("never"))));
  EXPECT_TRUE(l.raws[0].messages().empty());
  EXPECT_EQ(sync_events(cap), 0u);
}

// Mend: every name of a dropped connection is withdrawn from every peer, however many, and
// neither a peer that never answers nor one whose link takes nothing holds the others up: the
// withdrawals go out one after another without waiting for acknowledgements (with a wait for
// each, peers that do not answer got 2 of 300 names before the clean-up was cut short at 10 s).
TEST(ConnectionDrop, EveryNameOfADroppedClientIsWithdrawnFromEveryPeer) {
  constexpr int kNames = 300;
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "peer p1's link takes nothing" : "no peer answers");
    PeerLinks l(2);
    auto app = l.w.app(l.node);
    std::map<std::string, std::uint64_t> forwarded;
    for (int i = 0; i < kNames; ++i) {
      app.send(subscribe("n" + std::to_string(i), 1000 + i));
      for (auto& raw : l.raws) {
        for (const auto& m : raw.messages()) {
          const auto id = std::get<proto::Subscribe>(m.message_type).subscription_id;
          forwarded[m.get_kova_header().get_destination().to_string()] = id;
          raw.send(ack(id, true));
        }
      }
    }
    ASSERT_EQ(app.acks().size(), static_cast<std::size_t>(kNames));
    ASSERT_EQ(forwarded.size(), static_cast<std::size_t>(kNames));
    if (stuck)
      for (std::size_t i = 0; i < kLinkChannelCapacity; ++i)
        (void)finish(
            l.w, l.node->send_to_connection(*build_peer_subscribe(name("filler"), 1, 2), l.ids[1]));
    log::ScopedCapture cap;
    app.conn.reset();  // the client goes away
    std::vector<std::map<std::string, std::uint64_t>> withdrawn(l.raws.size());
    const auto collect = [&](std::size_t peer) {
      for (const auto& m : l.raws[peer].messages())
        if (m.is_unsubscribe())
          withdrawn[peer][m.get_kova_header().get_destination().to_string()] =
              std::get<proto::Unsubscribe>(m.message_type).subscription_id;
    };
    // Peer p0 reads all along and never answers; 30 s pass.
    for (int s = 0; s < 30; ++s) {
      collect(0);
      if (!stuck) collect(1);
      l.w.advance(std::chrono::seconds(1));
    }
    collect(0);
    if (!stuck) collect(1);
    std::printf("[ figures  ] %d names of a dropped client, %s: withdrawn from p0 %zu, p1 %zu\n",
                kNames, stuck ? "p1 stuck" : "no answers", withdrawn[0].size(),
                withdrawn[1].size());
    EXPECT_EQ(withdrawn[0], forwarded) << "each name, under the id it was forwarded with";
    if (!stuck) {
      EXPECT_EQ(withdrawn[1], forwarded);
    }
    EXPECT_EQ(cap.count(Level::Warn, "connection drop notices cut short"), 0u);
    int still_recorded = 0;
    for (int i = 0; i < kNames; ++i)
      still_recorded += l.peers->forwarded_id(name("n" + std::to_string(i))).has_value();
    EXPECT_EQ(still_recorded, 0) << "names still recorded as forwarded";
    if (stuck) {
      EXPECT_EQ(cap.count(Level::Warn, "withdrawal from peer given up: its link takes nothing"),
                1u);
      EXPECT_EQ(l.raws[1].messages().size(), kLinkChannelCapacity) << "only the fillers";
    }
  }
}

// The withdrawals of a dropped connection are among the processor's work: a drain ends them,
// and a shutdown does not wait for a peer whose link takes nothing.
TEST(ConnectionDrop, TheDrainEndsTheWithdrawals) {
  PeerLinks l(1);
  auto app = l.w.app(l.node);
  for (int i = 0; i < 200; ++i) {
    app.send(subscribe("n" + std::to_string(i), 1 + i));
    for (const auto& m : l.raws[0].messages())
      l.raws[0].send(ack(std::get<proto::Subscribe>(m.message_type).subscription_id, true));
  }
  app.conn.reset();  // 200 withdrawals for a link of 128 places that nobody reads
  std::optional<bool> done;
  asio::co_spawn(
      l.w.io,
      [&]() -> asio::awaitable<void> {
        co_await l.node->shutdown(30s);
        done = true;
      },
      rt::log_failure("shutdown"));
  l.w.run();
  EXPECT_TRUE(done) << "the shutdown waited for the withdrawals";
}

// Mend: a link that claims a peer's node id (an unverified caller may) is held to the
// subscription cap of a peer that is not verified, and what it subscribes goes on to the other
// peers only where a publication from them could be routed back to it (a node forwards a peer's
// publication to its peers only with forward_between_peers), and no further than this node's
// own subscriptions go (its peer TTL). Before, the claimant had all 5 subscriptions recorded and
// passed on to every peer with the TTL it chose.
TEST(PeerAnnouncements, APeersLinkIsCappedAndItsNamesPassOnOnlyWhereTheyRoute) {
  const struct {
    const char* name;
    bool peer_sync;  // the peer-sync forwarder (TTL 2), else the default one (TTL 8)
    bool between_peers;
    std::optional<std::uint32_t> passed_on_ttl;  // none: nothing passed on
  } kCases[] = {
      {"a peer's publications go to no other peer", false, false, std::nullopt},
      {"they may go to other peers", false, true, 7u},
      {"peer sync's TTL keeps them here", true, true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto settings = ProcessorSettings::defaults("n", false);
    settings.max_subscriptions_per_link = 1;  // a client's link: not the claimant's bound
    settings.max_subscriptions_per_unverified_peer = 3;
    settings.forward_between_peers = c.between_peers;
    World w;
    auto node = w.add("n", settings);
    if (c.peer_sync) admit(node);
    auto peers = node->peer_forwarder();
    std::vector<RawPeer> links;
    for (const char* link : {"claimant", "other"}) {
      links.push_back(w.raw(node, link));
      ASSERT_TRUE(links.back().negotiate(ConnType::Remote));
      node->forwarder().connections().set_conn_type(*links.back().id(), ConnType::Peer);
      peers->insert_peer_connection(*links.back().id());
    }
    for (int i = 0; i < 5; ++i)
      links[0].send(subscribe("c" + std::to_string(i), 100 + i, 200), false);
    std::size_t passed_on = 0;
    for (const auto& m : links[1].messages()) {
      if (!m.is_subscribe()) continue;
      ++passed_on;
      if (c.passed_on_ttl) {
        EXPECT_EQ(m.get_kova_header().ttl, *c.passed_on_ttl);
      }
      links[1].send(ack(std::get<proto::Subscribe>(m.message_type).subscription_id, true));
    }
    EXPECT_EQ(passed_on, c.passed_on_ttl ? 3u : 0u);
    std::size_t accepted = 0, refused = 0;
    for (const auto& m : links[0].messages()) {
      const auto* a = std::get_if<proto::SubscriptionAck>(&m.message_type);
      if (!a) continue;
      if (a->success) {
        ++accepted;
      } else {
        ++refused;
        EXPECT_NE(a->error.find("the link holds the maximum of 3 subscriptions"), std::string::npos)
            << a->error;
      }
    }
    EXPECT_EQ(accepted, 3u);
    EXPECT_EQ(refused, 2u);
  }
}

// Mend: a peer's link carries every client name of its node, yet it was held to the bound of
// a client's link, so a node with more client names than that lost the routes of the rest on
// every other node, while each subscription had been acknowledged as recorded. A client's link
// keeps its bound; a peer's link is bounded (by a bound of its own) only where the transport
// did not verify its node, since anyone may claim a node id there; a verified peer's is not.
TEST(SubscriptionCap, APeersLinkIsBoundedOnlyWhereItsNodeIsNotVerified) {
  const struct {
    const char* name;
    bool dialled;  // this node dialled the link (else the other end opened it)
    ConnType kind;
    std::optional<std::string> identity;  // the identity the transport verified of the caller
    std::string endpoint;                 // of a dialled link
    bool skip_verify;                     // of a dialled link
    std::size_t accepted;
  } kCases[] = {
      {"a client's link", false, ConnType::Remote, std::nullopt, "", false, 2},
      {"a peer's link opened in clear text", false, ConnType::Peer, std::nullopt, "", false, 3},
      {"a peer's link verified as its node", false, ConnType::Peer, "p", "", false, 5},
      {"a peer dialled in clear text", true, ConnType::Peer, std::nullopt, "http://p:1", false, 3},
      {"a peer dialled over TLS", true, ConnType::Peer, std::nullopt, "https://p:1", false, 5},
      {"a peer dialled over TLS that checks nothing", true, ConnType::Peer, std::nullopt,
       "https://p:1", true, 3},
  };
  constexpr int kSubscribed = 5;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    World w;
    auto settings = in_deployment("blue");
    settings.max_subscriptions_per_link = 2;
    settings.max_subscriptions_per_unverified_peer = 3;
    auto node = w.add("n", settings);
    admit(node, {"p"});
    ScriptedDialer dialer(w, "p");
    std::optional<RawPeer> raw;
    std::uint64_t link = 0;
    if (c.dialled) {
      config::ClientConfig cfg;
      cfg.endpoint = c.endpoint;
      cfg.connection_type = c.kind;
      cfg.tls_setting.insecure_skip_verify = c.skip_verify;
      auto id = finish(w, node->connect_dataplane_client(dialer, cfg));
      ASSERT_TRUE(id && *id);
      link = **id;
    } else {
      raw.emplace(w.raw(node, "p:n", c.identity));
      ASSERT_TRUE(raw->negotiate(c.kind, false, "p", "blue"));
      ASSERT_TRUE(raw->id());
      link = *raw->id();
    }
    ASSERT_EQ(node->forwarder().get_connection(link)->connection_type(), c.kind);
    std::vector<proto::Message> answers;
    for (int i = 0; i < kSubscribed; ++i) {
      auto sub = subscribe("c" + std::to_string(i), 100 + i);
      if (raw) {
        raw->send(std::move(sub));
      } else {
        ASSERT_TRUE(dialer.remotes.back()->conn->try_send(sub));
        w.run();
      }
    }
    answers = raw ? raw->messages() : dialer.remotes.back()->messages();
    std::size_t accepted = 0, refused = 0;
    for (const auto& m : answers) {
      const auto* a = std::get_if<proto::SubscriptionAck>(&m.message_type);
      if (!a) continue;
      ++(a->success ? accepted : refused);
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(refused, kSubscribed - c.accepted);
    for (int i = 0; i < kSubscribed; ++i)
      EXPECT_EQ(reachable(node, "c" + std::to_string(i)), static_cast<std::size_t>(i) < c.accepted);
  }
}

// ---- the full subscription sync ----------------------------------------------------------

TEST(FullSync, SendsEachNameOnceLeavesOutThePeersOwnAndRecordsWhatItSent) {
  for (bool peer_sync : {false, true}) {
    SCOPED_TRACE(peer_sync ? "peer-sync forwarder" : "default forwarder");
    World w;
    auto node = w.add("n");
    auto app = w.app(node);
    for (auto [agent, id] : {std::pair{"x", 1}, {"x", 2}, {"y", 3}}) app.send(subscribe(agent, id));
    auto other = w.raw(node, "other");
    ASSERT_TRUE(other.negotiate(ConnType::Remote));
    auto target = w.raw(node, "target");
    ASSERT_TRUE(target.negotiate(ConnType::Remote));
    for (auto [raw, agent] : {std::pair{&other, "from-other-peer"}, {&target, "own"}}) {
      node->forwarder().connections().set_conn_type(*raw->id(), ConnType::Peer);
      ASSERT_TRUE(node->forwarder().add_subscription(name(agent), *raw->id(), ConnType::Peer, 11));
    }
    auto peers = peer_sync ? admit(node) : node->peer_forwarder();
    log::ScopedCapture cap;
    EXPECT_TRUE(*start(w, full_sync_task(node, peers, *target.id())));
    auto got = target.messages();
    std::set<std::string> want{name("x").to_string(), name("y").to_string()};
    if (!peer_sync) want.insert(name("from-other-peer").to_string());
    EXPECT_EQ(destinations(got), want);
    ASSERT_EQ(got.size(), want.size()) << "one message per name";
    for (const auto& m : got) {
      EXPECT_TRUE(m.is_subscribe());
      EXPECT_EQ(m.get_kova_header().get_source(), m.get_kova_header().get_destination());
      EXPECT_EQ(m.get_kova_header().ttl, peers->peer_message_ttl());
    }
    EXPECT_EQ(field_values(cap, "completed full sync for peer", "count"),
              std::vector<std::string>{std::to_string(want.size())});
    // The node's own names go out under its own ids; a name a peer holds under the id it came
    // with.
    for (const auto& m : got) {
      const auto& dst = m.get_kova_header().get_destination();
      const auto sent = std::get<proto::Subscribe>(m.message_type).subscription_id;
      EXPECT_EQ(sent, dst == name("from-other-peer") ? 11u : own_forwarding_id("n", dst));
      EXPECT_EQ(peers->forwarded_id(dst), sent);
      EXPECT_TRUE(peers->has_forwarded_subscription(sent));
    }
  }
}

TEST(FullSync, AFailedSendAbortsAndRecordsNothingAnEmptyTableSendsNothing) {
  {
    World w;
    auto node = w.add("n");
    auto app = w.app(node);
    app.send(subscribe("x", 1));
    auto peers = admit(node);
    log::ScopedCapture cap;
    EXPECT_TRUE(*start(w, full_sync_task(node, peers, 99)));
    EXPECT_EQ(cap.count(Level::Warn, "failed to send sync subscribe to peer, aborting full sync"),
              1u);
    EXPECT_EQ(cap.count(Level::Warn, "full sync failed for peer"), 1u);
    EXPECT_FALSE(peers->forwarded_id(name("x")));
  }
  World w;
  auto node = w.add("n");
  auto target = w.raw(node, "target");
  ASSERT_TRUE(target.negotiate(ConnType::Remote));
  log::ScopedCapture cap;
  EXPECT_TRUE(*start(w, full_sync_task(node, admit(node), *target.id())));
  EXPECT_TRUE(target.messages().empty());
  EXPECT_EQ(field_values(cap, "sending full subscription sync to peer", "subscription_count"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(field_values(cap, "full subscription sync complete", "count"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(field_values(cap, "completed full sync for peer", "count"),
            std::vector<std::string>{"0"});
}

// ---- the peer connection manager ---------------------------------------------------------

TEST(PeerConnectionManager, TheNodeWhoseIdSortsFirstDials) {
  const struct {
    std::string self, peer;
    bool known;
    bool dials;
    const char* event;
  } kCases[] = {
      {"a", "a", false, false, "skipping self in peer discovery"},
      {"b", "a", false, false, "skipping outbound connection (waiting for incoming)"},
      {"node", "node-1", false, true, "connected to peer"},  // a proper prefix sorts first
      {"a", "b", true, false, "peer already connected, skipping"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.self + " meets " + c.peer);
    World w;
    auto self = w.add(c.self, in_deployment("blue"));
    if (c.peer != c.self) admit(w.add(c.peer, in_deployment("blue")), {c.self});
    auto peers = admit(self);
    if (c.known) peers->peer_states()->put(c.peer, PeerState{"", 42, false});
    PeerSyncContext ctx{self, peers, borrow(w.dialer), c.self, "blue"};
    log::ScopedCapture cap;
    auto outcome = finish(w, peer_connection_manager(peer(c.peer), ctx));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.dials ? PeerConnectOutcome::Connected : PeerConnectOutcome::Skipped);
    EXPECT_EQ(w.dialer.num_dials, c.dials ? 1 : 0);
    EXPECT_TRUE(cap.find(c.event));
    if (std::string(c.event) == "skipping outbound connection (waiting for incoming)") {
      EXPECT_EQ(cap.find(c.event)->field("peer_id"), "a");
      EXPECT_EQ(cap.find(c.event)->field("self_id"), "b");
    }
    if (c.dials) {
      auto state = peers->peer_states()->get(c.peer);
      ASSERT_TRUE(state);
      EXPECT_TRUE(state->outbound);
      EXPECT_EQ(state->endpoint, c.peer);
      EXPECT_TRUE(peers->is_peer(state->conn_id));
    }
  }
}

TEST(PeerConnectionManager, AnUnreachablePeerIsRecordedNowhereUntilReportedAgain) {
  World w;
  auto a = w.add("a", in_deployment("blue"));
  auto app = w.app(a);
  app.send(subscribe("x", 1));
  auto peers = admit(a);
  PeerSyncContext ctx{a, peers, borrow(w.dialer), "a", "blue"};
  log::ScopedCapture cap;
  EXPECT_EQ(finish(w, peer_connection_manager(peer("b"), ctx)), PeerConnectOutcome::Failed);
  auto failed = cap.find("failed to connect to peer");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, Level::Error);
  EXPECT_EQ(failed->field("peer_id"), "b");
  EXPECT_EQ(failed->field("endpoint"), "b");
  EXPECT_EQ(peers->peer_states()->size(), 0u);
  EXPECT_TRUE(peers->peer_connections_except(std::nullopt).empty());

  auto b = w.add("b", in_deployment("blue"));
  admit(b, {"a"});
  EXPECT_EQ(finish(w, peer_connection_manager(peer("b"), ctx)), PeerConnectOutcome::Connected);
  // a syncs its one subscription to b; b, upgrading the link, syncs its none to a.
  auto counts = field_values(cap, "sending full subscription sync to peer", "subscription_count");
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(reachable(b, "x")) << "b learned a's subscription";
  // Recorded, so that the name is withdrawn from b when it leaves a.
  app.conn.reset();
  w.run();
  EXPECT_FALSE(reachable(b, "x"));
}

TEST(PeerConnectionManager, ADepartedPeerIsDisconnectedWhicheverSideDialled) {
  World w;
  auto b = w.add("b", in_deployment("blue"));
  auto peers = admit(b, {"a"});
  PeerSyncContext ctx{b, peers, borrow(w.dialer), "b", "blue"};
  log::ScopedCapture cap;
  disconnect_departed_peer(peer("never"), ctx);
  EXPECT_TRUE(cap.events().empty());

  auto raw = w.raw(b, "a:b");
  ASSERT_TRUE(raw.negotiate(ConnType::Peer, false, "a", "blue"));
  const auto id = *raw.id();
  disconnect_departed_peer(peer("a"), ctx);
  w.run();
  EXPECT_EQ(cap.count(Level::Info, "peer left, disconnecting"), 1u);
  EXPECT_EQ(cap.count(Level::Warn, "error disconnecting from peer"), 0u);
  EXPECT_FALSE(b->forwarder().get_connection(id));
  EXPECT_FALSE(peers->is_peer(id));
}

// ---- peer discovery ----------------------------------------------------------------------

config::ClientConfig static_config(std::string endpoint) {
  config::ClientConfig cfg;
  cfg.endpoint = std::move(endpoint);
  cfg.link_id = "configured";
  cfg.connection_type = ConnType::Peer;
  cfg.server_name = "kept";
  return cfg;
}

// Mend: without a verified identity, a link naming a node that has a live peer link does
// not replace it: it waits as a plain link (no subscriptions, its messages checked) until
// the live link ends. An impostor that dials again and again while traffic flows on the real
// link costs that traffic nothing; a caller verified as the node replaces the link.
TEST(PeerUpgrade, AnUnverifiedNewcomerWaitsAndNeverKnocksOffTheLivePeerLink) {
  World w;
  auto a = w.add("a", in_deployment("blue"));
  auto b = w.add("b", in_deployment("blue"));
  auto b_peers = admit(b, {"a"});
  auto app_a = w.app(a);
  auto app_b = w.app(b);
  app_a.send(subscribe("on-a", 1));
  app_b.send(subscribe("on-b", 2));
  rt::CancellationToken token;
  start_peer_sync(a, borrow(w.dialer), {{static_config("b"), "b"}}, token);
  w.run();
  const auto real = b_peers->peer_states()->get("a")->conn_id;
  ASSERT_TRUE(reachable(b, "on-a"));
  (void)app_a.messages();

  log::ScopedCapture cap;
  constexpr int kRounds = 20;
  std::vector<RawPeer> impostors;
  for (int i = 0; i < kRounds; ++i) {
    impostors.push_back(w.raw(b, "imp-" + std::to_string(i)));
    ASSERT_TRUE(impostors.back().negotiate(ConnType::Peer, false, "a", "blue"));
    app_b.send(publish("on-a", "m" + std::to_string(i)));
    w.advance(std::chrono::milliseconds(500));
    if (i % 2 == 1) impostors.back().close();  // some give up, some stay
  }
  int delivered = 0;
  for (const auto& m : app_a.messages()) delivered += m.is_publish();
  EXPECT_EQ(delivered, kRounds) << "lost: " << kRounds - delivered;
  EXPECT_EQ(cap.count(Level::Warn,
                      "peer upgrade withheld: node already linked, new link waits "
                      "until the live one ends"),
            static_cast<std::size_t>(kRounds));
  EXPECT_FALSE(cap.find("replacing peer state of a reconnected peer"));
  const auto entry = b_peers->peer_states()->get("a");
  EXPECT_TRUE(entry && entry->conn_id == real);
  EXPECT_EQ(w.dialer.num_dials, 1) << "the real link never flapped";
  for (auto& imp : impostors) {
    EXPECT_TRUE(imp.messages().empty()) << "no subscription list for a newcomer";
    if (auto id = imp.id()) {
      EXPECT_EQ(b->forwarder().get_connection(*id)->connection_type(), ConnType::Remote);
    }
  }

  // A newcomer verified as the node replaces the live link.
  auto verified = w.raw(b, "a:b-verified", "a");
  ASSERT_TRUE(verified.negotiate(ConnType::Peer, false, "a", "blue"));
  EXPECT_EQ(cap.count(Level::Info, "replacing peer state of a reconnected peer"), 1u);
  EXPECT_EQ(b_peers->peer_states()->get("a")->conn_id, *verified.id());
  EXPECT_EQ(destinations(verified.messages()), std::set<std::string>{name("on-b").to_string()});
  verified.close();
  for (auto& imp : impostors)
    EXPECT_FALSE(imp.id()) << "a waiting link is closed once the live one ends, to dial again";
  token.cancel();
  w.run();
}

// A newcomer naming a node, while that node's live link ends or discovery reports the node:
// whichever of the acceptor's steps the event comes after, from before the judgement to after
// the hold, the newcomer ends as the peer link or closed to be dialled again, never as a plain
// link waiting for nothing.
TEST(PeerUpgrade, WhicheverComesFirstANewcomerEndsAsThePeerLinkOrClosed) {
  enum class Event { LiveLinkEnds, NodeDiscovered };
  for (const Event event : {Event::LiveLinkEnds, Event::NodeDiscovered}) {
    const bool ends = event == Event::LiveLinkEnds;
    bool held_seen = false;
    for (int steps = 0; steps < 16; ++steps) {
      SCOPED_TRACE((ends ? "the live link ends after " : "discovery reports the node after ") +
                   std::to_string(steps) + " steps");
      World w;
      auto b = w.add("b", in_deployment("blue"));
      auto peers = ends ? admit(b, {"a"}) : admit(b);
      std::optional<RawPeer> live;
      if (ends) {
        live.emplace(w.raw(b, "a:b"));
        ASSERT_TRUE(live->negotiate(ConnType::Peer, false, "a", "blue"));
        ASSERT_TRUE(peers->is_peer(*live->id()));
      }
      log::ScopedCapture cap;
      // The newcomer's negotiation, run one handler at a time.
      auto newcomer = w.raw(b, "a:b-again");
      config::ClientConfig cfg;
      cfg.link_id = newcomer.link_id;
      cfg.connection_type = ConnType::Peer;
      cfg.require_header_mac = false;
      newcomer.conn.emplace(ClientChannel{newcomer.tx}, ConnType::Peer);
      *newcomer.conn =
          std::move(*newcomer.conn).with_client_config(cfg).with_link_id(newcomer.link_id);
      auto inbound = inbound_from_responses(newcomer.rx);
      const LinkNegotiationContext ctx{"a", "blue", ConnType::Peer, false};
      std::optional<DataPathResult<LinkNegotiationOutcome>> out;
      asio::co_spawn(
          w.io,
          [&]() -> asio::awaitable<void> {
            out = co_await negotiate_link(*newcomer.conn, *inbound, ctx);
          },
          rt::log_failure("newcomer negotiate"));
      w.io.restart();
      for (int i = 0; i < steps && w.io.poll_one() > 0; ++i) {
      }
      if (ends) {
        live->close();
      } else {
        for (auto held : peers->peer_states()->note_discovered("a")) (void)b->disconnect(held);
      }
      w.run();
      w.advance(1s);
      w.run();
      ASSERT_TRUE(out && *out) << "the newcomer's negotiation ended";
      held_seen = held_seen ||
                  cap.find(ends ? "peer upgrade withheld: node already linked, new link waits "
                                  "until the live one ends"
                                : "peer upgrade withheld: node not reported by peer discovery");
      if (auto id = newcomer.id()) {
        auto c = b->forwarder().get_connection(*id);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->connection_type(), ConnType::Peer) << "a plain link, held for good";
        EXPECT_TRUE(peers->is_peer(*id));
      }
    }
    EXPECT_TRUE(held_seen) << "some cases reached the hold";
  }
}

// Acts once, on the first event with `message`, on the thread that emits it.
class ActOnEvent final : public log::Bridge {
 public:
  ActOnEvent(std::string_view message, std::function<void()> act)
      : message_(message), act_(std::move(act)) {}
  std::shared_ptr<void> span_opened(const log::Span&, const log::Span*) override { return {}; }
  void on_event(const log::Sink::Event& event, const log::Span*) override {
    if (act_ && event.message == message_) std::exchange(act_, nullptr)();
  }

 private:
  std::string message_;
  std::function<void()> act_;
};

// Mend: the event a withheld link waits for comes, on another thread, after the acceptor judged
// the link and before it held it back: just as the acceptor's side of the negotiation ends.
// The link is closed then, to be dialled again; before, it was held for an event that had
// passed, and stayed a plain link for good.
TEST(PeerUpgrade, AnEventBetweenTheJudgementAndTheHoldClosesTheWithheldLink) {
  enum class Event { LiveLinkEnds, NodeDiscovered };
  for (const Event event : {Event::LiveLinkEnds, Event::NodeDiscovered}) {
    const bool ends = event == Event::LiveLinkEnds;
    SCOPED_TRACE(ends ? "the live link ends" : "discovery reports the node");
    World w;
    auto b = w.add("b", in_deployment("blue"));
    auto peers = ends ? admit(b, {"a"}) : admit(b);
    auto states = peers->peer_states();
    std::optional<RawPeer> live;
    if (ends) {
      live.emplace(w.raw(b, "a:b"));
      ASSERT_TRUE(live->negotiate(ConnType::Peer, false, "a", "blue"));
    }
    const std::uint64_t live_id = live ? *live->id() : 0;
    log::ScopedCapture cap;
    // What the other thread does: the live link's task takes it out of the peer table and
    // releases what waited on it; or discovery reports the node and releases what waited.
    log::ScopedBridge bridge(
        std::make_shared<ActOnEvent>("link negotiation completed successfully", [&] {
          const auto released =
              ends ? states->release_held(states->remove_connection(live_id).value())
                   : states->note_discovered("a");
          for (auto held : released) (void)b->disconnect(held);
        }));
    auto newcomer = w.raw(b, "a:b-again");
    ASSERT_TRUE(newcomer.negotiate(ConnType::Peer, false, "a", "blue"));
    EXPECT_TRUE(cap.find(ends ? "peer upgrade withheld: node already linked, new link waits "
                                "until the live one ends"
                              : "peer upgrade withheld: node not reported by peer discovery"));
    if (live) live->close();
    w.advance(1s);
    w.run();
    EXPECT_FALSE(newcomer.id()) << "closed, for its node to dial again and become a peer";
  }
}

proto::Message routed_over(proto::Message m, std::uint64_t conn) {
  m.get_kova_header_mut().forward_to = conn;
  return m;
}

// Mend: a dialled link whose upgrade the accepting node withholds is Remote at both ends; the
// dialler signs what it sends on it, so a route over it carries messages each way. Once the
// link is lost (the acceptor closes it when discovery reports the dialler), the dialler dials
// again and becomes a peer.
TEST(PeerUpgrade, AWithheldLinkIsRemoteAtBothEndsAndCarriesSignedMessagesEachWay) {
  World w;
  auto a = w.add("a", in_deployment("blue"));
  auto strict = in_deployment("blue");
  strict.require_header_mac = true;
  auto b = w.add("b", strict);
  auto b_peers = admit(b);  // b's discovery has not reported a
  log::ScopedCapture cap;
  rt::CancellationToken token;
  start_peer_sync(a, borrow(w.dialer), {{static_config("b"), "b"}}, token);
  w.run();
  const auto on_a = a->connection_id_by_link_id("a:b");
  const auto on_b = b->connection_id_by_link_id("a:b");
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(a->forwarder().get_connection(*on_a)->connection_type(), ConnType::Remote);
  EXPECT_EQ(b->forwarder().get_connection(*on_b)->connection_type(), ConnType::Remote);
  EXPECT_TRUE(cap.find("peer upgrade withheld: node not reported by peer discovery"));
  EXPECT_EQ(cap.count(Level::Warn, "peer did not admit this node as a peer"), 1u);
  EXPECT_FALSE(cap.find("connected to peer"));
  EXPECT_FALSE(a->peer_forwarder()->peer_states()->contains("b"));
  EXPECT_FALSE(a->peer_forwarder()->is_peer(*on_a));

  // Routes over the link, one set from each end, then two publications each way.
  auto app_a = w.app(a);
  auto app_b = w.app(b);
  app_a.send(routed_over(subscribe("to-a", 1), *on_a));
  app_b.send(routed_over(subscribe("to-b", 2), *on_b));
  for (int i = 0; i < 2; ++i) {
    app_b.send(publish("to-a", "b->a"));
    app_a.send(publish("to-b", "a->b"));
  }
  std::map<std::string, int> delivered;
  for (auto* app : {&app_a, &app_b})
    for (const auto& m : app->messages())
      if (m.is_publish()) ++delivered[payload_of(m)];
  EXPECT_EQ(delivered, (std::map<std::string, int>{{"a->b", 2}, {"b->a", 2}}));
  EXPECT_FALSE(cap.find("KOVA header integrity verification failed"));

  // Discovery reports a on b: b closes the plain link, a dials again and is a peer.
  for (auto held : b_peers->peer_states()->note_discovered("a")) (void)b->disconnect(held);
  w.advance(std::chrono::seconds(1));
  const auto again = a->connection_id_by_link_id("a:b");
  ASSERT_TRUE(again);
  EXPECT_EQ(a->forwarder().get_connection(*again)->connection_type(), ConnType::Peer);
  EXPECT_EQ(field_values(cap, "connected to peer", "peer_id"), std::vector<std::string>{"b"});
  EXPECT_TRUE(b_peers->peer_states()->contains("a"));
  token.cancel();
  w.run();
}

// A lost peer link that comes back withheld (the remote no longer admits this node) is a
// plain link: it leaves the peers and gets no full sync.
TEST(PeerUpgrade, ALinkReconnectedWithheldLeavesThePeers) {
  World w;
  auto a = w.add("a", in_deployment("blue"));
  a->set_reconnector(make_reconnector(borrow(w.dialer)));
  auto b = w.add("b", in_deployment("blue"));
  auto b_peers = admit(b, {"a"});
  auto app_a = w.app(a);
  app_a.send(subscribe("on-a", 1));
  rt::CancellationToken token;
  start_peer_sync(a, borrow(w.dialer), {{static_config("b"), "b"}}, token);
  w.run();
  const auto on_a = *a->connection_id_by_link_id("a:b");
  ASSERT_TRUE(a->peer_forwarder()->is_peer(on_a));
  ASSERT_TRUE(reachable(b, "on-a"));

  b_peers->peer_states()->forget_discovered("a");
  log::ScopedCapture cap;
  (void)b->disconnect(*b->connection_id_by_link_id("a:b"));
  w.run();
  EXPECT_EQ(cap.count(Level::Info, "connection re-established successfully"), 1u);
  EXPECT_EQ(a->forwarder().get_connection(on_a)->connection_type(), ConnType::Remote);
  EXPECT_FALSE(a->peer_forwarder()->is_peer(on_a));
  EXPECT_FALSE(a->peer_forwarder()->peer_states()->contains("b"));
  EXPECT_FALSE(reachable(b, "on-a")) << "no full sync over a plain link";
  token.cancel();
  w.run();
}

TEST(StaticDiscovery, AnnouncesEveryListedPeerButItselfOnceInListOrder) {
  World w;
  StaticListDiscovery d({{static_config("b"), "b"},
                         {static_config("a"), "a"},
                         {static_config("c1"), "c"},
                         {static_config("c2"), "c"}},
                        "a");
  ASSERT_EQ(d.peers().size(), 3u);
  for (const auto& p : d.peers()) {
    EXPECT_EQ(p.config.link_id, "a:" + p.peer_id);
    auto want = static_config(p.config.endpoint);
    want.link_id = p.config.link_id;
    EXPECT_EQ(p.config, want) << "every other setting as configured";
  }
  ASSERT_TRUE(finish(w, d.start()));
  ASSERT_TRUE(finish(w, d.start()));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto e = finish(w, d.next());
    ASSERT_TRUE(e && *e);
    got.push_back(std::get<PeerEvent::Added>((*e)->kind).peer.config.endpoint);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c1", "c2"}));
  auto waited = finish(w, [&]() -> asio::awaitable<bool> {
    auto ev = co_await rt::select(d.next(), w.clock.sleep(std::chrono::hours(1)));
    co_return std::holds_alternative<rt::Elapsed>(ev);
  }());
  w.advance(std::chrono::hours(1));
  EXPECT_FALSE(waited) << "a drained list never answers";
}

TEST(PeerSync, AStaticListIsDialledInOrderThenNothingHappensUntilCancelled) {
  World w;
  auto a = w.add("a", in_deployment("blue"));
  std::vector<StaticPeer> list;
  for (std::string n : {"b", "c", "d"}) {
    admit(w.add(n, in_deployment("blue")), {"a"});
    list.push_back({static_config(n), n});
  }
  log::ScopedCapture cap;
  rt::CancellationToken token;
  start_peer_sync(a, borrow(w.dialer), list, token);
  w.run();
  std::vector<std::string> steps;
  for (const auto& e : cap.events())
    if (e.message == "connecting to peer" || e.message == "connected to peer")
      steps.push_back(e.message.substr(0, 10) + " " + *e.field("peer_id"));
  EXPECT_EQ(steps, (std::vector<std::string>{"connecting b", "connected  b", "connecting c",
                                             "connected  c", "connecting d", "connected  d"}));
  for (std::string n : {"b", "c", "d"})
    EXPECT_TRUE(a->peer_forwarder()->peer_states()->contains(n));
  w.advance(std::chrono::minutes(5));
  EXPECT_EQ(w.dialer.num_dials, 3);
  EXPECT_EQ(cap.count(Level::Info, "peer sync shutting down"), 0u);
  token.cancel();
  w.run();
  EXPECT_EQ(cap.count(Level::Info, "peer sync shutting down"), 1u);
  EXPECT_EQ(a->num_tasks(), 3u) << "only the three links' tasks remain";
}

TEST(PeerSync, AListOfOnlyItselfWaitsQuietlyForCancellation) {
  World w;
  auto a = w.add("a", in_deployment("blue"));
  log::ScopedCapture cap;
  rt::CancellationToken token;
  start_peer_sync(a, borrow(w.dialer), {{static_config("a"), "a"}, {static_config("a"), "a"}},
                  token);
  w.advance(std::chrono::minutes(1));
  EXPECT_EQ(cap.count(Level::Info, "peer sync starting"), 1u);
  EXPECT_EQ(w.dialer.num_dials, 0);
  token.cancel();
  w.run();
  EXPECT_EQ(cap.count(Level::Info, "peer sync shutting down"), 1u);
}

TEST(PeerSync, ASourceThatFailsEndsTheTask) {
  for (bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "start fails" : "stream closes");
    World w;
    auto a = w.add("a", in_deployment("blue"));
    FakeDiscovery d;
    if (at_start)
      d.start_error = PeerDiscoveryError{PeerDiscoveryError::Other{"no cluster"}};
    else
      d.close();
    log::ScopedCapture cap;
    auto done =
        start(w, run_peer_sync(d, PeerSyncContext{a, admit(a), borrow(w.dialer), "a", "blue"},
                               rt::CancellationToken{}));
    EXPECT_TRUE(*done);
    if (at_start) {
      EXPECT_EQ(cap.find("failed to start peer discovery")->field("error"),
                "peer discovery error: no cluster");
      EXPECT_EQ(d.num_nexts, 0);
    } else {
      EXPECT_EQ(cap.find("peer discovery error, shutting down")->field("error"),
                "peer discovery stream closed");
      EXPECT_EQ(d.num_nexts, 1);
    }
  }
}

// Mend (with the admission): a link a node opened before discovery reported it stayed a
// plain link; once reported, that link is closed, and the node's next link becomes a peer.
TEST(PeerSync, DiscoveryAdmitsANodeLateAndRemovesItWhenItLeaves) {
  World w;
  auto b = w.add("b", in_deployment("blue"));
  auto peers = admit(b);
  FakeDiscovery d;
  rt::CancellationToken token;
  auto done =
      start(w, run_peer_sync(d, PeerSyncContext{b, peers, borrow(w.dialer), "b", "blue"}, token));
  auto early = w.raw(b, "a:b");
  ASSERT_TRUE(early.negotiate(ConnType::Peer, false, "a", "blue"));
  const auto early_id = *early.id();
  EXPECT_EQ(b->forwarder().get_connection(early_id)->connection_type(), ConnType::Remote);

  log::ScopedCapture cap;
  d.push(PeerEvent{PeerEvent::Added{peer("a")}});
  w.run();
  EXPECT_EQ(cap.count(Level::Info, "closing a link opened before discovery reported its node"), 1u);
  EXPECT_FALSE(b->forwarder().get_connection(early_id));
  EXPECT_EQ(w.dialer.num_dials, 0) << "a sorts first: a dials";
  auto again = w.raw(b, "a:b-again");
  ASSERT_TRUE(again.negotiate(ConnType::Peer, false, "a", "blue"));
  EXPECT_TRUE(peers->is_peer(*again.id()));

  d.push(PeerEvent{PeerEvent::Removed{peer("a")}});
  w.run();
  EXPECT_EQ(cap.count(Level::Info, "peer left, disconnecting"), 1u);
  EXPECT_FALSE(b->forwarder().get_connection(*again.id()));
  EXPECT_FALSE(peers->peer_states()->is_discovered("a"));
  EXPECT_FALSE(*done);
  token.cancel();
  w.run();
  EXPECT_TRUE(*done);
}

// Mend: a static peer that is down at start is dialled again by its own task, with back-off
// from 1 s doubling to 30 s; the peers behind it in the list do not wait for it.
TEST(PeerSync, AStaticPeerDownAtStartIsRetriedByItsOwnTaskWithBackOff) {
  World w;
  auto a = w.add("a", in_deployment("blue"));
  admit(w.add("c", in_deployment("blue")), {"a"});
  log::ScopedCapture cap;
  rt::CancellationToken token;
  start_peer_sync(a, borrow(w.dialer),
                  {{static_config("ghost"), "ghost"}, {static_config("c"), "c"}}, token);
  w.run();
  EXPECT_EQ(field_values(cap, "connected to peer", "peer_id"), std::vector<std::string>{"c"});
  for (int s : {1, 2, 4, 8, 16, 30, 30}) w.advance(std::chrono::seconds(s));
  EXPECT_EQ(field_values(cap, "peer unreached, dialling again after back-off", "delay_ms"),
            (std::vector<std::string>{"1000", "2000", "4000", "8000", "16000", "30000", "30000",
                                      "30000"}));
  admit(w.add("ghost", in_deployment("blue")), {"a"});
  w.advance(std::chrono::seconds(30));
  EXPECT_EQ(field_values(cap, "connected to peer", "peer_id"),
            (std::vector<std::string>{"c", "ghost"}));
  const int dials = w.dialer.num_dials;
  w.advance(std::chrono::minutes(5));
  EXPECT_EQ(w.dialer.num_dials, dials) << "the task ended once linked";

  // Cancelling peer sync stops a retrying task too.
  World w2;
  auto x = w2.add("a", in_deployment("blue"));
  rt::CancellationToken token2;
  start_peer_sync(x, borrow(w2.dialer), {{static_config("ghost"), "ghost"}}, token2);
  w2.advance(std::chrono::seconds(1));
  token2.cancel();
  w2.run();
  const int before = w2.dialer.num_dials;
  w2.advance(std::chrono::minutes(5));
  EXPECT_EQ(w2.dialer.num_dials, before);
  EXPECT_EQ(x->num_tasks(), 0u);
}

// ---- reconnection ------------------------------------------------------------------------

struct Reconnecting {
  Reconnecting() : dialer(w, "b") {
    node = w.add("a", in_deployment("blue"));
    node->set_reconnector(make_reconnector(borrow(dialer)));
  }
  std::uint64_t connect(ConnType kind) {
    config::ClientConfig cfg;
    cfg.endpoint = "b";
    cfg.connection_type = kind;
    auto id = finish(w, node->connect_dataplane_client(dialer, cfg));
    EXPECT_TRUE(id && *id);
    return **id;
  }
  void record(std::uint64_t conn, int n) {
    for (int i = 0; i < n; ++i)
      node->remote_subscriptions().on_forwarded_subscription(
          name("src"), name("r" + std::to_string(i)), "stale-token", conn, true, 10 + i);
  }
  World w;
  ScriptedDialer dialer;
  std::shared_ptr<MessageProcessor> node;
};

// Mend: the replayed subscriptions carry a fresh identity token.
TEST(Reconnect, AnEdgeLinkComesBackUnderItsIdAndReplaysWhatWasForwardedOverIt) {
  for (int recorded : {0, 3}) {
    SCOPED_TRACE(recorded);
    Reconnecting r;
    const auto id = r.connect(ConnType::Edge);
    r.record(id, recorded);
    r.node->set_identity_refresher(
        [](const ForwardedSubscription& s) -> asio::awaitable<std::optional<std::string>> {
          co_return "fresh-" + std::to_string(s.subscription_id);
        });
    log::ScopedCapture cap;
    r.dialer.remotes[0]->drop();
    r.w.run();
    EXPECT_EQ(r.dialer.num_dials, 2);
    EXPECT_EQ(
        cap.count(Level::Info, "connection lost with remote endpoint, attempting to reconnect"),
        1u);
    EXPECT_EQ(cap.count(Level::Info, "connection re-established successfully"), 1u);
    EXPECT_EQ(cap.find("connection re-established successfully")->field("conn_index"),
              std::to_string(id));
    ASSERT_TRUE(r.node->forwarder().get_connection(id)) << "the same id, now the new link";
    auto got = r.dialer.remotes[1]->messages();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(recorded));
    std::set<std::string> identities;
    for (const auto& m : got) {
      EXPECT_TRUE(m.is_subscribe());
      identities.insert(m.get_kova_header().identity);
    }
    if (recorded) {
      EXPECT_EQ(identities, (std::set<std::string>{"fresh-10", "fresh-11", "fresh-12"}));
    }
    EXPECT_EQ(r.node->remote_subscriptions().get_subscriptions(id).size(),
              static_cast<std::size_t>(recorded))
        << "still recorded for the new link";
  }
}

// A dialer the test holds goes with the far ends of the links it opened, so the node's link is
// lost as it goes; nothing may dial through it afterwards. The node is shut down first: its
// link ends on the drain and is not dialled again.
TEST(Reconnect, NoLinkIsDialledAgainThroughAScriptedDialerThatHasGone) {
  World w;
  auto node = w.add("a", in_deployment("blue"));
  auto dialer = std::make_unique<ScriptedDialer>(w, "b");
  node->set_reconnector(make_reconnector(borrow(*dialer)));
  config::ClientConfig cfg;
  cfg.endpoint = "b";
  cfg.connection_type = ConnType::Edge;
  auto id = finish(w, node->connect_dataplane_client(*dialer, cfg));
  ASSERT_TRUE(id && *id);
  log::ScopedCapture cap;
  dialer.reset();
  w.run();
  EXPECT_EQ(cap.count(Level::Info, "connection lost with remote endpoint, attempting to reconnect"),
            0u);
  EXPECT_EQ(cap.count(Level::Info, "shutting down stream on drain"), 1u);
  EXPECT_EQ(node->num_tasks(), 0u);
}

TEST(Reconnect, APeerLinkGetsAFullSyncOfWhatNoPeerHeld) {
  Reconnecting r;
  admit(r.node);
  auto app = r.w.app(r.node);
  app.send(subscribe("x", 1));
  const auto id = r.connect(ConnType::Peer);
  ASSERT_TRUE(r.node->forwarder().add_subscription(name("own"), id, ConnType::Peer, 5));
  auto other = r.w.raw(r.node, "other");
  ASSERT_TRUE(other.negotiate(ConnType::Remote));
  r.node->forwarder().connections().set_conn_type(*other.id(), ConnType::Peer);
  ASSERT_TRUE(
      r.node->forwarder().add_subscription(name("via-peer"), *other.id(), ConnType::Peer, 6));
  log::ScopedCapture cap;
  r.dialer.remotes[0]->drop();
  r.w.run();
  auto got = r.dialer.remotes[1]->messages();
  EXPECT_EQ(destinations(got), std::set<std::string>{name("x").to_string()});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].get_kova_header().ttl, 2u);
  EXPECT_EQ(cap.count(Level::Warn, "failed to send full sync after peer reconnect"), 0u);
  EXPECT_TRUE(r.node->forwarder().get_connection(id));
}

TEST(Reconnect, TheReplayFollowsTheKindReadBeforeDialling) {
  // Edge when lost, Peer when back: restored, not fully synced. And an id with no live record
  // is handled as a non-peer link.
  for (bool live : {true, false}) {
    SCOPED_TRACE(live ? "Edge record" : "no record");
    Reconnecting r;
    admit(r.node);  // peer sync runs: the dial itself starts no sync of a Peer link
    auto app = r.w.app(r.node);
    app.send(subscribe("x", 1));
    const std::uint64_t id = live ? r.connect(ConnType::Edge) : 40;
    r.record(id, 1);
    config::ClientConfig cfg;
    cfg.endpoint = "b";
    cfg.connection_type = ConnType::Peer;
    log::ScopedCapture cap;
    auto back = finish(r.w, reconnect(r.node, r.dialer, cfg, rt::CancellationToken{}, id));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back);
    EXPECT_EQ(destinations(r.dialer.remotes.back()->messages()),
              std::set<std::string>{name("r0").to_string()});
    EXPECT_EQ(cap.count(Level::Debug, "sending full subscription sync to peer"), 0u);
  }
}

// A replay whose sends fail still leaves the link re-established: a restored record is
// reported with its link and stays recorded, a failed full sync is reported after its own
// warning.
TEST(Reconnect, AFailedReplayIsReportedAndTheLinkStaysBack) {
  for (ConnType kind : {ConnType::Edge, ConnType::Peer}) {
    const bool peer = kind == ConnType::Peer;
    SCOPED_TRACE(peer ? "Peer" : "Edge");
    Reconnecting r;
    admit(r.node);
    auto app = r.w.app(r.node);
    app.send(subscribe("x", 1));
    const auto id = r.connect(kind);
    r.record(id, 2);
    r.dialer.deaf = 1;
    log::ScopedCapture cap;
    r.dialer.remotes[0]->drop();
    r.w.run();
    EXPECT_EQ(cap.count(Level::Info, "connection re-established successfully"), 1u);
    EXPECT_TRUE(r.node->forwarder().get_connection(id)) << "the link is back";
    if (peer) {
      EXPECT_EQ(cap.count(Level::Warn, "failed to send sync subscribe to peer, aborting full sync"),
                1u);
      EXPECT_EQ(cap.count(Level::Warn, "failed to send full sync after peer reconnect"), 1u);
    } else {
      EXPECT_EQ(field_values(cap, "error restoring subscription on remote node", "conn_index"),
                (std::vector<std::string>{std::to_string(id), std::to_string(id)}))
          << "one per record: a failure does not stop the others";
      EXPECT_EQ(r.node->remote_subscriptions().get_subscriptions(id).size(), 2u);
    }
  }
}

// Mend: a name served over two peer links, and one of them lost. While it is being
// reconnected, and once it is back (from a peer that may have restarted without that
// subscriber), every publication goes over the other link: the lost link's routes leave the
// table and only the peer's own full sync brings them back.
TEST(Reconnect, ALostPeerLinksRoutesTakeNoTrafficUntilThePeerSyncsThemAgain) {
  for (bool back : {false, true}) {
    SCOPED_TRACE(back ? "reconnected" : "reconnecting");
    Reconnecting r;
    admit(r.node);
    auto app = r.w.app(r.node);
    const auto lost = r.connect(ConnType::Peer);
    ASSERT_TRUE(r.node->forwarder().add_subscription(name("shared"), lost, ConnType::Peer, 5));
    auto other = r.w.raw(r.node, "other");
    ASSERT_TRUE(other.negotiate(ConnType::Remote));
    const auto other_id = *other.id();
    r.node->forwarder().connections().set_conn_type(other_id, ConnType::Peer);
    ASSERT_TRUE(r.node->forwarder().add_subscription(name("shared"), other_id, ConnType::Peer, 6));
    r.dialer.hang = !back;
    r.dialer.remotes[0]->drop();
    r.w.run();
    EXPECT_TRUE(r.node->forwarder().get_connection(lost)) << "the link keeps its id";
    for (int i = 0; i < 10; ++i) app.send(publish("shared", "p" + std::to_string(i)));
    int via_other = 0;
    for (const auto& m : other.messages()) via_other += m.is_publish();
    EXPECT_EQ(via_other, 10) << "none routed to the lost link";
    auto routes =
        r.node->forwarder().subscriptions().match_all(name("shared"), kNoConnection, kAllKinds);
    ASSERT_TRUE(routes);
    EXPECT_EQ(*routes, std::vector<std::uint64_t>{other_id});
  }
}

// Mend: the drain stops a reconnection that is still dialling, so shutdown never waits on it.
TEST(Reconnect, StoppedByTheTokenTheDrainOrAFailedDial) {
  const struct {
    const char* name;
    const char* event;
  } kCases[] = {
      {"token", "cancellation token signaled, stopping reconnection process"},
      {"drain", "drain signaled, stopping reconnection process"},
      {"refused", "unable to reconnect to remote node"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reconnecting r;
    const std::string what = c.name;
    // A peer's link is dialled once here (peer sync dials the node again).
    const auto id = r.connect(what == "refused" ? ConnType::Peer : ConnType::Edge);
    if (what == "refused")
      r.dialer.refuse = 1;
    else
      r.dialer.hang = true;
    log::ScopedCapture cap;
    r.dialer.remotes[0]->drop();
    r.w.run();
    std::shared_ptr<bool> shut;
    if (what == "token") {
      (void)r.node->disconnect(id);
      r.w.run();
    } else if (what == "drain") {
      shut = start(r.w, r.node->shutdown(std::chrono::seconds(30)));
      EXPECT_TRUE(*shut) << "shutdown did not wait for the dial";
    }
    EXPECT_TRUE(cap.find(c.event));
    if (what != "refused") {
      EXPECT_FALSE(cap.find("unable to reconnect to remote node"));
    } else
      EXPECT_NE(cap.find(c.event)->field("error")->find("refused"), std::string::npos);
    EXPECT_FALSE(r.node->forwarder().get_connection(id)) << "dropped as a closed link";
  }
}

// Any other link this node dialled is dialled again after a failed dial, waiting 1 s, then 2 s,
// doubling up to 30 s, until it is back under its id.
TEST(Reconnect, AnEdgeLinkWhoseDialFailedIsDialledAgainWithBackOff) {
  Reconnecting r;
  const auto id = r.connect(ConnType::Edge);
  r.dialer.refuse = 3;
  log::ScopedCapture cap;
  r.dialer.remotes[0]->drop();
  r.w.run();
  EXPECT_EQ(r.dialer.num_dials, 2);
  EXPECT_TRUE(r.node->forwarder().get_connection(id)) << "kept while it is dialled again";
  const struct {
    std::chrono::milliseconds advance;
    int dials;
  } kSteps[] = {{999ms, 2}, {1ms, 3}, {1999ms, 3}, {1ms, 4}, {3999ms, 4}, {1ms, 5}};
  for (const auto& step : kSteps) {
    r.w.advance(step.advance);
    EXPECT_EQ(r.dialer.num_dials, step.dials);
  }
  EXPECT_EQ(
      cap.count(Level::Warn, "unable to reconnect to remote node, dialling again after back-off"),
      3u);
  EXPECT_EQ(cap.count(Level::Info, "connection re-established successfully"), 1u);
  EXPECT_TRUE(r.node->forwarder().get_connection(id)) << "back under its id";
  EXPECT_FALSE(cap.find("unable to reconnect to remote node"));
}

// ---- a whole mesh -------------------------------------------------------------------------

// Nodes n0..n{N-1} of one deployment, each with an application subscribed to "on-<node>", a
// reconnector, and peer sync over the full static list. A node is killed by shutting its
// processor down with no grace and taking it off the dialler's map; it restarts as a new
// processor under the same id.
struct Mesh {
  /// How a dial to a node that is down ends: retried every second inside the dial (the
  /// reconnection waits for the node), or failed at once (the reconnection fails).
  enum class Dials { RetriedInside, FailAtOnce };
  explicit Mesh(int n, Dials dials = Dials::RetriedInside)
      : dialer(w),
        link_dialer(dials == Dials::RetriedInside ? static_cast<LinkDialer&>(dialer) : w.dialer) {
    for (int i = 0; i < n; ++i) ids.push_back("n" + std::to_string(i));
    for (const auto& id : ids) start(id);
    w.advance(std::chrono::seconds(2));  // the first nodes' dials to later ones are retried
  }
  void start(const std::string& id) {
    auto p = w.add(id, in_deployment("blue"));
    p->set_reconnector(make_reconnector(borrow(link_dialer)));
    apps.insert_or_assign(id, w.app(p));
    apps.at(id).send(subscribe("on-" + id, ++next_sub_id));
    std::vector<StaticPeer> list;
    for (const auto& other : ids) {
      config::ClientConfig cfg;
      cfg.endpoint = other;
      cfg.connection_type = ConnType::Peer;
      list.push_back({cfg, other});
    }
    rt::CancellationToken token;
    start_peer_sync(p, borrow(link_dialer), list, token);
    syncs.insert_or_assign(id, token);
    w.run();
  }
  void kill(const std::string& id) {
    auto p = w.nodes.at(id);
    w.nodes.erase(id);
    apps.erase(id);
    syncs.at(id).cancel();
    (void)testing::start(w, p->shutdown(std::chrono::seconds(0)));
    w.run();
  }
  // Every node's table reaches every other node's name.
  bool converged() {
    for (const auto& [id, p] : w.nodes)
      for (const auto& other : ids)
        if (other != id && !reachable(p, "on-" + other)) return false;
    return true;
  }
  // How often each "from->to" publish arrived at `to`'s application: exactly once each.
  std::map<std::string, int> publish_from_everywhere() {
    std::map<std::string, int> got;
    for (auto& [from, app] : apps)
      for (const auto& to : ids)
        if (to != from) app.send(publish("on-" + to, from + "->" + to));
    for (auto& [to, app] : apps)
      for (const auto& m : app.messages())
        if (m.is_publish()) ++got[payload_of(m)];
    return got;
  }
  std::map<std::string, int> once_each() const {
    std::map<std::string, int> want;
    for (const auto& from : ids)
      for (const auto& to : ids)
        if (to != from) want[from + "->" + to] = 1;
    return want;
  }

  World w;
  MeshDialer dialer;
  LinkDialer& link_dialer;
  std::vector<std::string> ids;
  std::map<std::string, App> apps;
  std::map<std::string, rt::CancellationToken> syncs;
  std::uint64_t next_sub_id = 100;
};

TEST(Mesh, NodesOfAStaticListRouteEachOthersSubscriptions) {
  for (int n : {3, 5}) {
    SCOPED_TRACE(n);
    Mesh m(n);
    EXPECT_TRUE(m.converged());
    for (const auto& [id, p] : m.w.nodes)
      EXPECT_EQ(p->peer_forwarder()->peer_connections_except(std::nullopt).size(),
                static_cast<std::size_t>(n - 1))
          << id << ": one link per other node";
    EXPECT_EQ(m.publish_from_everywhere(), m.once_each());
  }
}

// A killed node restarts: the nodes that dialled it get their link back (their reconnection),
// it dials the others again, and every name is routed once from every node.
TEST(Mesh, ANodeThatRestartsGetsItsLinksAndRoutesBack) {
  for (const char* victim : {"n0", "n2", "n4"}) {
    SCOPED_TRACE(victim);
    Mesh m(5);
    ASSERT_EQ(m.publish_from_everywhere(), m.once_each());
    m.kill(victim);
    // While it is down, the nodes that dialled it keep dialling (its routes are out of their
    // tables until its full sync comes over the new link); the others dropped its link.
    m.w.advance(std::chrono::seconds(5));
    m.start(victim);
    rt::Duration waited{};
    while (!m.converged() && waited < std::chrono::seconds(60)) {
      m.w.advance(std::chrono::milliseconds(100));
      waited += std::chrono::milliseconds(100);
    }
    EXPECT_TRUE(m.converged());
    RecordProperty(
        std::string("converged_after_restart_ms_") + victim,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    EXPECT_LE(waited, std::chrono::seconds(1)) << "a reconnection dials again every second";
    EXPECT_EQ(m.publish_from_everywhere(), m.once_each()) << "nothing lost, nothing twice";
    for (const auto& [id, p] : m.w.nodes)
      EXPECT_EQ(p->peer_forwarder()->peer_connections_except(std::nullopt).size(), 4u) << id;
  }
}

// Mend: n0 and n1 dialled n2 (their ids sort first); n2 goes down and their one reconnection
// attempt each fails. They dial it again with back-off, as long as discovery lists it, so when
// n2 is back (it dials neither) the mesh converges and nothing is lost.
TEST(Mesh, APeerWhoseReconnectionFailedIsDialledAgainWithBackOff) {
  Mesh m(3, Mesh::Dials::FailAtOnce);
  ASSERT_EQ(m.publish_from_everywhere(), m.once_each());
  log::ScopedCapture cap;
  m.kill("n2");
  EXPECT_EQ(cap.count(Level::Error, "unable to reconnect to remote node"), 2u);
  EXPECT_EQ(field_values(cap, "peer link lost for good, dialling the peer again", "peer_id"),
            (std::vector<std::string>{"n2", "n2"}));
  m.w.advance(std::chrono::seconds(6));
  m.start("n2");
  rt::Duration waited{};
  while (!m.converged() && waited < std::chrono::seconds(60)) {
    m.w.advance(std::chrono::milliseconds(100));
    waited += std::chrono::milliseconds(100);
  }
  EXPECT_TRUE(m.converged());
  EXPECT_LE(waited, std::chrono::seconds(1)) << "the third attempt, 7 s after the loss";
  auto delays = field_values(cap, "peer unreached, dialling again after back-off", "delay_ms");
  std::sort(delays.begin(), delays.end());
  EXPECT_EQ(delays, (std::vector<std::string>{"1000", "1000", "2000", "2000", "4000", "4000"}));
  EXPECT_EQ(m.publish_from_everywhere(), m.once_each()) << "nothing lost, nothing twice";
  const int dials = m.w.dialer.num_dials;
  m.w.advance(std::chrono::minutes(5));
  EXPECT_EQ(m.w.dialer.num_dials, dials) << "the redials ended once linked";
}

// The redial of a lost peer goes on while discovery lists the peer, its back-off bounded, and
// ends when discovery drops it.
TEST(PeerSync, ALostPeerIsDialledAgainOnlyWhileDiscoveryListsIt) {
  World w;
  auto a = w.add("a", in_deployment("blue"));
  a->set_reconnector(make_reconnector(borrow(w.dialer)));
  admit(w.add("b", in_deployment("blue")), {"a"});
  auto d = std::make_shared<FakeDiscovery>();
  rt::CancellationToken token;
  start_peer_sync(
      a, borrow(w.dialer),
      [d](PeerSyncContext ctx, rt::CancellationToken t) {
        return run_peer_sync(*d, std::move(ctx), std::move(t));
      },
      token);
  d->push(PeerEvent{PeerEvent::Added{peer("b")}});
  w.run();
  ASSERT_TRUE(a->peer_forwarder()->peer_states()->contains("b"));
  log::ScopedCapture cap;
  auto b = w.nodes.at("b");
  w.nodes.erase("b");
  (void)start(w, b->shutdown(std::chrono::seconds(0)));
  for (int i = 0; i < 10; ++i) w.advance(std::chrono::seconds(30));
  const auto delays =
      field_values(cap, "peer unreached, dialling again after back-off", "delay_ms");
  ASSERT_GE(delays.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 7),
            (std::vector<std::string>{"1000", "2000", "4000", "8000", "16000", "30000", "30000"}));
  d->push(PeerEvent{PeerEvent::Removed{peer("b")}});
  w.run();
  const int dials = w.dialer.num_dials;
  w.advance(std::chrono::seconds(30));
  EXPECT_EQ(cap.count(Level::Info, "peer no longer listed by discovery, not dialling again"), 1u);
  w.advance(std::chrono::minutes(5));
  EXPECT_EQ(w.dialer.num_dials, dials);
  token.cancel();
  w.run();
}

// Mend: clients choose their subscription ids, so two of them may choose the same one, on one
// node or on two. Neither is refused as a loop, and every publication reaches its subscriber
// once.
TEST(Mesh, ClientsThatChooseTheSameSubscriptionIdNeverCollide) {
  Mesh m(3);
  // n0's own application subscribed with 101, n1's with 102, n2's with 103.
  const struct {
    const char* node;
    std::uint64_t sub_id;
  } kLate[] = {{"n0", 101}, {"n1", 101}, {"n2", 102}, {"n2", 102}};
  std::vector<App> late;
  for (std::size_t i = 0; i < std::size(kLate); ++i) {
    SCOPED_TRACE(i);
    late.push_back(m.w.app(m.w.nodes.at(kLate[i].node)));
    late.back().send(subscribe("late-" + std::to_string(i), kLate[i].sub_id));
    auto acks = late.back().acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_TRUE(acks[0].success) << acks[0].error;
  }
  EXPECT_TRUE(m.converged()) << "the first subscriptions are still routed";
  std::map<std::string, int> delivered, want;
  for (auto& [from, app] : m.apps)
    for (std::size_t i = 0; i < late.size(); ++i) {
      const std::string tag = from + "->late-" + std::to_string(i);
      want[tag] = 1;
      app.send(publish("late-" + std::to_string(i), tag));
    }
  for (auto& app : late)
    for (const auto& msg : app.messages())
      if (msg.is_publish()) ++delivered[payload_of(msg)];
  EXPECT_EQ(delivered, want) << "each delivered once, none lost";
  EXPECT_EQ(m.publish_from_everywhere(), m.once_each());
}

// Mend: the last of two subscribers to a name unsubscribes. The peers are told under the id
// the name was forwarded with (not the last subscriber's own), so they stop routing it here
// and a subscriber elsewhere gets every publication.
TEST(Mesh, TheLastUnsubscriberWithdrawsTheNameFromEveryPeer) {
  Mesh m(3);
  auto first = m.w.app(m.w.nodes.at("n0"));
  auto second = m.w.app(m.w.nodes.at("n0"));
  first.send(subscribe("shared", 7));
  second.send(subscribe("shared", 8));
  for (const char* node : {"n1", "n2"}) EXPECT_TRUE(reachable(m.w.nodes.at(node), "shared"));
  first.send(unsubscribe("shared", 7));
  EXPECT_TRUE(reachable(m.w.nodes.at("n1"), "shared")) << "one subscriber is left";
  log::ScopedCapture cap;
  second.send(unsubscribe("shared", 8));
  for (const char* node : {"n1", "n2"})
    EXPECT_FALSE(reachable(m.w.nodes.at(node), "shared")) << node;
  EXPECT_EQ(cap.count(Level::Warn, "peer ACK aggregated failure"), 0u);

  auto elsewhere = m.w.app(m.w.nodes.at("n2"));
  elsewhere.send(subscribe("shared", 9));
  for (int i = 0; i < 4; ++i) m.apps.at("n1").send(publish("shared", "p" + std::to_string(i)));
  auto publications = [](App& app) {
    int n = 0;
    for (const auto& msg : app.messages()) n += msg.is_publish();
    return n;
  };
  EXPECT_EQ(publications(elsewhere), 4) << "none routed to the node that has no subscriber left";
  EXPECT_EQ(publications(first) + publications(second), 0);
}

// Mend: a client whose wait for an acknowledgement ran out sends its unsubscription again while
// the node still waits for a peer's answer to the first copy. The copy is not refused as unknown
// (that failed an unsubscription that succeeded); the first copy's acknowledgement answers it.
TEST(Mesh, AnUnsubscriptionSentAgainWhileItsFirstIsForwardedIsNotRefused) {
  World w;
  auto node = w.add("n");
  auto client = w.raw(node, "client");
  ASSERT_TRUE(client.negotiate(ConnType::Remote));
  auto peer = w.raw(node, "peer");
  ASSERT_TRUE(peer.negotiate(ConnType::Remote));
  node->forwarder().connections().set_conn_type(*peer.id(), ConnType::Peer);
  node->peer_forwarder()->insert_peer_connection(*peer.id());
  const auto answer_peer = [&](bool subscribe) {
    auto got = peer.messages();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].is_subscribe(), subscribe);
    const auto id = subscribe ? std::get<proto::Subscribe>(got[0].message_type).subscription_id
                              : std::get<proto::Unsubscribe>(got[0].message_type).subscription_id;
    peer.send(ack(id, true));
  };
  const auto acks = [&] {
    std::vector<proto::SubscriptionAck> out;
    for (auto& m : client.messages())
      if (auto* a = std::get_if<proto::SubscriptionAck>(&m.message_type)) out.push_back(*a);
    return out;
  };

  client.send(subscribe("beta", 3));
  answer_peer(true);
  auto got = acks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].success) << got[0].error;

  log::ScopedCapture cap;
  client.send(unsubscribe("beta", 3));
  client.send(unsubscribe("beta", 3));  // the client's wait ran out: the same copy again
  EXPECT_TRUE(acks().empty()) << "answered before the peer did";
  answer_peer(false);
  got = acks();
  ASSERT_EQ(got.size(), 1u) << "one answer to both copies";
  EXPECT_TRUE(got[0].success) << got[0].error;
  EXPECT_FALSE(reachable(node, "beta"));
  EXPECT_EQ(cap.count(Level::Debug, "unsubscription sent again while its first is forwarded"), 1u);

  // Once answered, a copy that finds nothing is refused again.
  client.send(unsubscribe("beta", 3));
  got = acks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].success);
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
