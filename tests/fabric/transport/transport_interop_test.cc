// The fabric transport against peers no one here wrote: @grpc/grpc-js (interop/grpc) as the
// server of our client and as the client of a fabric server built from settings (what it makes
// of the raw 401 and 403 answers); Debian's tinyproxy (HTTP/1.0 answers), squid (HTTP/1.1,
// Basic proxy authorisation) and stunnel in front of tinyproxy (an https proxy) for the tunnel;
// openssl s_server for a peer without the post-quantum group, headless Chromium for one with it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "common/json/document.h"
#include "echo_service.h"
#include "fabric/transport/ws_client.h"
#include "fabric/transport/ws_server.h"
#include "log/capture.h"
#include "net_test_util.h"
#include "support/process.h"
#include "transport_test_util.h"
#include "verifier_test_util.h"

namespace parlanx::fabric::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Kind = ConfigError::Kind;

// Built from the source directory, so the scripts are found whatever directory the test binary is
// started in.
const std::filesystem::path kGrpcPeers =
    std::filesystem::path(PARLANX_SOURCE_DIR) / "interop" / "grpc";

// A free port for a peer that must be told its port before it starts. It is found by binding it,
// and drawn from below the range the system hands out for port 0, so that a listener another test
// binds to port 0 meanwhile cannot take it before the peer binds it.
std::uint16_t free_port() {
  unsigned low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  asio::io_context io;
  if (low > 2048) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> below(low > 9216 ? low - 8192 : 1024, low - 1);
    for (int i = 0; i < 100; ++i) {
      const auto port = static_cast<std::uint16_t>(below(pick));
      tcp::acceptor a(io);
      boost::system::error_code ec;
      a.open(tcp::v4(), ec);
      if (!ec) a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return port;
    }
  }
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Waits until something accepts on the port (a peer process starting up), at most 10 s.
bool wait_listening(std::uint16_t port) {
  asio::io_context io;
  // 200 attempts with a pause of 50 ms after each failure make the 10 s.
  for (int i = 0; i < 200; ++i) {
    // Each attempt needs a fresh socket after a refused connect. The one that succeeds is closed
    // at once, so the peer sees a first connection that carries no data and must go on accepting
    // after it.
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Lets a test skip, not fail, on a machine without the program.
bool have(const char* program) {
  return test_support::on_path(program);
}

// The directory is shared by the suite, while io_ and drain_ are new for each test, as gtest
// builds a fixture object per test. Peer processes are locals of the test bodies and are gone
// before io_ is destroyed.
class TransportInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new net::testing::TempDir();
    // Sets mode 0755. A peer such as squid, when started as root, goes on under a user of its own,
    // who must still be able to enter this directory and read its configuration there.
    std::filesystem::permissions(
        dir_->path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec);
    testing::make_pki(dir_->path());
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path pki() { return dir_->path(); }

  // A peer process listening on `port` once started; fails the test when it never does.
  std::unique_ptr<test_support::Process> start_peer(std::vector<std::string> argv,
                                                    std::uint16_t port) {
    auto child = std::make_unique<test_support::Process>(argv, pki());
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // child is returned even when it did not start, and the failure is already recorded.
    EXPECT_GT(child->pid(), 0) << argv[0];
    EXPECT_TRUE(wait_listening(port)) << argv[0] << " did not start";
    return child;
  }
  std::unique_ptr<test_support::Process> tinyproxy(std::uint16_t port) {
    // The port is part of the name, so two proxies in the shared directory do not overwrite each
    // other's configuration.
    auto conf = pki() / ("tinyproxy-" + std::to_string(port) + ".conf");
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                        << "MaxClients 20\nLogLevel Critical\n";
    // With -d tinyproxy stays in the foreground, so the process held here is the proxy itself and
    // not a parent that has already left.
    return start_peer({"tinyproxy", "-d", "-c", conf.string()}, port);
  }
  std::unique_ptr<test_support::Process> squid(std::uint16_t port) {
    const std::string d = pki().string();
    // Writes the user "pu" with the hash of "pp" in the form that squid's basic_ncsa_auth helper
    // reads. The file is made readable to others because the helper may run as another user.
    EXPECT_EQ(test_support::run_shell("printf 'pu:%s\\n' \"$(openssl passwd -apr1 pp)\" > " + d +
                                      "/squid.passwd && chmod 644 " + d + "/squid.passwd")
                  .status,
              0);
    auto conf = pki() / "squid.conf";
    // Squid takes the first http_access rule that matches: a request with valid credentials is
    // allowed, and what is left falls to "deny all". A shutdown lifetime of zero keeps it from
    // lingering over open connections when it is stopped.
    std::ofstream(conf)
        << "http_port 127.0.0.1:" << port << "\npid_filename " << d << "/squid.pid\ncache_log " << d
        << "/squid.log\naccess_log none\n"
        << "cache deny all\ncoredump_dir " << d << "\npinger_enable off\n"
        << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << d
        << "/squid.passwd\nauth_param basic realm test\n"
        << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n"
        << "http_access deny all\nshutdown_lifetime 0 seconds\ndebug_options ALL,0\n";
    return start_peer({"squid", "-N", "-f", conf.string()}, port);
  }
  std::unique_ptr<test_support::Process> stunnel(std::uint16_t port, std::uint16_t to) {
    // stunnel ends the TLS on `port` and hands the plain bytes to `to`, which turns an ordinary
    // http proxy into an https one. The empty pid setting means that no pid file is written.
    auto conf = pki() / "stunnel.conf";
    std::ofstream(conf) << "foreground = yes\npid =\ndebug = 3\n[proxy]\naccept = 127.0.0.1:"
                        << port << "\nconnect = 127.0.0.1:" << to
                        << "\ncert = " << (pki() / "server.crt").string()
                        << "\nkey = " << (pki() / "server.key").string() << "\n";
    return start_peer({"stunnel4", conf.string()}, port);
  }
  // A grpc-js server of the echo service: its port, the process in `child`.
  std::uint16_t grpc_js_server(std::unique_ptr<test_support::Process>& child, bool tls) {
    std::vector<std::string> argv{"node", (kGrpcPeers / "server.mjs").string()};
    if (tls) argv.insert(argv.end(), {"--tls", pki().string()});
    child = std::make_unique<test_support::Process>(argv, kGrpcPeers);
    // The peer chooses its own port and prints it once it listens, so reading this line also waits
    // for the start and wait_listening is not needed.
    auto line = child->next_line();
    if (!line || !line->starts_with("LISTENING ")) {
      ADD_FAILURE() << "grpc-js server did not start";
      return 0;
    }
    // "LISTENING " is ten characters long, so "LISTENING 50051" gives 50051. The 0 returned above
    // on failure is what the caller's ASSERT_TRUE catches.
    return static_cast<std::uint16_t>(std::stoi(line->substr(10)));
  }
  // Gives one text for both outcomes, the echoed answer or the debug text of the failed
  // connection, so a table can compare it directly. The channel is shut down before returning,
  // which keeps the cases independent of each other.
  std::string round_trip(const config::ClientConfig& c) {
    auto ch = io_.run(connect_grpc(c, {}));
    if (!ch) return ch.error().debug_text();
    std::string out = testing::unary_text(io_, *ch, "hi");
    io_.run(ch->shutdown());
    return out;
  }

  static inline net::testing::TempDir* dir_ = nullptr;
  net::testing::IoThread io_;
  rt::DrainSignal drain_;
};

TEST_F(TransportInterop, OurClientToGrpcJsDirectlyAndThroughEveryProxy) {
  // Checked before any peer is started, so a skipped run leaves no processes behind.
  for (const char* p : {"node", "tinyproxy", "squid", "stunnel4"}) {
    if (!have(p)) GTEST_SKIP() << p << " is not installed";
  }
  std::unique_ptr<test_support::Process> plain_peer, tls_peer;
  const auto plain_port = grpc_js_server(plain_peer, false);
  const auto tls_port = grpc_js_server(tls_peer, true);
  ASSERT_TRUE(plain_port && tls_port);
  const auto tiny_port = free_port();
  auto tiny = tinyproxy(tiny_port);
  const auto squid_port = free_port();
  auto sq = squid(squid_port);
  const auto https_port = free_port();
  // The https proxy is a chain: our client speaks TLS to stunnel, which passes the tunnel request
  // on to the tinyproxy started above.
  auto tunnel = stunnel(https_port, tiny_port);

  auto plain = [&] {
    return testing::plain_client("http://127.0.0.1:" + std::to_string(plain_port));
  };
  auto tls = [&] {
    return testing::tls_client("https://localhost:" + std::to_string(tls_port), pki());
  };
  // Takes the configuration by value, so the same base can be sent through several proxies.
  auto via = [&](config::ClientConfig c, const std::string& proxy) {
    c.proxy.url = proxy;
    return c;
  };
  const std::string tiny_url = "http://127.0.0.1:" + std::to_string(tiny_port);
  const std::string squid_url = "http://127.0.0.1:" + std::to_string(squid_port);
  auto with_squid_credentials = [&](config::ClientConfig c, const char* password) {
    c = via(std::move(c), squid_url);
    c.proxy.username = "pu";
    c.proxy.password = password;
    return c;
  };
  auto via_https_proxy = [&](config::ClientConfig c) {
    c = via(std::move(c), "https://localhost:" + std::to_string(https_port));
    // The connection to the proxy has TLS settings of its own, separate from those for the
    // endpoint. stunnel shows a certificate of the test PKI, so its CA has to be named here even
    // when the traffic inside is clear text.
    c.proxy.tls_setting.config.ca_source = config::ca_source::File{(pki() / "ca.crt").string()};
    c.proxy.tls_setting.config.include_system_ca_certs_pool = false;
    return c;
  };
  // The two failing squid rows use the same proxy and the same server as the passing ones and
  // differ in their credentials alone, so their failure comes from the proxy's refusal.
  const struct {
    const char* name;
    config::ClientConfig config;
    bool ok;
  } kCases[] = {
      {"direct, clear text", plain(), true},
      {"direct, TLS", tls(), true},
      {"tinyproxy, clear text", via(plain(), tiny_url), true},
      {"tinyproxy, TLS", via(tls(), tiny_url), true},
      {"squid with proxy credentials, clear text", with_squid_credentials(plain(), "pp"), true},
      {"squid with proxy credentials, TLS", with_squid_credentials(tls(), "pp"), true},
      {"squid with a wrong password", with_squid_credentials(plain(), "nope"), false},
      {"squid without credentials", via(plain(), squid_url), false},
      {"an https proxy, clear text inside", via_https_proxy(plain()), true},
      {"an https proxy, TLS inside TLS", via_https_proxy(tls()), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = round_trip(c.config);
    if (c.ok) {
      EXPECT_EQ(got, "echo:hi");
    } else {
      EXPECT_TRUE(got.starts_with("TransportError")) << got;
    }
  }
}

TEST_F(TransportInterop, GrpcJsAgainstAServerFromSettings) {
  if (!have("node")) GTEST_SKIP() << "node is not installed";
  ServerConfig sc = testing::tls_server(pki());
  config::jwt::Config j;
  // The server holds a key for checking tokens. The test signs with an HMAC key made from the same
  // text, and the "wrongly_signed" case uses a different one.
  j.key = config::jwt_key::Decoding{
      auth::testing::inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "server-secret")};
  j.claims.audience = std::vector<std::string>{"fabric"};
  // The policy is applied on top of the token checks: bob's token is properly signed, current and
  // meant for this audience, yet no rule allows him. That is the difference between 403 and 401.
  j.policy = config::PolicySource{config::PolicySource::Kind::Rego,
                                  "package kova.auth\n"
                                  "allow if input.claims.sub == \"alice\"\n"};
  sc.auth = j;
  auto s = testing::start(io_, sc, drain_);
  ASSERT_TRUE(s.handle);

  const auto key = auth::testing::hmac_key("server-secret");
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto bearer = [&](const nlohmann::json& claims, const crypto::jose::EncodingKey& k) {
    return "Bearer " + auth::testing::mint(claims, k);
  };
  auto cases = pki() / "auth_cases.txt";
  // One case per line, its name and then the header value. The expiry times lie 600 seconds either
  // side of now, so a slow run cannot turn the valid token into an expired one.
  std::ofstream(cases) << "valid "
                       << bearer({{"sub", "alice"}, {"aud", "fabric"}, {"exp", now + 600}}, key)
                       << "\n"
                       << "expired "
                       << bearer({{"sub", "alice"}, {"aud", "fabric"}, {"exp", now - 600}}, key)
                       << "\n"
                       << "wrongly_signed "
                       << bearer({{"sub", "alice"}, {"aud", "fabric"}, {"exp", now + 600}},
                                 auth::testing::hmac_key("another"))
                       << "\n"
                       << "wrong_audience "
                       << bearer({{"sub", "alice"}, {"aud", "other"}, {"exp", now + 600}}, key)
                       << "\n"
                       << "none -\n"
                       << "refused "
                       << bearer({{"sub", "bob"}, {"aud", "fabric"}, {"exp", now + 600}}, key)
                       << "\n";
  test_support::Process peer(
      {"node", (kGrpcPeers / "auth_client.mjs").string(), "--target",
       "localhost:" + std::to_string(s.port()), "--cases", cases.string(), "--tls", pki().string()},
      kGrpcPeers);
  // Reads the output to its end first; finish() then has just the exit status left to collect.
  std::string out = peer.rest();
  // grpc-js reports the raw 401 as UNAUTHENTICATED (16) and the raw 403 as PERMISSION_DENIED (7).
  EXPECT_EQ(out,
            "CODE valid 0\nCODE expired 16\nCODE wrongly_signed 16\nCODE wrong_audience 16\n"
            "CODE none 16\nCODE refused 7\nDONE\n");
  EXPECT_EQ(peer.finish(), 0);
  testing::stop(io_, s);
}

TEST_F(TransportInterop, EnforcePqcNeverDowngrades) {
  // Our client and our server both under enforce_pqc: the hybrid group is negotiated.
  ServerConfig sc = testing::tls_server(pki());
  // Both sides get the demand and an explicit TLS 1.3, since the loaders refuse enforce_pqc
  // together with TLS 1.2.
  sc.tls_setting.config.enforce_pqc = true;
  sc.tls_setting.config.tls_version = "tls1.3";
  auto s = testing::start(io_, sc, drain_);
  ASSERT_TRUE(s.handle);
  auto c = testing::tls_client("https://localhost:" + std::to_string(s.port()), pki());
  c.tls_setting.config.enforce_pqc = true;
  c.tls_setting.config.tls_version = "tls1.3";
  EXPECT_EQ(round_trip(c), "echo:hi");
  testing::stop(io_, s);

  // Headless Chromium (a peer no one here wrote) against the same kind of server: the server
  // reports the hybrid group for every handshake.
  if (have("chromium")) {
    auto page = testing::start(io_, sc, drain_);
    ASSERT_TRUE(page.handle);
    // Started after our own client's round trip, so that handshake is not counted among the
    // browser's.
    log::ScopedCapture capture;
    const std::string profile = (pki() / "chromium-profile").string();
    // The shell gives the first argument after the script to $0 and the next to $1, so the profile
    // path and the address need no quoting of their own. Because of exec, the shell is replaced by
    // timeout and browser.pid() is the pid of timeout, which ends the browser after 60 s, and by
    // force 5 s later, should the test not do so.
    test_support::Process browser(
        {"/bin/sh", "-c",
         "exec timeout -k 5 60 chromium --headless=new --timeout=5000 --no-sandbox --disable-gpu "
         "--disable-dev-shm-usage "
         "--no-first-run --disable-extensions --disable-background-networking "
         "--ignore-certificate-errors --user-data-dir=\"$0\" --dump-dom \"$1\" 2>/dev/null",
         profile, "https://127.0.0.1:" + std::to_string(page.port()) + "/"},
        pki());
    // Once the server has seen a handshake, the browser has done its part (what it makes of a
    // gRPC server's answer to a page request does not matter here): it is stopped.
    for (int i = 0; i < 600 && !capture.find("tls handshake complete"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above lasts at most 600 times 50 ms, 30 s, well within the limit of 60 s. The
    // signal goes to timeout, which passes it on to the browser.
    kill(browser.pid(), SIGTERM);
    browser.rest();
    browser.finish();
    testing::stop(io_, page);
    std::size_t handshakes = 0;
    for (const auto& e : capture.events()) {
      if (e.message != "tls handshake complete") continue;
      ++handshakes;
      // The hybrid of X25519 and ML-KEM-768. A browser handshake that fell back to a classical
      // group would fail here.
      EXPECT_EQ(e.field("group"), std::optional<std::string>("X25519MLKEM768"));
    }
    // A browser may open more than one connection, hence "at least". Without this check a browser
    // that never connected would pass, as the loop above would have nothing to look at.
    EXPECT_GE(handshakes, 1u);
  }

  // A peer offering X25519 alone: the connection fails, it is never made without the group.
  if (!have("openssl")) GTEST_SKIP() << "openssl is not installed";
  const auto port = free_port();
  // The server's certificate comes from the same PKI and it speaks TLS 1.3 and h2, so the missing
  // group is what sets it apart from the server that the client accepted above.
  auto peer =
      start_peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                  (pki() / "server.crt").string(), "-key", (pki() / "server.key").string(),
                  "-groups", "X25519", "-tls1_3", "-alpn", "h2", "-quiet"},
                 port);
  // The same settings as in the successful round trip, with enforce_pqc still on; the endpoint
  // alone changes.
  c.endpoint = "https://localhost:" + std::to_string(port);
  std::string got = round_trip(c);
  // The "tls error" part matters: a refused TCP connection would also be a TransportError, but
  // would say nothing about the group.
  EXPECT_TRUE(got.starts_with("TransportError(\"tls error")) << got;
}

}  // namespace
}  // namespace parlanx::fabric::transport

