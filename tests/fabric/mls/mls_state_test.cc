/*
 * Exercises MLS group state over in-memory messages, with fake credentials and verifiers standing
 * in for real ones. A fixture holds a moderator that owns the group and a participant outside it;
 * the participant must process a welcome before it can take commits or exchange sealed data.
 * Builder helpers wrap raw MLS bytes and a commit id into publish messages, so a test can pick the
 * arrival order or feed in junk bytes. Outcomes are read from return values, epochs, stored commit
 * counts and captured log lines.
 */
#include "fabric/mls/mls_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "fabric/proto/builder.h"
#include "fakes.h"
#include "log/capture.h"

namespace parlanx::fabric::mls {
namespace {

using proto::CommandPayload;
using proto::Content;
using proto::SessionMessageType;
using testing::FakeProvider;
using testing::FakeVerifier;
using testing::run;

// The last component equals the subject given to the matching FakeProvider. The sender check in
// the mallory test compares the two, so changing one without the other breaks it.
const proto::Name kModerator = proto::Name::from_strings("org", "ns", "moderator");
const proto::Name kParticipant = proto::Name::from_strings("org", "ns", "participant");

// Session id 42 and message id 7 are the same on every message built here; the header integrity
// test relies on that when it rewrites the id to 8 after sealing. Passing nullopt as content
// leaves the payload unset, which the receiving code reports as ContentTypeNotSet.
proto::Message publish(SessionMessageType type, std::optional<Content> content,
                       const proto::Name& from = kModerator, const proto::Name& to = kParticipant) {
  proto::MessageBuilder b;
  b.source(from)
      .destination(to)
      .identity("bearer-token")
      .session_type(proto::SessionType::Multicast)
      .session_message_type(type)
      .session_id(42)
      .message_id(7);
  if (content) b.payload(*std::move(content));
  return *b.build_publish();
}

Content command(proto::CommandPayloadType payload) {
  return Content{CommandPayload{std::move(payload)}};
}

// The id and the bytes are independent, so a test can pair a valid id with empty or broken bytes
// and see whether a message is judged by its id before its content is read.
proto::Message update(std::uint32_t commit_id, Bytes mls) {
  proto::GroupUpdatePayload p;
  p.mls = proto::MlsPayload{commit_id, std::move(mls)};
  return publish(SessionMessageType::GroupUpdate, command(std::move(p)));
}

proto::Message welcome(std::uint32_t commit_id, Bytes mls) {
  proto::GroupWelcomePayload p;
  p.mls = proto::MlsPayload{commit_id, std::move(mls)};
  return publish(SessionMessageType::GroupWelcome, command(std::move(p)));
}

// Travels the opposite way to the other helpers, from the joining member to the moderator. The
// source matters: the moderator files the new member under it, as the later lookup by kParticipant
// shows.
proto::Message join_reply(std::optional<Bytes> key_package, const proto::Name& from) {
  proto::JoinReplyPayload p;
  p.key_package = std::move(key_package);
  return publish(SessionMessageType::JoinReply, command(std::move(p)), from, kModerator);
}

// Builds application content whatever the message type, so the same payload can be tried under
// types that get sealed and types that do not.
proto::Message data(SessionMessageType type, std::string_view text) {
  return publish(
      type, proto::ApplicationPayload::create("text/plain", testing::bytes_of(text)).as_content());
}

// Returns a reference into the message, so it follows in-place sealing and opening; copy it to
// keep an earlier value. std::get throws if the content is not an application payload.
const Bytes& blob(const proto::Message& m) {
  return std::get<proto::ApplicationPayload>(m.get_payload()->content_type).blob;
}

// Runs the asynchronous init to its end and hands back a plain optional. On failure the result is
// empty, and the error is written out if the caller passed a place for it.
std::optional<MlsState> init_state(std::shared_ptr<MlsCredentialSource> provider,
                                   std::shared_ptr<const ClaimsVerifier> verifier,
                                   std::uint32_t percent,
                                   std::optional<MlsStateError>* failure = nullptr) {
  std::optional<MlsState> out;
  run([&]() -> boost::asio::awaitable<void> {
    auto r = co_await MlsState::init(MlsClient(provider, verifier), percent);
    if (r) {
      out.emplace(*std::move(r));
    } else if (failure) {
      *failure = r.error();
    }
  }());
  return out;
}

// Both sides share one verifier, and the moderator creates its group in SetUp, at epoch 0. The
// participant has no group yet, so a test that needs one starts by processing the welcome from
// admit().
class MlsStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = init_state(std::make_shared<FakeProvider>("moderator"), verifier_, 100);
    moderator_.emplace(*std::move(state));
    ASSERT_TRUE(moderator_->state().client().create_group().has_value());
    participant_ = init_state(std::make_shared<FakeProvider>("participant"), verifier_, 100);
  }

