// The fabric listener of `register` against a fabric node on 127.0.0.1 that requires client
// certificates: the start-up's refusals in order, the choice of the client pair, and an agent
// served over KOVARPC to a caller on the same node until the listener is stopped.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "a2a/proto/a2a.pb.h"
#include "adapters/generic_stdio.h"
#include "cli/commands/register.h"
#include "cli/commands/register/executor.h"
#include "cli/commands/register/fabric_listener.h"
#include "cli/commands/register/official_listener.h"
#include "common/error.h"
#include "fabric/a2a_rpc/client.h"
#include "fabric/service/bindings.h"
#include "fabric/service/rpc_app.h"
#include "korvo_a2a/fabric/fabric_client.h"
#include "korvo_directory/local_registry.h"
#include "korvo_identity/agent_name.h"
#include "korvo_identity/did_key.h"
#include "korvo_identity/did_proof.h"
#include "korvo_identity/fabric_auth.h"
#include "korvo_identity/identity.h"
#include "net_test_util.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/scoped_env.h"
#include "transport_test_util.h"

namespace parlanx::cli {
namespace {

namespace fs = std::filesystem;
namespace pb = ::lf::a2a::v1;
using net::testing::IoThread;
using net::testing::TempDir;
using namespace std::chrono_literals;

// The same seed goes into KOVA_HUMAN_SEED and into derive_agent_key(), so the tests can work out
// the DIDs that the listener derives from its environment.
constexpr char kSeed[] = "fabric listener test seed, long enough";
constexpr char kAgent[] = "generic-stdio";

// Gets the DID of an agent by signing a throwaway payload and reading the signer back from the
// verified proof. The payload "x" has no effect on the DID, which belongs to the key derived from
// seed and agent name.
std::string agent_did(const std::string& agent) {
  auto key = korvo_identity::derive_agent_key(kSeed, agent);
  return korvo_identity::verify_did_proof(*korvo_identity::make_did_proof(*key, "x"))->did;
}

// Builds the text of a message as the listener expects it: a proof envelope signed by the agent's
// key, with the prompt as its payload.
std::string proof_by(const std::string& agent, const std::string& prompt) {
  auto key = korvo_identity::derive_agent_key(kSeed, agent);
  return *korvo_identity::make_did_proof(*key, prompt);
}

// Copies a file and narrows its mode to the owner. Start-up refuses a client key that others can
// read, so a plain copy could fail for its mode instead of for what a test is about.
void copy_private(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0600);
}

// An adapter that is never asked anything: the start-up fails before it is used.
class IdleAdapter final : public adapters::ToolAdapter {
 public:
  const std::string& name() const override { return name_; }
  adapters::AdapterResult<adapters::ContextPacket> snapshot() override { return {}; }
  adapters::AdapterResult<void> inject(const adapters::ContextPacket&) override { return {}; }
  adapters::AdapterResult<std::string> execute(std::string_view) override { return ""; }
  adapters::AdapterResult<std::string> execute_in_session(std::string_view,
                                                          std::string_view) override {
    return "";
  }
  void cleanup() override {}

 private:
  std::string name_ = kAgent;
};

// Runs a real fabric node with mutual TLS on io_ and sets up the environment so that a start-up
// succeeds as it stands. Each test then changes only what it is about. The listener itself runs on
// runtime_, apart from the node's thread.
class FabricListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fabric::transport::testing::make_pki(pki_.path());
    ::chmod((pki_.path() / "client.key").c_str(), 0600);
    auto config = fabric::service::ServiceConfiguration::default_config();
    auto server = fabric::transport::testing::tls_server(pki_.path());
    // Naming a CA for clients makes the node check client certificates against it, so a listener
    // or caller without a pair signed by this CA cannot connect.
    server.tls_setting.client_ca =
        fabric::config::ca_source::File{(pki_.path() / "ca.crt").string()};
    config.dataplane.servers.push_back(server);
    auto node = fabric::service::Service::create(io_.executor(), "node", config);
    ASSERT_TRUE(node.has_value());
    node_ = *node;
    auto ran = io_.run(node_->run());
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    // The address is asked for only after run(), when the node is listening. An empty one stops
    // the set-up here, since no test could reach the node.
    endpoint_ = node_->server_address(server.endpoint).value_or("");
    ASSERT_FALSE(endpoint_.empty());

    // The layout that start-up searches when the TLS variables are unset: client.crt, client.key
    // and ca.crt in korvo-kova-mtls below KORVO_TMP_DIR.
    fs::create_directory(mtls_dir());
    copy_private(pki_.path() / "client.crt", mtls_dir() / "client.crt");
    copy_private(pki_.path() / "client.key", mtls_dir() / "client.key");
    fs::copy_file(pki_.path() / "ca.crt", mtls_dir() / "ca.crt");

