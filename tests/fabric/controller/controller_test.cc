// The controller over a scripted control plane and an in-memory datapath: errors, the start and
// stop, registration, configuration commands, listings, data-plane events and reconnection.
#include <gtest/gtest.h>

#include <set>

#include "common/error.h"
#include "fabric/datapath/connection_table.h"
#include "fixture.h"
#include "log/capture.h"

namespace parlanx::fabric::controller::testing {
namespace {

using E = ControllerError;

// Drives a controller through a scripted control plane and checks what it sends, logs and keeps in
// its state. The usual path is make, start, then a stream in plane->ends: a test sends a message
// into it, lets the event loop work through world.run or world.advance, and takes the replies with
// messages(). registered() gives a stream that is already past registration. messages() hands over
// what has been sent so far, so a test must empty it before it can check for later traffic alone.
// Time passes only through world.advance, which makes timeouts and back-offs exact.
TEST(ControllerErrorTest, TextsCausesAndDebugForms) {
  transport::ConfigError ws =
      transport::ConfigError::with(transport::ConfigError::Kind::GrpcChannelUnsupportedTransport);
  // Three renderings are held side by side: text() names the failed step alone, error_chain adds
  // the causes below it, and debug_text names the variant with its content. For an error without a
  // cause the first two are equal.
  const struct {
    ControllerError error;
    std::string text;
    std::string chain;
    std::string debug;
  } kCases[] = {
      {E::ConfigError{ws}, "configuration error",
       "configuration error\nCaused by:\n  -> gRPC channel builder does not support websocket "
       "transport",
       "ConfigError(GrpcChannelUnsupportedTransport)"},
      {E::AlreadyStarted{}, "controller already started", "controller already started",
       "AlreadyStarted"},
      {E::AlreadyStopped{}, "controller already stopped", "controller already stopped",
       "AlreadyStopped"},
      {E::ShutdownTimeout{}, "timeout waiting for shutdown to complete",
       "timeout waiting for shutdown to complete", "ShutdownTimeout"},
      {E::Canceled{}, "connection canceled", "connection canceled", "Canceled"},
      {E::GrpcError{net::grpc::Status::with(net::grpc::Code::Unauthenticated, "no token")},
       "grpc error", "grpc error\nCaused by:\n  -> status: UNAUTHENTICATED, message: \"no token\"",
       "GrpcError(status: UNAUTHENTICATED, message: \"no token\")"},
      {E::ClientAlreadyRunning{""},
       "client already running: ", "client already running: ", "ClientAlreadyRunning(\"\")"},
      {E::ServerAlreadyRunning{"127.0.0.1:1"}, "server already running: 127.0.0.1:1",
       "server already running: 127.0.0.1:1", "ServerAlreadyRunning(\"127.0.0.1:1\")"},
      {E::MalformedName{"x"}, "malformed name: x", "malformed name: x", "MalformedName(\"x\")"},
      {E::Datapath{datapath::DataPathError{datapath::DataPathError::ConnectionError{}}},
       "datapath error", "datapath error\nCaused by:\n  -> connection error",
       "Datapath(ConnectionError)"},
      {E::DatapathSendError{"full"}, "error sending message to data plane: full",
       "error sending message to data plane: full", "DatapathSendError(\"full\")"},
      {E::MessageError{proto::MessageError{proto::MessageError::Kind::SourceNotFound}},
       "message error", "message error\nCaused by:\n  -> source not found",
       "MessageError(SourceNotFound)"},
      {E::PayloadMissing{}, "payload missing", "payload missing", "PayloadMissing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(common::error_chain(c.error), c.chain);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

// The texts the acknowledgements carry to the control plane, one row per case; a wrapped cause
// keeps its own text after the step's.
TEST(CommandErrorTest, AcknowledgementTexts) {
  using C = CommandError;
  // ConnectFailed has two rows because its cause may have a cause of its own; the text then runs
  // over several lines, and all of them reach the control plane. LinkNotFound has two because a
  // route may come without any link id.
  const struct {
    CommandError error;
    std::string text;
  } kCases[] = {
      {C::EmptyLinkId{}, "link_id cannot be empty"},
      {C::LinkNotFound{"L9"}, "Connection with link_id L9 not found"},
      {C::LinkNotFound{std::nullopt}, "Connection with link_id <none> not found"},
      {C::ConnectionNotFound{}, "connection not found"},
      {C::InvalidConfig{common::json::JsonError{"expected value", common::json::Position{1, 2}}},
       "Failed to parse config: expected value at line 1 column 2"},
      {C::RefusedField{"tls.insecure"},
       "Refused field tls.insecure: file paths and insecure settings are not taken from the "
       "control plane"},
      {C::MissingCredentials{"no local credentials configured for other"},
       "no local credentials configured for other"},
      {C::NoLinkDialer{}, "Connection failed: no link dialer"},
      {C::ConnectFailed{datapath::DataPathError{datapath::DataPathError::ConnectionError{}}},
       "Connection failed: connection error"},
      {C::ConnectFailed{datapath::DataPathError{
           datapath::DataPathError::ConfigurationError{"connection refused by 10.0.0.9:46357"}}},
       "Connection failed: configuration error\nCaused by:\n  -> connection refused by "
       "10.0.0.9:46357"},
      {C::InvalidRoute{E::MalformedName{"encoded name missing"}},
       "malformed name: encoded name missing"},
      {C::AckTimedOut{}, "subscription ack timed out"},
      {C::AckChannelClosed{}, "subscription ack channel closed"},
      {C::AckRejected{"subscription ack failed"},
       "ack rejected by datapath: subscription ack failed"},
      {C::DatapathSend{
           E::Datapath{datapath::DataPathError{datapath::DataPathError::ConnectionError{}}}},
       "datapath send error: datapath error\nCaused by:\n  -> connection error"},
      {C::subscribe_failed(C::InvalidRoute{E::MalformedName{"route without a name"}}),
       "Failed to subscribe: malformed name: route without a name"},
      {C::unsubscribe_failed(C::AckTimedOut{}),
       "Failed to unsubscribe: subscription ack timed out"},
  };
  // Collects the variant index of each row. A case added to CommandError without a row here leaves
  // the set smaller than the variant, and the check after the loop fails; two rows for one case
  // count once.
  std::set<std::size_t> seen;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    seen.insert(c.error.kind.index());
  }
  EXPECT_EQ(seen.size(), std::variant_size_v<decltype(CommandError::kind)>) << "a row per case";
}

TEST(EndpointTest, Normalization) {
  const struct {
    std::string_view in, out;
  } kCases[] = {
      {"", ""},
      {"http://h", "http://h:80"},
      {"https://h", "https://h:443"},
      {"http://", "http://:80"},
      {"http://h:9", "http://h:9"},
      {"http://h/p:x", "http://h/p:x"},
      {"h", "h"},
      {"HTTP://h", "HTTP://h"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_endpoint(c.in), c.out);
  }
}

// ---- start and stop ----------------------------------------------------------------------------

using StartStop = ControllerFixture;

TEST_F(StartStop, StartsOnceStopsOnceAndALaterStartIsRefused) {
  // No servers and no clients: what start sets up here is the data-plane side alone, which is why
  // a single cancellation token is expected below.
  make({});
  log::ScopedCapture cap;
  ASSERT_TRUE(start().has_value());
  {
    // A shared lock is enough for reading. The inner scope releases it before the next start and
    // the stop, which work on the same state and could block on it.
    std::shared_lock lock(ctl->state()->tokens_mu);
    ASSERT_EQ(ctl->state()->cancellation_tokens.size(), 1u);
    EXPECT_TRUE(ctl->state()->cancellation_tokens.contains("DATA_PLANE"));
  }
  // The refused second start leaves the running controller as it was: the stop that follows still
  // succeeds.
  auto again = start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "controller already started");
  ASSERT_TRUE(run(ctl->stop()).has_value());
  EXPECT_EQ(cap.count(log::Level::Info, "stopping"), 1u);
  auto second = run(ctl->stop());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "controller already stopped");
  // Stopping has to end the tasks and not just signal them, so the count is read after the stop
  // has completed.
  EXPECT_EQ(ctl->state()->tasks.size(), 0u);
}

TEST_F(StartStop, AFailedStartIsRolledBack) {
  // The second control plane repeats the first's endpoint: the start fails, and the stream of the
  // first, already open, is stopped with everything else.
  ControllerConfig cfg;
  // The two entries differ in nothing, so the first opens its stream and the second collides with
  // it. That puts the failure in the middle of a start, when there is already something to undo.
  cfg.clients = {control_plane("cp"), control_plane("cp")};
  make(cfg);
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "client already running: cp");
  EXPECT_EQ(ctl->state()->tasks.size(), 0u) << "the first stream's task was stopped";
  // After the rollback no new task can obtain a drain watch, the same state as after a stop. A
  // later stop therefore finds nothing to do and reports that the controller is already stopped.
  EXPECT_FALSE(ctl->state()->clone_drain_watch().has_value());
  EXPECT_EQ(run(ctl->stop()).error().text(), "controller already stopped");
  ctl.reset();
}

TEST_F(StartStop, ServerEndpointsAreCheckedBeforeAnythingListens) {
  const struct {
    std::vector<std::string> endpoints;
    std::vector<std::string> clients;
    std::string error;
  } kCases[] = {
      // Neither token verification nor client certificates: loopback only.
      {{"0.0.0.0:0"},
       {},
       "configuration error\nCaused by:\n  -> a control-plane server without token verification "
       "or client certificates must listen on a loopback address"},
      {{"127.0.0.1:0", "127.0.0.1:0"}, {}, "server already running: 127.0.0.1:0"},
      // Servers and control planes share one set of endpoints.
      {{"127.0.0.1:0"}, {"127.0.0.1:0"}, "client already running: 127.0.0.1:0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    ControllerConfig cfg;
    for (const auto& e : c.endpoints) {
      transport::ServerConfig s;
      s.endpoint = e;
      s.tls_setting.insecure = true;
      cfg.servers.push_back(s);
    }
    for (const auto& e : c.clients) cfg.clients.push_back(control_plane(e));
    make(cfg);
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(common::error_chain(r.error()), c.error);
    // The controller of this row is released before make builds one for the next.
    ctl.reset();
  }
}

TEST_F(StartStop, ConstructionFailsWithoutTheDatapath) {
  // This node is shut down before the controller is made. Creation has to attach to the datapath,
  // so the failure comes from create itself and not from a later start.
  auto gone = world.add("gone");
  (void)run([&]() -> asio::awaitable<int> {
    // An asio awaitable does no work until it is awaited and can be moved but not copied, hence
    // the std::move on the next line.
    auto stopping = gone->shutdown(1s);
    co_await std::move(stopping);
    co_return 0;
  }());
  auto made = Controller::create({}, "n", std::nullopt, gone, {}, {}, nullptr, nullptr, {});
  ASSERT_FALSE(made);
  // Just the start is compared, because the rest is the datapath's own account of why it refused.
  EXPECT_TRUE(common::error_chain(made.error()).starts_with("datapath error\nCaused by:\n  -> "))
      << common::error_chain(made.error());
}

TEST_F(StartStop, ACancelledOrDrainedConnectIsCanceled) {
  make({});
  // Makes the opening of a stream wait without end, so that nothing but the token or the drain can
  // finish the connect calls below.
  plane->hang = true;
  rt::CancellationToken token;
  // The token is cancelled before the connect begins, so the call returns although the plane
  // hangs, and it can be run to completion right here.
  token.cancel();
  log::ScopedCapture cap;
  auto r = run(connect_to_control_plane(ctl->state(), control_plane("cp"), token));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection canceled");
  EXPECT_EQ(cap.count(log::Level::Debug, "connection cancelled during setup"), 1u);

  // A stop while the open waits: the drain ends it.
  std::optional<ControllerResult<OutboundSender>> pending;
  // This connect does not finish by itself, so it is spawned instead of run to its end. The outer
  // optional stays empty while it waits, which keeps "still waiting" apart from "finished with an
  // error". The coroutine writes to it by reference, so it must have ended before the test
  // returns; the stop below sees to that.
  asio::co_spawn(
      world.io,
      [&]() -> asio::awaitable<void> {
        auto connecting =
            connect_to_control_plane(ctl->state(), control_plane("cp"), rt::CancellationToken{});
        pending = co_await std::move(connecting);
      },
      rt::log_failure("connect"));
  world.run();
  EXPECT_FALSE(pending);
  stop();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->error().text(), "connection canceled");
  EXPECT_EQ(cap.count(log::Level::Debug, "drain signal received during connection setup"), 1u);
}

// ---- registration
// --------------------------------------------------------------------------------

using Registration = ControllerFixture;

TEST_F(Registration, RegistersAndServesWhatCameBeforeTheReply) {
  ControllerConfig cfg;
  cfg.clients.push_back(control_plane("cp"));
  make(cfg);
  ASSERT_TRUE(start().has_value());
  ASSERT_EQ(plane->ends.size(), 1u);
  auto end = plane->ends[0];
  // Taking the messages also empties the stream, so the later check for no messages covers just
  // what came after the registration. The whole list is kept because the message id is outside the
  // payload.
  auto sent = end->messages();
  auto regs = payloads<pc::RegisterNodeRequest>(sent);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].node_id, "node-1");
  EXPECT_EQ(regs[0].domain_name, "example.org");
  // The controller was made without a credentials provider, and the request goes out with an empty
  // text instead of being held back.
  EXPECT_EQ(regs[0].credentials, "");
  EXPECT_EQ(sent[0].message_id.size(), 36u);

  // A listing asked before the reply is kept and answered once the reply has come.
  end->send(msg(pc::ConnectionListRequest{}, "early"));
  world.run();
  EXPECT_TRUE(end->messages().empty());
  end->send(msg(accepted()));
  world.run();
  auto listed = payloads<pc::ConnectionListResponse>(end->messages());
  ASSERT_EQ(listed.size(), 1u);
  // The answer names the id of the request, which shows that the early message was kept whole and
  // not merely its kind.
  EXPECT_EQ(listed[0].original_message_id, "early");
  EXPECT_TRUE(listed[0].done);
}

