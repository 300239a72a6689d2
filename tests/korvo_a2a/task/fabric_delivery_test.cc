// Fabric delivery of a live task: the retry settings, names and failure classes, the client's
// mutual-TLS files, and whole deliveries to an agent on a fabric node on loopback (TLS with
// client certificates, DID identities on both ends), through run_with_fabric_retry and through
// run_task; a node that is down (and one that comes up between attempts), a node that refuses
// the client, and a name that cannot be read.
#include "korvo_a2a/task/fabric_delivery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "a2a/proto/a2a.pb.h"
#include "fabric/a2a_rpc/server.h"
#include "fabric/datapath/error.h"
#include "fabric/rpc/server.h"
#include "fabric/service/rpc_app.h"
#include "fabric/service/service.h"
#include "fabric/transport/error.h"
#include "korvo_identity/did_key.h"
#include "korvo_identity/fabric_auth.h"
#include "korvo_identity/identity.h"
#include "net/acceptor.h"
#include "net/grpc/status.h"
#include "net/tcp.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/a2a_handler.h"
#include "support/scoped_env.h"
#include "transport_test_util.h"

namespace parlanx::korvo_a2a::task {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace kova = ::parlanx::fabric;
namespace pb = lf::a2a::v1;
using namespace std::chrono_literals;
using net::testing::IoThread;
using net::testing::TempDir;
using test_support::ScopedEnv;

// Each row gives the three variables as text and the settings they must produce. Text that is not
// wholly an unsigned decimal number, with an optional leading plus, falls back to the default
// without an error: "+5" gives 5, while " 2", "-1" and "two" give 3. The last row is about size:
// the largest 64-bit number is taken as it is for the attempts, one more than that is no number
// and gives the default pause of 1000 ms, and a huge deadline is cut to 3,000,000,000 seconds.
TEST(FabricRetrySettings, FromTheEnvironment) {
  const struct {
    std::optional<std::string> attempts, backoff, timeout;
    std::uint64_t want_attempts;
    std::int64_t want_ms;
    std::int64_t want_timeout_s;
  } kCases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 3, 1000, 3600},
      // No retry at all; a pause or a deadline of 0 is the default one.
      {"0", "0", "0", 0, 1000, 3600},
      {"+5", "250", "+90", 5, 250, 90},
      {"-1", "-250", "-5", 3, 1000, 3600},
      {" 2", "25 ", " 7", 3, 1000, 3600},
      {"", "", "", 3, 1000, 3600},
      {"two", "1e3", "1h", 3, 1000, 3600},
      {"18446744073709551615", "18446744073709551616", "18446744073709551615",
       18446744073709551615u, 1000, 3'000'000'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.attempts.value_or("<unset>") + "/" + c.backoff.value_or("<unset>") + "/" +
                 c.timeout.value_or("<unset>"));
    ScopedEnv env;
    // All three variables are written in each row, with nullopt standing for an unset one, so that
    // neither the previous row nor the surrounding environment can supply a value the row does not
    // mention.
    env.set(std::string(kRetryAttemptsEnv), c.attempts)
        .set(std::string(kRetryBackoffEnv), c.backoff)
        .set(std::string(kCallTimeoutEnv), c.timeout);
    const auto settings = FabricRetrySettings::from_env();
    EXPECT_EQ(settings.attempts, c.want_attempts);
    EXPECT_EQ(settings.backoff.count(), c.want_ms);
    EXPECT_EQ(settings.call_timeout.count(), c.want_timeout_s);
  }
}

