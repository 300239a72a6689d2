#pragma once
// What the tests of sessions over real message processors share, whatever joins the processors:
// the pump from a processor to an application's session layer, a point-to-point role that only
// carries data, the role objects of every session by application (so that a test can look into
// them while their loops run), the moderator's commands and publications awaited to their
// answer, and the check that every member holds the moderator's MLS epoch and roster.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fabric/datapath/message_processor.h"
#include "fabric/proto/builder.h"
#include "fabric/session/session_layer.h"
#include "fabric/session/session_moderator.h"
#include "fabric/session/session_participant.h"
#include "support/app_pump.h"

namespace parlanx::fabric::session::testing {

/// agent_of: the agent component of an application's name.
inline std::string agent_of(const proto::Name& n) {
  return n.str_name ? std::string(n.string_components()[2]) : n.to_string();
}

/// DataRole: a point-to-point role whose peer is known from the start; it hands every command
/// to the session core.
class DataRole final : public RoleHandler {
 public:
  DataRole(const SessionSettings& s, Session session)
      : sender_(make_controller_sender(s)), session_(std::move(session)), peer_(s.destination) {}
  boost::asio::awaitable<SessionResult<void>> init() override {
    auto r = session_.add_participant(
        proto::Participant{peer_, proto::ParticipantSettings{true, true}, {}});
    if (!r) co_return std::unexpected(r.error());
    co_return SessionResult<void>{};
  }
  bool is_draining() const override { return session_.draining(); }
  boost::asio::awaitable<SessionResult<SessionOutputBatch>> on_message(
      SessionMessage&& command) override {
    co_return session_.on_message(std::move(command));
  }
  std::vector<proto::Participant> participants() const override { return {}; }
  bool drain_completed() const override { return session_.halves_drained(); }
  boost::asio::awaitable<SessionResult<void>> on_shutdown() override {
    session_.close();
    co_return SessionResult<void>{};
  }
  ControllerSender& controller_sender() override { return sender_; }

 private:
  ControllerSender sender_;
  Session session_;
  proto::Name peer_;
};

/// Roles: the live role objects of every session, by the application's name.
struct Roles {
  std::map<std::string, RoleHandler*> live;

  SessionModerator* moderator(const std::string& app) const {
    auto it = live.find(app);
    return it == live.end() ? nullptr : dynamic_cast<SessionModerator*>(it->second);
  }
  SessionParticipant* participant(const std::string& app) const {
    auto it = live.find(app);
    return it == live.end() ? nullptr : dynamic_cast<SessionParticipant*>(it->second);
  }
};

/// Tracked: a role that the test can look into while its loop runs.
class Tracked final : public RoleHandler {
 public:
  Tracked(std::unique_ptr<RoleHandler> inner, std::shared_ptr<Roles> roles, std::string key)
      : inner_(std::move(inner)), roles_(std::move(roles)), key_(std::move(key)) {
    roles_->live[key_] = inner_.get();
  }
  ~Tracked() override {
    auto it = roles_->live.find(key_);
    if (it != roles_->live.end() && it->second == inner_.get()) roles_->live.erase(it);
  }
  boost::asio::awaitable<SessionResult<void>> init() override { return inner_->init(); }
  bool is_draining() const override { return inner_->is_draining(); }
  boost::asio::awaitable<SessionResult<SessionOutputBatch>> on_message(SessionMessage&& c) override {
    return inner_->on_message(std::move(c));
  }
  std::vector<proto::Participant> participants() const override { return inner_->participants(); }
  bool drain_completed() const override { return inner_->drain_completed(); }
  boost::asio::awaitable<SessionResult<void>> on_shutdown() override {
    return inner_->on_shutdown();
  }
  ControllerSender& controller_sender() override { return inner_->controller_sender(); }
  std::optional<SessionMessage> take_local_command() override {
    return inner_->take_local_command();
  }

