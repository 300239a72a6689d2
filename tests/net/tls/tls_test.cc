// TLS contexts and handshakes over loopback TCP: version pinning, suites and groups, trust,
// client certificates and certificate reload through the resolver.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp.h"
#include "net/tls/context.h"
#include "net/tls/tls_stream.h"
#include "net_test_util.h"

namespace parlanx::net {
namespace {

namespace asio = boost::asio;
using tls::TlsVersion;

// Builds TLS server and client contexts from option structs and checks what a handshake between
// them agrees on or how it is refused. The fixture writes a test PKI to a temporary directory,
// hands out server and client options that work together, and runs both ends of a handshake as
// coroutines on its I/O thread. A test typically changes a few option fields, makes the two
// contexts and inspects the results of both ends. Where an outside view is needed, the peer is the
// openssl tool in a child process, or raw SSL objects joined in memory.
class NetTlsTest : public ::testing::Test {
 protected:
  // The PKI must be on disk before anything is read from it. A failed ASSERT here keeps the test
  // body from running, so the tests can use key_ without checking it.
  void SetUp() override {
    testing::make_test_pki(dir_.path());
    ca_ = testing::read_file(dir_.path() / "ca.crt");
    other_ca_ = testing::read_file(dir_.path() / "other_ca.crt");
    auto key = load("server.crt");
    ASSERT_TRUE(key.has_value()) << key.error().text();
    key_ = *key;
  }
  // Whatever certificate is named, the key is server.key, and from_pem refuses a pair that does
  // not match. Only certificates issued for that key can be loaded this way.
  std::expected<std::shared_ptr<const tls::CertifiedKey>, NetError> load(const char* cert) {
    return tls::CertifiedKey::from_pem(testing::read_file(dir_.path() / cert),
                                       testing::read_file(dir_.path() / "server.key"));
  }
  // Version, suites and groups stay at their defaults, so a test that sets one of them changes
  // nothing else.
  tls::ServerOptions server_options() {
    tls::ServerOptions o;
    o.certs = tls::static_certs(key_);
    return o;
  }
  // With the system roots off, the test CA is the only trust anchor, and the machine's own
  // certificate store cannot change an outcome.
  tls::ClientOptions client_options() {
    tls::ClientOptions o;
    o.ca_pem = ca_;
    o.use_system_roots = false;
    return o;
  }

  // Both results are kept because the two ends can disagree: in TLS 1.3 a client may finish before
  // the server has judged its certificate.
  struct Outcome {
    std::expected<std::unique_ptr<ByteStream>, NetError> client;
    std::expected<std::unique_ptr<ByteStream>, NetError> server;
  };
  // One handshake over a fresh loopback connection.
  Outcome handshake(const tls::TlsContext& server, const tls::TlsContext& client,
                    std::string name = "localhost") {
    // The coroutine reaches its captures through this lambda object, so the lambda must stay alive
    // until run has returned the outcome.
    auto body = [&]() -> asio::awaitable<Outcome> {
      auto ex = co_await asio::this_coro::executor;
      // Port 0 lets the system choose a free port, which the client then reads back from the
      // listener.
      auto listener = bind_listener(ex, "127.0.0.1:0");
      asio::ip::tcp::socket c(ex);
      // The connect can finish before accept is called, because the system queues the connection
      // on the listening socket. Running the two one after the other therefore does not deadlock.
      co_await c.async_connect(listener->local_endpoint(), asio::use_awaitable);
      auto s = co_await listener->async_accept(asio::use_awaitable);
      using namespace asio::experimental::awaitable_operators;
      // The two ends must run together, since each waits for messages from the other. A refused
      // handshake comes back as a value and not as an exception, so a failure at one end does not
      // cancel the other before it has its own error.
      auto both = co_await (tls::tls_accept(make_tcp_stream(std::move(s)), server) &&
                            tls::tls_connect(make_tcp_stream(std::move(c)), client, name));
      // The tuple follows the order of the operands, accept first and connect second, while
      // Outcome holds the client first; hence the crossed indices.
      Outcome out{std::move(std::get<1>(both)), std::move(std::get<0>(both))};
      co_return out;
    };
    return io_.run(body());
  }

