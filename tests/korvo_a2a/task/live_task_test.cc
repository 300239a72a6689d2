// The live A2A task: task text, reply derivation, the AUTH_REQUIRED policy with a scripted
// sender, and whole tasks over the JSON-RPC and HTTP+JSON bindings against a loopback peer.
#include "korvo_a2a/task/live_task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <google/protobuf/util/json_util.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "korvo_a2a/task/auth_required.h"
#include "korvo_a2a/task/retry.h"
#include "korvo_identity/did_proof.h"
#include "rt/cancellation.h"
#include "rt/runtime.h"
#include "support/a2a_peer.h"
#include "support/scoped_env.h"

namespace parlanx::korvo_a2a::task {
namespace {

namespace asio = boost::asio;
namespace pb = lf::a2a::v1;
using namespace std::chrono_literals;

using test_support::ScopedEnv;

TEST(LiveTask, TaskTextAndReplyText) {
  // The byte FF cannot occur in UTF-8, so the rendered text holds the replacement character EF BF
  // BD in its place. This matters because the text goes into a protobuf string, which has to be
  // valid UTF-8.
  LiveA2aTask task{"t-1", std::string("fix \xff it"), std::nullopt, 4,
                   korvo_mas::CoordinationPattern::Development};
  EXPECT_EQ(render_task_text(task),
            "task_id: t-1\npattern: Development\nepoch: 4\nbody:\nfix \xEF\xBF\xBD it");
  // The placeholder depends on the joined text and not on the number of parts: no parts or one
  // empty part join to nothing and give it, while two empty parts join to a single blank, which
  // counts as text and is kept.
  EXPECT_EQ(reply_text_of_parts({}), "(no text parts)");
  EXPECT_EQ(reply_text_of_parts({""}), "(no text parts)");
  EXPECT_EQ(reply_text_of_parts({"", ""}), " ");
  EXPECT_EQ(reply_text_of_parts({"a", "b"}), "a b");
}

// The kind is trimmed and compared without regard to case, and an unknown word gives Reprove. The
// numbers are stricter: " 3" falls back to the default of 2 while "+3" is taken, and 4294967296,
// one more than 32 bits can hold, falls back too. A timeout of 0 also means the default of 30000
// ms.
TEST(AuthRequired, PolicyFromEnvironment) {
  struct Case {
    std::optional<std::string> kind, attempts, timeout;
    AuthRequiredKind want_kind;
    std::uint32_t want_attempts;
    // Signed 64 bits, like the count of the duration. The cap of 9223372036854 is the largest
    // whole number of milliseconds whose nanoseconds still fit in such a number, so a longer
    // timeout is cut to it.
    std::int64_t want_ms;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, AuthRequiredKind::Reprove, 2, 30000},
      {" DENY ", "0", "0", AuthRequiredKind::Deny, 2, 30000},
      {"Ask", " 3", "250", AuthRequiredKind::Ask, 2, 250},
      {"escalate", "+3", "+7", AuthRequiredKind::Reprove, 3, 7},
      {"", "-1", "x", AuthRequiredKind::Reprove, 2, 30000},
      {"ask", "4294967296", "", AuthRequiredKind::Ask, 2, 30000},
      // Longer than the clock can wait: the longest wait, never the default.
      {"", "", "9223372036854", AuthRequiredKind::Reprove, 2, 9223372036854},
      {"", "", "10000000000000", AuthRequiredKind::Reprove, 2, 9223372036854},
      {"", "", "9223372036854775808", AuthRequiredKind::Reprove, 2, 9223372036854},
      {"", "", "18446744073709551615", AuthRequiredKind::Reprove, 2, 9223372036854},
      // Not an unsigned 64-bit number at all.
      {"", "", "18446744073709551616", AuthRequiredKind::Reprove, 2, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.value_or("<unset>") + "/" + c.attempts.value_or("<unset>") + "/" +
                 c.timeout.value_or("<unset>"));
    ScopedEnv env;
    env.set("KORVO_AUTH_REQUIRED_POLICY", c.kind);
    env.set("KORVO_AUTH_REQUIRED_MAX_ATTEMPTS", c.attempts);
    env.set("KORVO_AUTH_REQUIRED_TIMEOUT_MS", c.timeout);
    auto policy = AuthRequiredPolicy::from_env();
    EXPECT_EQ(policy.kind, c.want_kind);
    EXPECT_EQ(policy.max_attempts, c.want_attempts);
    EXPECT_EQ(policy.timeout.count(), c.want_ms);
  }
}

// A reply in the state that makes the policy loop send again, for scripts in which the peer keeps
// asking for authentication.
pb::SendMessageResponse auth_required_task() {
  pb::SendMessageResponse reply;
  reply.mutable_task()->set_id("a1");
  reply.mutable_task()->mutable_status()->set_state(pb::TASK_STATE_AUTH_REQUIRED);
  return reply;
}

using Reply = std::expected<A2aReply, LiveTaskError>;

// Runs the policy loop to its end with a scripted sender and the environment's escalation.
Reply run_policy(TaskTextHolder& holder, const AuthRequiredPolicy& policy,
                 std::function<Reply(const std::string&)> reply) {
  asio::io_context io;
  rt::VirtualClock clock(io);
  // The sender refers to the script by reference, which holds because block_on below runs the loop
  // to its end before this function returns.
  AttemptSender send = [&reply](std::string text) -> asio::awaitable<Reply> {
    co_return reply(text);
  };
  return rt::block_on(io, run_with_auth_required_policy(holder, policy, clock, std::move(send),
                                                        escalate_from_env()));
}

// The first send is free and max_attempts counts the ones after it, so 2 attempts make three sends
// before the denial, and Deny stops after one. Ask proves the task again once before it turns to
// the harness: with a limit of 1 it is therefore denied without asking, and in the last row the
// failed question comes after two sends.
TEST(AuthRequired, SequencesWhenEveryReplyAsksForAuth) {
  struct Case {
    AuthRequiredKind kind;
    std::uint32_t max_attempts;
    std::optional<std::string> answer;
    std::size_t sends;
    std::string error;
  };
  const Case cases[] = {
      {AuthRequiredKind::Reprove, 2, std::nullopt, 3, "AUTH_REQUIRED denied: exceeded 2 attempts"},
      {AuthRequiredKind::Ask, 2, " ok ", 3, "AUTH_REQUIRED denied: exceeded 2 attempts"},
      {AuthRequiredKind::Ask, 1, std::nullopt, 2, "AUTH_REQUIRED denied: exceeded 1 attempts"},
      {AuthRequiredKind::Deny, 5, std::nullopt, 1, "AUTH_REQUIRED denied by policy"},
      {AuthRequiredKind::Ask, 2, "   ", 2,
       "AUTH_REQUIRED denied: escalate failed: AUTH_REQUIRED denied: no harness escalate answer "
       "within 30000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScopedEnv env;
    // A blank answer counts as no answer, but a usable one is not trimmed: " ok " keeps its blanks
    // in the text that is sent.
    env.set("KORVO_AUTH_REQUIRED_ESCALATE", c.answer);
    AuthRequiredPolicy policy{c.kind, c.max_attempts, std::chrono::milliseconds(30000)};
    TaskTextHolder holder("text");
    std::vector<std::string> sent;
    auto result = run_policy(holder, policy, [&](const std::string& text) {
      sent.push_back(text);
      return std::expected<A2aReply, LiveTaskError>(auth_required_task());
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
    // A failed escalation keeps the failure of asking as its cause.
    if (c.error.starts_with("AUTH_REQUIRED denied: escalate failed: ")) {
      // 39 is the length of the prefix tested above, so the rest is the inner error, which must be
      // the single entry of the cause chain.
      EXPECT_EQ(result.error().cause_chain(), std::vector<std::string>{c.error.substr(39)});
    }
    ASSERT_EQ(sent.size(), c.sends);
    // Among the rows, the one answered with " ok " is the one that meets this. Its second send
    // repeats the plain text, and the third has the answer appended.
    if (c.kind == AuthRequiredKind::Ask && c.sends == 3) {
      EXPECT_EQ(sent[1], "text");
      EXPECT_EQ(sent[2], "text\n\nauth_escalate:\n ok ");
    }
  }
}

TEST(AuthRequired, OtherRepliesAndErrorsEndTheLoop) {
  AuthRequiredPolicy policy;
  TaskTextHolder holder("text");
  int sends = 0;
  auto result = run_policy(holder, policy, [&](const std::string&) {
    ++sends;
    if (sends == 1) return std::expected<A2aReply, LiveTaskError>(auth_required_task());
    pb::SendMessageResponse failed;
    // A state other than AUTH_REQUIRED ends the loop with success, even one that asks for
    // something else. Judging such a task is left to the caller.
    failed.mutable_task()->mutable_status()->set_state(pb::TASK_STATE_INPUT_REQUIRED);
    return std::expected<A2aReply, LiveTaskError>(failed);
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sends, 2);

  // A send that fails is handed back unchanged and not tried again: the policy deals with replies
  // that ask for authentication, not with a broken transport.
  auto error = run_policy(holder, policy, [&](const std::string&) {
    return std::expected<A2aReply, LiveTaskError>(std::unexpected(
        LiveTaskError{LiveTaskError::Send{"t", korvo_a2a::A2aError::internal("boom")}}));
  });
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().text(), "failed to send A2A task t: boom");
}

// The harness's answer races the policy's timeout, both on the virtual clock. Around the limit of
// 250 ms, an answer at 249 ms leads to the third send and one at 251 ms comes too late. The last
// row guards against overflow: with the longest timeout, a wait of a day must not look expired.
TEST(AuthRequired, EscalationWaitsForItsAnswerOnTheClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    rt::Duration answer_after;  // the harness's delay; Duration::max() for never
    std::size_t sends;
    std::string error;
  };
  const Case cases[] = {
      {"answer in time", 250ms, 249ms, 3, "AUTH_REQUIRED denied: exceeded 2 attempts"},
      {"answer too late", 250ms, 251ms, 2, "AUTH_REQUIRED denied: escalate timed out after 250ms"},
      {"no answer ever", 250ms, rt::Duration::max(), 2,
       "AUTH_REQUIRED denied: escalate timed out after 250ms"},
      {"the longest timeout still waits", AuthRequiredPolicy::kMaxTimeout, 24h, 3,
       "AUTH_REQUIRED denied: exceeded 2 attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    rt::VirtualClock clock(io);
    TaskTextHolder holder("text");
    std::vector<std::string> sent;
    AttemptSender send = [&](std::string text) -> asio::awaitable<Reply> {
      sent.push_back(std::move(text));
      co_return auth_required_task();
    };
    // Stands in for the harness: it sleeps on the same clock as the timeout, so which of them ends
    // first is settled by the numbers in the row and not by the speed of the machine.
    EscalationSource harness =
        [&](AuthRequiredPolicy) -> asio::awaitable<std::expected<std::string, LiveTaskError>> {
      co_await clock.sleep_for(c.answer_after);
      co_return "let me in";
    };
    // Stays empty until the loop has ended, which tells a loop that still waits from one that
    // returned an error.
    std::optional<Reply> result;
    AuthRequiredPolicy policy{AuthRequiredKind::Ask, 2, c.timeout};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await run_with_auth_required_policy(holder, policy, clock, send, harness);
        },
        rt::log_failure("policy"));
    // Nothing here runs the io_context directly; moving the clock is what drives the loop. A
    // harness that stays silent gets an hour instead of its endless delay, which is well past the
    // timeout of 250 ms.
    clock.advance(c.answer_after == rt::Duration::max() ? 1h : c.answer_after);
    clock.advance(1h);
    ASSERT_TRUE(result.has_value()) << "the loop ended";
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().text(), c.error);
    ASSERT_EQ(sent.size(), c.sends);
    if (c.sends == 3) {
      EXPECT_EQ(sent[2], "text\n\nauth_escalate:\nlet me in");
    }
    EXPECT_EQ(clock.num_sleepers(), 0u) << "the loser of the race is cancelled";
  }
}

// A whole task over an HTTP binding, with a DID identity in the environment.
class LiveTaskOverBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    // The task proves itself with an identity derived from these variables, so run_task needs them
    // in place. The policy is cleared to get its default, whatever the surrounding environment
    // says.
    env_.set("KORVO_KOVA_AUTH", "did");
    env_.set("KOVA_HUMAN_SEED", "test human seed");
    env_.set("KOVA_MEMBER_DIDS", "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK");
    env_.set("KORVO_AUTH_REQUIRED_POLICY", std::nullopt);
  }

  std::unique_ptr<LiveA2aTaskAdapter> adapter(korvo_a2a::A2aBinding binding,
                                              std::optional<std::string> did) {
    // JSON-RPC requests go to one path, while HTTP+JSON builds its paths on the base address, so
    // the locator differs by binding and the rest of the settings stay the same.
    return std::make_unique<LiveA2aTaskAdapter>(LiveTaskSettings{
        .local_agent = "alice",
        .remote_agent = "bob",
        .route = korvo_a2a::OfficialRoute{korvo_a2a::A2aLocator::make(
            binding, peer_.url(binding == korvo_a2a::A2aBinding::JsonRpc ? "/rpc" : ""))},
        .remote_did = std::move(did)});
  }

  static LiveA2aTask task(std::string id) {
    return LiveA2aTask{std::move(id), "do it", std::string("label"), 0,
                       korvo_mas::CoordinationPattern::Development};
  }

  ScopedEnv env_;
  korvo_a2a::peer_testing::ScriptedPeer peer_;
  rt::Runtime runtime_{2};
};

