// The service object alone: its error texts and causes, creation (names, the post-quantum
// rule, the processor's settings), run's refusals and server starts, connect and disconnect
// failures, the controller step's checks, shutdown, and the tear-down of a dropped service.
#include <gtest/gtest.h>

#include "common/error.h"
#include "log/capture.h"
#include "service_fixture.h"

namespace parlanx::fabric::service::testing {
namespace {

namespace asio = boost::asio;
using net::testing::IoThread;

// Checks the text of each listed error as render_with_causes gives it: the error's own text first,
// then, if it has causes, a "Caused by:" line and one "  -> " line for each cause, outermost
// first.
TEST(ServiceError, TextsAndCauses) {
  using E = ServiceError;
  // Each row pairs an error with its full rendering. The session row expects no cause lines,
  // although the error is built from a session error. The last row nests three levels: the
  // controller error, the datapath error inside it, and the missing connection 3 at the bottom, so
  // two cause lines follow the first text.
  const struct {
    ServiceError error;
    std::string rendered;
  } kCases[] = {
      {E::NoServerOrClient{}, "no server or client configured"},
      {E::InvalidConfiguration{"node_id must be set when auth is configured"},
       "invalid configuration: node_id must be set when auth is configured"},
      {E::ConnectionIdMismatch{"https://n:1", 7, 9},
       "different id found for connection https://n:1: expected 7, found 9"},
      {E::SendError{"channel closed"}, "error sending message: channel closed"},
      {E::datapath(datapath::DataPathError{datapath::DataPathError::AlreadyClosedError{}}),
       "datapath error\nCaused by:\n  -> data path is already closed"},
      {E::SubscriptionError{session::AckError::Timeout{}},
       "error sending subscription\nCaused by:\n  -> ack timed out"},
      {E::IdError{config::component::ComponentIdError{}},
       "id error\nCaused by:\n  -> id cannot be empty"},
      {E::from_session(session::SessionError{session::SessionError::KovaChannelClosed{}}),
       "error in session"},
      {E::ControllerError{
           controller::ControllerError::Datapath{datapath::DataPathError::connection_not_found(3)}},
       "controller error\nCaused by:\n  -> datapath error\n  -> connection not found: 3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rendered);
    EXPECT_EQ(render_with_causes(c.error), c.rendered);
  }
}

// Covers the two renderings of a BindingsError, the readable text() and the structured
// debug_text(), and then the conversion from a ServiceError.
TEST(BindingsErrorTest, TextsAndDebugForms) {
  using K = BindingsError::Kind;
  // With an empty message a Timeout reads as a plain sentence with no trailing colon, and its
  // debug form is the bare kind name without a message field.
  EXPECT_EQ(BindingsError::make(K::Timeout, "").text(), "Operation timed out");
  EXPECT_EQ(BindingsError::make(K::Timeout, "").debug_text(), "Timeout");
  EXPECT_EQ(BindingsError::make(K::InvalidArgument, "Invalid service kind").text(),
            "Invalid argument: Invalid service kind");
  // The debug form must escape what it quotes: the two quotation marks around x gain backslashes,
  // and the newline is written out as a backslash and an n.
  EXPECT_EQ(BindingsError::make(K::InternalError, "say \"x\"\n").debug_text(),
            "InternalError { message: \"say \\\"x\\\"\\n\" }");
  auto converted = BindingsError::from_service_error(ServiceError::NoServerOrClient{});
  EXPECT_EQ(converted.text(), "service error: no server or client configured");
  // The conversion has to carry the whole cause chain inside the message, because a BindingsError
  // holds it as text. The message itself lacks the "service error: " prefix, which text() adds.
  auto chained = BindingsError::from_service_error(ServiceError::ControllerError{
      controller::ControllerError::Datapath{datapath::DataPathError::connection_not_found(3)}});
  EXPECT_EQ(chained.message,
            "controller error\nCaused by:\n  -> datapath error\n  -> connection not found: 3");
}

// Gives each test its own IoThread. Services are created on its executor, and their coroutines are
// awaited from the test's thread through io_.run or run_op.
class ServiceTest : public ::testing::Test {
 protected:
  // Returns null after recording a failure, so a test that goes on to use the service should check
  // the pointer first. The streamed message is evaluated only when the check fails, so error() is
  // not read from a successful result.
  std::shared_ptr<Service> make(ServiceConfiguration config, ServiceOptions options = {}) {
    auto s = Service::create(io_.executor(), "node", std::move(config), std::move(options));
    EXPECT_TRUE(s.has_value()) << render_with_causes(s.error());
    return s ? *s : nullptr;
  }
  // Expects shutdown to succeed, so it can be called once per service: a second shutdown returns
  // an error, as ShutdownLogsAndRefusesASecondTime checks.
  void stop(const std::shared_ptr<Service>& s) {
    auto r = run_op(io_, s->shutdown());
    EXPECT_TRUE(r.has_value()) << render_with_causes(r.error());
  }
  IoThread io_;
};

// Names are validated by Service::create itself, before anything runs. The length limit is pinned
// from both sides: 1024 letters pass and 1025 are refused. An upper-case letter, an underscore and
// a dot are refused too, while hyphens and digits pass.
TEST_F(ServiceTest, NamesAreCheckedAtCreation) {
  const struct {
    std::string name;
    std::optional<std::string> refusal;
  } kCases[] = {
      {"", "id error\nCaused by:\n  -> id cannot be empty"},
      {std::string(1024, 'a'), std::nullopt},
      {std::string(1025, 'a'),
       "id error\nCaused by:\n  -> name part is too long: " + std::string(1025, 'a')},
      {"Agent-1", "id error"},
      {"agent_1", "id error"},
      {"agent.1", "id error"},
      {"agent-1", std::nullopt},
      {"parlanx-listener-claude-code-4242", std::nullopt},
  };
  for (const auto& c : kCases) {
    // The trace is cut to 40 characters so that a failure does not print the names of over a
    // thousand letters in full.
    SCOPED_TRACE(c.name.substr(0, 40));
    auto s = Service::create(io_.executor(), c.name, ServiceConfiguration::default_config());
    // An accepted name leaves a live service behind, which is shut down before the next row.
    if (!c.refusal) {
      ASSERT_TRUE(s.has_value());
      stop(*s);
      continue;
    }
    ASSERT_FALSE(s.has_value());
    // Only as many characters as the row gives are compared. For "Agent-1" that is the 8
    // characters of "id error", which leaves the cause unchecked; the empty and over-long names
    // spell out their causes in full.
    EXPECT_EQ(render_with_causes(s.error()).substr(0, c.refusal->size()), *c.refusal);
  }
}

TEST_F(ServiceTest, DefaultConfigurationsHaveTheirOwnNodeIds) {
  auto a = ServiceConfiguration::default_config(), b = ServiceConfiguration::default_config();
  // The 41 characters are the 5 of "node-" and 36 more, which must differ between two
  // configurations. The group name defaults to the node id of the same configuration.
  EXPECT_EQ(a.node_id.size(), 41u);
  EXPECT_EQ(a.node_id.substr(0, 5), "node-");
  EXPECT_EQ(a.group_name, a.node_id);
  EXPECT_NE(a.node_id, b.node_id);
}

// The same client, which asks for post-quantum enforcement together with TLS 1.2, is created under
// both values of the dataplane section's flag. The section's flag decides: off, it overrides the
// client's own; on, the combination is refused at creation.
TEST_F(ServiceTest, ThePostQuantumRuleTakesTheSectionFlag) {
  ServiceConfiguration config = ServiceConfiguration::default_config();
  config::ClientConfig client = transport::testing::plain_client("http://127.0.0.1:1");
  client.tls_setting.config.tls_version = "tls1.2";
  client.tls_setting.config.enforce_pqc = true;
  config.dataplane.clients.push_back(client);
  // Without the section's flag the client is accepted, its own flag cleared.
  auto accepted = make(config);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->config().dataplane.clients[0].tls_setting.config.enforce_pqc);
  stop(accepted);
  // make() took its configuration by value, so this one still has the client's own flag set. The
  // section's flag is the only difference from the accepted attempt.
  config.dataplane.enforce_pqc = true;
  auto refused = Service::create(io_.executor(), "node", config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(render_with_causes(refused.error()),
            "controller error\nCaused by:\n  -> configuration error\n  -> TLS config error\n  -> " +
                transport::TlsConfigError::invalid_version(std::string(transport::kEnforcePqcText))
                    .text());
}

// The message processor is configured once, when the service is created. The first half shows that
// a client's setting has no influence and what applies without servers; the second shows that the
// first of two servers decides.
TEST_F(ServiceTest, TheProcessorTakesItsSettingsFromTheFirstServer) {
  ServiceConfiguration none = ServiceConfiguration::default_config();
  config::ClientConfig client = transport::testing::plain_client("http://127.0.0.1:1");
  // A client that demands header MACs does not make the processor demand them: with no server
  // configured the setting stays false and the negotiation timeout is 5 seconds.
  client.require_header_mac = true;
  none.dataplane.clients.push_back(client);
  auto s = make(none);
  EXPECT_FALSE(s->processor()->settings().require_header_mac);
  EXPECT_EQ(s->processor()->settings().negotiation_timeout, std::chrono::seconds(5));
  stop(s);

  ServiceConfiguration two = ServiceConfiguration::default_config();
  auto first = transport::testing::plain_server();
  first.require_header_mac = true;
  first.negotiation_timeout_secs = 7;
  auto second = transport::testing::plain_server();
  second.require_header_mac = false;
  // The servers need different endpoints, since starting a server on an endpoint that is already
  // served replaces the earlier one, and the count of two started servers below would no longer
  // describe two running ones.
  second.endpoint = "127.0.0.2:0";
  two.dataplane.servers = {first, second};
  auto t = make(two);
  EXPECT_TRUE(t->processor()->settings().require_header_mac);
  EXPECT_EQ(t->processor()->settings().negotiation_timeout, std::chrono::seconds(7));
  log::ScopedCapture capture;
  // The laxer second server starts, told that its links get the stricter rule.
  auto ran = run_op(io_, t->run());
  ASSERT_TRUE(ran.has_value()) << render_with_causes(ran.error());
  auto warned = capture.find(
      "server require_header_mac differs from MessageProcessor; inbound connections use the "
      "processor value set at construction (prefer MessageProcessor::new_with_server_config)");
  // The warning carries both values as fields: "configured" is what the second server asked for,
  // and "processor" is what its inbound links really get from the first server.
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->field("configured"), "false");
  EXPECT_EQ(warned->field("processor"), "true");
  EXPECT_EQ(capture.count(log::Level::Info, "dataplane server started"), 2u);
  stop(t);
}

// First run() on a service with nothing configured, then run_server() with servers that the
// processor, already built, cannot accept.
TEST_F(ServiceTest, RunRefusals) {
  log::ScopedCapture capture;
  auto empty = make(ServiceConfiguration::default_config());
  auto ran = run_op(io_, empty->run());
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().text(), "no server or client configured");
  // The start is logged before the check for servers and clients, so even a refused run leaves
  // this line.
  EXPECT_EQ(capture.count(log::Level::Debug, "starting service"), 1u);
  stop(empty);

