// The synchronous bindings over the program's runtime: the state's life under a BindingsRuntime,
// the logging filter, refused service names and identities, and a bindings service with an
// application connected to a node over TLS, then disconnected and shut down.
#include <gtest/gtest.h>

#include "fabric/service/bindings.h"
#include "log/capture.h"
#include "service_fixture.h"

namespace parlanx::fabric::service::testing {
namespace {

using net::testing::IoThread;
using net::testing::TempDir;

// Each case asks one filter one question. A given environment value takes the place of the
// configuration. With none, the default configuration lets its own targets through at info, and
// refuses "other" even at error.
TEST(TracingFilter, FromTheEnvironmentOrTheConfiguration) {
  TracingConfiguration config;
  const struct {
    // No value stands for an unset variable, which is the case where the configuration decides.
    std::optional<std::string> env;
    std::string target;
    log::Level level;
    bool enabled;
  } kCases[] = {
      {"kova_datapath=debug", "kova_datapath::link", log::Level::Debug, true},
      {"kova_datapath=debug", "kova_service::app", log::Level::Error, false},  // ",off" added
      {"debug", "anything", log::Level::Debug, true},
      {"info,kova_session=trace", "kova_session::layer", log::Level::Trace, true},
      {"", "kova_service", log::Level::Error, false},
      {std::nullopt, "kova_service::service", log::Level::Info, true},
      {std::nullopt, "kova_service::service", log::Level::Debug, false},
      {std::nullopt, "other", log::Level::Error, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " " + c.target);
    EXPECT_EQ(tracing_filter(config, c.env).enabled(c.level, c.target), c.enabled);
  }
  config.log_level = "verbose";  // every directive malformed: the fallback, info, for all
  // The default configuration refused "other" even at error, so its passing here shows that the
  // fallback is not tied to the configured targets.
  EXPECT_TRUE(tracing_filter(config, std::nullopt).enabled(log::Level::Info, "other"));
  EXPECT_FALSE(tracing_filter(config, std::nullopt).enabled(log::Level::Debug, "other"));
  // With no target filters left, the level alone decides for every target. The upper-case spelling
  // has to be understood as well: falling back to info would refuse this debug line.
  config.filters = {};
  config.log_level = "DEBUG";
  EXPECT_TRUE(tracing_filter(config, std::nullopt).enabled(log::Level::Debug, "other"));
}

TEST(Bindings, TheStateLivesOnTheProgramsRuntimeWhileInstalled) {
  // This has to come before a BindingsRuntime is installed, since the error under test is the one
  // for a missing runtime.
  auto orphan = create_bindings_service("agent-1");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().text(), "Internal error: Global runtime not initialized");

  rt::Runtime runtime(2);
  // Held weakly, so that the test itself does not keep the service alive past the block.
  std::weak_ptr<Service> default_service;
  {
    // Locals go in reverse order at the end of the block: state is released first, then installed,
    // whose destruction takes the default service with it.
    BindingsRuntime installed(runtime);
    auto state = global_bindings_state();
    ASSERT_TRUE(state.has_value()) << state.error().text();
    EXPECT_EQ((*state)->runtime, &runtime);
    EXPECT_EQ(*global_bindings_state(), *state);  // made once
    default_service = (*state)->default_service;
    // Without this check, a pointer that was never set would also count as expired after the
    // block.
    ASSERT_FALSE(default_service.expired());
  }
  // Shut down and released with the BindingsRuntime; the next calls find no runtime.
  EXPECT_TRUE(default_service.expired());
  EXPECT_FALSE(global_bindings_state().has_value());
}

TEST(Bindings, InitialisationStartsEachServiceOrFails) {
  rt::Runtime two(2);
  auto none = init_bindings_runtime(two, TracingConfiguration{}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "service error: No service configuration provided");

  // The default configuration has nothing to start, so the one server added here is what makes the
  // start fail. The error names the service by its index in the list, 0.
  ServiceConfiguration broken = ServiceConfiguration::default_config();
  broken.dataplane.servers.push_back(transport::testing::plain_server());
  broken.dataplane.servers.back().endpoint = "ws://localhost:0";
  broken.dataplane.servers.back().require_header_mac = false;
  auto failed = init_bindings_runtime(two, TracingConfiguration{}, {broken});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "service error: Failed to start service 0: datapath error");