TEST(FabricDelivery, NamesAndFailureClasses) {
  // A bare agent name gets the default organization and namespace in front. One slash is enough to
  // switch that off, so "a/b" passes through here and can be turned down only later, when the name
  // is parsed into its three parts.
  EXPECT_EQ(default_kova_name("agent-b"), "vexmar/korvo/agent-b");
  EXPECT_EQ(default_kova_name("org/ns/agent-b"), "org/ns/agent-b");
  EXPECT_EQ(default_kova_name("a/b"), "a/b");  // a slash: taken as it stands

  // Blanks around the name are dropped before it is split, so a padded setting gives the same Name
  // as a tidy one. An empty part is not repaired: "org//x" is an error that quotes the name as it
  // was given.
  auto parsed = parse_kova_name("  org/ns/agent-b ");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(*parsed, kova::proto::Name::from_strings("org", "ns", "agent-b"));
  auto bad = parse_kova_name("org//x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "invalid KOVA name org//x: Invalid argument: expected \"org/namespace/agent\", got "
            "org//x (expected organization/namespace/application)");

  // The two numbers frame the task id, which is made fit for a name part: letters become lower
  // case, and the underscore, dot and slash each become a dash, so "Next_T.1/x" ends up as
  // "next-t-1-x". The slash matters most, since it separates the parts of a name.
  EXPECT_EQ(client_service_name(41, "0b1c-77", 2), "korvo-mas-a2a-client-41-0b1c-77-2");
  EXPECT_EQ(client_service_name(41, "Next_T.1/x", 0), "korvo-mas-a2a-client-41-next-t-1-x-0");

  // Here the class is read from the words alone. Transient wording anywhere in the text makes a
  // failure retryable, also when it sits in a nested cause as in the first row; a text with none
  // of these words, such as a bad name or an empty allow-list, is final.
  const struct {
    std::string_view text;
    bool retryable;
  } kFailures[] = {
      {"service error: datapath error\nCaused by:\n  -> Connection refused (os error 111)", true},
      {"failed to send A2A task t: Session handshake failed: timeout", true},
      {"failed to send A2A task t: Session closed after 0/1 EOS markers", true},
      {"message send retries exhausted for id=7", true},
      {"the packet was dropped", true},
      {"invalid KOVA name x: Invalid argument: ...", false},
      {"auth configuration error: member DID allow-list is empty", false},
  };
  for (const auto& f : kFailures) {
    SCOPED_TRACE(f.text);
    EXPECT_EQ(is_retryable_failure(f.text), f.retryable);
  }
}

