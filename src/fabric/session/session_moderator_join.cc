/*
 * Brings participants into the session, from invitation to welcome, and readmits members that ask
 * to rejoin. An invitation takes one task through discovery, join, commit and welcome: each
 * request starts a phase under its message id, and the answer with that id completes it.
 * on_discovery_reply keeps the answering name in invitee_, and on_join_reply admits nobody else.
 * The first discovery reply also sets up the group, which has to exist before a member can be
 * admitted. A rejoin skips discovery and join and starts only the welcome and commit phases of a
 * task of its own.
 */
#include "fabric/session/session_moderator.h"

#include "fabric/session/moderator_internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;
using namespace moderator_internal;

// ---- invitation, join and rejoin --------------------------------------------------------------

SessionModerator::BatchResult SessionModerator::on_discovery_request(
    proto::Message message, std::optional<AckSender> ack_tx) {
  log::debug(kModeratorTarget, "received discovery request",
             {{"self.common.settings.id", settings_.session_id}});
  // One task runs at a time. The ack sender is queued along with the message, so it is still at
  // hand when the invitation's turn comes.
  if (current_task_) {
    enqueue(std::move(message), std::move(ack_tx),
            "Moderator is busy. Add invite participant task to the list and process it later");
    return Batch{};
  }
  log::debug(kModeratorTarget, "Create AddParticipant task with ack_tx");
  // The task takes over ack_tx before the first check, so that a refusal, such as a name already
  // in the group, goes through fail_current_task with the task that holds the sender.
  current_task_ = ModeratorTask::add_participant(std::move(ack_tx));
  const proto::Name dst = message.get_destination();
  if (group_list_.contains(key_of(dst)))
    return std::unexpected(fail_current_task(SessionError::ParticipantAlreadyInGroup{dst}));
  const std::uint32_t id = fresh_id();
  // The message gets a new id in place of the one it arrived with. discovery_start records the
  // same id, and on_discovery_reply uses it to tell the awaited reply from others.
  message.set_message_id(id);
  if (auto r = current_task_->discovery_start(id); !r)
    return std::unexpected(fail_current_task(std::move(r.error())));
  log::debug(kModeratorTarget, "send discovery request", {{"dst", dst.to_string()}, {"id", id}});
  auto sent = sender_.on_message(message);
  if (!sent) return std::unexpected(fail_current_task(std::move(sent.error())));
  return sent;
}