TEST_F(Registration, AFailedRegistrationIsTriedAgainOnANewStream) {
  // `act` brings the failure about, `event` is the message that must be logged for it, and `e` is
  // the expected value of the event's field of that name; the timeout has no such field, hence
  // nullopt. The recovery checked in the loop is the same for every row.
  const struct {
    const char* name;
    std::function<void(PlaneEnd&, World&)> act;
    const char* event;
    std::optional<std::string> e;
  } kCases[] = {
      {"no reply", [](PlaneEnd&, World& w) { w.advance(1s); }, "registration handshake timed out",
       std::nullopt},
      {"rejected",
       [](PlaneEnd& p, World&) {
         auto r = accepted();
         r.success = false;
         p.send(msg(r));
       },
       "registration handshake failed", "registration rejected by control plane"},
      {"stream closed", [](PlaneEnd& p, World&) { p.close(); }, "registration handshake failed",
       "stream closed before registration response"},
      {"stream error",
       [](PlaneEnd& p, World&) {
         (void)p.to_node->try_send(
             OutboundItem(std::unexpected(net::grpc::Status::with(net::grpc::Code::Internal))));
       },
       "registration handshake failed", "stream error waiting for registration response"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new plane for each row, because attempts and ends keep adding up and the checks below use
    // absolute counts.
    plane = std::make_shared<Plane>();
    ControllerConfig cfg;
    cfg.clients.push_back(control_plane("cp"));
    make(cfg);
    log::ScopedCapture cap;
    ASSERT_TRUE(start().has_value());
    // Nine seconds is one short of the registration timeout, so nothing may have been logged. The
    // "no reply" row adds the tenth second itself, and the other rows fail before the timeout is
    // reached.
    world.advance(9s);
    EXPECT_EQ(cap.count(log::Level::Error, c.event), 0u);
    c.act(*plane->ends[0], world);  // at 10 s, when an unanswered registration times out
    world.run();
    auto ev = cap.find(c.event);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->field("e"), c.e);
    EXPECT_EQ(plane->attempts, 1) << "not asked again at once";
    // The first back-off is at most one second, so one second is enough for the second attempt
    // whatever the jitter.
    world.advance(1s);
    ASSERT_EQ(plane->attempts, 2);
    auto fresh = plane->ends.back();
    EXPECT_EQ(payloads<pc::RegisterNodeRequest>(fresh->messages()).size(), 1u);
    fresh->send(msg(accepted()));
    world.run();
    EXPECT_EQ(cap.count(log::Level::Info, "registration acknowledged by control plane"), 1u);
    // A full minute passes without a third attempt, so neither the registration timeout nor the
    // back-off is still running once the reply has been accepted.
    world.advance(60s);
    EXPECT_EQ(plane->attempts, 2) << "a registered stream stays";
    stop();
  }
}