TEST(FabricDelivery, ARefusalOfTheCredentialsIsFinalByItsStatus) {
  using kova::datapath::DataPathError;
  using kova::service::ServiceError;
  namespace grpc = net::grpc;
  // The words "Connection refused" count as transient when the text alone is judged, so a row that
  // expects false passes only if the status is looked at before the text. Unavailable shows that a
  // status which is no refusal leaves the verdict to the words.
  const struct {
    grpc::Code code;
    bool retryable;
  } kCases[] = {
      {grpc::Code::Unavailable, true},
      {grpc::Code::Unauthenticated, false},
      {grpc::Code::PermissionDenied, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // The same transient words in every message: only the status tells a refusal.
    const LiveTaskError error{LiveTaskError::Fabric{ServiceError::datapath(DataPathError{
        DataPathError::GrpcError{grpc::Status::with(c.code, "Connection refused")}})}};
    // The first error carries the status in a gRPC error, the second in a negotiation error. Both
    // are needed because the code sits in a different type in each, and a classifier that looked
    // into one of them would go on retrying the other.
    EXPECT_EQ(is_retryable_failure(error), c.retryable) << error.text();
    // The same status when it ended the link's negotiation.
    const LiveTaskError negotiation{LiveTaskError::Fabric{ServiceError::datapath(
        DataPathError{DataPathError::NegotiationError{"Connection refused", c.code}})}};
    EXPECT_EQ(is_retryable_failure(negotiation), c.retryable) << negotiation.text();
  }
  // A WebSocket node's answer to the upgrade: 401 and 403 are final by their status; any other
  // status is judged by the text markers, which a bare 503 does not hold.
  const struct {
    std::uint16_t status;
    bool retryable;
  } kStatuses[] = {{401, false}, {403, false}, {503, false}};
  for (const auto& c : kStatuses) {
    SCOPED_TRACE(c.status);
    const LiveTaskError error{LiveTaskError::Fabric{
        ServiceError::datapath(DataPathError{DataPathError::ConfigurationError{
            kova::transport::ConfigError::handshake_status(c.status)}})}};
    EXPECT_EQ(is_retryable_failure(error), c.retryable) << error.text();
  }
  // Nobody answered the invitation: the same silence meets every attempt, though the text
  // holds a transient marker. Only the call's own account of it tells.
  for (const bool unanswered : {false, true}) {
    SCOPED_TRACE(unanswered);
    // "Session handshake failed" is among the words that make a plain text retryable, so the two
    // rounds differ in the last field and in nothing else. With it false the text decides and the
    // failure is retried; with it true the error is final whatever its text says.
    korvo_a2a::A2aError silence{korvo_a2a::A2aError::Protocol{
        korvo_a2a::A2aError::kInternal,
        "Session handshake failed: failed to add participant to session: no answer from "
        "org/ns/agent",
        std::nullopt, unanswered}};
    const LiveTaskError error{LiveTaskError::Send{"t", std::move(silence)}};
    EXPECT_EQ(error.is_final(), unanswered);
    EXPECT_EQ(is_retryable_failure(error), !unanswered) << error.text();
  }
  // The fabric's error is shown as the bindings layer shows it.
  const LiveTaskError bindings{LiveTaskError::Fabric{kova::service::BindingsError::make(
      kova::service::BindingsError::Kind::InvalidArgument, "no provider")}};
  EXPECT_EQ(bindings.text(), "Invalid argument: no provider");
}

// A file of `text` with `mode`.
void write_file(const fs::path& path, std::string_view text, mode_t mode = 0600) {
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before its mode changes. The chmod sets the exact mode, which creation alone would not do
  // because the umask takes part in it.
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The steps build on each other: the directory starts out empty and gains files one at a time, so
// that each expected message names the next thing that is missing. Moving a step changes which
// check fails first. The later steps switch to explicit paths, which take the place of the search
// in the directory.
TEST(FabricDelivery, ClientFilesAreFoundAndCheckedBeforeAnyConnection) {
  TempDir tmp;
  ScopedEnv env;
  // The temporary directory setting points the search at a fresh place, and the four other
  // variables are cleared so that certificates configured on the machine cannot be found instead.
  env.set("KORVO_TMP_DIR", tmp.path().string())
      .unset(std::string(kTlsCertEnv))
      .unset(std::string(kTlsKeyEnv))
      .unset(std::string(kTlsCaEnv))
      .unset(std::string(kAgentIdEnv));
  const fs::path dir = tmp.path() / "korvo-kova-mtls";
  // These are the pieces of the expected message in search order. With an agent id the pair named
  // after the agent is listed first and the plain pair second, which is why the named piece ends
  // in a comma and a blank.
  const std::string plain = (dir / "client.crt").string() + " + " + (dir / "client.key").string();
  const std::string named =
      (dir / "client-ag.crt").string() + " + " + (dir / "client-ag.key").string() + ", ";
  const std::string hint = ". Set KORVO_AGENT_ID or KOVA_TLS_CERT/KOVA_TLS_KEY explicitly";

  // Folds both outcomes into one string, so a call that unexpectedly finds its files shows up as
  // "<found>" in the comparison rather than as an access to an error that is not there.
  auto missing = [&](std::string_view agent) {
    auto files = prepare_fabric_client_files(agent);
    return files ? std::string("<found>") : files.error().text();
  };
  EXPECT_EQ(missing(""), "no KOVA client certificate found; checked " + plain + hint);
  EXPECT_EQ(missing("  ag \t"),
            "no KOVA client certificate found; checked " + named + plain + hint);
  env.set(std::string(kAgentIdEnv), "   ");  // blank: no agent id
  EXPECT_EQ(missing(""), "no KOVA client certificate found; checked " + plain + hint);
  // The agent id from the environment is used when the argument is empty, and it gives the same
  // list of places as passing the agent directly.
  env.set(std::string(kAgentIdEnv), "ag");
  EXPECT_EQ(missing(""), "no KOVA client certificate found; checked " + named + plain + hint);

  fs::create_directories(dir);
  write_file(dir / "client-ag.crt", "cert");
  write_file(dir / "client-ag.key", "key");
  // The plain certificate is written without its key, and that gap is used twice: the complete
  // pair of the agent has to be chosen now, and further down the missing client.key provides the
  // case of a key that is not found.
  write_file(dir / "client.crt", "cert");
  EXPECT_EQ(missing(""), "KOVA client CA not found at " + (dir / "ca.crt").string());
  write_file(dir / "ca.crt", "ca");
  auto found = prepare_fabric_client_files("");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->cert, dir / "client-ag.crt");
  EXPECT_EQ(found->key, dir / "client-ag.key");
  EXPECT_EQ(found->ca, dir / "ca.crt");

  // A key that others can read is refused.
  ASSERT_EQ(::chmod((dir / "client-ag.key").c_str(), 0644), 0);
  // Searching backwards from position 0 can match only at the start, so this compares a prefix.
  // The rest of the message, after the path, is left open.
  EXPECT_EQ(missing("").rfind("KOVA client key: refusing " + (dir / "client-ag.key").string(), 0),
            0u)
      << missing("");

  // One variable without the other is refused before any file is looked at: client.key does not
  // exist at this point, yet the message is about the pair and not about the file.
  env.set(std::string(kTlsKeyEnv), (dir / "client.key").string());
  EXPECT_EQ(missing(""), "KOVA_TLS_CERT and KOVA_TLS_KEY must be set together");
  env.set(std::string(kTlsCertEnv), (dir / "client.crt").string());
  EXPECT_EQ(missing(""), "KOVA client key not found at " + (dir / "client.key").string());
  // Now both explicit paths lead nowhere, and the certificate is the one reported, so it is
  // checked before the key.
  env.set(std::string(kTlsCertEnv), (dir / "none.crt").string());
  EXPECT_EQ(missing(""), "KOVA client certificate not found at " + (dir / "none.crt").string());
  // The key named here still has the mode 0644 it was given above, yet the expected error is the
  // missing CA. The existence of all three files is therefore settled before the permissions of
  // the key are judged.
  env.set(std::string(kTlsCertEnv), (dir / "client.crt").string())
      .set(std::string(kTlsKeyEnv), (dir / "client-ag.key").string())
      .set(std::string(kTlsCaEnv), (dir / "other-ca.crt").string());
  EXPECT_EQ(missing(""), "KOVA client CA not found at " + (dir / "other-ca.crt").string());
}

// ---- deliveries over a node on loopback ---------------------------------------------------

constexpr std::string_view kSeed = "the human seed of the fabric delivery test";

// Derives the DID from the same seed and agent name that the code under test gets through the
// environment, so the member list in SetUp holds exactly the identities that both ends present.
// Changing the seed in one place alone would make the ends reject each other.
std::string did_of(std::string_view agent) {
  auto key = korvo_identity::derive_agent_key(kSeed, agent);
  EXPECT_TRUE(key.has_value());
  return korvo_identity::did_key_from_public_key(key->public_key());
}

// The agent on the node: every SendMessage is recorded and answered with one text part; the
// other operations are unsupported.
class RecordingAgent final : public a2a::testing::UnsupportedA2aHandler {
 public:
  // Hands out a copy made under the lock. Requests are recorded on the node's side while the test
  // thread reads, so a reference to the vector could change under the reader.
  std::vector<pb::SendMessageRequest> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  asio::awaitable<a2a::A2aServerResult<pb::SendMessageResponse>> send_message(
      pb::SendMessageRequest request, a2a::A2aCallInfo) override {
    {
      // The inner block releases the lock before the reply is built, so it is held for the append
      // alone.
      std::lock_guard lock(mu_);
      received_.push_back(request);
    }
    pb::SendMessageResponse reply;
    reply.mutable_message()->set_role(pb::ROLE_AGENT);
    // The reply comes in two parts so that a test can see how they are joined: the second is the
    // number of parts received, and a message with one part gives "done: 1" in the task log.
    reply.mutable_message()->add_parts()->set_text("done:");
    reply.mutable_message()->add_parts()->set_text(std::to_string(request.message().parts_size()));
    co_return reply;
  }

 private:
  mutable std::mutex mu_;
  std::vector<pb::SendMessageRequest> received_;
};

// A node on loopback (TLS, client certificates required) with the callee on it: an app with
// its DID identity, serving A2A over KOVARPC through `agent`.
struct AgentNode {
  std::shared_ptr<kova::service::Service> node;
  std::string address;
  std::shared_ptr<kova::service::App> callee;
  std::unique_ptr<kova::rpc::RpcServer> server;
  std::future<kova::rpc::RpcResult<void>> serving;

  // The order matters: the node has to run before its real address is known, and the app needs the
  // node and its prepared identity. An ASSERT that fails here leaves this function early but not
  // the test, so the members may be filled in part, which stop() allows for.
  void start(IoThread& io, const fs::path& pki, const std::string& endpoint,
             std::shared_ptr<RecordingAgent> agent) {
    auto settings = kova::transport::testing::tls_server(pki);
    settings.endpoint = endpoint;
    settings.tls_setting.client_ca = kova::config::ca_source::File{(pki / "ca.crt").string()};
    auto config = kova::service::ServiceConfiguration::default_config();
    config.dataplane.servers.push_back(settings);
    auto made = kova::service::Service::create(io.executor(), "delivery-node", std::move(config));
    ASSERT_TRUE(made.has_value());
    node = *made;
    auto ran = io.run(node->run());
    ASSERT_TRUE(ran.has_value()) << kova::service::render_with_causes(ran.error());
    address = node->server_address(settings.endpoint).value_or("");
    ASSERT_FALSE(address.empty());

    // Reads the seed and the DID settings from the environment, so those have to be set before
    // start() is called; SetUp keeps to that order.
    auto identity = korvo_identity::AgentIdentity::require_from_env("callee");
    ASSERT_TRUE(identity.has_value()) << identity.error().text();
    auto configs = korvo_identity::fabric_auth_configs(*identity);
    auto auth = io.run(kova::auth::prepare_app_auth(io.executor(), std::move(configs.provider),
                                                    std::move(configs.verifier)));
    ASSERT_TRUE(auth.has_value()) << auth.error().message;
    auto created = node->create_app(
        kova::proto::Name::from_strings("vexmar", "korvo", "callee-a2a"), auth->provider,
        auth->verifier, kova::session::SessionDirection::Bidirectional);
    ASSERT_TRUE(created.has_value()) << kova::service::render_with_causes(created.error());
    callee = created->app;
    server = std::make_unique<kova::rpc::RpcServer>(
        std::make_shared<kova::service::AppRpc>(callee), callee->name(), std::nullopt,
        std::make_shared<kova::rpc::NotificationSource>(std::move(created->notices)));
    // The service is registered before serve() is started, so the first call that arrives already
    // finds its handler.
    kova::a2a_rpc::register_a2a_service(std::move(agent), *server);
    // The future keeps the end of the serving task, which stop() waits for before the server is
    // destroyed.
    serving = asio::co_spawn(io.io(), server->serve(), asio::use_future);
  }

  // Takes things down in the reverse order of start(): first the server, then the sessions of the
  // app, then the node they run on. Each step is guarded by its pointer, so a start that broke off
  // halfway can be stopped too. The serving future is valid whenever the server is set, because
  // nothing can return between the two.
  void stop(IoThread& io) {
    if (server) {
      io.run(server->shutdown());
      EXPECT_EQ(serving.wait_for(10s), std::future_status::ready);
    }
    if (callee) {
      // The app is passed as a parameter, which the coroutine keeps in its own frame. A capture
      // would live in the lambda object instead and would be gone as soon as that temporary is.
      io.run([](std::shared_ptr<kova::service::App> app) -> asio::awaitable<void> {
        auto closing = app->session_layer()->shutdown(1s);
        co_await std::move(closing);
      }(callee));
    }
    server.reset();
    callee.reset();
    if (node) {
      EXPECT_TRUE(io.run(node->shutdown()).has_value());
    }
    node.reset();
  }
};

class FabricDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kova::transport::testing::make_pki(pki_.path());
    // The client refuses a private key that others can read, so the generated one is narrowed to
    // its owner. Without this every delivery would end at the file check and no connection would
    // be tried.
    ASSERT_EQ(::chmod((pki_.path() / "client.key").c_str(), 0600), 0);
    env_.set("KORVO_KOVA_AUTH", "did")
        .set("KOVA_HUMAN_SEED", std::string(kSeed))
        .set("KOVA_MEMBER_DIDS", did_of("caller") + ", " + did_of("callee"))
        .set(std::string(kTlsCertEnv), (pki_.path() / "client.crt").string())
        .set(std::string(kTlsKeyEnv), (pki_.path() / "client.key").string())
        .set(std::string(kTlsCaEnv), (pki_.path() / "ca.crt").string())
        .set(std::string(kRetryAttemptsEnv), std::nullopt)
        .set(std::string(kRetryBackoffEnv), std::nullopt);
    // Comes after the environment is set, since the node's app takes its identity from there. Port
    // 0 lets tests run side by side without agreeing on a port.
    node_.start(io_, pki_.path(), "127.0.0.1:0", agent_);
    address_ = node_.address;
  }

  void TearDown() override { node_.stop(io_); }

  LiveA2aTaskAdapter adapter(std::string endpoint,
                             std::string remote_name = "vexmar/korvo/callee-a2a") {
    return LiveA2aTaskAdapter(LiveTaskSettings{
        .local_agent = "caller",
        .remote_agent = "callee",
        .local_kova_name = "vexmar/korvo/caller-client",
        .route = korvo_a2a::FabricRoute{std::move(endpoint), std::move(remote_name)},
        .remote_did = did_of("callee")});
  }
  // The fabric route an adapter of the test was made with.
  static const korvo_a2a::FabricRoute& route_of(const LiveA2aTaskAdapter& to) {
    // Returns a reference into the adapter, so the adapter has to outlive its use. Taking the
    // route out of the variant throws if it holds another kind, which cannot happen for adapters
    // made by adapter().
    return std::get<korvo_a2a::FabricRoute>(to.route);
  }

  // deliver runs the fabric delivery on the test's runtime and waits for its end.
  std::expected<A2aReply, LiveTaskError> deliver(const LiveA2aTaskAdapter& to, const LiveA2aTask& t,
                                                 std::string envelope, RetryObserver on_retry) {
    // Blocking here is what allows callers to pass a temporary task: the delivery borrows the
    // adapter and the task, and both live until this call returns. Tests that spawn the delivery
    // themselves must keep a named task instead.
    return runtime_.block_on(run_with_fabric_retry(runtime_, route_of(to), to, t,
                                                   std::move(envelope), std::move(on_retry)));
  }

  // The system picks a free port, and the acceptor gives it up when the function returns. A
  // connection to it is then refused at once, which stands for a node that is down.
  static std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }

  static LiveA2aTask task(std::string id) {
    return LiveA2aTask{std::move(id), "write the tests", std::nullopt, 2,
                       korvo_mas::CoordinationPattern::Development};
  }

  // Members are destroyed from the last to the first, so the runtime that carries the deliveries
  // goes before the agent, the environment and the files.
  TempDir pki_;
  IoThread io_;
  ScopedEnv env_;
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  AgentNode node_;
  std::string address_;
  rt::Runtime runtime_{2};
};

