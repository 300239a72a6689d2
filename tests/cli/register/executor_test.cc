// The listener's service over a scripted adapter: how a run ends (completed, failed, cancelled
// for good), a proof used again while its task runs, the cap on agent runs, context ids, the
// adapter session, hand-off notices, and what the other methods give away (nothing).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "a2a/proto/a2a.pb.h"
#include "adapters/profile/registry.h"
#include "adapters/profile_adapter.h"
#include "cli/commands/register/executor.h"
#include "cli/commands/register/forwarding.h"
#include "korvo_identity/did_key.h"
#include "korvo_identity/did_proof.h"
#include "net_test_util.h"
#include "rt/blocking_pool.h"
#include "support/scoped_env.h"

namespace parlanx::cli {
namespace {

namespace pb = ::lf::a2a::v1;
using a2a::A2aErrorKind;

// Answers "heard: {prompt}", or fails for a prompt "fail"; prompts starting "hold" wait until
// release(). Records every session key.
class ScriptedAdapter final : public adapters::ToolAdapter {
 public:
  const std::string& name() const override { return name_; }
  adapters::AdapterResult<adapters::ContextPacket> snapshot() override { return {}; }
  adapters::AdapterResult<void> inject(const adapters::ContextPacket&) override { return {}; }
  adapters::AdapterResult<std::string> execute(std::string_view prompt) override {
    return execute_in_session("", prompt);
  }
  adapters::AdapterResult<std::string> execute_in_session(std::string_view key,
                                                          std::string_view prompt) override {
    std::unique_lock lock(mu_);
    keys_.emplace_back(key);
    ++calls_;
    if (prompt.starts_with("hold")) {
      ++holding_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    if (prompt == "fail") return std::unexpected(adapters::AdapterError::protocol("no answer"));
    return "heard: " + std::string(prompt);
  }
  void cleanup() override {}

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  void wait_holding(int n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  std::string name_ = "fake";
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  int holding_ = 0;
  int calls_ = 0;
  std::vector<std::string> keys_;
};

std::string envelope(const std::string& agent, const std::string& payload) {
  auto key = korvo_identity::derive_agent_key("executor test seed", agent);
  auto proof = korvo_identity::make_did_proof(*key, payload);
  return *proof;
}

std::string did_of(const std::string& envelope_text) {
  return korvo_identity::verify_did_proof(envelope_text)->did;
}

pb::SendMessageRequest send(const std::string& text, const std::string& context = "",
                            bool immediately = false) {
  pb::SendMessageRequest r;
  r.mutable_message()->set_message_id("m-" + std::to_string(std::rand()));
  r.mutable_message()->set_role(pb::ROLE_USER);
  r.mutable_message()->set_context_id(context);
  r.mutable_message()->add_parts()->set_text(text);
  r.mutable_configuration()->set_return_immediately(immediately);
  return r;
}

std::string reply_text(const pb::Task& task) {
  return task.status().message().parts_size() ? task.status().message().parts(0).text() : "";
}

class ListenerService : public ::testing::Test {
 protected:
  ListenerServiceOptions options(std::size_t max_runs = 4) {
    ListenerServiceOptions o;
    o.adapter = adapter_;
    o.name = "fake";
    o.listen_address = "127.0.0.1:9000";
    o.binding = korvo_a2a::A2aBinding::JsonRpc;
    o.max_runs = max_runs;
    return o;
  }
  void make(std::size_t max_runs = 4) {
    service_ = build_listener_service(io_.executor(), options(max_runs), pool_);
  }
  void TearDown() override {
    adapter_->release();
    if (service_) io_.run(service_->tasks().shutdown(rt::system_clock(), std::chrono::seconds(5)));
  }
  pb::Task send_task(pb::SendMessageRequest r) {
    auto answer = io_.run(service_->tasks().send_message(std::move(r), {}));
    EXPECT_TRUE(answer.has_value()) << answer.error().text();
    return answer ? answer->task() : pb::Task();
  }
  std::optional<pb::Task> get(const std::string& id) {
    pb::GetTaskRequest r;
    r.set_id(id);
    auto t = io_.run(service_->tasks().get_task(r, {}));
    if (!t) return std::nullopt;
    return *t;
  }
  // Waits until the task has the state (the run goes on in the background).
  bool reaches(const std::string& id, int state) {
    for (int i = 0; i < 2000; ++i) {
      auto t = get(id);
      if (t && t->status().state() == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits until `n` tasks are running (answered or waiting for their place).
  bool running(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (service_->tasks().num_running() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits until no agent run holds a place: every agent call has returned.
  bool runs_end() {
    for (int i = 0; i < 4000; ++i) {
      if (service_->executor().num_agent_runs() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::shared_ptr<ScriptedAdapter> adapter_ = std::make_shared<ScriptedAdapter>();
  net::testing::IoThread io_;
  // Declared after the context: it joins the runs before the context goes.
  rt::BlockingPool pool_{4};
  std::shared_ptr<ListenerA2aService> service_;
};

TEST_F(ListenerService, RunsEndCompletedOrFailedAndHandoffsAreNotRun) {
  make();
  const struct {
    std::string payload;
    int state;
    std::string text;
  } kCases[] = {
      {"say hi", pb::TASK_STATE_COMPLETED, "heard: say hi"},
      {"fail", pb::TASK_STATE_FAILED, "parlanx error: protocol error: no answer"},
      {"  HANDOFF from codex to fake\nmore", pb::TASK_STATE_COMPLETED,
       "stored handoff (  HANDOFF from codex to fake)"},
      // An agent's output that is not UTF-8 reaches the caller as text that is.
      {"say \xff\xfe", pb::TASK_STATE_COMPLETED, "heard: say \uFFFD\uFFFD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    auto task = send_task(send(envelope("caller", c.payload)));
    EXPECT_EQ(task.status().state(), c.state);
    EXPECT_EQ(reply_text(task), c.text);
    ASSERT_EQ(task.history_size(), 1);
  }
  EXPECT_EQ(adapter_->calls(), 3);  // the hand-off notice never reached the agent
}

TEST_F(ListenerService, CancelledTaskStaysCancelled) {
  make();
  auto first = send_task(send(envelope("caller", "hold on"), "", true));
  ASSERT_FALSE(first.id().empty());
  adapter_->wait_holding(1);
  pb::CancelTaskRequest cancel;
  cancel.set_id(first.id());
  auto cancelled = io_.run(service_->tasks().cancel_task(cancel, {}));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text();
  EXPECT_EQ(cancelled->status().state(), pb::TASK_STATE_CANCELED);
  adapter_->release();
  // The run ends (the agent's call has returned and given its place back); its completion must
  // not replace the cancelled state.
  ASSERT_TRUE(runs_end());
  EXPECT_EQ(get(first.id())->status().state(), pb::TASK_STATE_CANCELED);
  auto again = io_.run(service_->tasks().cancel_task(cancel, {}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, A2aErrorKind::TaskNotCancelable);
}

// A cancelled task of an agent's own program (a fake claude that never answers) ends that
// program, and its place is free again.
TEST_F(ListenerService, ACancelledTaskEndsItsAgentsProgram) {
  // The fake agent programs in place of the real ones, one that never answers, and the
  // built-in profile whatever the user's profiles folder holds.
  test_support::ScopedEnv env;
  env.prepend_path(PARLANX_FIXTURES_DIR "/agents");
  env.set("FAKE_AGENT_MODE", "hang");
  env.unset("FAKE_AGENT_LOG");
  env.unset("PARLANX_PROFILES_DIR");
  auto profile = adapters::profile::load_profile("claude-code");
  ASSERT_TRUE(profile && *profile);
  net::testing::TempDir work;
  auto program = std::make_shared<adapters::ProfileAdapter>(**profile, work.path());
  ListenerServiceOptions o = options(1);
  o.adapter = program;
  service_ = build_listener_service(io_.executor(), o, pool_);
  auto task = send_task(send(envelope("caller", "never answered"), "", true));
  for (int i = 0; i < 2000 && program->running_children().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(program->running_children().size(), 1u);
  pb::CancelTaskRequest cancel;
  cancel.set_id(task.id());
  ASSERT_TRUE(io_.run(service_->tasks().cancel_task(cancel, {})).has_value());
  EXPECT_TRUE(runs_end());
  EXPECT_TRUE(program->running_children().empty());
  program->cleanup();  // whatever is left
}

TEST_F(ListenerService, ACancelledRunMayEndAfterItsListener) {
  // A pool of the test's own, joined last: the held run ends after the service has gone.
  auto pool = std::make_unique<rt::BlockingPool>(1);
  auto service = build_listener_service(io_.executor(), options(), *pool);
  auto first =
      io_.run(service->tasks().send_message(send(envelope("caller", "hold on"), "", true), {}));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  adapter_->wait_holding(1);
  pb::CancelTaskRequest cancel;
  cancel.set_id(first->task().id());
  ASSERT_TRUE(io_.run(service->tasks().cancel_task(cancel, {})).has_value());
  io_.run(service->tasks().shutdown(rt::system_clock(), std::chrono::seconds(5)));
  service.reset();
  adapter_->release();
  pool.reset();  // the run returns and gives its place back
  EXPECT_EQ(adapter_->calls(), 1);
}

TEST_F(ListenerService, AProofInUseIsAnsweredWithItsTaskAndRunsAreCapped) {
  make(/*max_runs=*/1);
  const std::string proof = envelope("caller", "hold the line");
  auto first = send_task(send(proof, "", true));
  adapter_->wait_holding(1);
  auto second = send_task(send(proof));
  EXPECT_EQ(second.id(), first.id());
  EXPECT_EQ(second.status().state(), pb::TASK_STATE_WORKING);

  // Another message past the one run waits for its place instead of being refused.
  pb::Task waited;
  std::thread waiting([&] { waited = send_task(send(envelope("caller", "another task"))); });
  ASSERT_TRUE(running(2));
  EXPECT_EQ(adapter_->calls(), 1);

  adapter_->release();
  waiting.join();
  EXPECT_EQ(waited.status().state(), pb::TASK_STATE_COMPLETED) << reply_text(waited);
  EXPECT_EQ(adapter_->calls(), 2);
  ASSERT_TRUE(reaches(first.id(), pb::TASK_STATE_COMPLETED));
  // Once the task has ended, the same envelope runs again.
  auto third = send_task(send(proof));
  EXPECT_NE(third.id(), first.id());
  EXPECT_EQ(third.status().state(), pb::TASK_STATE_COMPLETED);
}

TEST_F(ListenerService, PastTheQueueAMessageIsRefusedAsBusy) {
  make(/*max_runs=*/1);
  auto first = send_task(send(envelope("caller", "hold the line"), "", true));
  adapter_->wait_holding(1);
  // The queue filled by streaming callers, whose calls return at once.
  std::vector<std::unique_ptr<a2a::A2aEventStream>> queued;
  for (std::size_t i = 0; i < kRunQueueSize; ++i) {
    auto stream = io_.run(service_->tasks().send_streaming_message(
        send(envelope("caller", "queued " + std::to_string(i))), {}));
    ASSERT_TRUE(stream.has_value());
    queued.push_back(std::move(*stream));
  }
  ASSERT_TRUE(running(kRunQueueSize + 1));
  auto busy = send_task(send(envelope("caller", "one too many")));
  EXPECT_EQ(busy.status().state(), pb::TASK_STATE_REJECTED);
  EXPECT_TRUE(reply_text(busy).starts_with("parlanx busy: ")) << reply_text(busy);
  // Streams let go of before their end cancel their tasks, which leave the queue unrun.
  queued.clear();
  ASSERT_TRUE(running(1));
  adapter_->release();
  ASSERT_TRUE(reaches(first.id(), pb::TASK_STATE_COMPLETED));
  EXPECT_EQ(adapter_->calls(), 1);
}

TEST_F(ListenerService, ContextIdsAndSessions) {
  make();
  for (const char* context : {"-rf", "a\nb", "tab\there", "c1\xc2\x85"}) {
    SCOPED_TRACE(context);
    auto task = send_task(send(envelope("caller", "hi"), context));
    EXPECT_EQ(task.status().state(), pb::TASK_STATE_REJECTED);
  }
  EXPECT_EQ(adapter_->calls(), 0);
  const std::string a = envelope("agent-a", "one"), b = envelope("agent-b", "one");
  send_task(send(a, "shared-context"));
  send_task(send(b, "shared-context"));
  send_task(send(envelope("agent-a", "two"), "shared-context"));
  auto keys = adapter_->keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_NE(keys[0], keys[1]);  // same context, different agents: different sessions
  EXPECT_EQ(keys[0], keys[2]);  // same agent, same context: one session
  EXPECT_NE(keys[0].find(did_of(a)), std::string::npos);
}

TEST_F(ListenerService, OtherMethodsGiveNothingAway) {
  make();
  auto task = send_task(send(envelope("caller", "hi")));
  ASSERT_TRUE(get(task.id()).has_value());
  EXPECT_EQ(task.id().size(), 36u);  // a random UUID

  auto listed = io_.run(service_->tasks().list_tasks(pb::ListTasksRequest(), {}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->tasks_size(), 0);

  EXPECT_FALSE(get("not-a-task-id").has_value());
  auto follow = send(envelope("caller", "again"));
  follow.mutable_message()->set_task_id("not-a-task-id");
  auto unknown = io_.run(service_->tasks().send_message(follow, {}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, A2aErrorKind::TaskNotFound);

  pb::TaskPushNotificationConfig config;
  config.set_task_id(task.id());
  auto push = io_.run(service_->tasks().create_task_push_notification_config(config, {}));
  ASSERT_FALSE(push.has_value());
  EXPECT_EQ(push.error().kind, A2aErrorKind::PushNotificationNotSupported);
  EXPECT_EQ(a2a::jsonrpc_code(push.error().kind), -32003);

  auto card = io_.run(service_->tasks().get_extended_agent_card({}, {}));
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->supported_interfaces(0).url(), "http://127.0.0.1:9000");
}

TEST_F(ListenerService, StreamingRelaysTheRun) {
  make();
  auto stream =
      io_.run(service_->tasks().send_streaming_message(send(envelope("caller", "hi")), {}));
  ASSERT_TRUE(stream.has_value());
  std::vector<pb::StreamResponse::PayloadCase> kinds;
  for (;;) {
    auto event = io_.run((*stream)->next());
    if (!event) break;
    ASSERT_TRUE(event->has_value());
    kinds.push_back((*event)->payload_case());
  }
  EXPECT_EQ(kinds, (std::vector<pb::StreamResponse::PayloadCase>{pb::StreamResponse::kStatusUpdate,
                                                                 pb::StreamResponse::kTask}));
}

TEST(Forwarding, OnlyPeersWithARecordAndADid) {
  net::testing::TempDir dir;
  ::setenv("KORVO_TMP_DIR", dir.path().c_str(), 1);
  ::setenv("PARLANX_A2A_FORWARD", "1", 1);
  ::unsetenv("PARLANX_A2A_PEERS");
  const struct {
    const char* name;
    std::string_view prompt;
    std::string_view reply;
    bool failed;
    std::optional<std::string> peer;
  } kCases[] = {
      {"done ends the hops", "do it", "done\nnext codex", false, std::nullopt},
      {"the last NEXT names the peer", "do it", "NeXt copilot\nnext codex", false, "codex"},
      {"a hand-off is not passed on", "HANDOFF from a", "next codex", false, std::nullopt},
      // What the run answered decides, never what its text says.
      {"a reply quoting a failure", "do it", "the log said parlanx error: x\nnext codex", false,
       "codex"},
      {"a failed run", "do it", "it broke\nnext codex", true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forward_to_next_peer("fake", c.prompt, c.reply, c.failed), c.peer);
  }
  // No record: nothing is sent by name through a fabric endpoint, even with one.
  rt::Runtime runtime(1);
  auto failure = build_forward_prompt(runtime, "fake", "codex", std::string("127.0.0.1:47357"), "p",
                                      "next codex");
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->starts_with("no live locator for 'codex'")) << *failure;
  ::unsetenv("PARLANX_A2A_FORWARD");
  ::unsetenv("KORVO_TMP_DIR");
}

}  // namespace
}  // namespace parlanx::cli