TEST_F(Registration, RefusalsInARowWaitLongerEachTimeUpToTheCap) {
  ControllerConfig cfg;
  cfg.clients.push_back(control_plane("cp"));
  make(cfg);
  ASSERT_TRUE(start().has_value());
  // Refuses the registration on the newest stream. The last element is looked up on each call, so
  // the helper follows the stream that the latest retry has opened.
  auto refuse_latest = [&] {
    auto r = accepted();
    r.success = false;
    plane->ends.back()->send(msg(r));
    world.run();
  };
  // The waits are jittered between half and all of 1, 2, 4, 8, 16, 30, 30 s.
  const int kMaxWait[] = {1, 2, 4, 8, 16, 30, 30};
  for (int wait : kMaxWait) {
    SCOPED_TRACE(wait);
    const int before = plane->attempts;
    refuse_latest();
    auto waited = 0ms;
    // Time moves in steps of 100 ms until a new attempt shows up, which measures a random wait to
    // within one step. If no attempt comes, the loop leaves after one step past the longest wait
    // and the check below fails, instead of running on without end.
    while (plane->attempts == before && waited <= std::chrono::seconds(wait)) {
      world.advance(100ms);
      waited += 100ms;
    }
    EXPECT_EQ(plane->attempts, before + 1);
    // Half the longest wait, in milliseconds: for 4 s the attempt must come between 2000 and 4000
    // ms. Rounding up to the next 100 ms step cannot exceed the upper bound, which is itself a
    // multiple of the step.
    EXPECT_GE(waited, std::chrono::milliseconds(wait * 500));
    EXPECT_LE(waited, std::chrono::seconds(wait));
  }
  plane->ends.back()->send(msg(accepted()));
  world.run();
  // After a registration that succeeds, a later refusal waits the shortest back-off again.
  plane->ends.back()->close();
  world.run();
  const int before = plane->attempts;
  // Nine is the first connect, seven more after the seven refusals, and one made at once when the
  // accepted stream was closed.
  ASSERT_EQ(before, 9);
  refuse_latest();
  // One second is enough only if the accepted registration reset the back-off. Had it continued
  // from before, the wait would be at least 15 s, half of the 30 s cap.
  world.advance(1s);
  EXPECT_EQ(plane->attempts, before + 1);
  stop();
}

TEST_F(Registration, CredentialsAreRetriedEveryTwoSeconds) {
  ControllerConfig cfg;
  cfg.clients.push_back(control_plane("cp"));
  // The provider fails twice and gives token-3 on its third call. Called at 0, 2 and 4 s, it
  // delays the registration until the second advance; until then the stream is open but carries
  // nothing.
  auto provider = std::make_shared<FlakyProvider>(2);
  make(cfg, provider);
  log::ScopedCapture cap;
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(plane->ends[0]->messages().empty());
  world.advance(2s);
  EXPECT_TRUE(plane->ends[0]->messages().empty());
  world.advance(2s);
  auto regs = payloads<pc::RegisterNodeRequest>(plane->ends[0]->messages());
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].credentials, "token-3");
  auto retries = cap.events();
  // Collects the attempt numbers of the retry events in order. Log fields are text, so they are
  // compared as strings, and the count starts at 1 for the first failure.
  std::vector<std::string> attempts;
  for (const auto& e : retries)
    if (e.message == "failed to get auth credentials, will retry") {
      attempts.push_back(*e.field("attempt"));
      EXPECT_EQ(e.field("max_attempts"), "10");
      EXPECT_EQ(e.field("error"), "hmac key is missing");
    }
  EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2"}));
}

TEST_F(Registration, InitialStateIsAppliedAndAcknowledged) {
  ControllerConfig cfg;
  cfg.clients.push_back(control_plane("cp"));
  make(cfg);
  ASSERT_TRUE(start().has_value());
  auto end = plane->ends[0];
  (void)end->messages();
  auto r = accepted();
  // A registration reply may bring routes along. They are worked through like the routes of a
  // command and answered with a ConfigurationCommandAck that has one status for each route.
  pc::Route route;
  route.name = proto::Name::from_strings("org", "ns", "a");
  r.routes.push_back(route);  // no link id: not found
  end->send(msg(r));
  world.run();
  auto acks = payloads<pc::ConfigurationCommandAck>(end->messages());
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].original_message_id.size(), 36u);
  ASSERT_EQ(acks[0].routes_status.size(), 1u);
  EXPECT_EQ(acks[0].routes_status[0].error_msg, "connection not found");
}