  // A service with nothing to start is kept, without a network layer.
  log::ScopedCapture capture;
  // The runtime is the one used by the two failed calls above, so a failed initialisation must not
  // spoil it for the next.
  auto made =
      init_bindings_runtime(two, TracingConfiguration{}, {ServiceConfiguration::default_config()});
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ((*made)->services.size(), 1u);
  // The first service in the list doubles as the default one: both pointers lead to the same
  // object.
  EXPECT_EQ((*made)->default_service, (*made)->services.front());
  EXPECT_EQ(capture.count(log::Level::Debug,
                          "No servers or clients configured for service 0, service initialized "
                          "without network layer"),
            1u);
}

TEST(Bindings, TheProgramsOwnLoggingIsNoFailure) {
  // The program installs its logging before any bindings call: the bindings keep it and say so
  // only at debug level.
  log::install_global(log::Filter::from_spec("off", nullptr), log::make_stdout_sink(false));
  rt::Runtime two(2);
  log::ScopedCapture capture;
  auto made =
      init_bindings_runtime(two, TracingConfiguration{}, {ServiceConfiguration::default_config()});
  ASSERT_TRUE(made.has_value()) << made.error().text();
  // The same text is counted at two levels, so raising the message from debug to warn fails the
  // test twice.
  const std::string kept =
      "Tracing subscriber already set or failed to initialize: error setting up tracing "
      "subscriber. Using existing subscriber.";
  EXPECT_EQ(capture.count(log::Level::Debug, kept), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, kept), 0u);
}