  // admit adds the participant; its welcome carries commit id 1.
  proto::Message admit() {
    auto kp = participant_->generate_key_package();
    // The pair returned holds the commit first and the welcome second. The commit is not delivered
    // to the participant, because the welcome already places it in the epoch that commit created.
    auto out = moderator_->add_participant(join_reply(*kp, kParticipant));
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so cannot
    // be used in a function that returns one.
    EXPECT_TRUE(out.has_value());
    return welcome(1, out->second);
  }

  // next_commits adds `n` more members and gives the commits, with ids from 2 on.
  std::vector<proto::Message> next_commits(int n) {
    // Call admit() first: ids start at 2 because the welcome took 1, so i = 0 gives id 2 and i = 2
    // gives id 4. Each commit builds on the epoch left by the one before, so they apply in that
    // order alone.
    std::vector<proto::Message> commits;
    for (int i = 0; i < n; ++i) {
      auto other = testing::make_member("member-" + std::to_string(i), verifier_);
      // Goes straight to the client, so these members enter the group but not the moderator's map
      // of participants by name. Their own client can be dropped after the loop step, as the
      // commit bytes are what the tests need.
      auto change = moderator_->state().client().add_member(*other.client->generate_key_package());
      EXPECT_TRUE(change.has_value());
      commits.push_back(update(static_cast<std::uint32_t>(i + 2), change->commit_message));
    }
    return commits;
  }

  std::shared_ptr<FakeVerifier> verifier_ = std::make_shared<FakeVerifier>();
  // Optional because it is built in SetUp from a state that comes out of an asynchronous init.
  std::optional<MlsModeratorState> moderator_;
  std::optional<MlsState> participant_;
};

TEST_F(MlsStateTest, InitFailsWithTheClientsError) {
  std::optional<MlsStateError> failure;
  // The static token makes the provider fail, and the client's identity error must still be
  // reachable inside the generic "mls operation error".
  auto state = init_state(std::make_shared<FakeProvider>("x", /*static_token=*/true), verifier_,
                          100, &failure);
  EXPECT_FALSE(state.has_value());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->text(), "mls operation error");
  EXPECT_TRUE(failure->mls_error()->is<MlsError::IdentityProviderError>());
}

TEST_F(MlsStateTest, AWelcomeCountsOnlyOnceItsJoinSucceeded) {
  log::ScopedCapture capture;
  MlsState& p = *participant_;
  // False means the message was dropped without being an error. Before a welcome there is no group
  // to apply a commit to.
  EXPECT_EQ(p.process_control_message(update(1, {})).value(), false);
  EXPECT_EQ(capture.count(log::Level::Debug, "welcome message not received yet, drop mls message"),
            1u);

  auto missing = p.process_welcome_message(
      publish(SessionMessageType::GroupWelcome, command(proto::GroupWelcomePayload{})));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "missing mls payload in welcome message");

  auto not_welcome = p.process_welcome_message(update(1, {}));
  ASSERT_FALSE(not_welcome.has_value());
  EXPECT_TRUE(not_welcome.error().is<MlsStateError::MessageError>());

  // A welcome whose join fails leaves the member waiting for the next one.
  auto failed = p.process_welcome_message(welcome(9, Bytes{1, 2, 3}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().mls_error()->is<MlsError::Mls>());
  // The failed welcome carried id 9. Had the id been recorded before the join, the valid welcome
  // below would be dropped as a duplicate.
  EXPECT_EQ(p.last_mls_msg_id(), 0u);

  ASSERT_TRUE(p.process_welcome_message(admit()).has_value());
  EXPECT_EQ(p.last_mls_msg_id(), 1u);
  // One byte is no valid welcome, yet the call succeeds: once joined, a further welcome is dropped
  // before its bytes are read, and the id stays 1 instead of moving to 5.
  ASSERT_TRUE(p.process_welcome_message(welcome(5, Bytes{1})).has_value());
  EXPECT_EQ(capture.count(log::Level::Debug, "Welcome message already received, drop"), 1u);
  EXPECT_EQ(p.last_mls_msg_id(), 1u);
}