// ---- WebSocket -----------------------------------------------------------------------------

namespace parlanx::fabric::transport {
namespace {

const std::filesystem::path kWsPeers = std::filesystem::path(PARLANX_SOURCE_DIR) / "interop" / "ws";

// The accept handler the ws client expects: every message echoed with its type, "ping-me"
// answered with a ping "srv", "close-me:<code>:<reason>" with that close.
asio::awaitable<void> ws_peer_session(AcceptedWebSocket a) {
  // The accepted socket is a by-value parameter and lives in the coroutine frame, so the session
  // does not depend on the handler that spawned it. The loop ends when a read or an echo fails.
  for (;;) {
    auto reading = a.socket.read();
    auto m = co_await std::move(reading);
    if (!m) {
      // At the end of the stream nobody is left to answer a close, so the connection is dropped.
      // After other errors the loop just ends and finished() is awaited below.
      if (m.error().is<net::ws::WsError::EndOfStream>()) a.socket.abort();
      break;
    }
    // Commands are recognised in text messages alone; a binary message with the same bytes is
    // echoed.
    if (m->type == net::ws::MessageType::Text && m->data == "ping-me") {
      auto pinging = a.socket.ping("srv");
      co_await std::move(pinging);
    } else if (m->type == net::ws::MessageType::Text && m->data.starts_with("close-me:")) {
      // "close-me:" has nine characters. From "close-me:4001:done" rest is "4001:done", the colon
      // is at index 4, and the close carries code 4001 and reason "done". The loop then reads on
      // until a read reports that the connection is over.
      auto rest = m->data.substr(9);
      auto colon = rest.find(':');
      auto closing = a.socket.close(static_cast<std::uint16_t>(std::stoi(rest.substr(0, colon))),
                                    rest.substr(colon + 1));
      co_await std::move(closing);
    } else {
      auto sending = a.socket.send(m->type, std::move(m->data));
      auto sent = co_await std::move(sending);
      if (!sent) break;
    }
  }
  // Awaited before the coroutine returns, because returning destroys the socket.
  auto finishing = a.socket.finished();
  co_await std::move(finishing);
}

WebSocketAcceptHandler ws_peer_handler(asio::any_io_executor ex) {
  return [ex](AcceptedWebSocket a) -> asio::awaitable<void> {
    // The session runs on its own and the handler returns at once, so a long connection does not
    // hold up whoever awaits the handler. The executor must outlive the sessions.
    asio::co_spawn(ex, ws_peer_session(std::move(a)), asio::detached);
    co_return;
  };
}

// Connects with `c`, then runs `script` (sent text, expected text answer) and closes.
asio::awaitable<std::string> ws_client_script(
    config::ClientConfig c, std::vector<std::pair<std::string, std::string>> script) {
  ConnectOptions o;
  o.websocket_attempt = websocket_handshake_attempt;
  auto connecting = connect_websocket(c, std::move(o));
  auto ch = co_await std::move(connecting);
  // A failed connection is returned as text like the other outcomes, so the caller sees the cause
  // in its assertion message.
  if (!ch) co_return common::error_chain(ch.error());
  auto ws = (*ch)->take();
  std::string out;
  // An empty text to send means just read, for a server that speaks first. An empty expected
  // answer means record what came instead of comparing it. A mismatch is noted in the result and
  // the script goes on, so the result is exactly "done" when nothing was recorded and all answers
  // matched.
  for (auto& [send, want] : script) {
    if (!send.empty()) {
      auto sending = ws->send_text(send);
      co_await std::move(sending);
    }
    auto reading = ws->read();
    auto m = co_await std::move(reading);
    // Leaves without the final "done", which makes the callers' checks fail and shows how far the
    // script came.
    if (!m) co_return out + "read: " + m.error().text();
    if (!want.empty() && m->data != want) out += "got " + m->data + " for " + send + "; ";
    if (want.empty()) out += m->data + "; ";  // recorded as it came
  }
  // 4003 lies in the range from 4000 to 4999 that WebSocket leaves to applications, so the peer
  // cannot confuse it with a code of the protocol.
  auto closing = ws->close(4003, "bye");
  co_await std::move(closing);
  // Reads on after our close so that the peer's side of the closing handshake can arrive; the
  // result itself is of no interest.
  auto ending = ws->read();
  co_await std::move(ending);
  auto finishing = ws->finished();
  co_await std::move(finishing);
  co_return out + "done";
}

TEST_F(TransportInterop, WebSocketWithWsPeersAndThroughAProxy) {
  for (const char* p : {"node", "tinyproxy"})
    if (!have(p)) GTEST_SKIP() << p << " is not installed";
  net::testing::IoThread io;
  rt::DrainSignal drain;
  ServerConfig sc = testing::plain_server();
  // Port 0 again; the real address is taken from the handle once the server runs.
  sc.endpoint = "ws://127.0.0.1:0/echo";
  config::jwt::Config j;
  j.key = config::jwt_key::Decoding{
      auth::testing::inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "ws-secret")};
  j.claims.audience = std::vector<std::string>{"fabric"};
  // No policy is set this time, so a valid token is enough and its subject does not matter: "node"
  // and "client" are both let in below.
  sc.auth = j;
  rt::JoinSet loops(io.executor());
  WebSocketServerOptions o;
  o.max_message_size = 2 * 1024 * 1024;
  o.max_first_message_size = 0;  // an echo server: a client may open with its largest message
  auto h = io.run(start_websocket_server(sc, ws_peer_handler(io.executor()), drain, loops, o));
  ASSERT_TRUE(h.has_value()) << h.error().debug_text();
  const std::string token =
      auth::testing::mint({{"sub", "node"},
                           {"aud", "fabric"},
                           {"exp", static_cast<std::int64_t>(std::time(nullptr)) + 600}},
                          auth::testing::hmac_key("ws-secret"));
  const std::string url = "ws://" + h->local_address() + "/echo";

