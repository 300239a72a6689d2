// Fabric gRPC servers built from settings: the set-up's refusals, the authentication layer of
// each kind answering our client, and the main loop's end reported to its owner.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json/document.h"
#include "crypto/encoding/base64.h"
#include "echo_service.h"
#include "fabric/auth/error.h"
#include "fabric/transport/server_auth.h"
#include "fabric/transport/ws_server.h"
#include "log/capture.h"
#include "net/connector.h"
#include "net/tls/tls_stream.h"
#include "net_test_util.h"
#include "transport_test_util.h"
#include "verifier_test_util.h"

namespace parlanx::fabric::transport {
namespace {

namespace asio = boost::asio;
using Kind = ConfigError::Kind;
using AKind = config::ConfigAuthError::Kind;
using testing::plain_client;
using testing::plain_server;
using testing::unix_now;

// An HS256 verifying configuration around a shared secret. A token passes only if it is minted
// with the same secret, as TokenCasesThroughAServerFromSettings does with "server-secret".
config::jwt::Config hmac_jwt(std::string secret) {
  config::jwt::Config c;
  c.key = config::jwt_key::Decoding{auth::testing::inline_key(
      config::Algorithm::HS256, config::KeyFormat::Pem, std::move(secret))};
  // Tokens must carry "fabric" as their audience; one minted for "elsewhere" is answered with
  // status 16 even though its signature is right.
  c.claims.audience = std::vector<std::string>{"fabric"};
  return c;
}

// What `text` means depends on the kind: source code for Rego and Cel, but a path for RegoFile.
config::PolicySource policy(config::PolicySource::Kind kind, std::string text) {
  config::PolicySource p;
  p.kind = kind;
  p.text = std::move(text);
  return p;
}

class TransportServer : public ::testing::Test {
 protected:
  // A call of Unary through a channel whose every call carries `authorization` (when given).
  std::string call_with(const std::string& address, std::optional<std::string> authorization) {
    // Each call opens a channel of its own. A failed connect is returned with the prefix "connect:
    // ", which keeps it apart from a refusal by the server, returned as "status N".
    auto ch = io_.run(connect_grpc(plain_client("http://" + address), {}));
    if (!ch) return "connect: " + ch.error().debug_text();
    net::grpc::CallOptions o;
    // Without a value no authorization entry is added at all, which is how the cases without
    // credentials are made.
    if (authorization) o.metadata.emplace_back("authorization", *authorization);
    auto r = io_.run(ch->unary("/parlanx.test.Echo/Unary", net::testing::encode({"hi", 0}), o));
    // The channel is shut down before the result is looked at, so a refused call leaves no
    // connection open either.
    io_.run(ch->shutdown());
    if (!r) return "status " + std::to_string(static_cast<int>(r.error().code));
    return "ok";
  }
  // On success the server's main loop is running in loops_, and the caller has to end it through
  // the handle. A refusal leaves nothing to stop.
  std::expected<ServerHandle, ConfigError> setup(const ServerConfig& c) {
    return io_.run(setup_grpc_server(c, testing::echo_routes(), drain_, loops_, {}));
  }