  testing::TempDir dir_;
  testing::IoThread io_;
  std::string ca_, other_ca_;
  // Made from server.crt and server.key. It is the server's identity by default, and one test also
  // presents it as a client certificate.
  std::shared_ptr<const tls::CertifiedKey> key_;
};

TEST_F(NetTlsTest, VersionPinning) {
  const struct {
    const char* name;
    // A nullopt pins nothing. The last row uses it to show that an open client goes down to TLS
    // 1.2 when the server speaks nothing newer.
    std::optional<TlsVersion> server, client;
    bool ok;
  } kCases[] = {
      {"both 1.3", TlsVersion::Tls13, TlsVersion::Tls13, true},
      {"both 1.2", TlsVersion::Tls12, TlsVersion::Tls12, true},
      {"server 1.3, client 1.2", TlsVersion::Tls13, TlsVersion::Tls12, false},
      {"server 1.2, client 1.3", TlsVersion::Tls12, TlsVersion::Tls13, false},
      {"unpinned client meets a 1.2 server", TlsVersion::Tls12, std::nullopt, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto so = server_options();
    so.common.version = c.server;
    auto co = client_options();
    co.common.version = c.client;
    auto s = tls::make_server_context(so);
    auto cl = tls::make_client_context(co);
    ASSERT_TRUE(s && cl);
    auto out = handshake(*s, *cl);
    // error() may be read only when there is no value, so the message is chosen by a condition.
    EXPECT_EQ(out.client.has_value(), c.ok) << (out.client ? "" : out.client.error().text());
    if (!c.ok) {
      // A version mismatch must be reported as a TLS error, not as a plain connection error.
      EXPECT_TRUE(out.client.error().is_tls());
    }
  }
}

TEST_F(NetTlsTest, CarriesDataBothWaysAtOnceThenEnds) {
  // Each side writes in pieces of one size while it reads all the other sends: pieces beyond
  // the session's buffers, record-sized ones and tiny ones. Every byte arrives in order, and a
  // shutdown reads as the end of the stream on the other side.
  const struct {
    // A TLS record carries at most 16384 bytes of plaintext, so a piece of 16 * 1024 + 1 needs a
    // second record for its last byte. The first row sends 3 MiB each way, and the third sends
    // 3000 single bytes.
    std::size_t piece_len, num_pieces;
  } kCases[] = {{1 << 20, 3}, {16 * 1024 + 1, 20}, {1, 3000}, {700, 500}};
  auto s = tls::make_server_context(server_options());
  auto c = tls::make_client_context(client_options());
  ASSERT_TRUE(s && c);
  for (const auto& cs : kCases) {
    SCOPED_TRACE(cs.piece_len);
    // Each case needs its own connection, because the shutdown at the end of send finishes the
    // session. The contexts are reused.
    auto out = handshake(*s, *c);
    ASSERT_TRUE(out.client && out.server);
    std::vector<std::uint8_t> sent(cs.piece_len * cs.num_pieces);
    // The first term alone repeats every 256 bytes; the second shifts it as the position grows.
    // Index 0 gives 0, while index 256 gives 33536 + 1, which is 1 as a byte. Data lost or moved
    // by a whole 256 bytes therefore still shows.
    for (std::size_t i = 0; i < sent.size(); ++i)
      sent[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
    struct Got {
      std::vector<std::uint8_t> bytes;
      std::error_code end;
    };
    // The buffer is an exact multiple of piece_len, so each subspan stays inside it, the last one
    // included. The first error ends the loop.
    auto send = [&](ByteStream& st) -> asio::awaitable<std::error_code> {
      std::error_code ec;
      for (std::size_t at = 0; at < sent.size() && !ec; at += cs.piece_len) {
        co_await st.write_all(std::span<const std::uint8_t>(sent).subspan(at, cs.piece_len), ec);
      }
      // This ends only the sending direction as far as the test is concerned: receive may still be
      // reading from the same stream, and must get all the peer has yet to send.
      if (!ec) co_await st.shutdown();
      co_return ec;
    };
    // Reads until an error comes; the end of the stream counts as one and is the expected way out.
    // The 5000-byte buffer is smaller than a full record, so the rest of a record must be kept for
    // the next read.
    auto receive = [&](ByteStream& st) -> asio::awaitable<Got> {
      Got got;
      std::vector<std::uint8_t> buf(5000);
      for (;;) {
        std::size_t n = co_await st.read_some(buf, got.end);
        if (got.end) co_return got;
        got.bytes.insert(got.bytes.end(), buf.begin(), buf.begin() + static_cast<long>(n));
      }
    };
    auto both = [&]() -> asio::awaitable<std::tuple<std::error_code, std::error_code, Got, Got>> {
      using namespace asio::experimental::awaitable_operators;
      // All four run at once. If both sides wrote everything before reading, the 3 MiB in each
      // direction could fill the buffers in between and leave both writers waiting. The results
      // come in operand order, which the structured binding below relies on.
      auto r = co_await (send(**out.client) && send(**out.server) && receive(**out.server) &&
                         receive(**out.client));
      co_return r;
    };
    auto [client_sent, server_sent, at_server, at_client] = io_.run(both());
    EXPECT_FALSE(client_sent) << client_sent.message();
    EXPECT_FALSE(server_sent) << server_sent.message();
    // The end must be an orderly one: a connection cut short would give some other error even if
    // all the bytes had arrived.
    EXPECT_TRUE(is_eof(at_server.end)) << at_server.end.message();
    EXPECT_TRUE(is_eof(at_client.end)) << at_client.end.message();
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of bytes.
    EXPECT_TRUE(at_server.bytes == sent);
    EXPECT_TRUE(at_client.bytes == sent);
  }
}

TEST_F(NetTlsTest, DefaultSuitesAreTheAeadOnesInOrder) {
  // A context that names no suites offers the three TLS 1.3 suites, AES-256 first, then the six
  // ECDHE AEAD suites of TLS 1.2: no static-RSA key exchange, no CBC.
  auto client = tls::make_client_context(client_options());
  ASSERT_TRUE(client.has_value());
  std::vector<std::string> offered;
  // The list belongs to the context and is in order of preference, so it is not freed here, and it
  // can be compared position by position.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(client->native());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
    offered.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  // The whole list is compared, so an added, missing or moved suite fails the test.
  EXPECT_EQ(offered, std::vector<std::string>(std::begin(tls::kDefaultCipherSuites),
                                              std::end(tls::kDefaultCipherSuites)));

  // A TLS 1.2 server with the defaults refuses a client that offers any other suite, and
  // agrees on the ECDHE suite its key signs for.
  auto server_options12 = server_options();
  server_options12.common.version = TlsVersion::Tls12;
  auto server = tls::make_server_context(server_options12);
  ASSERT_TRUE(server.has_value());
  // The refused rows differ in kind: AES256-GCM-SHA384 is an AEAD suite but uses static RSA key
  // exchange, while ECDHE-ECDSA-AES128-SHA has the ephemeral exchange but is a CBC suite.
  const struct {
    const char* suite;
    bool ok;
  } kCases[] = {
      {"AES128-SHA", false},
      {"AES256-GCM-SHA384", false},
      {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.suite);
    auto co = client_options();
    // With both ends held to TLS 1.2, the one suite listed is all the client can agree on, so the
    // row's result depends on that suite alone.
    co.common.version = TlsVersion::Tls12;
    co.common.cipher_suites = {c.suite};
    auto cl = tls::make_client_context(co);
    // The client context must be made even for a suite the server will refuse; the refusal belongs
    // to the handshake.
    ASSERT_TRUE(cl.has_value()) << cl.error().text();
    auto out = handshake(*server, *cl);
    EXPECT_EQ(out.client.has_value(), c.ok) << (out.client ? "" : out.client.error().text());
  }
}

// The suite a handshake between the two contexts settles on, over a pair of memory BIOs.
std::string negotiated_suite(SSL_CTX* server_ctx, SSL_CTX* client_ctx) {
  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  BIO* server_end = nullptr;
  BIO* client_end = nullptr;
  // What is written to one end is read at the other. A size of 0 selects the library's default
  // buffer.
  BIO_new_bio_pair(&server_end, 0, &client_end, 0);
  // The same BIO serves for reading and writing, and the SSL object takes it over. SSL_free below
  // therefore frees the BIOs too.
  SSL_set_bio(server, server_end, server_end);
  SSL_set_bio(client, client_end, client_end);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  SSL_set_tlsext_host_name(client, "localhost");
  // Neither call blocks: each goes as far as the bytes at hand allow and returns. In a full TLS
  // 1.2 handshake the hellos pass in round one, the client's key exchange and the server's
  // Finished in round two, and the client completes in round three. The limit of 10 ends a
  // handshake that cannot succeed, so the return values need no check.
  for (int i = 0; i < 10 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
    SSL_do_handshake(client);
    SSL_do_handshake(server);
  }
  std::string name;
  // The suite is read only from a completed handshake; otherwise the name stays empty and no
  // expected suite matches it.
  if (SSL_is_init_finished(client)) name = SSL_CIPHER_get_name(SSL_get_current_cipher(client));
  SSL_free(client);
  SSL_free(server);
  return name;
}

TEST_F(NetTlsTest, ATls12ServerPicksTheSuiteByItsOwnOrder) {
  // A client that lists the weaker suites first gets the server's first choice among those it
  // offers.
  auto so = server_options();
  so.common.version = TlsVersion::Tls12;
  auto server = tls::make_server_context(so);
  ASSERT_TRUE(server.has_value());
  auto co = client_options();
  co.common.version = TlsVersion::Tls12;
  // The expected suite stands last here. A server that followed the client's order would choose
  // ECDHE-ECDSA-AES128-GCM-SHA256, so the check tells the two policies apart.
  co.common.cipher_suites = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
                             "ECDHE-ECDSA-AES256-GCM-SHA384"};
  auto client = tls::make_client_context(co);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  EXPECT_EQ(negotiated_suite(server->native(), client->native()), "ECDHE-ECDSA-AES256-GCM-SHA384");
}

TEST_F(NetTlsTest, SettingsTheLibraryRefuses) {
  const struct {
    const char* name;
    // An empty list leaves the defaults in force.
    std::vector<std::string> suites, groups;
    std::optional<TlsVersion> version;
    std::string text;  // a part of the error text; empty when the settings are valid
    // It comes last and defaults to false, so only the rows that enforce it have to name it.
    bool enforce_pqc = false;
  } kCases[] = {
      {"hybrid group", {}, {"X25519MLKEM768"}, {}, ""},
      {"hybrid group among others, in any case", {}, {"X25519", "x25519mlkem768"}, {}, ""},
      {"enforce_pqc with TLS 1.2", {}, {}, TlsVersion::Tls12, "enforce_pqc requires TLS 1.3", true},
      {"enforce_pqc with only TLS 1.2 suites",
       {"ECDHE-ECDSA-AES128-GCM-SHA256"},
       {},
       {},
       "no TLS 1.3",
       true},
      {"unknown group", {}, {"P-999"}, {}, "unknown TLS group"},
      {"unknown 1.3 suite", {"TLS_NOPE"}, {}, {}, "TLS 1.3 cipher suite"},
      {"unknown 1.2 suite", {"NOPE-RSA"}, {}, {}, "TLS 1.2 cipher suite"},
      {"1.3 pinned with only 1.2 suites",
       {"ECDHE-ECDSA-AES128-GCM-SHA256"},
       {},
       TlsVersion::Tls13,
       "no TLS 1.3"},
      {"valid suites and groups",
       {"TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       {"X25519", "P-256"},
       {},
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto co = client_options();
    co.common.cipher_suites = c.suites;
    co.common.groups = c.groups;
    co.common.version = c.version;
    co.common.enforce_pqc = c.enforce_pqc;
    auto r = tls::make_client_context(co);
    if (c.text.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      auto s = tls::make_server_context(server_options());
      // Settings that are accepted must also work, so the context completes a handshake with a
      // default server.
      EXPECT_TRUE(handshake(*s, *r).client.has_value());
    } else {
      // Bad settings are caught when the context is made, before there is any connection.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
      // The kind separates a configuration mistake from a handshake failure, for which the other
      // tests expect is_tls().
      EXPECT_TRUE(std::holds_alternative<NetError::Config>(r.error().kind));
    }
  }
}

TEST_F(NetTlsTest, HybridGroupAndEnforcePqc) {
  // The members are filled by position: {{}, true} keeps the default groups and enforces the flag,
  // and {classical} sets the groups alone.
  struct Side {
    std::vector<std::string> groups;
    bool enforce_pqc = false;
    std::optional<TlsVersion> version;
  };
  // Neither of these is the hybrid group, so a side limited to them cannot satisfy an enforce_pqc
  // peer.
  const std::vector<std::string> classical = {"X25519", "P-256"};
  const struct {
    const char* name;
    Side server, client;
    std::string group;        // agreed on both sides; "" when the handshake must fail
    std::string server_text;  // a part of the server's error text
    std::string client_text;  // a part of the client's error text
  } kCases[] = {
      {"defaults", {}, {}, "X25519MLKEM768"},
      {"enforce_pqc on the server", {{}, true}, {}, "X25519MLKEM768"},
      {"enforce_pqc on the client", {}, {{}, true}, "X25519MLKEM768"},
      {"enforce_pqc on both", {{}, true}, {{}, true}, "X25519MLKEM768"},
      {"the client prefers x25519", {}, {{"X25519", "X25519MLKEM768"}}, "x25519"},
      {"a server without the group has the client retry on x25519", {classical}, {}, "x25519"},
      {"enforce_pqc server, client without the group",
       {{}, true},
       {classical},
       "",
       "the client does not offer the key-exchange group X25519MLKEM768, which enforce_pqc "
       "requires",
       "alert handshake failure"},
      {"enforce_pqc client, server without the group",
       {classical},
       {{}, true},
       "",
       "",
       "the server refused the handshake: it may lack the key-exchange group X25519MLKEM768, "
       "which enforce_pqc requires"},
      {"enforce_pqc client, TLS 1.2 server",
       {{}, false, TlsVersion::Tls12},
       {{}, true},
       "",
       "",
       "the peer does not speak TLS 1.3, which enforce_pqc requires"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto so = server_options();
    so.common.groups = c.server.groups;
    so.common.enforce_pqc = c.server.enforce_pqc;
    so.common.version = c.server.version;
    auto co = client_options();
    co.common.groups = c.client.groups;
    co.common.enforce_pqc = c.client.enforce_pqc;
    auto s = tls::make_server_context(so);
    auto cl = tls::make_client_context(co);
    // Both contexts are valid in every row, including those that cannot agree: the conflict lies
    // between the peers and appears only in the handshake.
    ASSERT_TRUE(s && cl);
    auto out = handshake(*s, *cl);
    if (!c.group.empty()) {
      ASSERT_TRUE(out.client.has_value()) << out.client.error().text();
      ASSERT_TRUE(out.server.has_value()) << out.server.error().text();
      // Each end reports the group from its own session, so both are asked.
      EXPECT_EQ((*out.client)->negotiated_group(), c.group);
      EXPECT_EQ((*out.server)->negotiated_group(), c.group);
      continue;
    }
    ASSERT_FALSE(out.client.has_value()) << "never a silent downgrade";
    ASSERT_FALSE(out.server.has_value());
    // From here on the row expects a refusal, and both ends must have failed: one end left with a
    // working stream would be the downgrade that enforce_pqc rules out.
    EXPECT_TRUE(out.client.error().is_tls()) << out.client.error().text();
    EXPECT_NE(out.server.error().text().find(c.server_text), std::string::npos)
        << out.server.error().text();
    EXPECT_NE(out.client.error().text().find(c.client_text), std::string::npos)
        << out.client.error().text();
  }
}

// Debian's openssl tool lacks X25519MLKEM768: against it, enforce_pqc fails the handshake on
// either side, while the same contexts without the flag fall back to x25519. The tool is given
// its groups, x25519 first as its own defaults have it: a machine's OpenSSL configuration may
// put another group first for every program, the tool included, and a tool that offers only
// P-384's key share is rightly answered with P-384.
TEST_F(NetTlsTest, EnforcePqcAgainstTheOpensslTool) {
  static constexpr const char* kToolGroups = "X25519:P-256:P-384";
  const std::string dir = dir_.path().string();
  for (bool enforce : {false, true}) {
    SCOPED_TRACE(enforce ? "our client enforces pqc" : "our client by default");
    // The tool picks a free port and, with -naccept 1, serves a single connection, so each pass
    // starts its own process.
    test_support::Process server(
        {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-groups", kToolGroups,
         "-cert", dir + "/server.crt", "-key", dir + "/server.key"},
        dir_.path());
    std::string port;
    // This waits for the line that says the tool is listening, so the connection below cannot come
    // too early. If the output ends first, port stays empty and the assertion reports it.
    while (auto line = server.next_line()) {
      if (line->rfind("ACCEPT ", 0) == 0) {
        port = line->substr(line->rfind(':') + 1);
        break;
      }
    }
    ASSERT_FALSE(port.empty()) << "openssl s_server did not start";
    auto co = client_options();
    co.common.enforce_pqc = enforce;
    auto ctx = tls::make_client_context(co);
    ASSERT_TRUE(ctx.has_value());
    // The lambda is a temporary that lives until the end of this full statement. That is long
    // enough, because run returns only when the coroutine has its result.
    auto r =
        io_.run([&]() -> asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> {
          auto ex = co_await asio::this_coro::executor;
          asio::ip::tcp::socket socket(ex);
          auto endpoint = parse_socket_address("127.0.0.1:" + port);
          co_await socket.async_connect(*endpoint, asio::use_awaitable);
          co_return co_await tls::tls_connect(make_tcp_stream(std::move(socket)), *ctx,
                                              "localhost");
        }());
    if (!enforce) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ((*r)->negotiated_group(), "x25519");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("the server refused the handshake: it may lack the "
                                    "key-exchange group X25519MLKEM768"),
              std::string::npos)
        << r.error().text();
  }

  // The same check with the roles exchanged: our server accepts and the tool connects.
  for (bool enforce : {false, true}) {
    SCOPED_TRACE(enforce ? "our server enforces pqc" : "our server by default");
    auto so = server_options();
    so.common.enforce_pqc = enforce;
    auto ctx = tls::make_server_context(so);
    ASSERT_TRUE(ctx.has_value());
    auto listener = bind_listener(io_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    // The port must be read before the listener is moved into the coroutine below.
    const auto port = std::to_string(listener->local_endpoint().port());
    // The accept runs on the I/O thread and reports through a future, which leaves this thread
    // free to run the tool. co_spawn keeps the lambda, and with it the listener, until the
    // coroutine ends.
    auto accepted = asio::co_spawn(
        io_.io(),
        [&, l = std::move(*listener)]() mutable
        -> asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> {
          auto s = co_await l.async_accept(asio::use_awaitable);
          co_return co_await tls::tls_accept(make_tcp_stream(std::move(s)), *ctx);
        },
        asio::use_future);
    // With -verify_return_error the tool stops on a certificate it cannot verify, so an exit
    // status of 0 also shows that ours verified against ca.crt.
    test_support::Process client(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "localhost",
         "-CAfile", dir + "/ca.crt", "-verify_return_error", "-brief", "-groups", kToolGroups},
        dir_.path());
    const int status = client.finish();  // its input closes at once: it ends after the handshake
    // The wait is bounded because get() alone would hang if the tool never connected.
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = accepted.get();
    if (!enforce) {
      EXPECT_EQ(status, 0);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ((*r)->negotiated_group(), "x25519");
      continue;
    }
    EXPECT_NE(status, 0) << "openssl s_client must see the handshake fail";
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("the client does not offer the key-exchange group "
                                    "X25519MLKEM768, which enforce_pqc requires"),
              std::string::npos)
        << r.error().text();
  }
}

TEST_F(NetTlsTest, ClientCertificates) {
  auto so = server_options();
  // The CA that signed the server's certificate also judges the clients, which lets key_ serve as
  // the client certificate below.
  so.client_ca_pem = ca_;
  so.require_client_cert = true;
  auto s = tls::make_server_context(so);
  ASSERT_TRUE(s.has_value());
  for (bool with_cert : {false, true}) {
    SCOPED_TRACE(with_cert ? "with a certificate" : "without");
    auto co = client_options();
    co.common.version = TlsVersion::Tls12;  // the refusal reaches the client within the handshake
    if (with_cert) co.client_cert = key_;
    auto c = tls::make_client_context(co);
    ASSERT_TRUE(c.has_value());
    auto out = handshake(*s, *c);
    // The server's result is the one checked, since it is the server that demands the certificate.
    EXPECT_EQ(out.server.has_value(), with_cert) << (out.server ? "" : out.server.error().text());
  }
}

TEST_F(NetTlsTest, ResolverPicksUpAReloadedCertificate) {
  // The resolver runs inside a handshake on the I/O thread, while the test's own thread replaces
  // `current`; both take this lock.
  std::mutex mu;
  auto current = key_;
  auto so = server_options();
  // The resolver holds references to mu and current, so both are declared before the context that
  // uses it and outlive it.
  so.certs = [&](std::string_view sni) {
    EXPECT_EQ(sni, "localhost");
    std::lock_guard lock(mu);
    return current;
  };
  auto s = tls::make_server_context(so);
  auto c = tls::make_client_context(client_options());
  ASSERT_TRUE(s && c);
  EXPECT_TRUE(handshake(*s, *c).client.has_value());
  // This certificate is issued for the same server.key, so it loads as a valid pair and differs
  // only in who signed it.
  auto other = load("other_server.crt");
  ASSERT_TRUE(other.has_value());
  {
    std::lock_guard lock(mu);
    current = *other;  // signed by a CA this client does not trust
  }
  // The contexts are the same as in the first handshake, so a different result can come only from
  // the resolver being asked again.
  auto out = handshake(*s, *c);
  ASSERT_FALSE(out.client.has_value());
  EXPECT_NE(out.client.error().text().find("certificate verify failed"), std::string::npos)
      << out.client.error().text();
}

TEST_F(NetTlsTest, CertifiedKeyChecksItsParts) {
  // A second PKI supplies a well-formed key that belongs to another certificate, so only the
  // pairing is wrong and not the parsing.
  auto other_key_dir = testing::TempDir();
  testing::make_test_pki(other_key_dir.path());
  auto mismatched =
      tls::CertifiedKey::from_pem(testing::read_file(dir_.path() / "server.crt"),
                                  testing::read_file(other_key_dir.path() / "server.key"));
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().text(), "tls error: the private key does not match the certificate");
  auto no_cert =
      tls::CertifiedKey::from_pem("junk", testing::read_file(dir_.path() / "server.key"));
  ASSERT_FALSE(no_cert.has_value());
  auto no_key = tls::CertifiedKey::from_pem(testing::read_file(dir_.path() / "server.crt"), "junk");
  ASSERT_FALSE(no_key.has_value());
  // Default options name no certificate source, and that must be refused when the context is made,
  // not at the first connection.
  tls::ServerOptions none;
  EXPECT_FALSE(tls::make_server_context(none).has_value()) << "a server needs a certificate";
}

}  // namespace
}  // namespace parlanx::net