TEST_F(FabricDeliveryTest, OneMessageReachesTheAgentAndItsReplyComesBack) {
  auto to_callee = adapter(address_);
  // Collects the pauses reported before retries. An empty list at the end shows that the first
  // attempt was enough, which the reply alone would not tell.
  std::vector<std::chrono::milliseconds> pauses;
  auto reply = deliver(to_callee, task("T_1"), "the proven text",
                       [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  ASSERT_TRUE(reply->has_message());
  ASSERT_EQ(reply->message().parts_size(), 2);
  EXPECT_EQ(reply->message().parts(0).text(), "done:");
  EXPECT_TRUE(pauses.empty());

  const auto received = agent_->received();
  ASSERT_EQ(received.size(), 1u);
  const auto& message = received[0].message();
  EXPECT_EQ(message.role(), pb::ROLE_USER);
  ASSERT_EQ(message.parts_size(), 1);
  // The delivery sends the envelope just as it was handed over. The proof is added one level up,
  // in run_task, as the second half of this test shows.
  EXPECT_EQ(message.parts(0).text(), "the proven text");
  EXPECT_FALSE(message.message_id().empty());
  // The fabric route never names the destination's DID in the message.
  EXPECT_FALSE(message.has_metadata());

  // The whole task: proven, delivered, its reply logged.
  rt::Runtime runtime(2);
  auto ran = to_callee.run_task(runtime, task("t-2"));
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  auto log = to_callee.task_log();
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->size(), 1u);
  // The two reply parts, "done:" and "1", are joined with a blank. The 1 also shows that run_task
  // put its proven text into a single part.
  EXPECT_EQ((*log)[0].reply, "done: 1");
  const auto second = agent_->received();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].message().parts(0).text().rfind("KORVO-DID-PROOF/1\n", 0), 0u);
}