// Each reply is sent through both bindings and must end the same way. Parts without text are
// skipped, so "done", a URL and "!" become "done !", and a task with no text is logged with a line
// made from its id. The names of the cases serve as task ids, which is why they turn up in two of
// the errors.
TEST_F(LiveTaskOverBinding, RepliesAreLoggedAndFailedTasksAreNot) {
  struct Case {
    const char* name;
    const char* result;  // the SendMessageResponse as JSON
    std::optional<std::string> reply;
    std::string error;
  };
  const Case cases[] = {
      {"message",
       R"({"message":{"messageId":"r","parts":[{"text":"done"},{"url":"u"},{"text":"!"}]}})",
       "done !", ""},
      {"task with text",
       R"({"task":{"id":"a2","status":{"state":"TASK_STATE_COMPLETED","message":{"parts":[{"text":"ok"}]}}}})",
       "ok", ""},
      {"task without text", R"({"task":{"id":"a3","status":{"state":"TASK_STATE_WORKING"}}})",
       "task a3 completed", ""},
      {"failed",
       R"({"task":{"id":"a4","status":{"state":"TASK_STATE_FAILED","message":{"parts":[{"text":"boom"}]}}}})",
       std::nullopt, "task a4 failed: boom"},
      {"rejected", R"({"task":{"id":"a5","status":{"state":"TASK_STATE_REJECTED"}}})", std::nullopt,
       "task a5 rejected: (no text parts)"},
      {"canceled", R"({"task":{"id":"a6","status":{"state":"TASK_STATE_CANCELED"}}})", std::nullopt,
       "task a6 canceled: (no text parts)"},
      {"empty", R"({})", std::nullopt,
       "A2A reply to task empty holds neither a task nor a message (an empty result)"},
      {"unknown member", R"({"artifact":{"parts":[{"text":"x"}]}})", std::nullopt,
       "A2A reply to task unknown member holds neither a task nor a message (an empty result)"},
  };
  for (auto binding : {korvo_a2a::A2aBinding::JsonRpc, korvo_a2a::A2aBinding::HttpJson}) {
    // The adapter is shared by the cases of one binding, so its log grows from case to case and
    // the expected size is counted along with it.
    auto a = adapter(binding, "did:key:z6Mkbob");
    std::size_t logged = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(korvo_a2a::binding_lower_name(binding)) + " " + c.name);
      const bool rpc = binding == korvo_a2a::A2aBinding::JsonRpc;
      // JSON-RPC wraps the result in an envelope, where HTTP+JSON returns it bare. Wrapping it
      // here lets one table serve both.
      peer_.answer(200, rpc ? std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + c.result + "}"
                            : std::string(c.result));
      auto r = a->run_task(runtime_, task(c.name));
      auto log = a->task_log();
      ASSERT_TRUE(log.has_value());
      if (c.reply) {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        ASSERT_EQ(log->size(), ++logged);
        EXPECT_EQ(log->back().reply, *c.reply);
        EXPECT_EQ(log->back().task.task_id, c.name);
        EXPECT_GE(log->back().elapsed.count(), 0.0);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
        // A failed task must leave the log at its former length, so the next successful case still
        // finds its entry at the end.
        EXPECT_EQ(log->size(), logged);
      }
    }
  }
}