TEST_F(MlsStateTest, AWelcomeWithCommitIdZeroJoinsButAdmitsNoCommit) {
  auto kp = participant_->generate_key_package();
  auto out = moderator_->add_participant(join_reply(*kp, kParticipant));
  ASSERT_TRUE(participant_->process_welcome_message(welcome(0, out->second)).has_value());
  EXPECT_TRUE(participant_->client().group_id().has_value());
  // The join itself worked, but a last id of 0 still reads as "no welcome yet", so the commit with
  // id 1 is dropped below.
  EXPECT_EQ(participant_->last_mls_msg_id(), 0u);
  EXPECT_EQ(participant_->process_control_message(update(1, {})).value(), false);
}

TEST_F(MlsStateTest, CommitsApplyInCommitIdOrderEachOnce) {
  log::ScopedCapture capture;
  MlsState& p = *participant_;
  ASSERT_TRUE(p.process_welcome_message(admit()).has_value());
  auto commits = next_commits(3);  // ids 2, 3, 4

  // With the last id at 1, commit 4 has a gap before it. True says it was accepted, not applied:
  // the epoch stays at 1 until 2 and 3 have arrived.
  EXPECT_EQ(p.process_control_message(commits[2]).value(), true);  // 4 waits
  EXPECT_EQ(p.client().epoch(), 1u);
  EXPECT_EQ(p.process_control_message(commits[2]).value(), false);
  EXPECT_EQ(capture.count(log::Level::Debug, "Message already exists, drop it"), 1u);
  // The payload is empty, so the drop must rest on the id alone: 1 is not above the last processed
  // id, 1.
  EXPECT_EQ(p.process_control_message(update(1, {})).value(), false);  // the admitting commit
  auto processed = capture.find("Message already processed, drop it.");
  ASSERT_TRUE(processed.has_value());
  EXPECT_EQ(processed->field("commit_id"), "1");
  EXPECT_EQ(processed->field("last_message_id"), "1");

  EXPECT_EQ(p.process_control_message(commits[1]).value(), true);  // 3 waits
  // Fills the gap, so the run goes on from 2 through the stored 3 and 4, and the store ends empty.
  EXPECT_EQ(p.process_control_message(commits[0]).value(), true);  // 2 applies 2, 3, 4
  EXPECT_EQ(p.last_mls_msg_id(), 4u);
  EXPECT_EQ(p.num_stored_messages(), 0u);
  EXPECT_EQ(p.client().epoch(), moderator_->state().client().epoch());
  // Three and not two: commit 2 also passes through the store, although it was next in line when
  // it arrived.
  EXPECT_EQ(capture.count(log::Level::Trace, "processing stored commit"), 3u);
}