TEST_F(FabricDeliveryTest, AnUnreadableNameIsFinal) {
  // The address is that of the running node, so nothing but the name can fail. The empty list of
  // received messages shows that the agent was not reached.
  auto to_nowhere = adapter(address_, "not-a-name");
  std::vector<std::chrono::milliseconds> pauses;
  auto reply = deliver(to_nowhere, task("t-3"), "text",
                       [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().text(),
            "invalid KOVA name not-a-name: Invalid argument: expected \"org/namespace/agent\", got "
            "not-a-name (expected organization/namespace/application)");
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(agent_->received().empty());
}

TEST_F(FabricDeliveryTest, ANodeThatIsDownIsTriedAgainAfterEachPause) {
  const std::uint16_t closed_port = this->closed_port();
  // The number counts the retries after the first attempt: 2 means three attempts with two pauses
  // between them. The pause stays the same length, hence 7 ms twice and not a growing series.
  env_.set(std::string(kRetryAttemptsEnv), "2").set(std::string(kRetryBackoffEnv), "7");
  auto to_down = adapter("127.0.0.1:" + std::to_string(closed_port));
  std::vector<std::chrono::milliseconds> pauses;
  auto reply = deliver(to_down, task("t-4"), "text",
                       [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().text().find("Connection refused"), std::string::npos)
      << reply.error().text();
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{7ms, 7ms}));

  // The adapter made earlier is used again and still obeys the new value, so the retry settings
  // are read when a delivery starts and not when the adapter is built.
  env_.set(std::string(kRetryAttemptsEnv), "0");
  pauses.clear();
  EXPECT_FALSE(deliver(to_down, task("t-5"), "text", [&](std::chrono::milliseconds d) {
                 pauses.push_back(d);
               }).has_value());
  EXPECT_TRUE(pauses.empty());

  // The node comes up during the second pause: the third attempt, on a fresh connection, is
  // answered.
  env_.set(std::string(kRetryAttemptsEnv), "3");
  pauses.clear();
  AgentNode late;
  // The callback runs before the pause begins, and start() returns only once the node is
  // listening. The first two attempts therefore meet a closed port, and the third is certain to
  // find the node.
  auto reply_late = deliver(to_down, task("t-6"), "text", [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    if (pauses.size() == 2)
      late.start(io_, pki_.path(), "127.0.0.1:" + std::to_string(closed_port), agent_);
  });
  EXPECT_TRUE(reply_late.has_value()) << reply_late.error().text();
  EXPECT_EQ(pauses.size(), 2u);
  EXPECT_EQ(agent_->received().size(), 1u);
  // TearDown stops the fixture's own node and knows nothing of this one, so it has to be stopped
  // here, before it goes out of scope.
  late.stop(io_);
}