TEST_F(LiveTaskOverBinding, MessageCarriesOneProvenTextPart) {
  for (std::optional<std::string> did :
       {std::optional<std::string>("did:key:z6Mkbob"), std::optional<std::string>()}) {
    SCOPED_TRACE(did.value_or("<no did>"));
    peer_.answer(200, R"({"message":{"parts":[{"text":"ok"}]}})");
    auto a = adapter(korvo_a2a::A2aBinding::HttpJson, did);
    ASSERT_TRUE(a->run_task(runtime_, task("t1")).has_value());
    auto request = peer_.requests().back();
    pb::SendMessageRequest sent;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(request.body, &sent).ok());
    const auto& message = sent.message();
    EXPECT_EQ(message.role(), pb::ROLE_USER);
    ASSERT_EQ(message.parts_size(), 1);
    ASSERT_TRUE(message.parts(0).has_text());
    // A UUID in text form has 36 characters, and the one at index 14, right after the second dash,
    // is its version: 7 here.
    EXPECT_EQ(message.message_id().size(), 36u);
    EXPECT_EQ(message.message_id()[14], '7');
    // The destination's DID goes into the metadata when it is known. Without one the message has
    // no metadata at all, not an empty entry.
    EXPECT_EQ(message.has_metadata(), did.has_value());
    if (did) {
      EXPECT_EQ(message.metadata().fields().at("a2a-dst-did").string_value(), *did);
    }
    // Verifying the proof gives back the text that was signed. The task's label does not appear in
    // it, so the label is not sent to the peer.
    auto proof = korvo_identity::verify_did_proof(message.parts(0).text());
    ASSERT_TRUE(proof.has_value()) << proof.error().text();
    EXPECT_EQ(proof->payload, "task_id: t1\npattern: Development\nepoch: 0\nbody:\ndo it");
  }
}