TEST_F(MlsStateTest, AFailedCommitLeavesItsIdOpen) {
  MlsState& p = *participant_;
  ASSERT_TRUE(p.process_welcome_message(admit()).has_value());
  auto commits = next_commits(2);  // ids 2, 3
  EXPECT_EQ(p.process_control_message(commits[1]).value(), true);
  auto failed = p.process_control_message(update(2, Bytes{0xde, 0xad}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().mls_error()->is<MlsError::Mls>());
  // The id moves on only after a commit has applied, so 2 can be delivered again. The stored 3 is
  // kept meanwhile, as it cannot apply before 2.
  EXPECT_EQ(p.last_mls_msg_id(), 1u);
  EXPECT_TRUE(p.has_stored(3));
  // The moderator's retransmission of commit 2 then applies it and the one behind it.
  EXPECT_EQ(p.process_control_message(commits[0]).value(), true);
  EXPECT_EQ(p.last_mls_msg_id(), 3u);
  // Epoch 1 came from the welcome, and commits 2 and 3 add one each.
  EXPECT_EQ(p.client().epoch(), 3u);
}

TEST_F(MlsStateTest, CommitsAreHeldBackOnlyWithinTheWindow) {
  MlsState& p = *participant_;
  ASSERT_TRUE(p.process_welcome_message(admit()).has_value());
  // The window is measured from the last processed id, here 1, and its upper end is included. An
  // id of 1 + kCommitWindow is stored, one higher is dropped, which bounds how many commits can
  // pile up.
  EXPECT_EQ(p.process_control_message(update(1 + kCommitWindow + 1, Bytes{1})).value(), false);
  EXPECT_EQ(p.num_stored_messages(), 0u);
  // The junk byte is accepted because a commit that has to wait is stored without being applied.
  EXPECT_EQ(p.process_control_message(update(1 + kCommitWindow, Bytes{1})).value(), true);
  EXPECT_TRUE(p.has_stored(1 + kCommitWindow));
}

TEST_F(MlsStateTest, ARejoinDropsCommitsItMadeUnreachable) {
  MlsState& p = *participant_;
  ASSERT_TRUE(p.process_welcome_message(admit()).has_value());
  ASSERT_EQ(p.process_control_message(update(3, Bytes{1})).value(), true);
  // Id 9 with a last id of 1 needs a window of at least 8; a smaller kCommitWindow would make this
  // setup fail.
  ASSERT_EQ(p.process_control_message(update(9, Bytes{2})).value(), true);
  // A rejoin that fails must change nothing: the last id stays 1 and both waiting commits are
  // kept.
  auto failed = p.process_rejoin_welcome(Bytes{1, 2}, 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(p.last_mls_msg_id(), 1u);
  EXPECT_EQ(p.num_stored_messages(), 2u);

  auto out = moderator_->rejoin_participant(kParticipant, *p.generate_key_package());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_TRUE(p.process_rejoin_welcome(out->second, 5).has_value());
  // The rejoin welcome puts the member at id 5. The stored 3 lies behind that and can never be
  // next, so it goes; 9 lies ahead and stays.
  EXPECT_EQ(p.last_mls_msg_id(), 5u);
  EXPECT_FALSE(p.has_stored(3));
  EXPECT_TRUE(p.has_stored(9));
  EXPECT_EQ(p.client().epoch(), moderator_->state().client().epoch());
}

TEST_F(MlsStateTest, ControlMessagesThatAreNoCommits) {
  MlsState& p = *participant_;
  ASSERT_TRUE(p.process_welcome_message(admit()).has_value());
  proto::GroupProposalPayload proposal;
  proto::GroupUpdatePayload no_mls;
  // Each case pairs a message with the first entry of its error's cause chain. They run against
  // one joined participant, which works because a rejected message leaves nothing in the store.
  const struct {
    const char* name;
    proto::Message message;
    std::string cause;
  } kCases[] = {
      {"proposal", publish(SessionMessageType::GroupProposal, command(proposal)),
       "unknown payload type"},
      {"update without mls", publish(SessionMessageType::GroupUpdate, command(no_mls)),
       "no mls update payload found"},
      {"update type, join reply payload",
       publish(SessionMessageType::GroupUpdate, command(proto::JoinReplyPayload{})),
       "invalid command payload type: expected GroupUpdate, got "
       "JoinReply(JoinReplyPayload { key_package: None, participant: None })"},
      {"no content", publish(SessionMessageType::GroupUpdate, std::nullopt),
       proto::MessageError::of(proto::MessageError::Kind::ContentTypeNotSet).text()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = p.process_control_message(c.message);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().cause_chain().at(0), c.cause);
    EXPECT_EQ(p.num_stored_messages(), 0u);
  }
}

TEST_F(MlsStateTest, DataMessagesAreSealedAndOpenedOthersPassUnchanged) {
  MlsState& p = *participant_;
  ASSERT_TRUE(p.process_welcome_message(admit()).has_value());
  // RtxReply is sealed like Msg since it carries application data again, whereas RtxRequest and
  // MsgAck in the next loop pass in the clear.
  for (auto type : {SessionMessageType::Msg, SessionMessageType::RtxReply}) {
    SCOPED_TRACE(proto::display_name(type));
    auto m = data(type, "secret words");
    // South seals and North opens, both by rewriting the blob in place. The payload type is
    // untouched, as the check further down shows.
    ASSERT_TRUE(moderator_->state().process_message(m, MessageDirection::South).has_value());
    EXPECT_NE(testing::text_of(blob(m)), "secret words");
    ASSERT_TRUE(p.process_message(m, MessageDirection::North).has_value());
    EXPECT_EQ(testing::text_of(blob(m)), "secret words");
    EXPECT_EQ(std::get<proto::ApplicationPayload>(m.get_payload()->content_type).payload_type,
              "text/plain");
  }
  for (auto type : {SessionMessageType::MsgAck, SessionMessageType::RtxRequest,
                    SessionMessageType::GroupUpdate, SessionMessageType::JoinRequest}) {
    SCOPED_TRACE(proto::display_name(type));
    const auto m = data(type, "clear");
    for (auto dir : {MessageDirection::South, MessageDirection::North}) {
      // A fresh copy per direction, since process_message may modify its argument and the
      // comparison needs the original.
      auto copy = m;
      ASSERT_TRUE(p.process_message(copy, dir).has_value());
      EXPECT_EQ(copy, m);
    }
  }
  proto::Message sub;
  sub.message_type = proto::Subscribe{};
  auto sub_copy = sub;
  EXPECT_TRUE(p.process_message(sub_copy, MessageDirection::South).has_value());
  EXPECT_EQ(sub_copy, sub);

  // The Msg type alone selects sealing, so a command payload under it is an error and is not
  // passed through.
  auto cmd = publish(SessionMessageType::Msg, command(proto::JoinReplyPayload{}));
  auto not_app = p.process_message(cmd, MessageDirection::South);
  ASSERT_FALSE(not_app.has_value());
  EXPECT_EQ(not_app.error().cause_chain().at(0),
            proto::MessageError::of(proto::MessageError::Kind::NotApplicationPayload).text());
  auto empty = publish(SessionMessageType::Msg, std::nullopt);
  auto no_content = p.process_message(empty, MessageDirection::North);
  ASSERT_FALSE(no_content.has_value());
  EXPECT_EQ(no_content.error().cause_chain().at(0),
            proto::MessageError::of(proto::MessageError::Kind::ContentTypeNotSet).text());
}

// Sealing in two halves: messages framed (seal_data), signed on another thread and sealed
// (finish_seal) in the order they are to leave, each unchanged until it is finished. Those
// framed before a commit and finished after it leave in the new epoch, which the member that
// applied the commit opens; what is no data message passes unchanged.
TEST_F(MlsStateTest, DataMessagesFramedAheadAreSealedWhenFinished) {
  MlsState& p = *participant_;
  MlsState& m = moderator_->state();
  ASSERT_TRUE(p.process_welcome_message(admit()).has_value());
  const std::vector<std::string> texts = {"first words", "second words"};
  std::vector<proto::Message> msgs;
  std::vector<PendingSeal> pending;
  for (const auto& text : texts) {
    msgs.push_back(data(SessionMessageType::Msg, text));
    auto framed = m.seal_data(msgs.back());
    ASSERT_TRUE(framed.has_value()) << framed.error().text();
    pending.push_back(std::move(*framed));
  }
  std::thread elsewhere([&] {
    // Signed in reverse order and off the main thread: signing order is free, and the finishing
    // order below is the one that counts.
    pending[1].sign();
    pending[0].sign();
  });
  elsewhere.join();
  EXPECT_EQ(testing::text_of(blob(msgs[0])), texts[0]);
  // Moves the moderator from epoch 1 to 2 after both messages were framed in epoch 1. The
  // participant has to apply the same commit, or it could not open what is finished in the new
  // epoch.
  auto commits = next_commits(1);
  ASSERT_TRUE(p.process_control_message(commits[0]).value());
  ASSERT_EQ(p.client().epoch(), m.client().epoch());
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    ASSERT_TRUE(m.finish_seal(msgs[i], std::move(pending[i])).has_value());
    EXPECT_NE(testing::text_of(blob(msgs[i])), texts[i]);
    auto opened = p.process_message(msgs[i], MessageDirection::North);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(testing::text_of(blob(msgs[i])), texts[i]);
  }
  auto ack = data(SessionMessageType::MsgAck, "clear");
  // For a message that is not data, seal_data still succeeds and returns a pending seal that
  // finish_seal accepts without it having been signed.
  auto none = m.seal_data(ack);
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(m.finish_seal(ack, std::move(*none)).has_value());
  EXPECT_EQ(testing::text_of(blob(ack)), "clear");
}

TEST_F(MlsStateTest, SealingWithoutAGroupFails) {
  auto m = data(SessionMessageType::Msg, "x");
  const auto before = m;
  auto got = participant_->process_message(m, MessageDirection::South);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().mls_error()->is<MlsError::GroupNotExists>());
  // A failed seal leaves the message as it was, so the caller still holds the plain text.
  EXPECT_EQ(m, before);
}