// ---- configuration commands
// ----------------------------------------------------------------------

using Commands = ControllerFixture;

// Makes one entry of a command. The entry has a link id of its own and its JSON settings may name
// another; the two are passed separately so that tests can make them disagree.
pc::Connection connection(std::string link_id, std::string json) {
  return pc::Connection{std::move(link_id), std::move(json)};
}

/// One connection of a command and what its acknowledgement says.
struct ConnectionCase {
  // The id of the command's entry, which the acknowledgement repeats; the link itself may be filed
  // under the id inside the settings.
  const char* link;
  const char* json;
  const char* error;  // empty: success
};

TEST_F(Commands, ConnectionsTakeTheirSecurityFromLocalSettings) {
  ControllerConfig cfg;
  // Local settings for the same endpoint as the connections below, so their credentials are the
  // ones to be used when the control plane asks for a link to "peer".
  config::ClientConfig base = control_plane("peer");
  base.auth = config::basic::Config{"local", "secret"};
  cfg.base_clients.push_back(base);
  auto end = registered(cfg);
  pc::ConfigurationCommand cmd;
  // The first row's own credentials are not refused but replaced by the local ones. The second
  // names L1 again and succeeds without a new link. The refused rows share L2, which must not come
  // into being.
  const ConnectionCase kCases[] = {
      {"c1",
       R"({"endpoint":"peer","link_id":"L1","connection_type":"remote","auth":{"type":"basic","username":"evil","password":"x"}})",
       ""},
      {"c1-again", R"({"endpoint":"peer","link_id":"L1","connection_type":"remote"})", ""},
      {"insecure", R"({"endpoint":"peer","link_id":"L2","tls":{"insecure":true}})",
       "Refused field tls.insecure: file paths and insecure settings are not taken from the "
       "control plane"},
      {"skip-verify", R"({"endpoint":"peer","link_id":"L2","tls":{"insecure_skip_verify":true}})",
       "Refused field tls.insecure_skip_verify: file paths and insecure settings are not taken "
       "from the control plane"},
      {"key-file",
       R"({"endpoint":"peer","link_id":"L2","tls":{"source":{"type":"file","cert":"/etc/c","key":"/etc/k"}}})",
       "Refused field tls.source: file paths and insecure settings are not taken from the control "
       "plane"},
      {"token-file",
       R"({"endpoint":"peer","link_id":"L2","auth":{"type":"static_jwt","file":"/etc/t"}})",
       "Refused field auth.file: file paths and insecure settings are not taken from the control "
       "plane"},
      // The endpoint's refusal reaches the control plane with its cause.
      {"unreachable", R"({"endpoint":"nowhere","link_id":"L3"})",
       "Connection failed: configuration error\nCaused by:\n  -> no such node"},
  };
  for (const auto& c : kCases) cmd.connections_to_create.push_back(connection(c.link, c.json));
  // A complete object followed by one stray character. Settings are taken only if the whole text
  // is valid, so this is a parse failure and not a link to "peer".
  cmd.connections_to_create.push_back(connection("trailing", "{\"endpoint\":\"peer\"}x"));
  log::ScopedCapture cap;
  auto ack = command(*end, cmd);
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->connections_status.size(), std::size(kCases) + 1);
  // The user name sent in the command must not appear in the fields of any captured event,
  // including those written for entries that succeeded.
  for (const auto& e : cap.events())
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("evil"), std::string::npos) << e.message;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].link);
    const auto& a = ack->connections_status[i];
    EXPECT_EQ(a.link_id, kCases[i].link);
    EXPECT_EQ(a.success, std::string_view(kCases[i].error).empty()) << a.error_msg;
    // The comparison is by prefix, so an empty expected text matches anything; for those rows the
    // success check on the line before carries the weight.
    EXPECT_TRUE(a.error_msg.starts_with(kCases[i].error)) << a.error_msg;
  }
  EXPECT_TRUE(ack->connections_status.back().error_msg.starts_with("Failed to parse config: "));
  // One link, with the local credentials in place of the command's.
  auto id = node->connection_id_by_link_id("L1");
  // The link is found under L1 from the settings, although the acknowledgement above names the
  // entry c1.
  ASSERT_TRUE(id);
  auto rec = node->forwarder().get_connection(*id);
  ASSERT_TRUE(rec && rec->client_config());
  // auth is a variant, and get_if gives null when another kind of credentials is held, so the
  // pointer has to be checked before it is read.
  const auto* basic = std::get_if<config::basic::Config>(&rec->client_config()->auth);
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->username, "local");
  // Refused and unparsable entries end before the dialer is reached, and the repeated L1 uses the
  // link it already has. That leaves one dial for L1 and one for the endpoint that fails.
  EXPECT_EQ(world.dialer.num_dials, 2) << "L1 once, nowhere once";
  // What goes up to the control plane shows no secret.
  end->send(msg(pc::ConnectionListRequest{}, "conns"));
  world.run();
  auto listed = payloads<pc::ConnectionListResponse>(end->messages());
  ASSERT_EQ(listed.size(), 1u);
  // Without this flag a listing that lacks L1 would pass, since the checks inside the loop would
  // not run at all.
  bool seen = false;
  for (const auto& c : listed[0].entries) {
    if (c.link_id != std::optional<std::string>("L1")) continue;
    seen = true;
    EXPECT_EQ(c.config_data.find("secret"), std::string::npos) << c.config_data;
    EXPECT_NE(c.config_data.find("<redacted>"), std::string::npos) << c.config_data;
  }
  EXPECT_TRUE(seen);

  // Deletions: blank, unknown, then the link itself.
  pc::ConfigurationCommand del;
  // Each id is judged on its own: the two failures come first and must not keep L1 from being
  // removed. Two spaces count as blank, so the test for emptiness looks past whitespace.
  del.connections_to_delete = {"  ", "L9", "L1"};
  auto dack = command(*end, del);
  ASSERT_TRUE(dack);
  ASSERT_EQ(dack->connections_status.size(), 3u);
  EXPECT_EQ(dack->connections_status[0].error_msg, "link_id cannot be empty");
  EXPECT_EQ(dack->connections_status[1].error_msg, "Connection with link_id L9 not found");
  EXPECT_TRUE(dack->connections_status[2].success);
  // Lets the work left over from the removal finish before the link is looked up again.
  world.run();
  EXPECT_FALSE(node->connection_id_by_link_id("L1"));
}

