// The plan a received subscription or unsubscription gets from the message and the tables:
// refused, dropped, acknowledged at once, or forwarded to which targets under which ids.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fabric/datapath/subscription_plan.h"

namespace parlanx::fabric::datapath {
namespace {

// Nonzero on purpose: a request with id 0 counts as having no id, so nobody can be acknowledged
// for it, and the cases without an id pass 0 instead.
constexpr std::uint64_t kSubId = 7;
constexpr std::uint64_t kConn = 3;
constexpr std::string_view kNode = "node-a";

// Record is not a step a plan can hold: it stands for plan_before_recording giving no plan, which
// means the request goes on to the tables. The other four match the alternatives of
// SubscriptionPlan::step.
enum class Step { Record, Refuse, Drop, Acknowledge, Forward };

const char* step_name(Step s) {
  switch (s) {
    case Step::Record:
      return "record";
    case Step::Refuse:
      return "refuse";
    case Step::Drop:
      return "drop";
    case Step::Acknowledge:
      return "acknowledge";
    case Step::Forward:
      return "forward";
  }
  return "?";
}

// Turns the variant's index into a Step, so the array must list the steps in the order of the
// variant's alternatives: index 0 is Refuse, 3 is Forward. Reordering the alternatives would
// mislabel plans, and a fifth one would read past the array.
Step step_of(const SubscriptionPlan& plan) {
  constexpr Step steps[] = {Step::Refuse, Step::Drop, Step::Acknowledge, Step::Forward};
  return steps[plan.step.index()];
}

// Builds a request recorded for kConn. A `kind` of nullopt means the connection is unknown. The
// forward connection fields keep their defaults; the one test that needs them sets them
// afterwards.
SubscriptionRequest request(bool add, std::uint64_t sub_id, std::optional<ConnType> kind,
                            bool routed = false, bool forwarded_here = false) {
  SubscriptionRequest r;
  r.add = add;
  r.sub_id = sub_id;
  r.recorded_for = kConn;
  r.routed = routed;
  r.recorded_kind = kind;
  r.forwarded_by_this_node = forwarded_here;
  return r;
}

// One request and the plan expected before any table is touched. The fields after `step` are
// compared only when the plan is a Refuse, so Drop and Record cases leave them at their defaults.
struct BeforeCase {
  std::string title;
  SubscriptionRequest request;
  Step step;
  bool ack = false;
  bool fail = false;
  std::string error;  // the text its acknowledgement carries
};

// Neighbouring cases differ in little, to show what decides. A routed request for a Local
// connection is refused with an id and dropped without one, while the same route over a Remote
// link is recorded. An id this node forwarded itself is refused only for a subscription with a
// nonzero id.
TEST(SubscriptionPlan, BeforeRecordingRefusesUnknownLoopedAndOwnSubscriptions) {
  // Made by the same function as the text it is compared with, so these cases check which error
  // and connection are reported, not the wording. The loop refusals spell their text out and do
  // pin it.
  const std::string not_found = ack_error_text(DataPathError::connection_not_found(kConn));
  const std::vector<BeforeCase> cases = {
      {"unknown connection, acknowledged and failed", request(true, kSubId, std::nullopt),
       Step::Refuse, true, true, not_found},
      {"unknown connection without an id fails only", request(false, 0, std::nullopt), Step::Refuse,
       false, true, not_found},
      {"route looped back to a local application", request(true, kSubId, ConnType::Local, true),
       Step::Refuse, true, false,
       "remote subscription ack error: subscription not recorded: looped back to a local "
       "connection"},
      {"looped back without an id is dropped", request(false, 0, ConnType::Local, true),
       Step::Drop},
      {"a route over a link is recorded", request(true, kSubId, ConnType::Remote, true),
       Step::Record},
      {"a local application's own subscription is recorded", request(true, kSubId, ConnType::Local),
       Step::Record},
      {"a subscription this node forwarded comes back",
       request(true, kSubId, ConnType::Peer, false, true), Step::Refuse, true, false,
       "remote subscription ack error: subscription not recorded: already forwarded by this node"},
      {"an unsubscription under such an id is recorded",
       request(false, kSubId, ConnType::Peer, false, true), Step::Record},
      {"a subscription without an id is never a loop",
       request(true, 0, ConnType::Peer, false, true), Step::Record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto plan = plan_before_recording(c.request);
    const Step got = plan ? step_of(*plan) : Step::Record;
    ASSERT_EQ(got, c.step) << step_name(got);
    if (!plan) continue;
    // Nothing has been recorded at this point, so there is no change the control plane could be
    // told of.
    EXPECT_FALSE(plan->notify_control_plane);
    if (auto* refuse = std::get_if<SubscriptionPlan::Refuse>(&plan->step)) {
      EXPECT_EQ(refuse->ack, c.ack);
      EXPECT_EQ(refuse->fail, c.fail);
      EXPECT_EQ(ack_error_text(refuse->error), c.error);
    }
  }
}

// One request, the tables' answer to it and the plan expected. Cases name only what differs from
// the defaults, in the order declared here, as designated initialisers require. Fields of a step
// other than the expected one are not compared.
struct AfterCase {
  std::string title;
  SubscriptionRequest request;
  // The table's answer: none for a refusal.
  std::optional<SubscriptionUpdate> update;
  // An earlier unsubscription is still being forwarded. The repeat is dropped when it has an id,
  // and refused as failed when it has none.
  bool removal_in_flight = false;
  // Differs from kPeerTtl so that a case shows which of the two was used: a local subscription
  // goes out with 2, not 5, while a peer's goes on with what it has left, such as 3.
  std::uint32_t remaining_ttl = 5;
  // The id the name went out under earlier. Only an unsubscription uses it: with 55 here, the
  // withdrawal is sent under 55, but a subscription still takes the node's own id.
  std::optional<std::uint64_t> forwarded_id;
  Step step;
  // Checked for every case. It is expected only where a Local connection's request was the first
  // or last for its name; the same change from a Remote or Peer connection leaves it false.
  bool notify = false;
  // Refuse: ack and fail; Acknowledge: ack.
  bool ack = false;
  bool fail = false;
  // Forward.
  ForwardTargets targets{};
  std::optional<std::uint64_t> peer_sub_id;  // none: this node's own id for the name
  // Stays 0 when the targets name no peers, as when only a forward connection is left.
  std::uint32_t peer_ttl = 0;
  // Expected for the last unsubscription that has an id; the same one with id 0 holds nothing.
  bool hold = false;
};

constexpr std::uint32_t kPeerTtl = 2;
constexpr std::uint64_t kForwardConn = 9;

// A successful answer from the table. The forward connection comes last here, so that it can be
// left out, but first in SubscriptionUpdate.
SubscriptionUpdate changed(bool first_or_last, bool from_peer,
                           std::optional<std::uint64_t> forward_conn = std::nullopt) {
  return SubscriptionUpdate{forward_conn, first_or_last, from_peer};
}

const ForwardTargets kAllPeers{ForwardPeers{ForwardPeers::All{}}, std::nullopt};
// Leaves out the connection the request came in on, so a peer's subscription is not sent back to
// that peer.
const ForwardTargets kOtherPeers{ForwardPeers{ForwardPeers::ExcludeConn{kConn}}, std::nullopt};

// For a local subscriber, peers hear only of a first or last holder; a name already held is just
// acknowledged. A peer's subscription is passed on even when it changed nothing, as long as its
// TTL allows: with 3 left it goes out with 3, with 1 left it stops and is acknowledged. A forward
// connection is a target whatever the flag or the TTL says.
TEST(SubscriptionPlan, AfterRecordingForwardsWhatChangedToItsTargets) {
  const auto local = ConnType::Local;
  const std::vector<AfterCase> cases = {
      {.title = "a refusal is acknowledged",
       .request = request(true, kSubId, local),
       .step = Step::Refuse,
       .ack = true},
      {.title = "a refusal without an id fails",
       .request = request(true, 0, local),
       .step = Step::Refuse,
       .fail = true},
      {.title = "an unsubscription sent again while its first is forwarded is dropped",
       .request = request(false, kSubId, local),
       .removal_in_flight = true,
       .step = Step::Drop},
      {.title = "without an id, that is a refusal",
       .request = request(false, 0, local),
       .removal_in_flight = true,
       .step = Step::Refuse,
       .fail = true},
      {.title = "a local first subscription goes to every peer under the node's id",
       .request = request(true, kSubId, local),
       .update = changed(true, false),
       .step = Step::Forward,
       .notify = true,
       .targets = kAllPeers,
       .peer_ttl = kPeerTtl},
      {.title = "a remote link's first subscription is not for the control plane",
       .request = request(true, kSubId, ConnType::Remote),
       .update = changed(true, false),
       .step = Step::Forward,
       .targets = kAllPeers,
       .peer_ttl = kPeerTtl},
      {.title = "a name held already is acknowledged at once",
       .request = request(true, kSubId, local),
       .update = changed(false, false),
       .step = Step::Acknowledge,
       .ack = true},
      {.title = "and without an id, nobody is",
       .request = request(true, 0, local),
       .update = changed(false, false),
       .step = Step::Acknowledge},
      {.title = "a forward connection is a target on its own",
       .request = request(true, kSubId, local),
       .update = changed(false, false, kForwardConn),
       .step = Step::Forward,
       .targets = {std::nullopt, kForwardConn}},
      {.title = "a peer's subscription passes on to the other peers under its id",
       .request = request(true, kSubId, ConnType::Peer),
       .update = changed(false, true),
       .remaining_ttl = 3,
       .step = Step::Forward,
       .targets = kOtherPeers,
       .peer_sub_id = kSubId,
       .peer_ttl = 3},
      {.title = "a peer's subscription with its TTL spent stops here",
       .request = request(true, kSubId, ConnType::Peer),
       .update = changed(true, true),
       .remaining_ttl = 1,
       .step = Step::Acknowledge,
       .ack = true},
      {.title = "which still reaches a forward connection",
       .request = request(true, kSubId, ConnType::Peer),
       .update = changed(true, true, kForwardConn),
       .remaining_ttl = 1,
       .step = Step::Forward,
       .targets = {std::nullopt, kForwardConn},
       .peer_sub_id = kSubId},
      {.title = "a last unsubscription is withdrawn under the id it went out with",
       .request = request(false, kSubId, local),
       .update = changed(true, false),
       .forwarded_id = 55,
       .step = Step::Forward,
       .notify = true,
       .targets = kAllPeers,
       .peer_sub_id = 55,
       .peer_ttl = kPeerTtl,
       .hold = true},
      {.title = "or the node's id when none was recorded; without an id, nothing is held",
       .request = request(false, 0, local),
       .update = changed(true, false),
       .step = Step::Forward,
       .notify = true,
       .targets = kAllPeers,
       .peer_ttl = kPeerTtl},
      {.title = "a subscription never takes the id an unsubscription would",
       .request = request(true, kSubId, local),
       .update = changed(true, false),
       .forwarded_id = 55,
       .step = Step::Forward,
       .notify = true,
       .targets = kAllPeers,
       .peer_ttl = kPeerTtl},
  };
  const proto::Name name = proto::Name::from_strings("org", "ns", "agent");
  // Uses the same node and name as the outcomes below. Being computed by the function under test,
  // it shows only that the plan uses this id; the digest test at the end pins its value.
  const std::uint64_t own_id = own_forwarding_id(kNode, name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A case without an update gets an error in its place. Each refusal is expected to carry that
    // error on, which is why the Refuse branch below looks for ConnectionNotFound even when a
    // removal is in flight.
    DataPathResult<SubscriptionUpdate> update =
        c.update ? DataPathResult<SubscriptionUpdate>(*c.update)
                 : std::unexpected(DataPathError::connection_not_found(kConn));
    auto plan = plan_after_recording(
        c.request, RecordingOutcome{std::move(update), c.removal_in_flight, c.remaining_ttl,
                                    kPeerTtl, kNode, name, c.forwarded_id});
    // Stops the whole test on a wrong step, since the branches below follow the plan's actual step
    // and would compare fields the case never set.
    ASSERT_EQ(step_of(plan), c.step) << step_name(step_of(plan));
    EXPECT_EQ(plan.notify_control_plane, c.notify);
    if (auto* refuse = std::get_if<SubscriptionPlan::Refuse>(&plan.step)) {
      EXPECT_EQ(refuse->ack, c.ack);
      EXPECT_EQ(refuse->fail, c.fail);
      EXPECT_TRUE(refuse->error.is<DataPathError::ConnectionNotFound>());
    } else if (auto* ack = std::get_if<SubscriptionPlan::Acknowledge>(&plan.step)) {
      EXPECT_EQ(ack->ack, c.ack);
    } else if (auto* forward = std::get_if<SubscriptionPlan::Forward>(&plan.step)) {
      EXPECT_EQ(forward->targets, c.targets) << forward->targets.debug_text();
      // The node's own id is expected even when the only target is a forward connection and no
      // peer will see it.
      EXPECT_EQ(forward->peer_sub_id, c.peer_sub_id.value_or(own_id));
      EXPECT_EQ(forward->peer_ttl, c.peer_ttl);
      EXPECT_EQ(forward->hold_removal, c.hold);
      // Id 0 must become no id at all, so that the forward does not end in an acknowledgement for
      // subscription 0.
      const auto acked = c.request.sub_id != 0 ? std::optional(c.request.sub_id) : std::nullopt;
      EXPECT_EQ(forward->ack_sub_id, acked);
    }
  }
}

// The kind that counts is that of the forward connection, not of the subscriber: every request
// here comes from a Local connection, yet 9 is kept when it is Remote, Peer or unknown, and
// discarded only when it is Local itself.
TEST(SubscriptionPlan, ForwardConnectionIsNeverALocalApplication) {
  struct Case {
    std::optional<std::uint64_t> forward_to;
    std::optional<ConnType> kind;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {kForwardConn, ConnType::Local, std::nullopt},
      {kForwardConn, ConnType::Remote, kForwardConn},
      {kForwardConn, ConnType::Peer, kForwardConn},
      // A connection the table does not know is still tried (and fails there).
      {kForwardConn, std::nullopt, kForwardConn},
  };
  for (const auto& c : cases) {
    SubscriptionRequest r = request(true, kSubId, ConnType::Local);
    r.forward_to = c.forward_to;
    r.forward_to_kind = c.kind;
    EXPECT_EQ(forward_connection(r), c.expected);
  }
}

// The id a node forwards its own subscribers' names under is what its peers see and echo back:
// the first 8 bytes (big-endian) of the SHA-256 of the node id, a 0 byte, the three components
// as little-endian words and, when the name has an identifier, a 1 byte and its two halves.
TEST(SubscriptionPlan, OwnForwardingIdIsTheDigestOfTheNodeAndTheName) {
  // Sets the encoded words directly instead of going through from_strings, so the expected ids
  // depend on the digest's layout alone and not on how strings become words.
  auto encoded = [](std::uint64_t c0, std::uint64_t c1, std::uint64_t c2,
                    std::optional<proto::NameId> id = std::nullopt) {
    proto::Name n;
    n.name = proto::EncodedName{c0, c1, c2, id};
    return n;
  };
  // The ids are literals because peers see them: a change in byte order, separator or field order
  // fails here, while the tests that call own_forwarding_id for their expected value would follow
  // the change unnoticed. The first two cases differ only in the identifier, and the last has a
  // word with all 64 bits set.
  const struct {
    std::string_view node;
    proto::Name name;
    std::uint64_t id;
  } cases[] = {
      {"node-a", encoded(1, 2, 3), 0xbe9e565b35e84eb5},
      {"node-a", encoded(1, 2, 3, proto::NameId{4, 5}), 0xcea6799762f3c1c0},
      {"", encoded(~std::uint64_t{0}, 0, 7), 0x06cfdcf431f8e132},
  };
  for (const auto& c : cases) EXPECT_EQ(own_forwarding_id(c.node, c.name), c.id) << c.node;
}

}  // namespace
}  // namespace parlanx::fabric::datapath