TEST_F(MlsStateTest, HeaderIntegrityIsCheckedForTheConfiguredShare) {
  ASSERT_TRUE(participant_->process_welcome_message(admit()).has_value());
  // The draw is reduced modulo 100 and the check runs when the result is below the percentage. At
  // 30 percent, 129 gives 29 and is checked, while 130 gives 30 and is not. A percentage of 250
  // acts like 100, and 0 never checks, even with a draw of 0.
  const struct {
    std::uint32_t percent;
    std::uint32_t draw;
    bool checked;
  } kCases[] = {
      {0, 0, false}, {100, 99, true}, {250, 99, true}, {30, 129, true}, {30, 130, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.percent << "% draw " << c.draw);
    log::ScopedCapture capture;
    auto state = init_state(std::make_shared<FakeProvider>("participant"), verifier_, c.percent);
    MlsState& p = *state;
    auto kp = p.generate_key_package();
    // Each case has a new client, so it needs its own welcome. Rejoining works because admit()
    // above already registered the name with the moderator.
    auto out = moderator_->rejoin_participant(kParticipant, *kp);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    // Joins through the client and bypasses the welcome bookkeeping of MlsState, because opening
    // data needs the group but no commit id.
    ASSERT_TRUE(p.client().process_welcome(out->second).has_value());
    p.set_random_source([&] { return c.draw; });

    auto m = data(SessionMessageType::Msg, "payload");
    ASSERT_TRUE(moderator_->state().process_message(m, MessageDirection::South).has_value());
    m.get_session_header_mut().message_id = 8;  // the header no longer matches its sealing
    // Copied after the header was changed, so the later comparison shows that a refused message
    // keeps its sealed blob and its altered header.
    const auto sealed = m;
    auto got = p.process_message(m, MessageDirection::North);
    if (c.checked) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().mls_error()->text(),
                "identity verification failed: Header integrity mismatch");
      EXPECT_EQ(m, sealed);
      auto logged = capture.events();
      auto it = std::ranges::find_if(logged, [](const auto& e) {
        return e.level == log::Level::Error &&
               e.message.starts_with("Header integrity validation failed! Expected AAD: Ok(");
      });
      ASSERT_NE(it, logged.end());
      EXPECT_NE(it->message.find("message_id: 8"), std::string::npos);
      EXPECT_NE(it->message.find("Got AAD: Ok("), std::string::npos);
      EXPECT_EQ(it->message.find("bearer-token"), std::string::npos);  // identity redacted
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(testing::text_of(blob(m)), "payload");
    }
  }
}