    env_.set("KORVO_SANDBOX_ACTIVE", "1").set("KORVO_SANDBOX_NET_BLOCKED", "1");
    env_.set("KORVO_TMP_DIR", tmp_.path().string());
    env_.set("KORVO_KOVA_AUTH", "did").set("KOVA_HUMAN_SEED", kSeed);
    // The allow-list holds the listener's own agent and "caller". The agent "stranger" is left out
    // on purpose: its proof is valid, yet it must be refused.
    env_.set("KOVA_MEMBER_DIDS", agent_did(kAgent) + "," + agent_did("caller"));
    // Values from the shell that runs the tests would change the outcome: a set KOVA_TLS_CERT, for
    // example, would take the place of the pair prepared above.
    for (const char* name :
         {"KOVA_TLS_CERT", "KOVA_TLS_KEY", "KOVA_TLS_CA", "KORVO_MEMBER_HUMAN_DIDS",
          "PARLANX_A2A_FORWARD", "PARLANX_A2A_PEERS", "PARLANX_A2A_MAX_RUNS"})
      env_.unset(name);
  }
  void TearDown() override {
    if (node_) (void)io_.run(node_->shutdown());
  }

  fs::path mtls_dir() const { return tmp_.path() / "korvo-kova-mtls"; }

  FabricListenerOptions options(std::shared_ptr<adapters::ToolAdapter> adapter,
                                std::string agent_id = kAgent) const {
    FabricListenerOptions o;
    o.agent_id = std::move(agent_id);
    o.adapter = std::move(adapter);
    o.kova_endpoint = endpoint_;
    // Bounds how long the listener waits for running tasks after a stop, shorter than the default
    // of 10 s that the body's tests measure.
    o.grace = std::chrono::seconds(2);
    return o;
  }

  // Runs the listener on the calling thread and gives back the text of its error. No stop token is
  // passed, so use it only for set-ups that must fail. The text "<started>" matches no expected
  // error.
  std::string start_up_error(const std::string& agent_id = kAgent) {
    auto result = run_fabric_listener(runtime_, options(std::make_shared<IdleAdapter>(), agent_id));
    return result ? "<started>" : result.error().text();
  }

  TempDir pki_, tmp_;
  IoThread io_;
  rt::Runtime runtime_{2};
  // Members go in reverse order of declaration: env_ puts the variables back first, then the node
  // goes, and the bindings go before the runtime they were built on.
  fabric::service::BindingsRuntime bindings_{runtime_};
  std::shared_ptr<fabric::service::Service> node_;
  std::string endpoint_;
  test_support::ScopedEnv env_;
};