// A connection is filed under a link id the control plane gave, the settings' own or else the
// command's, so that the control plane can delete it; with none, it is refused and no link is
// made.
TEST_F(Commands, AConnectionIsFiledOnlyUnderALinkIdTheControlPlaneGave) {
  auto end = registered();
  pc::ConfigurationCommand cmd;
  // An id in the settings takes precedence even when it is blank: the third row is refused and
  // does not fall back to c1. The fourth gets L1 from its settings despite an empty entry id, and
  // the last has no id in its settings and so uses L2 from the entry.
  const ConnectionCase kCases[] = {
      {"", R"({"endpoint":"peer"})", "link_id cannot be empty"},
      {" ", R"({"endpoint":"peer"})", "link_id cannot be empty"},
      {"c1", R"({"endpoint":"peer","link_id":"  "})", "link_id cannot be empty"},
      {"", R"({"endpoint":"peer","link_id":"L1"})", ""},
      {"L2", R"({"endpoint":"peer"})", ""},
  };
  for (const auto& c : kCases) cmd.connections_to_create.push_back(connection(c.link, c.json));
  auto ack = command(*end, cmd);
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->connections_status.size(), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    // Two rows have an empty link id, so the settings are added to tell them apart in a failure
    // message.
    SCOPED_TRACE(std::string(kCases[i].link) + " " + kCases[i].json);
    const auto& a = ack->connections_status[i];
    // The acknowledgement returns the entry's id exactly as it came, a single space included, so
    // the control plane can match it to what it sent.
    EXPECT_EQ(a.link_id, kCases[i].link);
    EXPECT_EQ(a.success, std::string_view(kCases[i].error).empty()) << a.error_msg;
    EXPECT_EQ(a.error_msg, kCases[i].error);
  }
  EXPECT_EQ(world.dialer.num_dials, 2) << "only L1 and L2 are dialled";
  std::set<std::string> links;
  // Connections without a link id are passed over. Comparing the full set catches a missing link
  // as well as an extra one filed under an id nobody gave.
  for (const auto& c : datapath::list_connection_entries(node->forwarder().connections()))
    if (c.link_id) links.insert(*c.link_id);
  EXPECT_EQ(links, (std::set<std::string>{"L1", "L2"}));
  // Both can be deleted by the ids the control plane knows.
  pc::ConfigurationCommand del;
  del.connections_to_delete = {"L1", "L2"};
  auto dack = command(*end, del);
  ASSERT_TRUE(dack);
  ASSERT_EQ(dack->connections_status.size(), 2u);
  EXPECT_TRUE(dack->connections_status[0].success) << dack->connections_status[0].error_msg;
  EXPECT_TRUE(dack->connections_status[1].success) << dack->connections_status[1].error_msg;
}

TEST_F(Commands, ReconcileCredentialsComeOnlyFromMatchingSettings) {
  ControllerConfig cfg;
  config::ClientConfig any;  // no endpoint: gives TLS settings, never credentials
  any.endpoint = "";
  any.auth = config::basic::Config{"u", "p"};
  cfg.base_clients.push_back(any);
  config::ClientConfig matching = control_plane("peer");
  matching.auth = config::basic::Config{"u", "p"};
  cfg.base_clients.push_back(matching);
  auto end = registered(cfg);
  pc::ConfigurationCommand cmd;
  // Marks the command as the complete desired state: links that it does not name are to be
  // removed, as the second half of the test shows.
  cmd.reconcile = true;
  // Reconcile entries have their own settings format, with tls_required and auth_method in place
  // of the tls and auth objects. The first has no link id and yields no status, where a plain
  // command would answer with an error. R2 finds just the settings without an endpoint and so gets
  // no credentials. R3 lacks the other keys and fails to parse.
  cmd.connections_to_create = {
      connection("", R"({"endpoint":"peer","tls_required":false,"auth_method":"none"})"),
      connection("R1", R"({"endpoint":"peer","tls_required":false,"auth_method":"basic"})"),
      connection("R2", R"({"endpoint":"other","tls_required":false,"auth_method":"basic"})"),
      connection("R3", R"({"endpoint":"peer"})"),
  };
  auto ack = command(*end, cmd);
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->connections_status.size(), 3u) << "the entry without link id is skipped";
  EXPECT_TRUE(ack->connections_status[0].success) << ack->connections_status[0].error_msg;
  EXPECT_EQ(ack->connections_status[1].error_msg, "no local credentials configured for other");
  EXPECT_TRUE(ack->connections_status[2].error_msg.starts_with("Failed to parse config: "));
  auto id = node->connection_id_by_link_id("R1");
  ASSERT_TRUE(id);
  auto rec = node->forwarder().get_connection(*id);
  EXPECT_FALSE(rec->client_config()->tls_setting.insecure) << "tls_required false never lowers TLS";
  // The entry says nothing about the connection type, and a link made by reconciling is a remote
  // one.
  EXPECT_EQ(rec->connection_type(), config::ConnType::Remote);

  // A desired set without R1 removes it.
  pc::ConfigurationCommand none;
  // With reconcile set, an empty command is not idle: it says that nothing is desired, so the link
  // made above has to go.
  none.reconcile = true;
  auto removal = command(*end, none);
  ASSERT_TRUE(removal);
  // One status, because R2 and R3 failed earlier and left no link that could be removed.
  ASSERT_EQ(removal->connections_status.size(), 1u);
  EXPECT_EQ(removal->connections_status[0].link_id, "R1");
  EXPECT_TRUE(removal->connections_status[0].success);
}

TEST_F(Commands, RoutesAreSubscribedAcknowledgedAndWithdrawn) {
  auto end = registered();
  pc::ConfigurationCommand link;
  link.connections_to_create = {
      connection("L1", R"({"endpoint":"peer","link_id":"L1","connection_type":"remote"})")};
  ASSERT_TRUE(command(*end, link));
  // Capturing starts after the command that made the link, so the two "Processed
  // ConfigurationCommand" events counted at the end are those of setting and of deleting the
  // routes.
  log::ScopedCapture cap;

  pc::Route good;
  good.name = proto::Name::from_strings("org", "ns", "agent");
  // The spaces are trimmed for the lookup and for the stored route, which shows "L1" in the
  // snapshot, while the acknowledgement repeats the route exactly as received.
  good.link_id = " L1 ";
  pc::Route no_link = good;
  no_link.link_id.reset();
  pc::Route no_name;
  no_name.link_id = "L1";
  pc::ConfigurationCommand set;
  // The three routes are handled separately. The first succeeds although the next two fail, one
  // for its link and one for its name, and the statuses keep the order of the command.
  set.routes_to_set = {good, no_link, no_name};
  auto ack = command(*end, set);
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->routes_status.size(), 3u);
  EXPECT_TRUE(ack->routes_status[0].success) << ack->routes_status[0].error_msg;
  EXPECT_EQ(ack->routes_status[0].route, good);
  EXPECT_EQ(ack->routes_status[1].error_msg, "Connection with link_id <none> not found");
  EXPECT_EQ(ack->routes_status[2].error_msg,
            "Failed to subscribe: malformed name: route without a name");
  EXPECT_EQ(cap.count(log::Level::Info, "Successfully created route"), 1u);
  // This is the controller's own record of routes, apart from the datapath's. It holds just the
  // one that was acknowledged, so a failed route leaves no trace to be withdrawn later.
  auto snap = snapshot_routes(*ctl->state());
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].link_id, "L1");
  EXPECT_EQ(snap[0].name, good.name);

  // The route is in the datapath's listing, on the link.
  end->send(msg(pc::RouteListRequest{}, "routes"));
  world.run();
  auto listed = payloads<pc::RouteListResponse>(end->messages());
  ASSERT_EQ(listed.size(), 1u);
  bool found = false;
  // An entry may list several connections, and it is enough that one of them is on L1.
  for (const auto& e : listed[0].entries)
    for (const auto& c : e.connections) found |= c.link_id == std::optional<std::string>("L1");
  EXPECT_TRUE(found);

  // A route whose name differs only in its string form is the same route.
  pc::Route same = good;
  same.name->str_name.reset();
  pc::ConfigurationCommand del;
  del.routes_to_delete = {same};
  auto dack = command(*end, del);
  ASSERT_TRUE(dack);
  ASSERT_EQ(dack->routes_status.size(), 1u);
  EXPECT_TRUE(dack->routes_status[0].success) << dack->routes_status[0].error_msg;
  // An acknowledged deletion alone would not show that the held route was found; the empty record
  // does. If the string form took part in the lookup, the route would still be here.
  EXPECT_TRUE(snapshot_routes(*ctl->state()).empty());
  EXPECT_EQ(cap.count(log::Level::Info, "Processed ConfigurationCommand"), 2u);
}