TEST_F(FabricDeliveryTest, TheRetryPauseIsASleepOnTheRuntimesClock) {
  // A real minute would be far too long for a test, and that is the point: if the pause ran on any
  // clock but the runtime's, the wait for the end below would give up after thirty seconds.
  env_.set(std::string(kRetryAttemptsEnv), "1").set(std::string(kRetryBackoffEnv), "60000");
  auto to_down = adapter("127.0.0.1:" + std::to_string(closed_port()));
  rt::VirtualClock clock;
  rt::Runtime runtime(2, clock);
  // A promise can be set once, which fits the single retry allowed here; a second report of a
  // pause would throw.
  std::promise<std::chrono::milliseconds> paused;
  const LiveA2aTask t7 = task("t-7");  // borrowed by the delivery, which runs on its own
  auto delivered = asio::co_spawn(
      runtime.executor(),
      run_with_fabric_retry(runtime, route_of(to_down), to_down, t7, "text",
                            [&](std::chrono::milliseconds d) { paused.set_value(d); }),
      asio::use_future);
  // The first attempt fails, then the delivery parks on the clock for the whole pause.
  auto pause = paused.get_future();
  ASSERT_EQ(pause.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pause.get(), 60000ms);
  while (clock.num_sleepers() == 0) std::this_thread::yield();
  // The pause is reported before the delivery goes to sleep, so the loop above waits until a
  // sleeper is registered. Advancing earlier would move the clock past nothing, and the sleep
  // would then start from the new time and not end.
  clock.advance(60s);
  // The second and last attempt, at once: sixty seconds of back-off took no real time.
  ASSERT_EQ(delivered.wait_for(30s), std::future_status::ready);
  auto reply = delivered.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().text().find("Connection refused"), std::string::npos)
      << reply.error().text();
}