  // The ws client against our server, with the token in the header and in the query.
  for (bool query : {false, true}) {
    // The two runs differ in how the token travels, in the header or in the address, and must pass
    // the same steps.
    SCOPED_TRACE(query ? "query token" : "header token");
    std::vector<std::string> argv{"node", "client.mjs", "--url", url, "--token", token};
    if (query) argv.insert(argv.end(), {"--query", "1"});
    test_support::Process peer(argv, kWsPeers);
    const std::string out = peer.rest();
    // The exit status is checked as well as the named steps, with the peer's output as the
    // message.
    EXPECT_EQ(peer.finish(), 0) << out;
    net::testing::expect_passed(
        out, {"unauthorized", "text", "binary", "fragmented", "large", "clientPing", "serverPing",
              "tooBig", "invalidUtf8", "serverCloses", "clientCloses"});
  }

  // Our client to our server through tinyproxy, the token from its settings.
  const auto tiny_port = free_port();
  auto tiny = tinyproxy(tiny_port);
  auto c = testing::plain_client(url);
  config::jwt::Config signer;
  // This client is given the signing key, not a finished token, and makes its own from the claims
  // below. The secret and the audience must match the server's.
  signer.key = config::jwt_key::Encoding{
      auth::testing::inline_key(config::Algorithm::HS256, config::KeyFormat::Pem, "ws-secret")};
  signer.claims.audience = std::vector<std::string>{"fabric"};
  signer.claims.subject = "client";
  c.auth = signer;
  c.proxy.url = "http://127.0.0.1:" + std::to_string(tiny_port);
  // Exactly "done" means that both messages came back unchanged through the proxy.
  EXPECT_EQ(io.run(ws_client_script(c, {{"hello", "hello"}, {"x", "x"}})), "done");