TEST_F(Commands, ReconcileRemovesStaleRoutesAndKeepsPresentOnes) {
  auto end = registered();
  pc::ConfigurationCommand link;
  link.connections_to_create = {
      connection("L1", R"({"endpoint":"peer","link_id":"L1","connection_type":"remote"})")};
  ASSERT_TRUE(command(*end, link));
  // The routes share one link and differ in the last name part alone, so whatever happens to them
  // is decided by the name.
  auto route = [](std::string_view agent) {
    pc::Route r;
    r.name = proto::Name::from_strings("org", "ns", agent);
    r.link_id = "L1";
    return r;
  };
  pc::ConfigurationCommand first;
  first.routes_to_set = {route("a"), route("b")};
  ASSERT_TRUE(command(*end, first));
  pc::ConfigurationCommand desired;
  desired.reconcile = true;
  // L1 is named again because the command stands for the whole desired state; leaving it out would
  // ask for the link itself to be removed.
  desired.connections_to_create = {connection("L1", "{}")};
  desired.routes_to_set = {route("b"), route("c")};
  auto ack = command(*end, desired);
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->routes_status.size(), 3u);
  // Removed a (name only), then b present, then c created.
  EXPECT_EQ(ack->routes_status[0].route->name, route("a").name);
  EXPECT_FALSE(ack->routes_status[0].route->link_id);
  EXPECT_TRUE(ack->routes_status[0].success) << ack->routes_status[0].error_msg;
  EXPECT_EQ(ack->routes_status[1].route, route("b"));
  EXPECT_EQ(ack->routes_status[2].route, route("c"));
  EXPECT_TRUE(ack->routes_status[2].success) << ack->routes_status[2].error_msg;
  std::set<std::string> held;
  // Names go into a set, so the order of the record does not matter. Had a stayed beside b and c,
  // there would be three.
  for (const auto& r : snapshot_routes(*ctl->state())) held.insert(r.name->to_string());
  EXPECT_EQ(held.size(), 2u);
}

TEST_F(Commands, AcknowledgementWaitsEndInTheirOwnTexts) {
  // A state whose datapath queue nobody reads (or that is closed): the waits' other endings.
  auto [writer, inbound] = datapath::make_inbound_queue(8, {});
  ControllerState::Inputs in;
  in.processor = node;
  // The state is built by hand around the writing end of the queue, and the test keeps the reading
  // end. Nothing answers a subscription unless the test does so itself, which lets each ending be
  // brought about on purpose.
  auto st = std::make_shared<ControllerState>(std::move(in), writer, rt::DrainSignal{});
  auto subscribe = [] {
    proto::MessageBuilder b;
    b.source(proto::Name::from_strings("o", "n", "s"))
        .destination(proto::Name::from_strings("o", "n", "d"));
    return *b.build_subscribe();
  };
  std::optional<CommandResult<std::uint64_t>> out;
  // The wait runs in the background and puts its result in `out`, which stays empty as long as no
  // ending has been reached.
  asio::co_spawn(
      world.io,
      [&]() -> asio::awaitable<void> {
        auto subscribing = subscribe_with_ack(*st, subscribe());
        out = co_await std::move(subscribing);
      },
      rt::log_failure("wait"));
  // The limit is 30 s: the wait is still open at 29 s and ends with the next second.
  world.advance(29s);
  EXPECT_FALSE(out);
  world.advance(1s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error().text(), "subscription ack timed out");
  // A wait that times out must take its waiter with it; otherwise each unanswered subscription
  // would leave an entry behind.
  EXPECT_EQ(st->subscriptions.num_waiters(), 0u);

  // A negative acknowledgement without text, and a closed queue.
  out.reset();
  asio::co_spawn(
      world.io,
      [&]() -> asio::awaitable<void> {
        auto subscribing = subscribe_with_ack(*st, subscribe());
        out = co_await std::move(subscribing);
      },
      rt::log_failure("wait"));
  world.run();
  // The acknowledgement names the id the message went out with.
  std::vector<std::uint64_t> sent_ids;
  // The queue holds two messages, because the one from the timed-out wait was never read. Both are
  // taken so that the id of the second, the subscription still waiting, can be found.
  run([&]() -> asio::awaitable<int> {
    for (int i = 0; i < 2; ++i) {
      auto reading = inbound->next();
      auto item = co_await std::move(reading);
      if (item && item->has_value())
        sent_ids.push_back(std::get<proto::Subscribe>((*item)->message_type).subscription_id);
    }
    co_return 0;
  }());
  ASSERT_EQ(sent_ids.size(), 2u);
  proto::SubscriptionAck nack;
  // Index 1 is the live subscription. The first id belongs to the wait that has already ended, so
  // an acknowledgement for it would not release this one.
  nack.subscription_id = sent_ids[1];
  // The acknowledgement is otherwise left at its defaults, so it reports no success and has no
  // text; the caller then gets the stock text "subscription ack failed" as the reason.
  st->subscriptions.on_subscription_ack(nack);
  world.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error().text(), "ack rejected by datapath: subscription ack failed");

  // With the reading end closed, sending fails at once, so this third ending needs no passing of
  // time.
  inbound->close();
  log::ScopedCapture cap;
  out.reset();
  asio::co_spawn(
      world.io,
      [&]() -> asio::awaitable<void> {
        auto subscribing = subscribe_with_ack(*st, subscribe());
        out = co_await std::move(subscribing);
      },
      rt::log_failure("wait"));
  world.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error().text(),
            "datapath send error: datapath error\nCaused by:\n  -> connection error");
  auto ev = cap.find("error sending message into datapath");
  ASSERT_TRUE(ev);
  // The log keeps the queue's own reason, while the error returned above says just "connection
  // error".
  EXPECT_EQ(ev->field("error"), "channel closed");
}