 private:
  std::unique_ptr<RoleHandler> inner_;
  std::shared_ptr<Roles> roles_;
  std::string key_;
};

/// tracked_roles: the moderator and participant roles of application `key`, tracked in `roles`.
inline RoleFactories tracked_roles(std::shared_ptr<Roles> roles, std::string key) {
  return RoleFactories{
      [roles, key](SessionSettings s, Session session) -> std::unique_ptr<RoleHandler> {
        return std::make_unique<Tracked>(make_session_moderator(std::move(s), std::move(session)),
                                         roles, key);
      },
      [roles, key](SessionSettings s, Session session) -> std::unique_ptr<RoleHandler> {
        return std::make_unique<Tracked>(make_session_participant(std::move(s), std::move(session)),
                                         roles, key);
      }};
}

/// roster_converged: each of `members` holds the moderator's epoch and the moderator's roster,
/// all online; the moderator's roster is `members` and `moderator` itself.
inline ::testing::AssertionResult roster_converged(const Roles& roles, const std::string& moderator,
                                                   const std::vector<std::string>& members) {
  SessionModerator* mod = roles.moderator(moderator);
  if (!mod) return ::testing::AssertionFailure() << "no moderator";
  std::set<std::string> roster;
  for (const auto& p : mod->participants()) roster.insert(agent_of(*p.name));
  std::set<std::string> want{moderator};
  want.insert(members.begin(), members.end());
  if (roster != want) return ::testing::AssertionFailure() << "moderator roster differs";
  for (const std::string& m : members) {
    SessionParticipant* p = roles.participant(m);
    if (!p) return ::testing::AssertionFailure() << m << " has no session";
    if (p->epoch() != mod->epoch())
      return ::testing::AssertionFailure()
             << m << " epoch " << p->epoch().value_or(0) << " vs " << mod->epoch().value_or(0);
    std::set<std::string> seen;
    for (const auto& q : p->participants()) {
      if (q.status != proto::ParticipantStatus::Online && agent_of(*q.name) != m)
        return ::testing::AssertionFailure() << m << " sees " << agent_of(*q.name) << " offline";
      seen.insert(agent_of(*q.name));
    }
    if (seen != want)
      return ::testing::AssertionFailure()
             << m << " roster differs (" << seen.size() << " vs " << want.size() << ")";
  }
  return ::testing::AssertionSuccess();
}

/// settled: the moderator has no task and no control message left waiting for an answer.
inline bool moderator_settled(const Roles& roles, const std::string& moderator) {
  SessionModerator* mod = roles.moderator(moderator);
  return mod && !mod->current_task() && mod->num_todo() == 0 &&
         mod->controller_sender().num_pending() == 0;
}

/// run_command: the application sends a control command down its session and awaits the
/// session's answer.
inline boost::asio::awaitable<SessionResult<void>> run_command(
    std::shared_ptr<SessionController> controller, proto::Message m) {
  auto [tx, rx] = rt::oneshot<AckResult>();
  auto sending = controller->enqueue_message(std::move(tx), m, MessageDirection::South);
  if (auto sent = co_await std::move(sending); !sent) co_return sent;
  CompletionHandle handle(std::move(rx));
  auto waiting = handle.wait();
  co_return co_await std::move(waiting);
}

/// leave_request: the moderator's command removing `member`, named by its name with the null
/// id, the group's key.
inline std::optional<proto::Message> leave_request(const SessionController& controller,
                                                   const proto::Name& moderator,
                                                   const proto::Name& member) {
  proto::Name key = member;
  key.reset_id();
  auto request = proto::MessageBuilder()
                     .source(moderator)
                     .destination(key)
                     .session_type(controller.session_type())
                     .session_message_type(proto::SessionMessageType::LeaveRequest)
                     .session_id(controller.session_id())
                     .message_id(proto::random_message_id())
                     .payload(proto::Content{proto::CommandPayload{proto::LeaveRequestPayload{}}})
                     .build_publish();
  if (!request) return std::nullopt;
  return std::move(*request);
}

/// publish_acked: the application publishes `text` on its session's destination and awaits
/// the acknowledgement.
inline boost::asio::awaitable<SessionResult<void>> publish_acked(
    std::shared_ptr<SessionController> controller, std::string text) {
  const proto::Name destination = controller->destination();
  auto publishing = controller->publish(destination, proto::Bytes(text.begin(), text.end()));
  auto published = co_await std::move(publishing);
  if (!published) co_return std::unexpected(published.error());
  auto waiting = published->wait();
  co_return co_await std::move(waiting);
}

/// subscribe_acked: `name` on the application's node, reachable through connection `via` when
/// given (a route), else delivered to the application; awaits the node's acknowledgement.
inline boost::asio::awaitable<std::expected<void, AckError>> subscribe_acked(
    const SubscriptionManager& m, proto::Name name, std::optional<std::uint64_t> via,
    rt::Clock& clock) {
  auto sending = via ? m.add_route(name, name, *via) : m.add_subscription(name, name, std::nullopt);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  auto waited = SubscriptionManager::wait_for_ack(std::move(sent->second), clock);
  co_return co_await std::move(waited);
}

}  // namespace parlanx::fabric::session::testing