  const struct {
    std::string what;
    std::function<void(transport::ServerConfig&)> edit;
    std::string rendered;
  } kCases[] = {
      {"websocket server on a host name",
       [](transport::ServerConfig& s) { s.endpoint = "ws://localhost:0"; },
       "datapath error\nCaused by:\n  -> configuration error\n  -> bind error\n  -> invalid "
       "setting: "
       "invalid IP address in \"localhost:0\""},
      {"stricter header MACs than the processor's",
       [](transport::ServerConfig& s) { s.require_header_mac = true; },
       "datapath error\nCaused by:\n  -> configuration error\n  -> server require_header_mac is "
       "set "
       "but the node's links do not require header MACs"},
      {"stricter post-quantum rule than the processor's",
       [](transport::ServerConfig& s) { s.tls_setting.config.enforce_pqc = true; },
       "datapath error\nCaused by:\n  -> configuration error\n  -> server enforce_pqc is set but "
       "the "
       "node's links do not enforce it"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ServiceConfiguration config = ServiceConfiguration::default_config();
    auto first = transport::testing::plain_server();
    // Fixes the processor's settings at the lax end, as they come from this first server. Each row
    // then edits a copy and passes it to run_server() directly, so the edit reaches the server but
    // not the processor. A server stricter than the processor is refused, whereas a laxer one only
    // gets a warning, as the test before this one shows.
    first.require_header_mac = false;
    config.dataplane.servers.push_back(first);
    auto s = make(config);
    auto server = first;
    c.edit(server);
    auto r = run_op(io_, s->run_server(server));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(render_with_causes(r.error()), c.rendered);
    // A refused server must not be left registered under its endpoint.
    EXPECT_FALSE(s->server_address(server.endpoint).has_value());
    stop(s);
  }
}

// Calling run_server() again with an endpoint that is already served starts a new listener in
// place of the old one. Addresses are looked up by the configured endpoint, so the same key yields
// a different bound address afterwards.
TEST_F(ServiceTest, AReplacedServerIsStopped) {
  ServiceConfiguration config = ServiceConfiguration::default_config();
  auto server = transport::testing::plain_server();
  config.dataplane.servers.push_back(server);
  auto s = make(config);
  ASSERT_TRUE(run_op(io_, s->run()).has_value());
  const std::string first = *s->server_address(server.endpoint);
  ASSERT_TRUE(run_op(io_, s->run_server(server)).has_value());
  EXPECT_NE(*s->server_address(server.endpoint), first);
  // Nothing listens at the first address any more.
  auto probe = transport::testing::plain_client("http://" + first);
  auto probe_service = make(ServiceConfiguration::default_config());
  ASSERT_TRUE(eventually([&] { return !io_.run(probe_service->connect(probe)).has_value(); }));
  stop(probe_service);
  stop(s);
}

// Three failures that all surface as a datapath error and differ in their causes: a dial that
// fails, a disconnect of an unknown connection id, and a connect after shutdown.
TEST_F(ServiceTest, ConnectAndDisconnectFailures) {
  auto s = make(ServiceConfiguration::default_config());
  auto closed = io_.run(s->connect(transport::testing::plain_client("http://127.0.0.1:1")));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "datapath error");
  EXPECT_FALSE(closed.error().cause_chain().empty());
  auto unknown = s->disconnect(12345);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(render_with_causes(unknown.error()),
            "datapath error\nCaused by:\n  -> disconnection error");
  stop(s);
  // The same dial as at the start now fails for another reason: the closed data path is reported,
  // not a failed connection.
  auto after = io_.run(s->connect(transport::testing::plain_client("http://127.0.0.1:1")));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(render_with_causes(after.error()),
            "datapath error\nCaused by:\n  -> data path is already closed");
}

// The controller step belongs to run(), so these configurations pass creation and fail later. It
// runs only when the controller section is not empty, and with auth configured it needs a domain
// and then a node id.
TEST_F(ServiceTest, ControllerStepChecks) {
  // Builds a fresh configuration on each call, with a server, a controller section and auth but no
  // domain, so that each case changes only what it is about.
  auto with_controller = [] {
    ServiceConfiguration c = ServiceConfiguration::default_config();
    c.dataplane.servers.push_back(transport::testing::plain_server());
    c.dataplane.servers.back().require_header_mac = false;
    c.controller.enforce_pqc = true;  // a controller section with only its flag is present
    c.auth = SharedSecretAuth{"a controller secret that is long enough for the check", "ignored"};
    return c;
  };
  const struct {
    std::string what;
    std::function<void(ServiceConfiguration&)> edit;
    std::string text;
  } kCases[] = {
      {"no domain", [](ServiceConfiguration& c) { c.node_id.clear(); },
       "invalid configuration: domain_name must be set when auth is configured"},
      {"no node id",
       [](ServiceConfiguration& c) {
         c.node_id.clear();
         c.domain_name = "";
       },
       "invalid configuration: node_id must be set when auth is configured"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ServiceConfiguration config = with_controller();
    c.edit(config);
    auto s = make(config);
    auto r = run_op(io_, s->run());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
    // A run that fails in this step must not leave a controller behind, and the service must still
    // shut down normally.
    EXPECT_FALSE(s->has_controller());
    stop(s);
  }
  // An empty controller section skips the step, even with auth and no node id.
  log::ScopedCapture capture;
  ServiceConfiguration config = with_controller();
  config.controller.enforce_pqc = false;
  config.node_id.clear();
  auto s = make(config);
  ASSERT_TRUE(run_op(io_, s->run()).has_value());
  EXPECT_EQ(capture.count(log::Level::Info,
                          "no controller configuration provided, skipping controller startup"),
            1u);
  stop(s);
  // With auth, a domain and a node id, the controller starts and stops with the service.
  config = with_controller();
  // The node id from default_config() is still in place here, so the domain is the one piece that
  // was missing.
  config.domain_name = "example";
  auto started = make(config);
  auto r = run_op(io_, started->run());
  ASSERT_TRUE(r.has_value()) << render_with_causes(r.error());
  EXPECT_TRUE(started->has_controller());
  stop(started);
}

// Runs the service once with each kind of peer discovery. Neither can reach a real peer or
// cluster, and run() is expected to succeed all the same.
TEST_F(ServiceTest, PeerSyncStartsOverAStaticListOrKubernetes) {
  for (bool kubernetes : {false, true}) {
    SCOPED_TRACE(kubernetes);
    log::ScopedCapture capture;
    ServiceConfiguration config = ServiceConfiguration::default_config();
    config.domain_name = "mesh";
    auto server = transport::testing::plain_server();
    server.require_header_mac = false;
    config.dataplane.servers.push_back(server);
    ServiceOptions options;
    if (kubernetes) {
      config.peer_discovery = discovery::Kubernetes{"fabric", "nodes", 4000};
      // Stands in for the cluster's watch stream and always reports an error, so the test needs no
      // Kubernetes.
      options.slice_opener = [](const std::string&, const std::string&)
          -> std::expected<std::unique_ptr<datapath::SliceWatchStream>, std::string> {
        return std::unexpected(std::string("no cluster here"));
      };
    } else {
      auto peer = transport::testing::plain_client("http://127.0.0.1:1");
      peer.connection_type = config::ConnType::Peer;
      config.peer_discovery = discovery::StaticPeers{{{peer, "node-x"}}};
    }
    auto s = make(config, std::move(options));
    ASSERT_TRUE(run_op(io_, s->run()).has_value());
    EXPECT_EQ(capture.count(log::Level::Info, "starting peer sync"), 1u);
    // The line that names EndpointSlice discovery must appear for Kubernetes and stay absent for
    // the static list.
    EXPECT_EQ(
        capture.count(log::Level::Info, "starting peer sync (kubernetes EndpointSlice discovery)"),
        kubernetes ? 1u : 0u);
    // The processor's peer forwarder is a fresh one; shutdown stops the discovery.
    EXPECT_NE(s->processor()->peer_forwarder(), nullptr);
    stop(s);
  }
}

// The service never ran a server, so shutdown logs its own line but no "stopping server". The
// second call is refused with an error instead of passing as a no-op.
TEST_F(ServiceTest, ShutdownLogsAndRefusesASecondTime) {
  log::ScopedCapture capture;
  auto s = make(ServiceConfiguration::default_config());
  stop(s);
  EXPECT_EQ(capture.count(log::Level::Debug, "shutting down service"), 1u);
  EXPECT_EQ(capture.count(log::Level::Info, "stopping server"), 0u);
  auto again = run_op(io_, s->shutdown());
  ASSERT_FALSE(again.has_value());
  // The conversion keeps the cause, so the bindings' text spans several lines after its "service
  // error: " prefix.
  EXPECT_EQ(BindingsError::from_service_error(again.error()).text(),
            "service error: datapath error\nCaused by:\n  -> data path is already closed");
}

// Releases two linked services without calling shutdown(). Destruction alone has to disconnect the
// client link of one, cancel the server of the other, and let both processors go.
TEST_F(ServiceTest, ADroppedServiceStopsItsServersAndLinks) {
  log::ScopedCapture capture;
  ServiceConfiguration config = ServiceConfiguration::default_config();
  auto server = transport::testing::plain_server();
  server.require_header_mac = false;
  config.dataplane.servers.push_back(server);
  auto b = make(config);
  ASSERT_TRUE(run_op(io_, b->run()).has_value());
  auto a = make(ServiceConfiguration::default_config());
  auto link = transport::testing::plain_client("http://" + *b->server_address(server.endpoint));
  auto conn = io_.run(a->connect(link));
  ASSERT_TRUE(conn.has_value()) << render_with_causes(conn.error());
  // A weak pointer lets the test see when the processor is destroyed without keeping it alive; a
  // shared one held here would make the wait below time out.
  std::weak_ptr<datapath::MessageProcessor> processor = a->processor();
  a.reset();
  // This is checked without polling, so the link has to be disconnected, and the line logged,
  // while the service is being destroyed. The processor may take longer, which is why its release
  // is polled for.
  EXPECT_EQ(capture.count(log::Level::Debug, "disconnecting client on drop: " + link.endpoint +
                                                 " (conn_id=" + std::to_string(*conn) + ")"),
            1u);
  // The processor's drain runs on and releases it once its tasks have ended.
  ASSERT_TRUE(eventually([&] { return processor.expired(); }));
  // The same check for the serving side, with the pointer again taken before the service is
  // released. One server was running, so one cancellation is logged.
  std::weak_ptr<datapath::MessageProcessor> b_processor = b->processor();
  b.reset();
  EXPECT_EQ(capture.count(log::Level::Debug, "cancelling server on drop"), 1u);
  ASSERT_TRUE(eventually([&] { return b_processor.expired(); }));
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