// A node that accepts the TCP connection and never answers (no TLS handshake): the attempt
// fails once the connect timeout has passed on the runtime's clock.
TEST_F(FabricDeliveryTest, ASilentNodeFailsTheAttemptAtTheConnectTimeout) {
  asio::io_context io;
  // Listens (the system completes the TCP handshakes) and never accepts.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // With no retries the failure of the one attempt is the end of the delivery, so the test has no
  // pauses to move the clock through.
  env_.set(std::string(kRetryAttemptsEnv), "0");
  auto to_silent = adapter("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  rt::VirtualClock clock;
  rt::Runtime runtime(2, clock);
  const LiveA2aTask t = task("t-silent");  // borrowed by the delivery, which runs on its own
  auto delivered =
      asio::co_spawn(runtime.executor(),
                     run_with_fabric_retry(runtime, route_of(to_silent), to_silent, t, "text", {}),
                     asio::use_future);
  // A minute on the clock, a second at a time: the dial gives up after ten of them.
  for (int i = 0; i < 60 && delivered.wait_for(20ms) != std::future_status::ready; ++i)
    clock.advance(1s);
  // The clock no longer moves after the loop, so this wait gives the delivery real time to finish
  // what an earlier step set off.
  ASSERT_EQ(delivered.wait_for(30s), std::future_status::ready) << "the attempt still waits";
  auto reply = delivered.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().text().find("connect timed out"), std::string::npos)
      << reply.error().text();
}

