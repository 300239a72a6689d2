// X25519MLKEM768 against a peer no one here wrote: headless Chromium from Debian fetches a page
// from our TLS server on loopback, and the server reports the key-exchange group of every
// handshake (and writes it into the page, which Chromium dumps).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp.h"
#include "net/tls/context.h"
#include "net/tls/tls_stream.h"
#include "net_test_util.h"

namespace parlanx::net {
namespace {

namespace asio = boost::asio;

// The Chromium binary on PATH, or "" when there is none.
std::string find_chromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    for (const char* name : {"chromium", "chromium-browser"}) {
      auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    start = end + 1;
  }
  return {};
}

// The test's HTTPS server, shared by its tasks: what it saw is the key-exchange group of each
// handshake, the error of each failed one, and how many handshakes the browser gave up. Touched
// on the server's thread only.
struct PageServer {
  PageServer(asio::ip::tcp::acceptor a, tls::TlsContext c)
      : acceptor(std::move(a)), ctx(std::move(c)) {}
  asio::ip::tcp::acceptor acceptor;
  tls::TlsContext ctx;
  std::vector<std::string> groups;
  std::vector<std::string> failures;
  int abandoned = 0;
};

// A speculative connection the browser still had in its handshake when it had the page and
// quit: it closes the socket, and the handshake ends with this. On a loaded machine the server's
// side of a handshake is slow enough for that to happen.
constexpr std::string_view kPeerClosedInHandshake =
    "the peer closed the connection during the handshake";

// Answers one connection: the handshake, then one HTTP/1.1 request with a tiny page that names
// the group, then close.
asio::awaitable<void> answer(asio::ip::tcp::socket socket, std::shared_ptr<PageServer> server) {
  auto stream = co_await tls::tls_accept(make_tcp_stream(std::move(socket)), server->ctx);
  if (!stream) {
    const std::string text = stream.error().text();
    if (text.find(kPeerClosedInHandshake) != std::string::npos)
      ++server->abandoned;
    else
      server->failures.push_back(text);
    co_return;
  }
  const std::string group = (*stream)->negotiated_group();
  server->groups.push_back(group);
  std::string request;
  std::vector<std::uint8_t> buf(4096);
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    std::error_code ec;
    std::size_t n = co_await (*stream)->read_some(buf, ec);
    if (ec) co_return;  // a speculative connection that never sent a request
    request.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  const std::string body = "<html><body><p id=\"group\">group=" + group + "</p></body></html>";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::error_code ec;
  co_await (*stream)->write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(response.data()), response.size()), ec);
  co_await (*stream)->shutdown();
}

asio::awaitable<void> serve(std::shared_ptr<PageServer> server) {
  for (;;) {
    boost::system::error_code ec;
    auto socket =
        co_await server->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // closed at the end of the test
    asio::co_spawn(server->acceptor.get_executor(), answer(std::move(socket), server),
                   asio::detached);
  }
}

class TlsPqcChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = find_chromium();
    // The dependencies' script installs it: a missing browser is a failure, never a pass.
    ASSERT_FALSE(chromium_.empty()) << "chromium is not installed (run scripts/install-deps.sh)";
    testing::make_test_pki(dir_.path());
    auto key = tls::CertifiedKey::from_pem(testing::read_file(dir_.path() / "server.crt"),
                                           testing::read_file(dir_.path() / "server.key"));
    ASSERT_TRUE(key.has_value()) << key.error().text();
    key_ = *key;
  }

  struct Fetched {
    std::string page;                 // the page as Chromium dumped it
    std::vector<std::string> groups;  // the server's view of each handshake
    std::vector<std::string> failures;
  };

  // Serves with `options` and lets Chromium fetch the page once.
  Fetched fetch_with_chromium(const tls::ServerOptions& options) {
    auto ctx = tls::make_server_context(options);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().text();
    auto listener = bind_listener(io_.executor(), "127.0.0.1:0");
    EXPECT_TRUE(listener.has_value());
    if (!ctx || !listener) return {};
    const std::string url =
        "https://127.0.0.1:" + std::to_string(listener->local_endpoint().port()) + "/";
    auto server = std::make_shared<PageServer>(std::move(*listener), std::move(*ctx));
    asio::co_spawn(io_.io(), serve(server), asio::detached);

    // Chromium's own diagnostics go to /dev/null; the page comes on standard output.
    const std::string profile = (dir_.path() / "profile").string();
    test_support::Process browser(
        {"/bin/sh", "-c",
         "exec \"$0\" --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage "
         "--no-first-run --disable-extensions --disable-background-networking "
         "--ignore-certificate-errors --user-data-dir=\"$1\" --dump-dom \"$2\" 2>/dev/null",
         chromium_, profile, url},
        dir_.path());
    Fetched out;
    out.page = browser.rest();
    EXPECT_EQ(browser.finish(), 0);
    // On the server's thread: stop accepting and read what it saw.
    io_.run([&]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      server->acceptor.close(ec);
      out.groups = server->groups;
      out.failures = server->failures;
      co_return;
    }());
    return out;
  }

  std::string chromium_;
  testing::TempDir dir_;
  testing::IoThread io_;
  std::shared_ptr<const tls::CertifiedKey> key_;
};

TEST_F(TlsPqcChromiumTest, NegotiatesX25519MlKem768) {
  const struct {
    const char* name;
    std::vector<std::string> groups;
    bool enforce_pqc;
    std::string group;  // what the server must report for every handshake
  } kCases[] = {
      {"server by default", {}, false, "X25519MLKEM768"},
      {"server enforces pqc", {}, true, "X25519MLKEM768"},
      // The control: a server without the group is answered with x25519.
      {"server without the group", {"X25519"}, false, "x25519"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tls::ServerOptions options;
    options.certs = tls::static_certs(key_);
    options.common.groups = c.groups;
    options.common.enforce_pqc = c.enforce_pqc;
    const Fetched got = fetch_with_chromium(options);
    EXPECT_NE(got.page.find("group=" + c.group), std::string::npos) << got.page;
    ASSERT_FALSE(got.groups.empty());
    for (const auto& g : got.groups) EXPECT_EQ(g, c.group);
    for (const auto& f : got.failures) ADD_FAILURE() << "handshake failed: " << f;
  }
}

}  // namespace
}  // namespace parlanx::net