TEST_F(MlsStateTest, AMemberCannotSendUnderAnotherMembersName) {
  // The group: the moderator, the participant and mallory; the participant checks that a
  // message's source names the member whose leaf sealed it (here: the name's last component
  // is the member's subject).
  const proto::Name mallory_name = proto::Name::from_strings("org", "ns", "mallory");
  auto mallory = init_state(std::make_shared<FakeProvider>("mallory"), verifier_, 100);
  ASSERT_TRUE(mallory.has_value());
  ASSERT_TRUE(participant_->process_welcome_message(admit()).has_value());
  auto added =
      moderator_->add_participant(join_reply(*mallory->generate_key_package(), mallory_name));
  ASSERT_TRUE(added.has_value());
  // Id 2, because admitting the participant used 1. The participant then applies the matching
  // commit, which brings it to the same epoch and makes mallory's leaf known to it.
  ASSERT_TRUE(mallory->process_welcome_message(welcome(2, added->second)).has_value());
  ASSERT_EQ(participant_->process_control_message(update(2, added->first)).value(), true);
  // The callback gets the claimed source and the identity bytes of the member that sealed. For
  // mallory sending as kModerator it compares "moderator" with "mallory" and refuses. A source
  // without string components is refused too.
  participant_->set_sender_check([](const proto::Name& source, ByteView identity) {
    return source.str_name &&
           source.str_name->str_component_2 ==
               std::string(reinterpret_cast<const char*>(identity.data()), identity.size());
  });

  const struct {
    const char* what;
    MlsState* sealer;
    proto::Name source;
    bool opened;
  } kCases[] = {
      {"the moderator under its own name", &moderator_->state(), kModerator, true},
      {"mallory under her own name", &*mallory, mallory_name, true},
      {"mallory under the moderator's name", &*mallory, kModerator, false},
      {"the moderator under mallory's name", &moderator_->state(), mallory_name, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    log::ScopedCapture capture;
    auto m = publish(
        SessionMessageType::Msg,
        proto::ApplicationPayload::create("text/plain", testing::bytes_of("hi")).as_content(),
        c.source, kParticipant);
    // Sealing succeeds even under a false source name; the mismatch is caught on the receiving
    // side.
    ASSERT_TRUE(c.sealer->process_message(m, MessageDirection::South).has_value());
    // A copy, because blob() refers into m and processing may rewrite it.
    const Bytes sealed = blob(m);
    auto got = participant_->process_message(m, MessageDirection::North);
    if (c.opened) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(testing::text_of(blob(m)), "hi");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().mls_error()->text(),
                "identity verification failed: message source is not the member that sealed it");
      EXPECT_EQ(blob(m), sealed);  // the message is left as it came
      EXPECT_EQ(capture.count(log::Level::Warn,
                              "dropping message whose source is not the member that sealed it"),
                1u);
    }
  }
}