TEST_F(FabricDeliveryTest, ANodeThatRefusesTheClientIsNotAskedAgain) {
  // A node whose server wants credentials this client does not send: its answer is final.
  auto server = kova::transport::testing::tls_server(pki_.path());
  server.tls_setting.client_ca = kova::config::ca_source::File{(pki_.path() / "ca.crt").string()};
  server.auth = kova::config::basic::Config{"user", "a password the client does not know"};
  auto config = kova::service::ServiceConfiguration::default_config();
  config.dataplane.servers.push_back(server);
  auto guarded = kova::service::Service::create(io_.executor(), "guarded-node", std::move(config));
  ASSERT_TRUE(guarded.has_value());
  auto ran = io_.run((*guarded)->run());
  ASSERT_TRUE(ran.has_value()) << kova::service::render_with_causes(ran.error());

  // Three retries are allowed, so an empty list of pauses means that the failure was classed as
  // final and not that the attempts had run out.
  env_.set(std::string(kRetryAttemptsEnv), "3").set(std::string(kRetryBackoffEnv), "5");
  auto to_guarded = adapter((*guarded)->server_address(server.endpoint).value_or(""));
  std::vector<std::chrono::milliseconds> pauses;
  auto reply = deliver(to_guarded, task("t-6"), "text",
                       [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is_final()) << reply.error().text();
  EXPECT_TRUE(pauses.empty()) << reply.error().text();
  EXPECT_TRUE(io_.run((*guarded)->shutdown()).has_value());
}

// A WebSocket node over TLS that answers every upgrade request with one HTTP status.
class RefusingWebSocketNode {
 public:
  // Binds a port, then runs a TLS accept loop that starts one answer_once task for each
  // connection. The count of requests is shared by pointer because those tasks are detached and
  // nobody waits for them.
  RefusingWebSocketNode(IoThread& io, const fs::path& pki, std::string status_line) : io_(io) {
    auto listener = net::bind_listener(io.executor(), "127.0.0.1:0");
    EXPECT_TRUE(listener.has_value());
    listener_.emplace(std::move(*listener));
    net::AcceptOptions accept;
    accept.tls = net::testing::test_server_tls(pki);
    // The length of 0 tells the client that no body follows, so it can judge the answer without
    // waiting for more.
    const std::string answer = "HTTP/1.1 " + status_line + "\r\ncontent-length: 0\r\n\r\n";
    serving_ = asio::co_spawn(
        io.io(),
        net::accept_loop(
            *listener_, std::move(accept),
            [requests = requests_, answer](std::unique_ptr<net::ByteStream> s, net::SetupSlot) {
              // The executor is fetched in a statement of its own, because the order in which
              // arguments are evaluated is not fixed: inside the call, the stream might already
              // have been moved from.
              auto ex = s->executor();
              asio::co_spawn(ex, answer_once(std::move(s), answer, requests), asio::detached);
            }),
        asio::use_future);
  }
  ~RefusingWebSocketNode() {
    // Closing the listener ends the accept loop, and the wait that follows makes sure of it. The
    // loop holds a reference to the listener, which must not be destroyed while the loop still
    // runs.
    net::testing::close_listener(io_, *listener_);
    serving_.wait();
  }
  std::string endpoint() const {
    return "wss://127.0.0.1:" + std::to_string(listener_->local_endpoint().port()) + "/ws";
  }
  int requests() const { return *requests_; }

 private:
  // Reads the request head, counts it, answers and closes.
  static asio::awaitable<void> answer_once(std::unique_ptr<net::ByteStream> s, std::string answer,
                                           std::shared_ptr<std::atomic<int>> requests) {
    std::string head;
    std::array<std::uint8_t, 1024> buf{};
    std::error_code ec;
    // The head may arrive in several pieces, so reading goes on until the blank line that ends it.
    // A connection that breaks off earlier returns without being counted.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::size_t n = co_await s->read_some(buf, ec);
      if (ec) co_return;
      head.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    // Counted before the answer goes out, so once the client has seen a refusal, its request is
    // already in the number the test compares.
    ++*requests;
    co_await s->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()), ec);
    co_await s->shutdown();
  }

  IoThread& io_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  std::future<std::error_code> serving_;
  // Shared with the connections' tasks, which may end after the node.
  std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(FabricDeliveryTest, AWebSocketNodeThatRefusesTheClientIsNotAskedAgain) {
  // One retry allowed, after a pause of a minute on the virtual clock: a refusal of the
  // credentials ends the delivery at the first answer, and so does an answer whose text holds
  // no transient marker.
  env_.set(std::string(kRetryAttemptsEnv), "1").set(std::string(kRetryBackoffEnv), "60000");
  const struct {
    std::string status_line;
    int want_requests;
  } kCases[] = {
      {"401 Unauthorized", 1},
      {"403 Forbidden", 1},
      {"503 Service Unavailable", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status_line);
    RefusingWebSocketNode refusing(io_, pki_.path(), c.status_line);
    auto to_refusing = adapter(refusing.endpoint());
    rt::VirtualClock clock;
    rt::Runtime runtime(2, clock);
    std::atomic<int> pauses{0};
    int advanced = 0;
    const LiveA2aTask t = task("t-ws");
    // Spawned and not run through deliver(), because the test thread has to stay free to move the
    // virtual clock should the delivery pause.
    auto delivered =
        asio::co_spawn(runtime.executor(),
                       run_with_fabric_retry(runtime, route_of(to_refusing), to_refusing, t, "text",
                                             [&](std::chrono::milliseconds) { ++pauses; }),
                       asio::use_future);
    while (delivered.wait_for(1ms) != std::future_status::ready) {
      // The pause, once the delivery parks on the clock for it.
      if (pauses > advanced && clock.num_sleepers() > 0) {
        // Moves the clock once for each reported pause. If a refusal were retried by mistake, the
        // delivery would still come to its end and the counts below would show it, where a clock
        // at rest would leave the test hanging.
        clock.advance(60s);
        ++advanced;
      }
    }
    auto reply = delivered.get();
    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(
        reply.error().text().find("websocket handshake returned non-101 status: " + c.status_line),
        std::string::npos)
        << reply.error().text();
    // The node's count and the reported pauses are compared separately: one request and no pause
    // means that the delivery neither asked again nor prepared to.
    EXPECT_EQ(refusing.requests(), c.want_requests);
    EXPECT_EQ(pauses, c.want_requests - 1);
  }
}

}  // namespace
}  // namespace parlanx::korvo_a2a::task