TEST_F(LiveTaskOverBinding, FailuresLeaveTheLogAlone) {
  auto a = adapter(korvo_a2a::A2aBinding::HttpJson, std::nullopt);
  peer_.answer(500, "oops");
  auto r = a->run_task(runtime_, task("t2"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("failed to send A2A task t2: ")) << r.error().text();
  // The channel's error is kept as the cause.
  ASSERT_EQ(r.error().cause_chain().size(), 1u);
  // The error's text is the prefix with the task id followed by the cause word for word, so
  // nothing of the channel's message is lost.
  EXPECT_EQ("failed to send A2A task t2: " + r.error().cause_chain()[0], r.error().text());

  // The adapter already exists when the setting is removed, and the next task fails all the same:
  // the identity is looked up for each run and not kept from the first.
  env_.set("KORVO_KOVA_AUTH", std::nullopt);
  r = a->run_task(runtime_, task("t3"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("must authenticate via DID"), std::string::npos);

  LiveA2aTaskAdapter https_grpc(
      LiveTaskSettings{.local_agent = "alice",
                       .remote_agent = "bob",
                       .route = korvo_a2a::OfficialRoute{korvo_a2a::A2aLocator::make(
                           korvo_a2a::A2aBinding::Grpc, "https://127.0.0.1:1")}});
  // The DID setting has to be back before this run, or the task would fail on its identity and not
  // on the gRPC address that is tested here.
  env_.set("KORVO_KOVA_AUTH", "did");
  r = https_grpc.run_task(runtime_, task("t4"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with(
      "A2A connect GRPC https://127.0.0.1:1: https:// A2A gRPC needs origin TLS"))
      << r.error().text();
  EXPECT_TRUE(a->task_log()->empty());
}

// A listener that refuses the task as busy is asked again only when the caller says so, after
// the fabric's pause, as often as the fabric retries; another refusal ends the task at once.
TEST_F(LiveTaskOverBinding, ABusyListenerIsAskedAgainWhenTheCallerSaysSo) {
  // Two retries with a pause of 1 ms, so a listener that stays busy gets three requests in all and
  // the test still ends quickly.
  env_.set(std::string(kRetryAttemptsEnv), "2").set(std::string(kRetryBackoffEnv), "1");
  // Both answers are rejected tasks and differ only in their message, so it is the text about
  // being busy that makes the first one worth another request.
  const std::string busy =
      R"({"task":{"id":"b","status":{"state":"TASK_STATE_REJECTED","message":{"parts":[)"
      R"({"text":"parlanx busy: two runs, try again later"}]}}}})";
  const std::string refused =
      R"({"task":{"id":"r","status":{"state":"TASK_STATE_REJECTED","message":{"parts":[)"
      R"({"text":"not for you"}]}}}})";
  const struct {
    const char* name;
    bool ask_again;
    // A reference and not a copy, because the check of is_busy() below compares addresses to learn
    // which of the two replies the row uses.
    const std::string& reply;
    std::size_t requests;
    std::size_t pauses;
  } kCases[] = {
      {"busy, asked again", true, busy, 3, 2},
      {"busy, not asked again", false, busy, 1, 0},
      {"refused otherwise", true, refused, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    peer_.answer(200, c.reply);
    // The peer keeps the requests of the earlier rows, so the ones made by this row are found as a
    // difference.
    const std::size_t before = peer_.requests().size();
    std::vector<std::chrono::milliseconds> pauses;
    std::optional<BusyRetry> busy_retry;
    if (c.ask_again)
      busy_retry = BusyRetry{[&](std::chrono::milliseconds d) { pauses.push_back(d); }};
    LiveA2aTaskAdapter a(
        LiveTaskSettings{.local_agent = "alice",
                         .remote_agent = "bob",
                         .route = korvo_a2a::OfficialRoute{korvo_a2a::A2aLocator::make(
                             korvo_a2a::A2aBinding::HttpJson, peer_.url())},
                         .busy_retry = std::move(busy_retry)});
    auto r = a.run_task(runtime_, task(c.name));
    ASSERT_FALSE(r.has_value());
    // The error is marked as busy also in the row that does not retry. The retry setting decides
    // what is done about a busy listener, not how its answer is classed.
    EXPECT_EQ(r.error().is_busy(), &c.reply == &busy) << r.error().text();
    EXPECT_EQ(peer_.requests().size() - before, c.requests);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.pauses, 1ms));
  }
}

}  // namespace
}  // namespace parlanx::korvo_a2a::task