// ---- listings ----------------------------------------------------------------------------------

using Listings = ControllerFixture;

TEST_F(Listings, RoutesGoOutInBatchesOfAHundred) {
  auto end = registered();
  // The subscriptions come from a local application, one for each name, so the listing has 250
  // entries: two batches of 100 and a last one of 50, which alone is marked done.
  auto app = world.app(node);
  for (int i = 0; i < 250; ++i) {
    proto::MessageBuilder b;
    b.source(proto::Name::from_strings("o", "n", "src"))
        .destination(proto::Name::from_strings("o", "n", "a" + std::to_string(i)));
    app.send(*b.build_subscribe());
  }
  world.run();
  (void)end->messages();
  end->send(msg(pc::RouteListRequest{}, "list-1"));
  world.run();
  auto sent = end->messages();
  auto responses = payloads<pc::RouteListResponse>(sent);
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].entries.size(), 100u);
  EXPECT_EQ(responses[1].entries.size(), 100u);
  EXPECT_EQ(responses[2].entries.size(), 50u);
  EXPECT_FALSE(responses[0].done);
  EXPECT_FALSE(responses[1].done);
  EXPECT_TRUE(responses[2].done);
  // Batches have a message id each but repeat the id of the request. The receiver can thus join
  // them into one list and still tell them apart.
  std::set<std::string> ids;
  for (const auto& m : sent) ids.insert(m.message_id);
  EXPECT_EQ(ids.size(), 3u);
  for (const auto& r : responses) EXPECT_EQ(r.original_message_id, "list-1");
}

TEST_F(Listings, OtherKindsAreLoggedNotAnswered) {
  auto end = registered();
  log::ScopedCapture cap;
  // A payload of std::monostate is a message with none. Its id is set so that the log entry can be
  // matched to this message below.
  end->send(msg(std::monostate{}, "empty"));
  end->send(msg(pc::RegisterNodeRequest{}));
  end->send(msg(pc::DeregisterNodeRequest{}));
  end->send(msg(pc::Ack{}));
  world.run();
  // Silence is the expected outcome: these messages leave a trace in the log alone.
  EXPECT_TRUE(end->messages().empty());
  auto none = cap.find("received control message with no payload");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->field("message_id"), "empty");
  EXPECT_EQ(cap.count(log::Level::Error, "received a register node request"), 1u);
  EXPECT_EQ(cap.count(log::Level::Error, "received a deregister node request"), 1u);
  EXPECT_EQ(
      cap.count(log::Level::Debug, "received unsupported message type from control - ignoring"),
      1u);
}

// ---- data-plane events and the notification queue
// ------------------------------------------------

using Events = ControllerFixture;

TEST_F(Events, SubscriptionsOfLocalAppsAreReported) {
  auto end = registered();
  auto app = world.app(node);
  proto::MessageBuilder b;
  b.source(proto::Name::from_strings("o", "n", "src"))
      .destination(proto::Name::from_strings("o", "n", "x"));
  // The subscription enters at the datapath, not at the control plane. The controller learns of it
  // as an event and passes it on as a command with one route to set.
  app.send(*b.build_subscribe());
  world.run();
  auto cmds = payloads<pc::ConfigurationCommand>(end->messages());
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_EQ(cmds[0].routes_to_set.size(), 1u);
  EXPECT_EQ(cmds[0].routes_to_set[0].name->to_string(),
            proto::Name::from_strings("o", "n", "x").to_string());
  // The name is served on this node and not through a link, so there is no link id. The command is
  // a single addition, hence reconcile stays false and the other routes are not called into
  // question.
  EXPECT_FALSE(cmds[0].routes_to_set[0].link_id);
  EXPECT_FALSE(cmds[0].reconcile);
}

TEST_F(Events, ListenerDropsHeaderlessSubscriptionsAndForgetsUnsubscribedNames) {
  // The controller is made but not started. The test runs the listener itself over a channel it
  // feeds, so it decides exactly which events arrive and in what order.
  make({});
  auto st = ctl->state();
  auto name = proto::Name::from_strings("o", "n", "x");
  {
    std::lock_guard lock(st->routes_mu);
    // A held route is keyed by name and connection, so x is held twice, on 7 and on 8. The
    // unsubscribe below names x without a connection and must find both.
    st->control_routes[RouteKey{*name.name, 7}] = HeldRoute{name, 1};
    st->control_routes[RouteKey{*name.name, 8}] = HeldRoute{name, 2};
    auto other = proto::Name::from_strings("o", "n", "y");
    st->control_routes[RouteKey{*other.name, 7}] = HeldRoute{other, 3};
  }
  // Room for eight is more than the four items below, which are all put in before the event loop
  // runs. try_send does not wait, so a smaller channel could lose some of them.
  auto [tx, rx] = rt::bounded_channel<datapath::ResponseItem>(8);
  rt::CancellationToken token;
  auto watch = st->clone_drain_watch();
  ASSERT_TRUE(watch);
  log::ScopedCapture cap;
  asio::co_spawn(world.io, data_plane_listener({}, std::move(*watch), std::move(rx), token, st),
                 rt::log_failure("listener"));
  proto::Message headerless;
  // A subscription with no header has no destination, so there is no name to report. It must be
  // dropped with a warning and leave the listener running.
  headerless.message_type = proto::Subscribe{};
  (void)tx.try_send(datapath::ResponseItem(headerless));
  proto::MessageBuilder b;
  b.source(name).destination(proto::Name::with_id(name, 0));  // same components, another form
  auto unsub = *b.build_unsubscribe();
  // Takes away the string form and gives the destination the same id as x, so that it agrees with
  // the held routes on the encoded name and differs from them in form alone.
  unsub.get_kova_header_mut().destination->str_name.reset();
  unsub.get_kova_header_mut().destination->name->name_id = name.name->name_id;
  (void)tx.try_send(datapath::ResponseItem(unsub));
  (void)tx.try_send(datapath::ResponseItem(
      std::unexpected(net::grpc::Status::with(net::grpc::Code::Internal, "x"))));
  proto::Message link;
  link.message_type = proto::Link{proto::LinkNegotiationPayload{.link_id = "k1"}};
  (void)tx.try_send(datapath::ResponseItem(link));
  world.run();
  EXPECT_EQ(
      cap.count(log::Level::Warn,
                "dropping subscription message without header or destination from data plane"),
      1u);
  // The error is third of the four items, and the link after it still becomes a notification: an
  // error from the data plane does not end the listener.
  EXPECT_EQ(cap.count(log::Level::Error, "received error from the data plane"), 1u);
  {
    std::lock_guard lock(st->routes_mu);
    EXPECT_EQ(st->control_routes.size(), 1u) << "both connections of x go, y stays";
  }
  std::lock_guard lock(st->pending_mu);
  // Of the four items, the unsubscribe and the link leave a notification. The listener was given
  // no control planes, so both are kept in the queue in the order they came.
  ASSERT_EQ(st->pending_notifications.size(), 2u);
  const auto& del = std::get<pc::ConfigurationCommand>(st->pending_notifications[0].payload);
  EXPECT_EQ(del.routes_to_delete.size(), 1u);
  const auto& rec = std::get<pc::ConfigurationCommand>(st->pending_notifications[1].payload);
  ASSERT_EQ(rec.connections_received.size(), 1u);
  EXPECT_EQ(rec.connections_received[0].link_id, "k1");
  EXPECT_EQ(rec.connections_received[0].direction, 1);
  EXPECT_EQ(rec.connections_received[0].connection_type, 1);
  token.cancel();
}