asio::awaitable<SessionModerator::BatchResult> SessionModerator::on_discovery_reply(
    proto::Message message) {
  const proto::Name src = message.get_source();
  const std::uint32_t id = message.get_message_id();
  log::debug(kModeratorTarget, "discovery reply", {{"source", src.to_string()}, {"id", id}});
  BatchResult out = sender_.on_message(message);
  if (!out) co_return out;
  if (!current_task_) co_return std::unexpected(SessionError::ModeratorTaskUnsupportedPhase{});
  // A repeated reply (the network may deliver one twice) starts no second join.
  if (current_task_->kind() == TaskKind::AddParticipant && current_task_->discovery().completed &&
      current_task_->discovery().timer_id == id) {
    log::debug(kModeratorTarget, "discovery reply already handled, ignoring", {{"id", id}});
    co_return out;
  }
  // A reply with an id the task does not accept is returned as an error without failing the task,
  // which goes on waiting for the right one.
  if (auto r = current_task_->discovery_complete(id); !r)
    co_return std::unexpected(std::move(r.error()));
  // Set before the setup below, which in a point-to-point session reads it as the new destination.
  invitee_ = src;
  const std::uint64_t conn = message.try_get_incoming_conn().value_or(0);
  // From here on a failure leaves no request the task could still wait for: it fails the task,
  // so that the queue moves on.
  if (!first_participant_done_) {
    auto setting_up = first_participant_setup(conn);
    auto set_up = co_await std::move(setting_up);
    if (!set_up) co_return std::unexpected(fail_current_task(std::move(set_up.error())));
  }
  // The participant is reached over the connection its reply came in on. In a multicast session
  // the channel and control names are routed there too, so that group data and group updates also
  // reach it; a point-to-point session needs only the one route.
  std::vector<proto::Name> routes{src};
  if (multicast()) {
    routes.push_back(settings_.destination);
    routes.push_back(settings_.control);
  }
  for (const auto& n : routes) {
    auto adding = settings_.routes->add_route(n, conn);
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(fail_current_task(std::move(added.error())));
  }
  // Has to follow the first setup: in a point-to-point session settings_.destination is replaced
  // there by the name that answered.
  sender_.set_group_name(multicast() ? settings_.control : settings_.destination);

  const std::uint32_t join_id = fresh_id();
  proto::JoinRequestPayload payload;
  // Only a multicast session has shared names to announce; in a point-to-point session both fields
  // stay unset.
  if (multicast()) {
    payload.channel = settings_.destination;
    payload.control = settings_.control;
  }
  if (settings_.config.mls)
    payload.mls_settings =
        proto::MlsSettings{settings_.config.mls->header_integrity_validation_percent};
  // Timer settings travel only when both the interval and the retry count are configured. The
  // interval is sent in whole milliseconds, so 1.5 seconds becomes 1500 and any fraction of a
  // millisecond is cut off.
  if (settings_.config.interval && settings_.config.max_retries) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(*settings_.config.interval);
    payload.timer_settings =
        proto::TimerSettings{static_cast<std::uint32_t>(ms.count()), *settings_.config.max_retries};
  }
  log::debug(kModeratorTarget, "send join request", {{"dst", src.to_string()}, {"id", join_id}});
  auto sent = send_control_message(src, T::JoinRequest, join_id, std::move(payload),
                                   settings_.config.metadata, false);
  if (!sent) co_return std::unexpected(fail_current_task(std::move(sent.error())));
  append(*out, std::move(*sent));
  // on_join_reply compares the reply's id with the one recorded here, so a reply under another id
  // admits nobody.
  if (auto r = current_task_->join_start(join_id); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

// Runs on the first discovery reply only, guarded by first_participant_done_. It fixes the
// connection and the names of the session, creates the MLS group if there is one and enters the
// moderator as the first member. Errors are returned plainly, because on_discovery_reply fails the
// task for them.
asio::awaitable<SessionResult<void>> SessionModerator::first_participant_setup(std::uint64_t conn) {
  first_participant_done_ = true;
  conn_id_ = conn;
  if (settings_.config.session_type == proto::SessionType::PointToPoint) {
    // From here on the session's destination is the name that answered the discovery rather than
    // the one it was configured with.
    settings_.destination = *invitee_;
  } else {
    log::debug(kModeratorTarget, "subscribe to channel " + settings_.destination.to_string() +
                                     " and control " + settings_.control.to_string());
    for (const proto::Name* n : {&settings_.destination, &settings_.control}) {
      auto subscribing = settings_.routes->add_subscription(*n, conn);
      auto subscribed = co_await std::move(subscribing);
      if (!subscribed) co_return subscribed;
    }
  }
  if (mls_) {
    // The group must exist before admit can add a member to it, and it is created before the
    // session is first recorded below.
    auto created = mls_->state().client().create_group();
    if (!created) co_return std::unexpected(SessionError::MlsOp{std::move(created.error())});
  }
  // The moderator counts as a member. One guest therefore makes a list of 2, which is why admit
  // sends an update only from 3 on and on_participant_leaving closes the session at 2.
  group_list_[key_of(settings_.source)] =
      proto::Participant{settings_.source, internal::participant_settings(settings_.direction),
                         proto::ParticipantStatus::Online};
  persist_moderator_session();
  co_return SessionResult<void>{};
}

SessionModerator::BatchResult SessionModerator::on_join_reply(const proto::Message& message) {
  const proto::Name src = message.get_source();
  const std::uint32_t id = message.get_message_id();
  log::debug(kModeratorTarget, "join reply", {{"source", src.to_string()}, {"id", id}});
  // The newcomer is the invitee whose discovery reply the join request answered; a join reply
  // from anybody else admits nobody.
  if (!current_task_ || current_task_->kind() != TaskKind::AddParticipant || !invitee_ ||
      !(*invitee_ == src) || current_task_->join().timer_id != id) {
    log::debug(kModeratorTarget, "join reply from a participant that was not invited, ignoring",
               {{"source", src.to_string()}, {"id", id}});
    return Batch{};
  }
  // A repeated reply admits nobody twice.
  if (current_task_->join().completed) {
    log::debug(kModeratorTarget, "join reply already handled, ignoring", {{"id", id}});
    return Batch{};
  }
  // The sender sees the reply only after the checks above, so a reply from somebody who was not
  // invited cannot settle the pending join request.
  BatchResult out = sender_.on_message(message);
  if (!out) return out;
  // The join phase is complete before the payload is read. A repeat of the reply would now be
  // ignored, so a payload that cannot be used has to fail the task instead of leaving it to wait.
  if (auto r = current_task_->join_complete(id); !r) return std::unexpected(std::move(r.error()));
  auto payload = message.get_join_reply_payload();
  if (!payload) return std::unexpected(fail_current_task(message_error(payload.error())));
  if (!(*payload)->participant)
    return std::unexpected(fail_current_task(SessionError::MissingParticipantSettings{}));
  // The participant's name is the verified sender's, whatever the payload says.
  proto::Participant record = *(*payload)->participant;
  record.name = src;
  // admit returns its errors without touching the task; this is the one place that fails it for
  // them.
  auto admitted = admit(message, std::move(record));
  if (!admitted) return std::unexpected(fail_current_task(std::move(admitted.error())));
  append(*out, std::move(*admitted));
  return out;
}

// Enters the newcomer in the endpoints, the member list and the MLS group, then sends the commit
// to the members already there and the welcome to the newcomer. Expects an AddParticipant task
// whose join phase is complete.
SessionModerator::BatchResult SessionModerator::admit(const proto::Message& message,
                                                      proto::Participant record) {
  const proto::Name name = *record.name;
  log::debug(kModeratorTarget, "add endpoint", {{"session_name", name.to_string()}});
  Batch out;
  auto endpoint = add_endpoint(record);
  if (!endpoint) return endpoint;
  append(out, std::move(*endpoint));
  group_list_[key_of(name)] = record;
  std::optional<proto::MlsPayload> commit, welcome;
  if (mls_) {
    auto change = mls_->add_participant(message);
    if (!change) {
      // The member is not in the MLS group: it is not in the session either.
      group_list_.erase(key_of(name));
      sender_.remove_participant(name);
      session_.remove_participant(name);
      return std::unexpected(SessionError::from_mls_state(std::move(change.error())));
    }
    // Commit and welcome come from the same change of the MLS group, so both carry one id, drawn
    // only after the change has succeeded.
    const std::uint32_t commit_id = mls_->advance_msg_id();
    commit = proto::MlsPayload{commit_id, std::move(change->first)};
    welcome = proto::MlsPayload{commit_id, std::move(change->second)};
  }
  auto members = participants();
  // The count includes the moderator and the newcomer. At 2 there is nobody else to tell, so the
  // commit phase is started and acknowledged at once under a placeholder id; skipped, it would
  // keep the task from completing. At 3 one earlier member needs the update, and the phase stays
  // open until it is acknowledged.
  if (members.size() < 3) {
    log::debug(kModeratorTarget, "cancel the a group update task");
    if (auto r = current_task_->commit_start(kPlaceholderCommitId); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = current_task_->ack_complete(kPlaceholderCommitId); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    log::debug(kModeratorTarget, "participant len is > 2, send a group update");
    const std::uint32_t update_id = fresh_id();
    log::debug(kModeratorTarget, "send add update to channel", {{"id", update_id}});
    auto sent = send_control_message(
        settings_.control, T::GroupUpdate, update_id,
        proto::GroupUpdatePayload{proto::GroupUpdateOp::Add, record, members, commit}, {}, true);
    if (!sent) return sent;
    append(out, std::move(*sent));
    if (auto r = current_task_->commit_start(update_id); !r)
      return std::unexpected(std::move(r.error()));
  }
  // The commit and welcome phases of a task are told apart by id alone. If both had the same one,
  // an acknowledgement of the update could not be distinguished from one of the welcome, so a
  // colliding id is drawn again.
  std::uint32_t welcome_id = fresh_id();
  while (welcome_id == current_task_->commit().timer_id) welcome_id = fresh_id();
  log::debug(kModeratorTarget, "send welcome message",
             {{"dst", name.to_string()}, {"id", welcome_id}});
  auto sent =
      send_control_message(name, T::GroupWelcome, welcome_id,
                           proto::GroupWelcomePayload{std::move(members), welcome}, {}, false);
  if (!sent) return sent;
  append(out, std::move(*sent));
  if (auto r = current_task_->welcome_start(welcome_id); !r)
    return std::unexpected(std::move(r.error()));
  persist_moderator_session();
  return out;
}

// Gives a known member a fresh welcome under its current identity. Requests that do not qualify
// are dropped with an empty batch, and no task is opened until all those checks have passed.
SessionModerator::BatchResult SessionModerator::on_rejoin_request(const proto::Message& message) {
  const proto::Name from = message.get_source();
  const std::uint32_t id = message.get_message_id();
  log::debug(kModeratorTarget, "received rejoin request", {{"from", from.to_string()}, {"id", id}});
  auto command = command_payload(message, "rejoin_request");
  if (!command) return std::unexpected(std::move(command.error()));
  auto payload = (*command)->as_rejoin_request_payload();
  if (!payload) return std::unexpected(message_error(payload.error()));
  if (!(*payload)->participant) return std::unexpected(SessionError::MalformedParticipant{});
  // The participant readmitted is the verified sender; a request about another is ignored.
  if (!(key_of(*(*payload)->participant) == key_of(from))) {
    log::debug(kModeratorTarget, "rejoin request about another participant, ignoring",
               {{"from", from.to_string()}});
    return Batch{};
  }
  auto it = group_list_.find(key_of(from));
  if (it == group_list_.end()) {
    log::debug(kModeratorTarget, "rejoin request from unknown participant, ignoring",
               {{"from", from.to_string()}});
    return Batch{};
  }
  const proto::Participant record = it->second;
  // Being online settles the matter only without MLS, where the member has no group keys to catch
  // up on.
  if (record.status == proto::ParticipantStatus::Online) {
    if (!mls_) {
      log::debug(kModeratorTarget, "rejoin request from online participant (no MLS), ignoring",
                 {{"from", from.to_string()}});
      return Batch{};
    }
    log::debug(kModeratorTarget,
               "rejoin request from online participant \xe2\x80\x94 epoch mismatch implied by "
               "key_package, processing",
               {{"from", from.to_string()}});
  }
  if (current_task_) {
    log::debug(kModeratorTarget,
               "moderator is busy, dropping rejoin request (participant will retry)",
               {{"from", from.to_string()}});
    return Batch{};
  }
  // Opened before the MLS change, so that a failure there has a task to fail and the queue can
  // move on.
  current_task_ = ModeratorTask::rejoin_participant();
  // Without MLS the id stays 0 and both byte strings stay empty: the reply then carries an empty
  // welcome, and the update no MLS payload.
  std::uint32_t commit_id = 0;
  proto::Bytes commit, welcome;
  if (mls_) {
    // The MLS layer replaces the member only by a key package of the same identity.
    auto change = mls_->rejoin_participant(from, (*payload)->key_package);
    if (!change)
      return std::unexpected(
          fail_current_task(SessionError::from_mls_state(std::move(change.error()))));
    commit_id = mls_->advance_msg_id();
    commit = std::move(change->first);
    welcome = std::move(change->second);
  }
  // The sending steps are gathered in one lambda so that whichever of them fails, the error passes
  // through the single fail_current_task below.
  auto step = [&]() -> BatchResult {
    log::debug(kModeratorTarget, "send rejoin reply (welcome) to participant",
               {{"dst", from.to_string()}, {"id", id}});
    // The reply goes out under the id of the request it answers, and the welcome phase waits for
    // that same id.
    auto reply = build_message(from, T::RejoinReply, id,
                               proto::RejoinReplyPayload{commit_id, std::move(welcome)}, false);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The reply carries the welcome: it is resent until the participant acknowledges it.
    BatchResult out = sender_.send_expecting(*reply, from);
    if (!out) return out;
    if (auto r = current_task_->welcome_start(id); !r) return std::unexpected(std::move(r.error()));
    // Only an offline member needs its endpoint back. The status is changed before participants()
    // is read for the update, so the member list sent to the group shows it as Online.
    if (record.status == proto::ParticipantStatus::Offline) {
      if (auto e = group_list_.find(key_of(from)); e != group_list_.end()) {
        e->second.status = proto::ParticipantStatus::Online;
        if (auto r = add_endpoint(e->second); !r) return std::unexpected(std::move(r.error()));
      }
    }
    // The reply's id was chosen by the participant, so a fresh one may happen to equal it. It is
    // drawn again in that case, to keep the acknowledgements of the two phases apart.
    std::uint32_t update_id = fresh_id();
    while (update_id == id) update_id = fresh_id();
    log::debug(kModeratorTarget, "send group update (rejoin) to channel", {{"id", update_id}});
    std::optional<proto::MlsPayload> mls;
    if (!commit.empty()) mls = proto::MlsPayload{commit_id, std::move(commit)};
    auto sent = send_control_message(
        settings_.control, T::GroupUpdate, update_id,
        proto::GroupUpdatePayload{proto::GroupUpdateOp::Rejoin, record, participants(), mls}, {},
        true);
    if (!sent) return sent;
    append(*out, std::move(*sent));
    if (auto r = current_task_->commit_start(update_id); !r)
      return std::unexpected(std::move(r.error()));
    return out;
  };
  auto out = step();
  // A task whose messages never left could not end otherwise.
  if (!out) return std::unexpected(fail_current_task(std::move(out.error())));
  return out;
}

}  // namespace parlanx::fabric::session