  // Must stay declared before loops_, which is built from its executor. Members are destroyed in
  // reverse order, so the loops go before the thread that runs them.
  net::testing::IoThread io_;
  rt::DrainSignal drain_;
  rt::JoinSet loops_{io_.executor()};  // the servers' main loops
};

// Three parts: settings refused with a known error, policies that fail to compile, and a refusal
// that must give its port back.
TEST_F(TransportServer, SetupRefusals) {
  // A port held by someone else, for the bind failure.
  asio::ip::tcp::acceptor held(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  // `held` keeps listening until the test ends, so the bind on this address fails whenever its row
  // runs. Port 0 lets the system pick a free one.
  const std::string taken = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  net::testing::TempDir dir;
  // Starts from plain_server() and applies the row's change alone, so a refusal can be put down to
  // that change.
  auto with = [](auto change) {
    ServerConfig c = plain_server();
    change(c);
    return c;
  };
  auto jwt_with = [](auto change) {
    auto j = hmac_jwt("secret");
    change(j);
    return j;
  };
  using PK = config::PolicySource::Kind;
  const struct {
    const char* name;
    ServerConfig config;
    // The full debug text of the error, except for the value "Bind", which the loop below treats
    // as a marker and compares by kind only.
    std::string debug;
  } kCases[] = {
      {"a WebSocket endpoint", with([](auto& c) { c.endpoint = "ws://127.0.0.1:0"; }),
       "GrpcServerUnsupportedTransport"},
      {"no endpoint", with([](auto& c) { c.endpoint = ""; }), "MissingEndpoint"},
      {"a unix socket", with([](auto& c) { c.endpoint = "unix:///tmp/x.sock"; }),
       "UnixSocketUnsupported"},
      {"an address without a port", with([](auto& c) { c.endpoint = "127.0.0.1"; }),
       "EndpointParse(AddrParseError(Socket))"},
      {"a frame size past 15 MiB", with([](auto& c) { c.max_frame_size = 16; }),
       "InvalidMaxFrameSize(\"16\")"},
      {"a frame size that would wrap when multiplied",
       with([](auto& c) { c.max_frame_size = 4096; }), "InvalidMaxFrameSize(\"4096\")"},
      {"TLS without certificate and key", with([](auto& c) { c.tls_setting.insecure = false; }),
       "TlsConfig(MissingServerCertAndKey)"},
      {"Basic with an empty user name", with([](auto& c) {
         c.auth = config::basic::Config{"", "pw"};
       }),
       "AuthConfigError(AuthBasicEmptyUsername)"},
      {"Basic with an empty password", with([](auto& c) {
         c.auth = config::basic::Config{"user", ""};
       }),
       "AuthConfigError(AuthBasicEmptyPassword)"},
      {"Basic in clear text off loopback", with([](auto& c) {
         // The row needs both changes: Basic credentials alone are accepted on the plain server of
         // BasicLayerAnswers401WithItsChallenge.
         c.endpoint = "0.0.0.0:0";
         c.auth = config::basic::Config{"user", "pw"};
       }),
       "BasicAuthWithoutTls"},
      {"JWT with a signing key and a policy that would not compile", with([&](auto& c) {
         // Two things are wrong here, the signing key and the policy text. The expected error
         // names the key, so this pins which of the two is reported.
         c.auth = jwt_with([](auto& j) {
           j.key = config::jwt_key::Encoding{
               auth::testing::inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "k")};
           j.policy = policy(PK::Rego, "package (");
         });
       }),
       "AuthConfigError(AuthInternalError(\"missing decoding key or autoresolve is disabled\"))"},
      {"JWT resolving keys from any issuer", with([&](auto& c) {
         // No issuer is set, so there is nowhere to resolve keys from. JwtServerLayerFromSettings
         // sets one with the same kind of key and succeeds.
         c.auth = jwt_with([](auto& j) { j.key = config::jwt_key::Autoresolve{}; });
       }),
       "AuthConfigError(AuthInternalError(\"missing 'iss' in JWT claims\"))"},
      {"OIDC without an audience", with([](auto& c) {
         config::oidc::Config o;
         // Names under .invalid are reserved and never resolve, so this refusal cannot depend on
         // reaching a provider.
         o.issuer_url = "https://idp.invalid";
         c.auth = o;
       }),
       "AuthConfigError(AuthJwtAudienceRequired)"},
      {"a bind on a port in use", with([&](auto& c) { c.endpoint = taken; }), "Bind"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = setup(c.config);
    ASSERT_FALSE(r.has_value());
    if (c.debug == "Bind") {
      EXPECT_EQ(r.error().kind, Kind::Bind);
    } else {
      EXPECT_EQ(r.error().debug_text(), c.debug);
    }
  }

  // Policies that do not compile: a Rego text, a Rego file that is not there, a CEL expression.
  const std::pair<const char*, config::PolicySource> kPolicies[] = {
      {"rego text", policy(PK::Rego, "package kova.auth\nallow if {")},
      {"rego file", policy(PK::RegoFile, (dir.path() / "absent.rego").string())},
      {"cel", policy(PK::Cel, "claims.sub ==")},
  };
  // The secret and audience from hmac_jwt are valid in all three, which leaves the policy as the
  // only reason to refuse.
  for (const auto& [name, source] : kPolicies) {
    SCOPED_TRACE(name);
    auto c = with([&](auto& s) { s.auth = jwt_with([&](auto& j) { j.policy = source; }); });
    auto r = setup(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::AuthConfigError);
    ASSERT_FALSE(r.error().cause_chain().empty());
    // The last cause in the chain carries the compiler's message. The prefix says "rego" for the
    // CEL expression too, and what follows it is left open.
    EXPECT_TRUE(r.error().cause_chain().back().starts_with("rego policy compilation failed: "))
        << r.error().debug_text();
  }

  // A set-up refused after its bind releases the port: the same address binds again.
  std::string freed;
  {
    // Binding to port 0 finds a free port, and closing the probe at the end of this block frees it
    // for the two set-ups below.
    asio::ip::tcp::acceptor probe(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
    freed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  // This configuration fails on its policy, not on its address. If the refused set-up still held
  // its listening socket, the second one would fail with a bind error.
  auto refused = with([&](auto& c) {
    c.endpoint = freed;
    c.auth = jwt_with([](auto& j) { j.policy = policy(PK::Cel, "claims.sub =="); });
  });
  ASSERT_FALSE(setup(refused).has_value());
  auto again = setup(with([&](auto& c) { c.endpoint = freed; }));
  ASSERT_TRUE(again.has_value()) << again.error().debug_text();
  // Cancelling only asks the loop to stop. Waiting for ended() makes sure it has finished before
  // the fixture is torn down.
  again->token().cancel();
  io_.run(again->ended());
}

TEST_F(TransportServer, JwtServerLayerFromSettings) {
  // Autoresolve with an issuer and nothing else: no claims, no policy.
  config::jwt::Config c;
  // The counterpart of the refused "any issuer" row: the issuer on the next line is what makes
  // this key setting acceptable.
  c.key = config::jwt_key::Autoresolve{};
  c.claims.issuer = "https://issuer.test";
  auto l = build_jwt_server_layer(c, io_.executor());
  ASSERT_TRUE(l.has_value()) << l.error().text();
  EXPECT_TRUE(l->custom_claims.inner.empty());
  EXPECT_EQ(l->policy.kind(), auth::CompiledPolicy::Kind::None);
  EXPECT_NE(l->verifier, nullptr);

  // Custom claims are copied; a CEL policy is compiled.
  auto d = hmac_jwt("k");
  // The claims map is optional, so it has to be given an empty value before an entry can be added
  // through it.
  d.claims.custom_claims = config::MetadataMap{};
  d.claims.custom_claims->inner.emplace("role", config::MetadataValue{std::string("admin")});
  d.policy = policy(config::PolicySource::Kind::Cel, "claims.sub == 'a'");
  auto m = build_jwt_server_layer(d, io_.executor());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->custom_claims, *d.claims.custom_claims);
  EXPECT_EQ(m->policy.kind(), auth::CompiledPolicy::Kind::Cel);

  // OIDC: built without any network access once an audience is given; its policy compiles
  // like JWT's, and fails like it.
  config::oidc::Config o;
  o.issuer_url = "https://idp.invalid";
  // Without this line the build would be refused with AuthJwtAudienceRequired, as the table in
  // SetupRefusals shows.
  o.audience = "fabric";
  o.policy = policy(config::PolicySource::Kind::Rego, "package kova.auth\nallow if true\n");
  auto oidc = build_token_auth_layers(o, io_.executor());
  ASSERT_TRUE(oidc.has_value()) << oidc.error().debug_text();
  EXPECT_TRUE(oidc->custom_claims.inner.empty());
  EXPECT_EQ(oidc->policy.kind(), auth::CompiledPolicy::Kind::Rego);
  // Only the policy changes on a configuration that has just been accepted, so the refusal must
  // come from compiling it.
  o.policy = policy(config::PolicySource::Kind::Cel, "claims.sub ==");
  auto refused = build_token_auth_layers(o, io_.executor());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().debug_text().starts_with(
      "AuthConfigError(AuthInternalError(\"rego policy compilation failed: "))
      << refused.error().debug_text();
}

TEST_F(TransportServer, BasicLayerAnswers401WithItsChallenge) {
  ServerConfig c = plain_server();
  // The password contains a colon on purpose. The decoded credentials are "user:p:w", which must
  // be split at the first colon into "user" and "p:w"; a split at the last one would give "user:p"
  // and "w".
  c.auth = config::basic::Config{"user", "p:w"};
  auto s = testing::start(io_, c, drain_);
  ASSERT_TRUE(s.handle);
  // (A value with a trailing blank cannot be sent: HTTP/2 field values carry none.)
  const std::string good = "Basic " + crypto::encoding::base64::encode("user:p:w");
  // The refused values are each one step from the good one: the scheme in lower case, the password
  // cut to "p:", and no header. Status 16 is gRPC's UNAUTHENTICATED.
  const std::pair<const char*, std::optional<std::string>> kCases[] = {
      {"ok", good},
      {"status 16", "basic " + crypto::encoding::base64::encode("user:p:w")},
      {"status 16", "Basic " + crypto::encoding::base64::encode("user:p:")},
      {"status 16", std::nullopt},
  };
  for (const auto& [want, value] : kCases) {
    SCOPED_TRACE(value.value_or("<none>"));
    EXPECT_EQ(call_with(s.address, value), want);
  }

  testing::stop(io_, s);
}

TEST_F(TransportServer, TokenCasesThroughAServerFromSettings) {
  ServerConfig c = plain_server();
  auto j = hmac_jwt("server-secret");
  // The policy runs on claims that have already been verified, so a well-signed token for
  // "mallory" gets past the verifier and is stopped here.
  j.policy = policy(config::PolicySource::Kind::Cel, "claims.sub == 'alice'");
  c.auth = j;
  auto s = testing::start(io_, c, drain_);
  ASSERT_TRUE(s.handle);
  const auto key = auth::testing::hmac_key("server-secret");
  // Expiry is judged against real time. The 600 seconds on either side leave wide room for clock
  // leeway and a slow run.
  const auto now = unix_now();
  auto token = [&](const nlohmann::json& claims, const crypto::jose::EncodingKey& k) {
    return "Bearer " + auth::testing::mint(claims, k);
  };
  // The two codes tell the layers apart: 16 (UNAUTHENTICATED) when the token is missing or fails
  // verification, 7 (PERMISSION_DENIED) when it is valid but the policy says no.
  const struct {
    const char* name;
    std::optional<std::string> authorization;
    std::string want;
  } kCases[] = {
      {"valid", token({{"sub", "alice"}, {"aud", "fabric"}, {"exp", now + 600}}, key), "ok"},
      {"expired", token({{"sub", "alice"}, {"aud", "fabric"}, {"exp", now - 600}}, key),
       "status 16"},
      {"wrongly signed",
       token({{"sub", "alice"}, {"aud", "fabric"}, {"exp", now + 600}},
             auth::testing::hmac_key("another-secret")),
       "status 16"},
      {"wrong audience", token({{"sub", "alice"}, {"aud", "elsewhere"}, {"exp", now + 600}}, key),
       "status 16"},
      {"no token", std::nullopt, "status 16"},
      {"refused by the policy",
       token({{"sub", "mallory"}, {"aud", "fabric"}, {"exp", now + 600}}, key), "status 7"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(call_with(s.address, k.authorization), k.want);
  }
  testing::stop(io_, s);
}

TEST_F(TransportServer, TheEndIsReportedToTheOwner) {
  // Drained, cancelled through a copy of its token, or stopped by the owner of its main loop:
  // each ends the loop once, reported to on_end and through ended(), with the token cancelled,
  // the drain released and the port closed.
  enum class By { Drain, Token, Owner };
  for (By by : {By::Drain, By::Token, By::Owner}) {
    SCOPED_TRACE(by == By::Drain ? "drain" : by == By::Token ? "token" : "owner");
    // A drain per round instead of the fixture's: one that has been started cannot serve the next
    // round, and the holder count below must concern this server alone.
    rt::DrainSignal drain;
    std::vector<ServerEnd::How> reported;
    ServerSetupOptions o;
    o.shutdown_grace = std::chrono::milliseconds(0);
    // The callback writes to `reported` by reference, so the vector has to outlive the server's
    // loop. Waiting for ended() below sees to that.
    o.on_end = [&](const ServerEnd& e) { reported.push_back(e.how); };
    auto s = testing::start(io_, plain_server(), drain, std::move(o));
    ASSERT_TRUE(s.handle);
    EXPECT_EQ(call_with(s.address, std::nullopt), "ok");
    EXPECT_FALSE(s.handle->end().has_value());
    if (by == By::Drain) {
      drain.start();
    } else if (by == By::Token) {
      // Cancelling the copy must stop the server itself, which shows that copies of a token share
      // one state.
      rt::CancellationToken copy = s.handle->token();
      copy.cancel();
    } else {
      // The owner's way round the handle: the task is aborted and joined directly, yet the end
      // must still be recorded, so ended() returns instead of waiting for ever.
      s.loop->abort_all();
      io_.run(s.loop->join());
    }
    ServerEnd end = io_.run(s.handle->ended());
    EXPECT_EQ(end.how, by == By::Drain ? ServerEnd::How::Drained : ServerEnd::How::Cancelled);
    // Comparing with a vector of one element checks the number of reports as well as the reason,
    // so a second report would fail.
    EXPECT_EQ(reported, std::vector{end.how});
    EXPECT_TRUE(s.handle->token().is_cancelled());
    EXPECT_EQ(drain.num_holders(), 0u);
    // The prefix comes from call_with and means that the connection itself failed, not that a
    // running server refused the call.
    EXPECT_TRUE(call_with(s.address, std::nullopt).starts_with("connect: TransportError"));
  }
}

}  // namespace
}  // namespace parlanx::fabric::transport

namespace parlanx::fabric::transport {
namespace {

// The listening socket of this process bound to `port` (-1 when none).
int listening_fd(std::uint16_t port) {
  // On Linux this directory has one entry per open descriptor, named by its number. It lists files
  // and pipes as well as sockets, and the checks below pass over those.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    // The call fails on a descriptor that is not a socket, and the flag is zero on a socket that
    // is not listening. Connections accepted on the same port are skipped this way.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) continue;
    // The family is checked before the cast, so only IPv4 listeners can match. The port is stored
    // in network byte order, hence ntohs.
    if (addr.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port)
      return fd;
  }
  return -1;
}

// The TCP_NODELAY setting of every connected socket of this process with `port` at one end.
std::vector<int> nodelay_on_port(std::uint16_t port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
      continue;
    // getsockname has overwritten the length with the size it found, so it is set again before
    // each further call.
    len = sizeof peer;
    // A listening socket has no peer and fails here, so the server's listener does not add an
    // entry to the result.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (ntohs(local.sin_port) != port && ntohs(peer.sin_port) != port) continue;
    // Stays at -1 if the option cannot be read, which the caller's comparison with 1 then catches.
    int nodelay = -1;
    len = sizeof nodelay;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    out.push_back(nodelay);
  }
  return out;
}

TEST(TransportServerSockets, ClientAndServerSendSmallMessagesAtOnce) {
  // Both the connector of a client configuration and a server from settings set TCP_NODELAY:
  // with Nagle's algorithm a fabric round trip waits for delayed ACKs.
  net::testing::IoThread io;
  rt::DrainSignal drain;
  auto s = testing::start(io, testing::plain_server(), drain);
  ASSERT_TRUE(s.handle);
  auto ch = io.run(connect_grpc(plain_client("http://" + s.address), {}));
  ASSERT_TRUE(ch.has_value()) << ch.error().debug_text();
  // The call has to finish before the sockets are examined: only then is it certain that the
  // server has accepted the connection and set it up.
  EXPECT_EQ(testing::unary_text(io, *ch, "hi"), "echo:hi");
  // Client and server share this process, so one connection shows up twice: once with the port as
  // its local end, once as its peer.
  EXPECT_EQ(nodelay_on_port(s.port()), (std::vector<int>{1, 1}));  // both ends
  io.run(ch->shutdown());
  testing::stop(io, s);
}

TEST(TransportServerEnd, AFailingListenerDoesNotEndServing) {
  // The listener fails under the server (shut down beneath it: every accept fails): the failure
  // is logged once a second at most and accepting is retried; the server and its connections
  // go on until their owner stops them, and the end then says so.
  net::testing::IoThread io;
  rt::VirtualClock clock;
  rt::DrainSignal drain;
  std::vector<ServerEnd> reported;
  ServerSetupOptions o;
  o.clock = &clock;
  // `ch` is still open when the drain starts and is shut down only after the end is reported, so
  // the end must not wait for it.
  o.shutdown_grace = std::chrono::milliseconds(0);
  o.on_end = [&](const ServerEnd& e) { reported.push_back(e); };
  auto s = testing::start(io, testing::plain_server(), drain, std::move(o));
  ASSERT_TRUE(s.handle);
  auto ch = io.run(connect_grpc(plain_client("http://" + s.address), {}));
  ASSERT_TRUE(ch.has_value()) << ch.error().debug_text();
  const int fd = listening_fd(s.port());
  ASSERT_GE(fd, 0);
  // Capturing starts before the listener is broken, so the first warning cannot be missed.
  log::ScopedCapture capture;
  // Shutting the socket down leaves its descriptor open and in the server's hands. Connections
  // already accepted have sockets of their own and are not touched.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  auto failures = [&] { return capture.count(log::Level::Warn, "accept failed, retrying"); };
  ASSERT_TRUE(net::testing::eventually([&] { return failures() == 1; }));
  // Five steps of 100 ms make 500 ms, time for retries but less than the second between two
  // warnings, so the count must still be 1.
  for (int i = 0; i < 5; ++i) clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(capture.count(log::Level::Error, "server error"), 0u);
  EXPECT_FALSE(s.handle->token().is_cancelled());
  EXPECT_FALSE(s.handle->end().has_value());
  EXPECT_EQ(testing::unary_text(io, *ch, "still"), "echo:still");

  drain.start();
  ServerEnd end = io.run(s.handle->ended());
  EXPECT_EQ(end.how, ServerEnd::How::Drained);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(s.handle->token().is_cancelled());
  io.run(ch->shutdown());
}

TEST(TransportServerHandshakes, ASilentPeerHoldsNoPlaceAndGoesAtItsFirstByteTime) {
  // One place in set-up, on the virtual clock: a peer that connects and says nothing does not
  // take the only place, so a TLS client is served at once beside it; the silent peer is
  // closed when its time for a first byte (5 s) is up.
  net::testing::IoThread io;
  net::testing::TempDir dir;
  testing::make_pki(dir.path());
  rt::VirtualClock clock;
  rt::DrainSignal drain;
  ServerSetupOptions o;
  o.clock = &clock;
  o.max_in_setup = 1;
  o.shutdown_grace = std::chrono::milliseconds(0);
  auto s = testing::start(io, testing::tls_server(dir.path()), drain, std::move(o));
  ASSERT_TRUE(s.handle);

  {
    // The wait that follows makes sure the server has taken this peer in before the TLS client
    // arrives; otherwise the client might simply have come first.
    net::testing::SilentPeer silent(io, s.port());
    while (clock.num_sleepers() == 0) std::this_thread::yield();  // its first-byte timer is set
    auto fut = testing::connect_in_background(
        io, testing::tls_client("https://localhost:" + std::to_string(s.port()), dir.path()));
    // These ten seconds are real time, while the server's clock stands still. The silent peer
    // cannot time out meanwhile, so the client succeeds only if the one place is free.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto ch = fut.get();
    ASSERT_TRUE(ch.has_value()) << ch.error().debug_text();
    EXPECT_EQ(testing::unary_text(io, *ch, "hi"), "echo:hi");
    EXPECT_FALSE(silent.closed_by_server());
    // 4900 ms is just short of the 5 s limit. The real pause after it gives a close that came too
    // early time to show, and the next 100 ms reach the limit exactly.
    clock.advance(std::chrono::milliseconds(4900));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(silent.closed_by_server());
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(net::testing::eventually([&] { return silent.closed_by_server(); }));
    EXPECT_EQ(testing::unary_text(io, *ch, "again"), "echo:again");
    io.run(ch->shutdown());
  }
  testing::stop(io, s);
}

TEST(TransportServerHandshakes, BothServersWarnAboutAClientWithoutThePostQuantumGroup) {
  // A gRPC server and a WebSocket server, both enforcing the post-quantum group, refuse a
  // client that offers X25519 alone, and say so at the same level.
  net::testing::IoThread io;
  net::testing::TempDir dir;
  testing::make_pki(dir.path());
  rt::DrainSignal drain;
  ServerConfig grpc_config = testing::tls_server(dir.path());
  grpc_config.tls_setting.config.enforce_pqc = true;
  auto grpc_server = testing::start(io, grpc_config, drain);
  ASSERT_TRUE(grpc_server.handle);
  // Copied from the gRPC settings, so both servers have the same certificate and the same
  // enforcement and differ only in the endpoint.
  ServerConfig ws_config = grpc_config;
  ws_config.endpoint = "wss://127.0.0.1:0/ws";
  rt::JoinSet loops(io.executor());
  auto ws = io.run(start_websocket_server(
      ws_config, [](AcceptedWebSocket) -> asio::awaitable<void> { co_return; }, drain, loops));
  ASSERT_TRUE(ws.has_value()) << ws.error().debug_text();
  const std::string& ws_address = ws->local_address();
  // The port is what follows the last colon: an address ending in ":4711" gives 4711.
  const auto ws_port =
      static_cast<std::uint16_t>(std::stoi(ws_address.substr(ws_address.rfind(':') + 1)));

  net::tls::ClientOptions classical;
  classical.common.groups = {"X25519"};
  // The client trusts the CA of the test's own PKI, so the certificate is not what makes the
  // handshake fail; the group offered is.
  classical.ca_pem = net::testing::read_file(dir.path() / "ca.crt");
  classical.use_system_roots = false;
  auto ctx = net::tls::make_client_context(classical);
  ASSERT_TRUE(ctx.has_value());
  auto handshake = [&](std::uint16_t port) {
    // The coroutine uses its lambda's captures by reference. That holds because io.run blocks
    // until it is done, and the lambda lives until the end of this statement.
    return io.run([&]() -> asio::awaitable<bool> {
      auto tcp = net::make_tcp_connector(io.executor());
      auto target = net::Target::from_uri("https://127.0.0.1:" + std::to_string(port));
      auto stream = co_await tcp->connect(*target);
      // A failed TCP connection also gives false, so the false results alone do not prove a TLS
      // refusal. The warnings checked below do.
      if (!stream) co_return false;
      auto secured = co_await net::tls::tls_connect(std::move(*stream), *ctx, "localhost");
      co_return secured.has_value();
    }());
  };
  log::ScopedCapture capture;
  EXPECT_FALSE(handshake(grpc_server.port()));
  EXPECT_FALSE(handshake(ws_port));
  auto warned = [&](std::string_view message) {
    // The server logs on its own thread, possibly after the client has seen the failure. The
    // outcome of this wait is not used: the lookup after it decides.
    net::testing::eventually([&] { return capture.find(message).has_value(); });
    auto e = capture.find(message);
    return e && e->level == log::Level::Warn &&
           e->field("error").value_or("").find("X25519MLKEM768") != std::string::npos;
  };
  EXPECT_TRUE(warned("tls handshake failed"));
  EXPECT_TRUE(warned("websocket TLS accept error"));
  // Both servers are stopped and waited for while `loops`, `drain` and the I/O thread they run on
  // still exist.
  ws->token().cancel();
  io.run(ws->stopped());
  testing::stop(io, grpc_server);
}

// A server whose certificate comes from files picks up a rotated certificate for the
// connections that follow, while a connection made before keeps working.
TEST(TransportServerCertificates, ARotatedCertificateServesNewConnections) {
  net::testing::IoThread io;
  net::testing::TempDir dir;
  testing::make_pki(dir.path());
  // The server reads copies, so the rotation can replace them and leave the PKI's own files as
  // they were.
  const auto live_crt = dir.path() / "live.crt";
  const auto live_key = dir.path() / "live.key";
  std::filesystem::copy_file(dir.path() / "server.crt", live_crt);
  std::filesystem::copy_file(dir.path() / "server.key", live_key);
  ServerConfig config = testing::tls_server(dir.path());
  config.tls_setting.config.source = config::tls_source::File{live_crt.string(), live_key.string()};
  rt::DrainSignal drain;
  auto s = testing::start(io, config, drain);
  ASSERT_TRUE(s.handle);

  const std::string endpoint = "https://localhost:" + std::to_string(s.port());
  auto first_ca = testing::tls_client(endpoint, dir.path());
  // Same endpoint, different CA: which of the two clients can connect tells which certificate the
  // server is presenting.
  auto other_ca = first_ca;
  other_ca.tls_setting.config.ca_source =
      config::ca_source::File{(dir.path() / "other_ca.crt").string()};
  // Makes a new connection each time, because a certificate is presented only in the handshake.
  // True needs a completed call, not just a connection.
  auto connects = [&](const config::ClientConfig& c) {
    auto ch = io.run(connect_grpc(c, {}));
    if (!ch) return false;
    const bool ok = testing::unary_text(io, *ch, "hi") == "echo:hi";
    io.run(ch->shutdown());
    return ok;
  };
  auto before = io.run(connect_grpc(first_ca, {}));
  ASSERT_TRUE(before.has_value()) << before.error().debug_text();
  // The starting point: the other CA is refused before the rotation, so its success later can only
  // come from the new certificate.
  EXPECT_FALSE(connects(other_ca));

  // The same key certified by the other CA, written aside and renamed into place.
  std::filesystem::copy_file(dir.path() / "other_server.crt", dir.path() / "live.crt.new");
  // A rename within one directory replaces the file in a single step, so the server reads either
  // the old certificate or the whole new one, never a half-written file. The key file stays valid
  // because the key is the same.
  std::filesystem::rename(dir.path() / "live.crt.new", live_crt);
  bool rotated = false;
  // The server takes up the new file in its own time, so this polls: up to 200 tries 25 ms apart,
  // at least 5 s in all before giving up.
  for (int i = 0; i < 200 && !rotated; ++i) {
    rotated = connects(other_ca);
    if (!rotated) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(rotated) << "new connections get the rotated certificate";
  // The old certificate must be gone for new connections, not offered beside the new one.
  EXPECT_FALSE(connects(first_ca));
  EXPECT_EQ(testing::unary_text(io, *before, "still"), "echo:still") << "the older connection";
  io.run(before->shutdown());
  testing::stop(io, s);
}

}  // namespace
}  // namespace parlanx::fabric::transport