TEST(Bindings, RefusedNamesAndIdentities) {
  rt::Runtime runtime(2);
  // Without an installed runtime, create_bindings_service fails for that reason, and the refusals
  // of names below would not be seen.
  BindingsRuntime installed(runtime);
  // The second name differs from the accepted "agent-1" below only in its capital A.
  const struct {
    std::string name;
    std::string error;
  } kCases[] = {
      {"", "service error: id error\nCaused by:\n  -> id cannot be empty"},
      {"Agent-1",
       "service error: id error\nCaused by:\n  -> kind contains invalid character(s): Agent-1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = create_bindings_service(c.name);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.error);
  }
  auto s = create_bindings_service("agent-1");
  ASSERT_TRUE(s.has_value());
  const auth::identity::SharedSecret secret{"agent",
                                            "a shared secret of the bindings test, long enough"};
  // Both identities are None, and the error names the provider: that one is checked first. The
  // next call therefore passes a usable provider, to get as far as the verifier.
  auto none = BindingsApp::create(*s, agent("a"), auth::identity::None{}, auth::identity::None{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Invalid argument: Cannot create AuthProvider from None variant");
  auto no_verifier = BindingsApp::create(*s, agent("a"), secret, auth::identity::None{});
  ASSERT_FALSE(no_verifier.has_value());
  EXPECT_EQ(no_verifier.error().text(),
            "Invalid argument: Cannot create AuthVerifier from None variant");
  // A blocking call from one of the runtime's own threads would wait on itself: refused.
  auto global = global_runtime();
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(*global, &runtime);
  // The coroutine takes the service as a parameter by value, so its frame holds a reference of its
  // own while it runs. The shutdown inside is the ordinary blocking call, with no co_await.
  auto from_inside = (*global)->block_on(
      [](std::shared_ptr<BindingsService> b) -> boost::asio::awaitable<BindingsResult<void>> {
        co_return b->shutdown();
      }(*s));
  ASSERT_FALSE(from_inside.has_value());
  EXPECT_EQ(from_inside.error().text(),
            "Internal error: Failed to run shutdown: a blocking fabric call was made from a thread "
            "of the fabric runtime");
  // A second shutdown of a closed service is an error, so success here shows that the refused call
  // had closed nothing.
  ASSERT_TRUE((*s)->shutdown().has_value());
}

TEST(Bindings, AnApplicationOnANodeOverTls) {
  rt::Runtime runtime(2);
  // Declared after the runtime and so destroyed before it: the bindings' state points to that
  // runtime.
  BindingsRuntime installed(runtime);
  TempDir pki;
  transport::testing::make_pki(pki.path());
  // The node runs on this executor, apart from the bindings' runtime, and can answer while the
  // synchronous calls below block the test's thread.
  IoThread io;
  ServiceConfiguration config = ServiceConfiguration::default_config();
  auto server = transport::testing::tls_server(pki.path());
  config.dataplane.servers.push_back(server);
  auto node = *Service::create(io.executor(), "node", config);
  ASSERT_TRUE(run_op(io, node->run()).has_value());

  auto s = create_bindings_service("parlanx-listener-test-1");
  ASSERT_TRUE(s.has_value());
  config::BindingsClientConfig record = config::default_client_config_record();
  record.endpoint = "https://" + *node->server_address(server.endpoint);
  // With the system's certificates left out, only the test's own ca.crt can vouch for the node.
  record.tls.include_system_ca_certs_pool = false;
  record.tls.ca_source = config::ca_source::File{(pki.path() / "ca.crt").string()};
  record.require_header_mac = true;
  auto conn = (*s)->connect(record);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();

  const auth::identity::SharedSecret secret{"agent",
                                            "a shared secret of the bindings test, long enough"};
  auto app = BindingsApp::create(*s, agent("listener"), secret, secret);
  ASSERT_TRUE(app.has_value()) << app.error().text();
  // The app keeps its service alive.
  std::weak_ptr<Service> service = (*s)->service();
  auto handle = *s;
  // The result s still counts as having a value, but its pointer is now null. From here on the
  // service is reached through handle.
  s->reset();
  const proto::Name name = agent("listener-a2a");
  auto subscribed = (*app)->subscribe(name, *conn);
  ASSERT_TRUE(subscribed.has_value()) << subscribed.error().text();
  // This uses up the record that subscribe left, which is why the same call below finds none.
  ASSERT_TRUE((*app)->unsubscribe(name, *conn).has_value());
  {
    // What the next two calls get wrong is said in the log, and kept here.
    log::ScopedCapture cap;
    ASSERT_TRUE((*app)->unsubscribe(name, *conn).has_value());  // nothing recorded: success
    EXPECT_EQ(cap.count(log::Level::Warn, "no subscription_id found, skipping unsubscribe"), 1u);

    ASSERT_TRUE(handle->disconnect(*conn).has_value());
    // The caller gets only a general disconnection error; that the connection was unknown is said
    // in the log alone.
    auto unknown = handle->disconnect(987654);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(),
              "service error: datapath error\nCaused by:\n  -> disconnection error");
    EXPECT_EQ(cap.count(log::Level::Error, "error handling disconnect: connection unknown"), 1u);
  }
  ASSERT_TRUE(handle->shutdown().has_value());
  auto again = handle->shutdown();
  ASSERT_FALSE(again.has_value());
  // The debug form quotes the whole cause chain as one message, its line breaks written as a
  // backslash and an n, where text() has real ones.
  EXPECT_EQ(again.error().debug_text(),
            "ServiceError { message: \"datapath error\\nCaused by:\\n  -> data path is already "
            "closed\" }");
  // The service has been shut down, but the object lives on: once handle is gone the app is its
  // last owner, and resetting the app releases it.
  handle.reset();
  EXPECT_FALSE(service.expired());
  app->reset();
  EXPECT_TRUE(service.expired());
  ASSERT_TRUE(run_op(io, node->shutdown()).has_value());
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