TEST_F(MlsStateTest, ModeratorKeepsParticipantsByName) {
  log::ScopedCapture capture;
  const auto stranger = proto::Name::from_strings("org", "ns", "stranger");
  auto removed = moderator_->remove_participant(stranger);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(), "participant not found in group: " + stranger.to_string());
  EXPECT_EQ(capture.count(log::Level::Error, "the name does not exists in the group"), 1u);
  // The byte is no usable key package, but the error is ParticipantNotFound: the name is looked up
  // before the key package is used.
  auto rejoined = moderator_->rejoin_participant(stranger, Bytes{1});
  ASSERT_FALSE(rejoined.has_value());
  EXPECT_TRUE(rejoined.error().is<MlsStateError::ParticipantNotFound>());
  EXPECT_EQ(capture.count(log::Level::Error, "the name does not exist in the group"), 1u);
  // Neither refused call produced a commit; the group is still in the epoch it was created in.
  EXPECT_EQ(moderator_->state().client().epoch(), 0u);

  auto no_kp = moderator_->add_participant(join_reply(std::nullopt, kParticipant));
  ASSERT_FALSE(no_kp.has_value());
  EXPECT_TRUE(no_kp.error().mls_error()->is<MlsError::Mls>());
  // The name is recorded only if the add succeeds, so a join reply without a key package leaves no
  // entry behind.
  EXPECT_TRUE(moderator_->mls_participants().empty());

  (void)admit();
  // The map's value is the member's identity bytes, here the subject given to its FakeProvider.
  EXPECT_EQ(testing::text_of(moderator_->mls_participants().at(kParticipant)), "participant");
  ASSERT_TRUE(moderator_->remove_participant(kParticipant).has_value());
  EXPECT_TRUE(moderator_->mls_participants().empty());
  EXPECT_EQ(moderator_->state().client().num_members(), 1u);
  // Still the first id after an add and a remove: those calls do not advance the counter, so
  // commit ids are handed out by calling this separately.
  EXPECT_EQ(moderator_->advance_msg_id(), 1u);
}

}  // namespace
}  // namespace parlanx::fabric::mls