TEST_F(FabricListenerTest, StartUpRefusals) {
  // Built from the same endpoint and agent id that start_up_error() uses, because the message
  // depends on both.
  const std::string sandbox = sandbox_message(endpoint_, kAgent);
  // A valid key whose only flaw is its mode: 0644 lets the group and others read it, so the
  // refusal can come from nothing else.
  fs::copy_file(pki_.path() / "client.key", tmp_.path() / "open.key");
  ::chmod((tmp_.path() / "open.key").c_str(), 0644);
  TempDir empty;
  const struct {
    std::string what;
    // The changes to the fixture's working environment for this case. An empty optional removes
    // the variable, which differs from setting it to an empty string: the empty KOVA_TLS_CERT
    // below still counts as set.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string agent_id;
    std::string error;  // a prefix of the error
  } kCases[] = {
      // Nothing is read before the sandbox check: a half-set pair is not seen yet.
      {"no sandbox",
       {{"KORVO_SANDBOX_NET_BLOCKED", std::nullopt}, {"KOVA_TLS_KEY", "k"}},
       kAgent,
       sandbox},
      {"sandbox not exactly 1", {{"KORVO_SANDBOX_ACTIVE", "yes"}}, kAgent, sandbox},
      {"only the key variable",
       {{"KOVA_TLS_KEY", (pki_.path() / "client.key").string()}},
       kAgent,
       "KOVA_TLS_CERT and KOVA_TLS_KEY must both be set"},
      {"only the certificate variable, even empty",
       {{"KOVA_TLS_CERT", ""}},
       kAgent,
       "KOVA_TLS_CERT and KOVA_TLS_KEY must both be set"},
      {"no client pair",
       {{"KORVO_TMP_DIR", empty.path().string()}},
       kAgent,
       "no KOVA client certificate found; set KOVA_TLS_CERT and KOVA_TLS_KEY"},
      {"a key others can read",
       {{"KOVA_TLS_CERT", (pki_.path() / "client.crt").string()},
        {"KOVA_TLS_KEY", (tmp_.path() / "open.key").string()}},
       kAgent,
       "KOVA client key: refusing " + (tmp_.path() / "open.key").string()},
      // An agent id outside the name rule cannot name a service, before anything is opened.
      {"agent id with a slash",
       {},
       "team/agent",
       "KOVA service creation failed: service error: id error"},
      {"no DID identity",
       {{"KORVO_KOVA_AUTH", std::nullopt}},
       kAgent,
       "KOVA auth error: auth configuration error: coding-agent adapters must authenticate via "
       "DID (set KORVO_KOVA_AUTH=did, KOVA_HUMAN_SEED, KOVA_MEMBER_DIDS); shared secrets are not "
       "permitted"},
      {"empty allow-list", {{"KOVA_MEMBER_DIDS", " , "}}, kAgent, "KOVA auth error: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Lives for one round of the loop, so its changes are undone before the next case, which
    // starts from the fixture's environment again.
    test_support::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    const std::string error = start_up_error(c.agent_id);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // The registry directory is looked up while the case's variables are still in force, so it is
    // the directory this start-up would have used.
    EXPECT_FALSE(fs::exists(korvo_directory::local_registry_dir())) << "a record was left";
  }
}

// A node that accepts the TCP connection and never answers: each dial of the listener ends at
// its connect timeout on the runtime's clock, and the start-up fails with that cause instead of
// waiting for ever.
TEST_F(FabricListenerTest, ASilentNodeEndsTheStartUp) {
  // This context is never run: the acceptor needs it only to exist, and the kernel completes the
  // handshakes by itself.
  boost::asio::io_context io;
  // Listens (the system completes the TCP handshakes) and never accepts.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Timeouts and pauses of the runtime pass only when this clock is advanced, so minutes of
  // dialling take moments of real time.
  rt::VirtualClock clock;
  rt::Runtime runtime(2, clock);
  auto o = options(std::make_shared<IdleAdapter>());
  o.kova_endpoint = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  // The listener blocks its thread, so it runs on another one while this thread moves the clock.
  auto done =
      std::async(std::launch::async, [&] { return run_fabric_listener(runtime, std::move(o)); });
  // Eleven dials of ten seconds at most, with pauses of at most four seconds between them.
  for (int i = 0; i < 400 && done.wait_for(5ms) != std::future_status::ready; ++i)
    clock.advance(1s);
  // The loop can move the clock by 400 s, well over the longest start-up: 11 dials of 10 s and 10
  // pauses of 4 s make 150 s. What is left to wait for here is real time for the threads to
  // finish.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the listener still waits";
  const auto result = done.get();
  ASSERT_FALSE(result.has_value());
  // The timeout may be a cause below the top error, so the whole chain is searched and not just
  // the outermost text.
  const std::string chain = common::error_chain(result.error());
  EXPECT_NE(chain.find("timed out"), std::string::npos) << chain;
}

// Without the variables, the agent's own pair wins over the shared one; a pair missing a file is
// passed over. Reaching the identity check proves the connection was made with a usable pair.
TEST_F(FabricListenerTest, ClientPairOrder) {
  // Without DID authentication each start-up ends at the identity check, which comes after the
  // connection. It therefore returns instead of serving, and its error tells how far it got.
  test_support::ScopedEnv env("KORVO_KOVA_AUTH", std::nullopt);
  const std::string connected = "KOVA auth error: ";
  const std::string own = std::string("client-") + kAgent;
  // Writes a file that exists and has the right mode but holds no PEM. If start-up picked it, the
  // connection would fail and the error would not begin with the text in connected.
  auto garbage = [](const fs::path& p) {
    std::ofstream(p) << "not PEM\n";
    ::chmod(p.c_str(), 0600);
  };

  // The agent's pair is good, the shared one is garbage.
  copy_private(pki_.path() / "client.crt", mtls_dir() / (own + ".crt"));
  copy_private(pki_.path() / "client.key", mtls_dir() / (own + ".key"));
  garbage(mtls_dir() / "client.crt");
  garbage(mtls_dir() / "client.key");
  // The second call runs only when the check fails, since gtest evaluates the streamed message
  // just for a failure. A passing check starts the listener once.
  EXPECT_TRUE(start_up_error().starts_with(connected)) << start_up_error();

  // The agent's pair lacks its key: the shared pair (good again) is used.
  fs::remove(mtls_dir() / (own + ".key"));
  // The agent's certificate is spoiled as well, so a start-up that joined it with the shared key
  // could not connect and the mix-up would show.
  garbage(mtls_dir() / (own + ".crt"));
  copy_private(pki_.path() / "client.crt", mtls_dir() / "client.crt");
  copy_private(pki_.path() / "client.key", mtls_dir() / "client.key");
  EXPECT_TRUE(start_up_error().starts_with(connected)) << start_up_error();

  // Halves of two pairs are no pair.
  fs::remove(mtls_dir() / "client.crt");
  // What is left is the agent's certificate without its key and the shared key without its
  // certificate. The whole text is compared, because the search must end before any connection.
  EXPECT_EQ(start_up_error(),
            "no KOVA client certificate found; set KOVA_TLS_CERT and KOVA_TLS_KEY");
}

// A caller on the same node: its own bindings service, app and KOVARPC channel.
struct Caller {
  std::shared_ptr<fabric::service::BindingsService> service;
  // The id that connect() gave. The app's subscription, the RPC channel and the clean-up in the
  // destructor all refer to the node by it.
  std::uint64_t connection = 0;
  std::shared_ptr<fabric::service::BindingsApp> app;
  // Optional because the channel can be made only once the app is subscribed, and because the
  // destructor must drop it before the app it runs over.
  std::optional<fabric::a2a_rpc::KovaRpcTransport> transport;

  // Sends one user message and blocks the test's thread until the answer is there. The transport
  // must have been set before, as it is used without a check.
  a2a::A2aServerResult<pb::SendMessageResponse> send(const std::string& text) {
    pb::SendMessageRequest request;
    request.mutable_message()->set_message_id("m-" + std::to_string(std::rand()));
    request.mutable_message()->set_role(pb::ROLE_USER);
    request.mutable_message()->add_parts()->set_text(text);
    auto runtime = fabric::service::global_runtime();
    return (*runtime)->block_on(transport->call<a2a::A2aMethod::SendMessage>({}, request));
  }
  // Takes things down in reverse order: channel, subscription, connection, service. The null
  // checks matter because a failed ASSERT may leave the test with only part of the caller built.
  ~Caller() {
    transport.reset();
    if (app) (void)app->unsubscribe(app->app()->name(), connection);
    if (service) {
      (void)service->disconnect(connection);
      (void)service->shutdown();
    }
  }
};

std::string task_reply(const pb::Task& task) {
  return task.status().message().parts_size() ? task.status().message().parts(0).text() : "";
}

TEST_F(FabricListenerTest, ServesTheAgentUntilStopped) {
  // The agent is a shell loop that answers every line it reads with the same JSON object, so the
  // reply to a prompt must be exactly "pong".
  auto adapter = adapters::GenericStdio::spawn(
      kAgent, "sh", {"-c", R"(while read -r l; do echo '{"ok":true,"data":"pong"}'; done)"});
  ASSERT_TRUE(adapter.has_value()) << adapter.error().text();
  auto o = options(std::move(*adapter));
  // Copies of a token share their state: the options, the guard below and this variable all speak
  // of one stop.
  rt::CancellationToken stop;
  o.stop = stop;
  // A promise can be set only once, so the listener must call on_ready a single time. A second
  // call would throw.
  std::promise<void> ready;
  o.on_ready = [&] { ready.set_value(); };

  ::testing::internal::CaptureStdout();
  // Written by the listener's thread and read by the test only after the join, which is what makes
  // the plain optional enough.
  std::optional<CommandResult> result;
  std::thread listener([&] { result = run_fabric_listener(runtime_, std::move(o)); });
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // ends the process. This guard stops the listener first and joins it then; the other way round
  // the join would wait for ever.
  struct Join {
    std::thread& t;
    rt::CancellationToken stop;
    ~Join() {
      stop.cancel();
      if (t.joinable()) t.join();
    }
  } join{listener, stop};
  ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The local record names the agent on the fabric while it serves.
  auto records = korvo_directory::read_local_registry(korvo_directory::local_registry_dir());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().name, kAgent);
  EXPECT_EQ(records->front().did, agent_did(kAgent));
  EXPECT_EQ(records->front().kova_endpoint, endpoint_);
  // The listener runs on a thread of this test, so the record carries the test's own process id.
  EXPECT_EQ(records->front().pid, platform::current_pid());

  // The caller outlives the listener: its session is closed by the listener's drain, with the
  // caller there to answer.
  Caller caller;
  {
    auto service = fabric::service::create_bindings_service("listener-test-caller");
    ASSERT_TRUE(service.has_value()) << service.error().text();
    caller.service = *service;
    // The caller presents a client certificate like the listener does, since the node admits no
    // one without it. Once means that a failed connection is reported and not tried again.
    auto conn = caller.service->connect(korvo_a2a::fabric::kova_client_config(
        endpoint_, pki_.path() / "client.crt", pki_.path() / "client.key", pki_.path() / "ca.crt",
        korvo_a2a::fabric::KovaConnectRetry::Once));
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    caller.connection = *conn;
    // The identity comes from the fixture's seed and allow-list, so this caller has the same DID
    // that proof_by("caller", ...) signs with.
    auto identity = korvo_identity::AgentIdentity::require_from_env("caller");
    ASSERT_TRUE(identity.has_value());
    auto caller_name = *korvo_identity::parse_agent_name("vexmar/korvo/caller");
    auto configs = korvo_identity::fabric_auth_configs(*identity);
    auto app = fabric::service::BindingsApp::create(caller.service, caller_name,
                                                    std::move(configs.provider),
                                                    std::move(configs.verifier));
    ASSERT_TRUE(app.has_value()) << app.error().text();
    caller.app = *app;
    // The caller subscribes to its own name before the channel is made, so the node knows where to
    // send what is addressed to it.
    ASSERT_TRUE(caller.app->subscribe(caller_name, caller.connection).has_value());
    auto listener_name = *korvo_identity::parse_agent_name(fabric_name_text(kAgent));
    caller.transport.emplace(fabric::rpc::RpcChannel::create(
        std::make_shared<fabric::service::AppRpc>(caller.app->app()), listener_name,
        caller.connection));

    auto answered = caller.send(proof_by("caller", "ping"));
    ASSERT_TRUE(answered.has_value()) << answered.error().text();
    EXPECT_EQ(answered->task().status().state(), pb::TASK_STATE_COMPLETED);
    EXPECT_EQ(task_reply(answered->task()), "pong");

    // The fabric reaches every member of it: a proven agent off the allow-list is refused.
    auto stranger = caller.send(proof_by("stranger", "ping"));
    // A refusal is an answer and not an RPC error: the call succeeds and carries a task in the
    // rejected state, with the reason as its message.
    ASSERT_TRUE(stranger.has_value()) << stranger.error().text();
    EXPECT_EQ(stranger->task().status().state(), pb::TASK_STATE_REJECTED);
    EXPECT_EQ(task_reply(stranger->task()),
              "agent " + agent_did("stranger") + " is not admitted by this listener");

    // Bare text without an envelope proves no sender, so the task asks for authentication. That is
    // a different state from the rejection of a proven agent that is not listed.
    auto unproven = caller.send("ping");
    ASSERT_TRUE(unproven.has_value()) << unproven.error().text();
    EXPECT_EQ(unproven->task().status().state(), pb::TASK_STATE_AUTH_REQUIRED);
  }

  // Stopped while caller is still in scope. The output is collected only after the join, so the
  // lines of the shutdown are in it.
  stop.cancel();
  listener.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().text();
  const auto starting = out.find("Starting KOVA A2A listener on " + endpoint_ +
                                 " as vexmar/korvo/generic-stdio-a2a ...\n");
  const auto ready_at = out.find(
      "[parlanx] ready \u2014 listening on vexmar/korvo/generic-stdio-a2a\n"
      "[parlanx] Press Ctrl-C to stop.\n");
  const auto received = out.find("A2A recv [generic-stdio]");
  const auto closing = out.find("\n[parlanx] shutting down...\n");
  ASSERT_NE(starting, std::string::npos) << out;
  ASSERT_NE(ready_at, std::string::npos) << out;
  ASSERT_NE(received, std::string::npos) << out;
  ASSERT_NE(closing, std::string::npos) << out;
  // The positions prove the order of the output: start, ready, received message, shutdown. Finding
  // the four texts alone would not.
  EXPECT_LT(starting, ready_at);
  EXPECT_LT(ready_at, received);
  EXPECT_LT(received, closing);
  // The record goes with the listener.
  auto after = korvo_directory::read_local_registry(korvo_directory::local_registry_dir());
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

// `register` with both listeners: the official one runs beside the fabric one, one Ctrl-C ends
// both, and the one local record describes both.
TEST_F(FabricListenerTest, BothListenersEndWithOneCtrlC) {
  // The signal waits in the handler's pipe until the listener waits for it.
  ASSERT_TRUE(platform::install_interrupt_handler().has_value());
  ::testing::internal::CaptureStdout();
  std::optional<CommandResult> result;
  // The command blocks until the signal, so it has a thread of its own while this one watches for
  // the record and then raises SIGINT.
  std::thread command([&] {
    result = run_register_command(
        runtime_,
        cmd::Register{.tool = kAgent,
                      .command = "sh",
                      .args = {"-c", R"(while read -r l; do echo '{"ok":true}'; done)"},
                      .kova_endpoint = endpoint_,
                      .a2a_listen = "127.0.0.1:0",
                      .a2a_binding = korvo_a2a::A2aBinding::Grpc});
  });
  // The record serves as the sign that the command is up. The loop looks for it for about 2000
  // times 10 ms, so 20 s, and goes on without it after that.
  std::optional<korvo_directory::LocalAdapterRecord> record;
  for (int i = 0; i < 2000 && !record; ++i) {
    auto records = korvo_directory::read_local_registry(korvo_directory::local_registry_dir());
    if (records && !records->empty())
      record = records->front();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(::getpid(), SIGINT);
  command.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Checked only after the signal and the join. An ASSERT before them would leave the test with a
  // joinable thread and so end the process.
  ASSERT_TRUE(record.has_value()) << out;
  EXPECT_EQ(record->kova_endpoint, endpoint_);
  // The official listener asked for port 0: the record names the port it was given.
  EXPECT_TRUE(record->a2a_url.starts_with("http://127.0.0.1:")) << record->a2a_url;
  EXPECT_NE(record->a2a_url, "http://127.0.0.1:0");
  EXPECT_EQ(record->a2a_binding, korvo_a2a::A2aBinding::Grpc);
  // Both listeners have ended when the command returns: the official one's port is closed.
  {
    const auto port = static_cast<std::uint16_t>(
        std::stoi(record->a2a_url.substr(record->a2a_url.rfind(':') + 1)));
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused) << ec.message();
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().text();
  // The starting line shows the address that was asked for, port 0 included, while the record
  // holds the port really in use.
  EXPECT_NE(out.find("Starting A2A GRPC listener on 127.0.0.1:0 ...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[parlanx] ready \u2014 listening on vexmar/korvo/generic-stdio-a2a\n"),
            std::string::npos)
      << out;
  auto records = korvo_directory::read_local_registry(korvo_directory::local_registry_dir());
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
}

// An app whose subscription waits for the test, then succeeds or fails.
class GatedApp final : public fabric::rpc::RpcApp {
 public:
  GatedApp(boost::asio::any_io_executor ex, bool fails) : ex_(std::move(ex)), fails_(fails) {}
  // Cancelling this token opens the gate. A token stays cancelled, so it makes no difference
  // whether the gate is opened before or after the subscription starts to wait.
  rt::CancellationToken gate;

  const fabric::proto::Name& name() const override { return name_; }
  boost::asio::any_io_executor executor() const override { return ex_; }
  rt::Clock& clock() const override { return rt::system_clock(); }
  std::shared_ptr<fabric::session::SessionLayer> session_layer() const override { return nullptr; }
  boost::asio::awaitable<std::expected<void, fabric::rpc::AppError>> subscribe(
      const fabric::proto::Name&, std::optional<std::uint64_t>) override {
    auto opened = gate.cancelled();
    co_await boost::asio::awaitable<rt::Cancelled>(opened);
    // The text comes back at the end of the listener's error, where a test looks for it to prove
    // that the cause was passed on.
    if (fails_) co_return std::unexpected(fabric::rpc::AppError{"node refused", {}});
    co_return std::expected<void, fabric::rpc::AppError>{};
  }
  boost::asio::awaitable<std::expected<void, fabric::rpc::AppError>> set_route(
      const fabric::proto::Name&, std::uint64_t) override {
    // Only the subscription is scripted. This answer and that of create_persistent_session() are
    // errors, so code that came to depend on either would get a failure and no made-up success.
    co_return std::unexpected(fabric::rpc::AppError{"unused", {}});
  }
  boost::asio::awaitable<fabric::rpc::RpcResult<fabric::session::AppSessionHandle>>
  create_persistent_session(std::optional<std::uint64_t>, fabric::proto::Name,
                            fabric::proto::SessionType) override {
    co_return std::unexpected(fabric::rpc::RpcError::rpc(fabric::rpc::RpcCode::Internal, "unused"));
  }
  boost::asio::awaitable<fabric::session::SessionResult<void>> invite_participant(
      std::shared_ptr<fabric::session::SessionController>, const fabric::proto::Name&) override {
    co_return fabric::session::SessionResult<void>{};
  }

 private:
  boost::asio::any_io_executor ex_;
  bool fails_;
  // Must stay equal to the fabric_name given to the body in start(), since the expected error
  // names this agent.
  fabric::proto::Name name_ = fabric::proto::Name::from_strings("vexmar", "korvo", "fake-a2a");
};

// Counts its cleanups; a run of a prompt that starts with "hold" waits until released.
class CountingAdapter final : public adapters::ToolAdapter {
 public:
  const std::string& name() const override { return name_; }
  adapters::AdapterResult<adapters::ContextPacket> snapshot() override { return {}; }
  adapters::AdapterResult<void> inject(const adapters::ContextPacket&) override { return {}; }
  // The wait gives up the mutex while it sleeps, so release() can get in and a second held run can
  // be counted while the first still waits.
  adapters::AdapterResult<std::string> execute(std::string_view prompt) override {
    std::unique_lock lock(mu_);
    if (prompt.starts_with("hold")) {
      ++holding_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return "";
  }
  adapters::AdapterResult<std::string> execute_in_session(std::string_view,
                                                          std::string_view prompt) override {
    return execute(prompt);
  }
  void cleanup() override { ++cleanups; }
  std::atomic<int> cleanups{0};

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns false after 20 s, so a run that never begins fails the test instead of blocking it.
  bool wait_holding(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_ >= n; });
  }

 private:
  std::string name_ = "fake";
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  // Counts all held runs so far and never goes down. A test that holds a second run must therefore
  // wait for 2, not for 1 again.
  int holding_ = 0;
};

// The body over a server whose app the test holds: "ready" waits for 300 ms on the clock and
// for the server's subscription; a server that cannot serve ends the listener without "ready".
class ListenerBodyTest : public ::testing::Test {
 protected:
  // Starts a body over a new gated app and returns with the clock at 299 ms of its delay and the
  // gate still closed. One more millisecond and an open gate are then what "ready" lacks, and the
  // test chooses their order.
  std::future<CommandResult> start(bool subscription_fails) {
    app_ = std::make_shared<GatedApp>(io_.executor(), subscription_fails);
    // The server reads from rx. The sending half is kept in notices_, so the channel does not
    // close for want of a sender while the server runs.
    auto [tx, rx] = rt::unbounded_channel<fabric::session::AppNotice>();
    notices_.emplace(std::move(tx));
    ListenerServiceOptions o;
    o.adapter = adapter_;
    o.name = "fake";
    // Only agents on the allow-list are admitted, so a test that sends a message has to set the
    // seed and the member DIDs first.
    o.require_listed_agent = true;
    service_ = build_listener_service(io_.executor(), o, pool_);
    FabricListenerBody body;
    body.fabric_name = "vexmar/korvo/fake-a2a";
    body.server = korvo_a2a::fabric::FabricA2aServer::start(
        io_.executor(), app_, app_->name(), std::nullopt, std::move(rx), service_->handler());
    body.adapter = adapter_;
    body.service = service_;
    // The body gets plain pointers to clock_ and cut_short_, and on_ready captures the fixture.
    // The fixture therefore has to outlive the coroutine.
    body.clock = &clock_;
    body.stop = stop_;
    body.stop_now = stop_now_;
    body.on_ready = [this] { ++readies_; };
    body.drain_cut_short = &cut_short_;
    auto done = boost::asio::co_spawn(io_.io(), serve_fabric_listener(std::move(body)),
                                      boost::asio::use_future);
    // The body sleeps first: 299 ms are not enough, whatever the server does.
    while (clock_.num_sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock moves only once the body is asleep on it. Time advanced earlier would not count
    // towards the delay, and the test's last millisecond would then not complete it.
    clock_.advance(std::chrono::milliseconds(299));
    return done;
  }
  // Frees whatever may still wait: the body, a closed gate and held runs. A run left holding would
  // keep its thread of pool_ from ending.
  void TearDown() override {
    stop_.cancel();
    app_->gate.cancel();
    adapter_->release();
  }

  IoThread io_;
  rt::VirtualClock clock_;
  // Two threads, because the drain test still holds the run of its first round when it starts the
  // second one.
  rt::BlockingPool pool_{2};
  std::shared_ptr<CountingAdapter> adapter_ = std::make_shared<CountingAdapter>();
  std::shared_ptr<GatedApp> app_;
  std::optional<rt::Sender<fabric::session::AppNotice>> notices_;
  std::shared_ptr<ListenerA2aService> service_;
  rt::CancellationToken stop_;
  rt::CancellationToken stop_now_;
  bool cut_short_ = false;
  std::atomic<int> readies_{0};
};

// "ready" needs both the 300 ms and the server's subscription, whichever comes last.
TEST_F(ListenerBodyTest, ReadyOnceTheDelayHasPassedAndTheServerServes) {
  for (bool serves_first : {true, false}) {
    SCOPED_TRACE(serves_first ? "server first" : "delay first");
    // A cancelled token cannot be used again, so each round gets a new one. The counters go back
    // to zero for the same reason: each round checks for exactly one.
    stop_ = rt::CancellationToken();
    readies_ = 0;
    adapter_->cleanups = 0;
    auto done = start(false);
    if (serves_first)
      app_->gate.cancel();
    else
      clock_.advance(std::chrono::milliseconds(1));
    // Only one condition holds at this point: either the gate is open at 299 ms, or the 300 ms are
    // over with the gate closed. Neither may end the body or make it ready.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(readies_, 0);
    if (serves_first)
      clock_.advance(std::chrono::milliseconds(1));
    else
      app_->gate.cancel();
    for (int i = 0; i < 1000 && readies_ == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(readies_, 1);

    stop_.cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto result = done.get();
    EXPECT_TRUE(result.has_value()) << result.error().text();
    // The body cleans up its adapter itself when it is stopped, and does so once.
    EXPECT_EQ(adapter_->cleanups, 1);
  }
}

TEST_F(ListenerBodyTest, AServerThatCannotServeEndsTheListener) {
  auto done = start(true);
  // Opening the gate lets the subscription go on to its failure. The millisecond after it
  // completes the delay, so a missing "ready" is due to the server and not to the clock.
  app_->gate.cancel();
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result.has_value());
  // Start and end are checked apart, so the text between the agent's name and the cause may change
  // freely.
  EXPECT_TRUE(result.error().text().starts_with(
      "A2A KOVARPC server error: Failed to subscribe to vexmar/korvo/fake-a2a"))
      << result.error().text();
  EXPECT_TRUE(result.error().text().ends_with(": node refused")) << result.error().text();
  EXPECT_EQ(readies_, 0);
  // Cleaning up belongs to the path through a stop. When the server fails, the body returns the
  // error and leaves the adapter to its caller.
  EXPECT_EQ(adapter_->cleanups, 0);
}

// The drain after the stop is bounded while an agent run goes on: it ends when the grace period
// (10 s by default) is over, or at once on the second stop, which cancels what is left and says
// so. Each run is held by the adapter until the test ends.
TEST_F(ListenerBodyTest, TheDrainEndsWithItsGraceOrAtOnceOnASecondStop) {
  // This fixture sets no variables of its own, and the service admits listed agents only. Without
  // these two the message below would be refused and no run would be held.
  test_support::ScopedEnv env;
  env.set("KOVA_HUMAN_SEED", kSeed).set("KOVA_MEMBER_DIDS", agent_did("caller"));
  int runs = 0;
  for (bool second_stop : {false, true}) {
    SCOPED_TRACE(second_stop ? "second stop" : "grace");
    stop_ = rt::CancellationToken();
    stop_now_ = rt::CancellationToken();
    cut_short_ = false;
    auto done = start(false);
    app_->gate.cancel();
    clock_.advance(std::chrono::milliseconds(1));
    for (int i = 0; i < 1000 && readies_ == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pb::SendMessageRequest request;
    request.mutable_message()->set_message_id(second_stop ? "m-2" : "m-1");
    request.mutable_message()->set_role(pb::ROLE_USER);
    request.mutable_message()->add_parts()->set_text(proof_by("caller", "hold on"));
    // The call returns while the task is still running. Otherwise it would wait for the held run
    // and the test would never get to the stop.
    request.mutable_configuration()->set_return_immediately(true);
    auto sent = boost::asio::co_spawn(io_.io(), service_->tasks().send_message(request, {}),
                                      boost::asio::use_future);
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(sent.get().has_value());
    // The first round waits for one held run and the second for two, since the adapter's count
    // keeps the run of the first round, which is still held.
    ASSERT_TRUE(adapter_->wait_holding(++runs));

    ::testing::internal::CaptureStdout();
    stop_.cancel();
    if (second_stop) {
      // Both tokens are cancelled here and the clock stays where it is, so only the second stop
      // can end this drain.
      stop_now_.cancel();
    } else {
      // The drain's bound and the running tasks' grace are both on the clock.
      for (int i = 0; i < 2000 && clock_.num_sleepers() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Nine steps of one second leave the grace of 10 s one second short, so the body must still
      // be draining. The tenth step, after the check, ends it.
      for (int i = 0; i < 9; ++i) clock_.advance(std::chrono::seconds(1));
      EXPECT_NE(done.wait_for(std::chrono::milliseconds(100)), std::future_status::ready)
          << "ended before the grace was over";
      clock_.advance(std::chrono::seconds(1));
    }
    // The outcome is kept in a variable so that the captured output is taken back before the
    // ASSERT can return, and can be shown with it.
    const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << out;
    auto result = done.get();
    EXPECT_TRUE(result.has_value()) << result.error().text();
    EXPECT_NE(out.find("[parlanx] shutting down...\n"
                       "[parlanx] letting running tasks finish for up to 10 s (Ctrl-C again to "
                       "stop at once)\n"),
              std::string::npos)
        << out;
    if (second_stop) {
      // Set by the body through the pointer from start(). It tells the body's caller that the
      // drain was broken off while something was still running.
      EXPECT_TRUE(cut_short_);
      EXPECT_NE(out.find("[parlanx] second Ctrl-C \u2014 stopping now\n"), std::string::npos)
          << out;
    }
  }
}

}  // namespace
}  // namespace parlanx::cli
