// The cost of a TLS 1.3 handshake with X25519MLKEM768 (enforce_pqc) against an X25519-only one,
// our client and server in one process, side by side in the same run:
//   - memory:   SSL objects of our client and server contexts joined by BIO pairs (the TLS
//               state machine and its cryptography alone), with the bytes both sides send;
//   - loopback: tls_connect and tls_accept over a loopback TCP connection, on one io_context.
// The server signs with ECDSA P-256; the client does not verify, so the key exchange and the
// signature are what differ from a bare handshake.
//
//   tls_handshake_bench [--millis N]   (time per case, default 1000)
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "net/tcp.h"
#include "net/tls/context.h"
#include "net/tls/tls_stream.h"
#include "support/cores.h"
#include "support/self_signed.h"

namespace asio = boost::asio;
namespace tls = parlanx::net::tls;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tls_handshake_bench: %s\n", what);
  std::exit(1);
}

struct Contexts {
  tls::TlsContext client, server;
};

Contexts make_contexts(bool hybrid) {
  static const auto identity = parlanx::bench::make_identity();
  auto key = tls::CertifiedKey::from_pem(identity.first, identity.second);
  if (!key) die("cannot load the certificate");
  tls::ServerOptions so;
  so.certs = tls::static_certs(*key);
  tls::ClientOptions co;
  co.verify = false;
  for (auto* common : {&so.common, &co.common}) {
    common->version = tls::TlsVersion::Tls13;
    if (hybrid)
      common->enforce_pqc = true;
    else
      common->groups = {"X25519"};
  }
  auto s = tls::make_server_context(so);
  auto c = tls::make_client_context(co);
  if (!s || !c) die("cannot make the TLS contexts");
  return {*c, *s};
}

struct Measured {
  double us = 0;            // per handshake
  double client_bytes = 0;  // sent by the client per handshake (memory mode)
  double server_bytes = 0;
};

// One handshake over BIO pairs; adds the bytes each side sent.
void memory_handshake(const Contexts& ctx, double& client_bytes, double& server_bytes) {
  SSL* client = SSL_new(ctx.client.native());
  SSL* server = SSL_new(ctx.server.native());
  BIO *ci, *cn, *si, *sn;
  BIO_new_bio_pair(&ci, 0, &cn, 0);
  BIO_new_bio_pair(&si, 0, &sn, 0);
  SSL_set_bio(client, ci, ci);
  SSL_set_bio(server, si, si);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  std::vector<unsigned char> buf(1 << 16);
  auto pump = [&](BIO* from, BIO* to) {
    std::size_t moved = 0;
    while (BIO_ctrl_pending(from) > 0) {
      int n = BIO_read(from, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      BIO_write(to, buf.data(), n);
      moved += static_cast<std::size_t>(n);
    }
    return moved;
  };
  bool c_done = false, s_done = false;
  for (int round = 0; round < 8 && !(c_done && s_done); ++round) {
    if (!c_done) c_done = SSL_do_handshake(client) == 1;
    client_bytes += static_cast<double>(pump(cn, sn));
    if (!s_done) s_done = SSL_do_handshake(server) == 1;
    server_bytes += static_cast<double>(pump(sn, cn));
  }
  if (!c_done || !s_done) die("memory handshake failed");
  SSL_free(client);
  SSL_free(server);
  BIO_free(cn);
  BIO_free(sn);
}

Measured run_memory(const Contexts& ctx, std::chrono::milliseconds budget) {
  Measured m;
  double cb = 0, sb = 0;
  for (int i = 0; i < 20; ++i) memory_handshake(ctx, cb, sb);  // warm-up
  cb = sb = 0;
  long n = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    memory_handshake(ctx, cb, sb);
    ++n;
    now = Clock::now();
  } while (now - start < budget);
  m.us = std::chrono::duration<double, std::micro>(now - start).count() / static_cast<double>(n);
  m.client_bytes = cb / static_cast<double>(n);
  m.server_bytes = sb / static_cast<double>(n);
  return m;
}

// Handshakes one after another over fresh loopback connections, for `budget`.
asio::awaitable<double> loopback_loop(const Contexts& ctx, std::chrono::milliseconds budget) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto listener = parlanx::net::bind_listener(ex, "127.0.0.1:0");
  if (!listener) die("cannot listen");
  long n = 0;
  Clock::time_point start;
  for (long i = 0;; ++i) {
    if (i == 20) start = Clock::now();  // after the warm-up
    asio::ip::tcp::socket c(ex);
    co_await c.async_connect(listener->local_endpoint(), asio::use_awaitable);
    auto s = co_await listener->async_accept(asio::use_awaitable);
    auto both = co_await (
        tls::tls_accept(parlanx::net::make_tcp_stream(std::move(s)), ctx.server) &&
        tls::tls_connect(parlanx::net::make_tcp_stream(std::move(c)), ctx.client, "localhost"));
    if (!std::get<0>(both) || !std::get<1>(both)) die("loopback handshake failed");
    if (i < 20) continue;
    ++n;
    if (Clock::now() - start >= budget) break;
  }
  co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
      static_cast<double>(n);
}

double run_loopback(const Contexts& ctx, std::chrono::milliseconds budget) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, loopback_loop(ctx, budget), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace

int main(int argc, char** argv) {
  parlanx::bench::require_flag_values(argc, argv);
  std::chrono::milliseconds budget(1000);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--millis") == 0)
      budget = std::chrono::milliseconds(std::atol(argv[i + 1]));
  }
  const Contexts classical = make_contexts(false);
  const Contexts hybrid = make_contexts(true);

  std::printf("-- TLS 1.3 handshake, our client and server in one process (ECDSA P-256 server)\n");
  const Measured mx = run_memory(classical, budget);
  const Measured mh = run_memory(hybrid, budget);
  std::printf("%-34s %9.0f hs/s %9.1f us/hs  client %5.0f B  server %5.0f B\n", "memory   X25519",
              1e6 / mx.us, mx.us, mx.client_bytes, mx.server_bytes);
  std::printf("%-34s %9.0f hs/s %9.1f us/hs  client %5.0f B  server %5.0f B\n",
              "memory   X25519MLKEM768", 1e6 / mh.us, mh.us, mh.client_bytes, mh.server_bytes);
  std::printf("%-34s %9.2fx time, +%.1f us per handshake\n", "memory   hybrid / X25519",
              mh.us / mx.us, mh.us - mx.us);

  const double lx = run_loopback(classical, budget);
  const double lh = run_loopback(hybrid, budget);
  std::printf("%-34s %9.0f hs/s %9.1f us/hs\n", "loopback X25519", 1e6 / lx, lx);
  std::printf("%-34s %9.0f hs/s %9.1f us/hs\n", "loopback X25519MLKEM768", 1e6 / lh, lh);
  std::printf("%-34s %9.2fx time, +%.1f us per handshake\n", "loopback hybrid / X25519", lh / lx,
              lh - lx);
  return 0;
}