TEST_F(Events, PendingQueueKeepsTheNewestThousandAndFlushesInOrder) {
  make({});
  auto st = ctl->state();
  log::ScopedCapture cap;
  // Ids 0 to 1000 make 1001 messages. No sender is set for "cp", so each one is queued, and the
  // last pushes out "0", which leaves "1" in front.
  for (int i = 0; i < 1001; ++i)
    queue_control_plane_notification(msg(pc::ConfigurationCommand{}, std::to_string(i)), *st,
                                     {control_plane("cp")});
  EXPECT_EQ(cap.count(log::Level::Debug, "queue full, removed oldest notification"), 1u);
  {
    std::lock_guard lock(st->pending_mu);
    ASSERT_EQ(st->pending_notifications.size(), 1000u);
    EXPECT_EQ(st->pending_notifications.front().message_id, "1");
  }
  // A full channel and a closed one: each logged, the message queued.
  auto [full_tx, full_rx] = rt::bounded_channel<OutboundItem>(1);
  (void)full_tx.try_send(OutboundItem(msg(pc::Ack{})));
  auto [closed_tx, closed_rx] = rt::bounded_channel<OutboundItem>(1);
  closed_rx.close();
  // The senders are filed under the endpoints that the call below names, so this one notification
  // meets a full channel at "a" and a closed one at "b". full_rx stays alive and unread, which
  // keeps the first channel full without closing it.
  set_control_plane_sender(*st, "a", full_tx);
  set_control_plane_sender(*st, "b", closed_tx);
  queue_control_plane_notification(msg(pc::ConfigurationCommand{}, "late"), *st,
                                   {control_plane("a"), control_plane("b")});
  EXPECT_EQ(cap.count(log::Level::Debug, "channel full, queuing notification instead of blocking"),
            1u);
  EXPECT_EQ(cap.count(log::Level::Debug, "channel closed, queuing notification"), 1u);

  // A flush into a closed stream gives everything back, in order.
  run([&]() -> asio::awaitable<int> {
    // The queue holds 1000 messages at this point, and each is tried although the first attempt
    // already fails, as the count of logged errors below shows.
    auto flushing = flush_queued_notifications(*st, closed_tx, "b");
    co_await std::move(flushing);
    co_return 0;
  }());
  EXPECT_EQ(cap.count(log::Level::Error, "failed to send queued notification to control plane"),
            1000u);
  // The lock is taken only after the flush has ended, because the flush works on the same queue
  // and runs on this thread.
  std::lock_guard lock(st->pending_mu);
  ASSERT_EQ(st->pending_notifications.size(), 1000u);
  // The front has moved by one, from "1" to "2": the message "late" was queued once although two
  // control planes failed to take it. Queued for each of them, it would have pushed out "2" as
  // well.
  EXPECT_EQ(st->pending_notifications.front().message_id, "2");
  EXPECT_EQ(st->pending_notifications.back().message_id, "late");
}

// ---- reconnection
// --------------------------------------------------------------------------------

using Reconnect = ControllerFixture;

TEST_F(Reconnect, RetriesWithBackoffAndRestartsOnlyControllerLinks) {
  auto end = registered();
  pc::ConfigurationCommand link;
  link.connections_to_create = {
      connection("L1", R"({"endpoint":"peer","link_id":"L1","connection_type":"remote"})")};
  ASSERT_TRUE(command(*end, link));
  // This link is made straight on the node, not by a command, and so it does not belong to the
  // controller. It is what a restart of the controller's links must leave alone.
  config::ClientConfig own;
  own.link_id = "mine";
  own.connection_type = config::ConnType::Remote;
  ASSERT_TRUE(world.connect(node, "peer", own));
  ASSERT_TRUE(node->connection_id_by_link_id("L1"));

  log::ScopedCapture cap;
  // Makes each attempt to open a stream fail until it is reset. It is set before the stream
  // closes, so the first reconnect already meets it.
  plane->fail = ControllerError::ConfigError{
      transport::ConfigError::with(transport::ConfigError::Kind::TransportError)};
  end->close();
  world.run();
  EXPECT_EQ(cap.count(log::Level::Debug, "end of stream"), 1u);
  // The second attempt comes at once, with no time having passed; waiting begins after it has
  // failed.
  EXPECT_EQ(plane->attempts, 2);
  EXPECT_EQ(cap.count(log::Level::Error, "failed to reconnect to control plane"), 1u);
  EXPECT_TRUE(node->connection_id_by_link_id("L1"))
      << "nothing is restarted before a stream is open";
  world.advance(1s);  // the first wait is at most 1 s
  EXPECT_EQ(plane->attempts, 3);
  world.advance(1s);  // the second is at least 1 s and at most 2 s
  world.advance(1s);
  EXPECT_EQ(plane->attempts, 4);
  // The waits double, so the third is at most 4 s. Advancing by 4 s is sure to reach the next
  // attempt, the first one allowed to succeed.
  plane->fail.reset();
  world.advance(4s);
  EXPECT_EQ(plane->attempts, 5);
  EXPECT_EQ(cap.count(log::Level::Info, "reconnected to control plane"), 1u);
  world.run();
  EXPECT_FALSE(node->connection_id_by_link_id("L1")) << "the controller's link was restarted";
  EXPECT_TRUE(node->connection_id_by_link_id("mine")) << "other links stay";
  auto fresh = plane->ends.back();
  // Registration belongs to a stream, so the node has to register again on the new one, and it
  // does so once.
  EXPECT_EQ(payloads<pc::RegisterNodeRequest>(fresh->messages()).size(), 1u);
  {
    // The sender is filed under the same endpoint as before, so notifications find the new stream
    // without knowing about the reconnect.
    std::shared_lock lock(ctl->state()->senders_mu);
    auto it = ctl->state()->control_plane_senders.find("cp");
    ASSERT_NE(it, ctl->state()->control_plane_senders.end());
  }
}

TEST_F(Reconnect, StopEndsTheBackoff) {
  auto end = registered();
  plane->fail = ControllerError::ConfigError{
      transport::ConfigError::with(transport::ConfigError::Kind::TransportError)};
  end->close();
  world.run();
  // Counted while a back-off is under way. The minute after the stop is longer than the 30 s cap,
  // so a wait that had survived the stop would show up as one more attempt.
  const int before = plane->attempts;
  stop();
  world.advance(60s);
  EXPECT_EQ(plane->attempts, before);
}

}  // namespace
}  // namespace parlanx::fabric::controller::testing
