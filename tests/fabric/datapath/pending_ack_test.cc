// PeerForwarder's waits completed by a callback (a forwarded subscription's wait in the
// processor's table): the acknowledgement reaches the callback once, whether it comes before or
// after the callback is given, and a wait withdrawn first never calls it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fabric/datapath/peer_forwarder.h"

namespace parlanx::fabric::datapath {
namespace {

// What the callbacks of one test saw: the token and the refusal's detail ("" for success).
struct Seen {
  std::vector<std::pair<std::uint64_t, std::string>> calls;
};

void note(const std::weak_ptr<void>& context, std::uint64_t token, AckOutcome outcome) {
  auto seen = std::static_pointer_cast<Seen>(context.lock());
  if (!seen) return;
  std::string detail = "no detail";
  if (outcome)
    detail.clear();
  else if (const auto* r = outcome.error().get<DataPathError::RemoteSubscriptionAckError>())
    detail = r->detail;
  seen->calls.emplace_back(token, std::move(detail));
}

PeerForwarder::AckCallback callback(const std::shared_ptr<Seen>& seen, std::uint64_t token) {
  return {&note, seen, token};
}

AckOutcome refused(std::string why) {
  return std::unexpected(DataPathError{DataPathError::RemoteSubscriptionAckError{std::move(why)}});
}

TEST(PendingAckCallback, TheAcknowledgementReachesTheCallbackOnceWhenEverItCame) {
  struct Case {
    std::string title;
    bool ack_first;        // the acknowledgement comes before the callback is given
    bool fails;            // the acknowledgement is a refusal
    bool withdrawn_first;  // the wait is withdrawn before anything comes
  };
  const std::vector<Case> cases = {
      {"an acknowledgement after the callback", false, false, false},
      {"one before the callback is kept for it", true, false, false},
      {"a refusal carries its cause", false, true, false},
      {"and is kept as well", true, true, false},
      {"a withdrawn wait calls nothing", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    PeerForwarder f;
    auto seen = std::make_shared<Seen>();
    auto entry = f.register_pending_ack_entry(7, 3);
    EXPECT_EQ(f.num_pending_acks(), 1u);
    const AckOutcome outcome = c.fails ? refused("no room") : AckOutcome{};
    if (c.withdrawn_first) f.remove_pending_ack(entry);
    f.handle_remote_ack(4, 7, {});  // another connection's: not counted
    f.handle_remote_ack(3, 8, {});  // another id's: not counted
    if (c.ack_first) f.handle_remote_ack(3, 7, outcome);
    EXPECT_TRUE(seen->calls.empty());
    f.on_pending_ack(entry, callback(seen, 11));
    if (!c.ack_first) f.handle_remote_ack(3, 7, outcome);
    f.handle_remote_ack(3, 7, {});  // a second acknowledgement finds no wait
    EXPECT_EQ(f.num_pending_acks(), 0u);
    if (c.withdrawn_first) {
      EXPECT_TRUE(seen->calls.empty());
      continue;
    }
    ASSERT_EQ(seen->calls.size(), 1u);
    EXPECT_EQ(seen->calls[0].first, 11u);
    if (c.fails)
      EXPECT_EQ(seen->calls[0].second, "no room");
    else
      EXPECT_EQ(seen->calls[0].second, "");
  }
}

TEST(PendingAckCallback, WaitsForOneIdAreAnsweredInTheOrderTheyWereMade) {
  PeerForwarder f;
  auto seen = std::make_shared<Seen>();
  auto first = f.register_pending_ack_entry(5, 2);
  auto second = f.register_pending_ack_entry(5, 2);
  auto other_conn = f.register_pending_ack_entry(5, 9);
  f.on_pending_ack(second, callback(seen, 2));
  f.on_pending_ack(first, callback(seen, 1));
  f.on_pending_ack(other_conn, callback(seen, 9));
  f.handle_remote_ack(2, 5, {});
  ASSERT_EQ(seen->calls.size(), 1u);
  EXPECT_EQ(seen->calls[0].first, 1u);
  f.handle_remote_ack(2, 5, refused("late"));
  ASSERT_EQ(seen->calls.size(), 2u);
  EXPECT_EQ(seen->calls[1].first, 2u);
  EXPECT_EQ(seen->calls[1].second, "late");
  EXPECT_EQ(f.num_pending_acks(), 1u);
  f.remove_pending_ack(other_conn);
  EXPECT_EQ(f.num_pending_acks(), 0u);
  EXPECT_EQ(seen->calls.size(), 2u);
}

}  // namespace
}  // namespace parlanx::fabric::datapath