  // Our client against the ws server: what it saw of our request, a fragmented message, a pong.
  test_support::Process server({"node", "server.mjs"}, kWsPeers);
  auto line = server.next_line();
  ASSERT_TRUE(line && line->starts_with("LISTENING ")) << line.value_or("no output");
  auto to_node = testing::plain_client("ws://127.0.0.1:" + line->substr(10) + "/node?x=1");
  to_node.headers = {{"X-Trace", "t1"}};
  // The first pair sends nothing and records the server's opening message, which describes our
  // request. "fragment-me" comes back in pieces that must be joined to "frag-ment". For "ping-me"
  // the server pings with "srv" and reports the pong, which shows that our client answers with the
  // same payload.
  auto out = io.run(
      ws_client_script(to_node, {{"", ""}, {"fragment-me", "frag-ment"}, {"ping-me", "pong:srv"}}));
  EXPECT_NE(out.find("\"url\":\"/node?x=1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"user-agent\":\"kova-websocket/0.16.1\""), std::string::npos) << out;
  // The name was set as "X-Trace"; node gives header names in lower case.
  EXPECT_NE(out.find("\"x-trace\":\"t1\""), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("done")) << out;
  // Printed by the peer itself, so it shows that the code and reason of our close really arrived.
  EXPECT_EQ(server.next_line(), "CLOSED 4003 bye");

  // Cancel first, then wait: stopped() is what tells that the server has ended, and it must do so
  // before loops, drain and io are destroyed at the end of the test.
  h->token().cancel();
  io.run(h->stopped());
}

}  // namespace
}  // namespace parlanx::fabric::transport
