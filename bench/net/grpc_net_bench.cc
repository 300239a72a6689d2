// gRPC throughput on loopback, in clear text and over TLS 1.3: bidirectional-stream messages per
// second (128-byte messages, echoed one for one) and unary calls per second (a fixed number in
// flight). Side by side in the same run: our client and server; grpc++'s (when installed) with
// its synchronous server and with its callback server, its fastest; and a raw echo of the same
// length-prefixed frames over one Asio stream with no HTTP/2 or gRPC at all, the bound that
// this loopback (and its TLS) sets.
//
// Our sockets run with TCP_NODELAY unless --nodelay 0 (both ends), to measure what Nagle's
// algorithm costs small messages.
//
//   grpc_net_bench [--messages N] [--calls N] [--inflight N] [--nodelay 0|1]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/acceptor.h"
#include "net/connector.h"
#include "net/grpc/client.h"
#include "net/grpc/server.h"
#include "net/tcp.h"
#include "net/tls/context.h"
#include "support/io_thread.h"
#include "support/self_signed.h"

#ifdef PARLANX_BENCH_GRPCPP
#include <grpcpp/grpcpp.h>

#include "echo.grpc.pb.h"
#endif

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace grpc_ours = parlanx::net::grpc;
namespace tls = parlanx::net::tls;

namespace {

struct Config {
  int messages = 200000;
  int calls = 20000;
  int inflight = 16;
};

bool g_nodelay = true;  // TCP_NODELAY on our sockets, both ends

struct Result {
  double stream_per_s = 0;
  double unary_per_s = 0;
};

// The 128-byte message: a Msg whose text fills it (field tag, length, 125 bytes of text).
std::string payload() {
  std::string text(125, 'x');
  std::string out;
  out += '\x0a';
  out += static_cast<char>(text.size());
  out += text;
  return out;
}

using parlanx::bench::IoThread;

const std::pair<std::string, std::string>& identity() {
  static const auto id = parlanx::bench::make_identity();
  return id;
}

// TLS 1.3 contexts with the default groups (the hybrid one first), ALPN h2, and a client that
// trusts the benchmark's own certificate.
struct TlsPair {
  tls::TlsContext client, server;
};
TlsPair tls_pair() {
  auto key = tls::CertifiedKey::from_pem(identity().first, identity().second);
  if (!key) std::abort();
  tls::ServerOptions so;
  so.certs = tls::static_certs(*key);
  tls::ClientOptions co;
  co.ca_pem = identity().first;
  co.use_system_roots = false;
  for (auto* common : {&so.common, &co.common}) {
    common->version = tls::TlsVersion::Tls13;
    common->alpn = {"h2"};
  }
  auto s = tls::make_server_context(so);
  auto c = tls::make_client_context(co);
  if (!s || !c) std::abort();
  return {*c, *s};
}

std::shared_ptr<parlanx::net::Connector> connector(asio::any_io_executor ex,
                                                    const std::optional<TlsPair>& tls) {
  parlanx::net::TcpConnectorOptions options;
  options.nodelay = g_nodelay;
  auto tcp = parlanx::net::make_tcp_connector(ex, options);
  if (!tls) return tcp;
  return parlanx::net::make_tls_connector(tcp, tls->client, std::string("localhost"));
}

Result run_ours(const Config& cfg, bool use_tls) {
  std::optional<TlsPair> tls;
  if (use_tls) tls = tls_pair();
  auto router = std::make_shared<grpc_ours::Router>();
  // Echo handlers that never decode: the framework's cost alone.
  router->add("/parlanx.test.Echo/Bidi",
              [](grpc_ours::ServerCall& call) -> asio::awaitable<grpc_ours::Status> {
                for (;;) {
                  auto m = co_await call.read();
                  if (!m || !*m) break;
                  if (!co_await call.write(**m)) break;
                }
                co_return grpc_ours::Status{};
              });
  router->add("/parlanx.test.Echo/Unary",
              grpc_ours::unary_handler(
                  [](std::string req, grpc_ours::ServerCall&)
                      -> asio::awaitable<std::expected<std::string, grpc_ours::Status>> {
                    co_return req;
                  }));
  IoThread server_io, client_io;
  grpc_ours::Server server(router, {}, server_io.io().get_executor());
  auto listener = parlanx::net::bind_listener(server_io.io().get_executor(), "127.0.0.1:0");
  if (!listener) std::abort();
  auto port = listener->local_endpoint().port();
  parlanx::net::AcceptOptions accept;
  accept.nodelay = g_nodelay;
  if (tls) accept.tls = tls->server;
  asio::co_spawn(server_io.io(), server.serve(*listener, accept), asio::detached);

  grpc_ours::ChannelOptions co;
  auto ch_fut = asio::co_spawn(
      client_io.io(),
      grpc_ours::Channel::connect(connector(client_io.io().get_executor(), tls),
                                  std::string(tls ? "https" : "http") + "://127.0.0.1:" +
                                      std::to_string(port),
                                  co),
      asio::use_future);
  auto ch = ch_fut.get();
  if (!ch) {
    std::fprintf(stderr, "connect: %s\n", ch.error().text().c_str());
    std::abort();
  }
  const std::string msg = payload();
  Result r;

  // Streaming: the writer and the reader run on the channel's strand.
  {
    auto body = [&]() -> asio::awaitable<int> {
      auto call = co_await ch->start("/parlanx.test.Echo/Bidi");
      auto writer = [&](grpc_ours::ClientCall& c) -> asio::awaitable<void> {
        for (int i = 0; i < cfg.messages; ++i) co_await c.write(msg);
        co_await c.writes_done();
      };
      asio::co_spawn(ch->executor(), writer(*call), asio::detached);
      int got = 0;
      for (;;) {
        auto m = co_await call->read();
        if (!m) break;
        ++got;
      }
      grpc_ours::Status st = co_await call->finish();
      if (!st.ok())
        std::fprintf(stderr, "stream status %d %s\n", static_cast<int>(st.code),
                     st.message.c_str());
      co_return got;
    };
    auto t0 = Clock::now();
    int got = asio::co_spawn(ch->executor(), body(), asio::use_future).get();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (got != cfg.messages) std::fprintf(stderr, "ours: %d of %d messages\n", got, cfg.messages);
    r.stream_per_s = got / s;
  }
  // Unary: `inflight` callers, each making its share of calls in turn.
  {
    std::atomic<int> done{0};
    auto caller = [&](int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto res = co_await ch->unary("/parlanx.test.Echo/Unary", msg);
        if (res) done.fetch_add(1, std::memory_order_relaxed);
      }
    };
    auto t0 = Clock::now();
    std::vector<std::future<void>> futs;
    for (int k = 0; k < cfg.inflight; ++k)
      futs.push_back(
          asio::co_spawn(ch->executor(), caller(cfg.calls / cfg.inflight), asio::use_future));
    for (auto& f : futs) f.get();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    r.unary_per_s = done.load() / s;
  }
  ch->close();
  asio::post(server_io.io(), [&] { listener->close(); });
  server_io.run(server.shutdown(std::chrono::seconds(1)));
  return r;
}

// The raw bound: the same 5-byte-prefixed 128-byte frames echoed over one stream (TCP, or TLS
// through the same stream layer), one writer and one reader on the client, no HTTP/2.
double run_raw(const Config& cfg, bool use_tls) {
  std::optional<TlsPair> tls;
  if (use_tls) tls = tls_pair();
  IoThread server_io, client_io;
  auto listener = parlanx::net::bind_listener(server_io.io().get_executor(), "127.0.0.1:0");
  if (!listener) std::abort();
  const auto port = listener->local_endpoint().port();
  auto echo = [](std::unique_ptr<parlanx::net::ByteStream> s) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      std::error_code ec;
      std::size_t n = co_await s->read_some(std::span<std::uint8_t>(buf), ec);
      if (ec) break;
      co_await s->write_all(std::span<const std::uint8_t>(buf.data(), n), ec);
      if (ec) break;
    }
  };
  parlanx::net::AcceptOptions accept;
  accept.nodelay = g_nodelay;
  if (tls) accept.tls = tls->server;
  auto server_ex = server_io.io().get_executor();
  auto accepting = asio::co_spawn(
      server_io.io(),
      parlanx::net::accept_loop(*listener, accept,
                                [server_ex, echo](std::unique_ptr<parlanx::net::ByteStream> s,
                                                  parlanx::net::SetupSlot) {
                                  asio::co_spawn(server_ex, echo(std::move(s)), asio::detached);
                                }),
      asio::use_future);
  auto target = parlanx::net::Target::from_uri("http://127.0.0.1:" + std::to_string(port));
  auto conn = connector(client_io.io().get_executor(), tls);
  auto stream = asio::co_spawn(client_io.io(), conn->connect(*target), asio::use_future).get();
  if (!stream) std::abort();
  std::shared_ptr<parlanx::net::ByteStream> s = std::move(*stream);
  std::string frame(5, '\0');
  const std::string body = payload();
  frame[4] = static_cast<char>(body.size());
  frame += body;
  auto t0 = Clock::now();
  auto writer = [&]() -> asio::awaitable<void> {
    // Frames go out in batches, as an HTTP/2 writer coalesces them.
    std::string batch;
    for (int i = 0; i < cfg.messages;) {
      batch.clear();
      for (int k = 0; k < 64 && i < cfg.messages; ++k, ++i) batch += frame;
      std::error_code ec;
      co_await s->write_all(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(batch.data()),
                                        batch.size()),
          ec);
      if (ec) co_return;
    }
  };
  auto reader = [&]() -> asio::awaitable<int> {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t want = static_cast<std::size_t>(cfg.messages) * frame.size(), got = 0;
    while (got < want) {
      std::error_code ec;
      std::size_t n = co_await s->read_some(std::span<std::uint8_t>(buf), ec);
      if (ec) break;
      got += n;
    }
    co_return static_cast<int>(got / frame.size());
  };
  asio::co_spawn(client_io.io(), writer(), asio::detached);
  int frames = asio::co_spawn(client_io.io(), reader(), asio::use_future).get();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  s->close();
  asio::post(server_io.io(), [&] { listener->close(); });
  accepting.wait();
  return frames / secs;
}

#ifdef PARLANX_BENCH_GRPCPP
class EchoImpl final : public parlanx::test::Echo::Service {
  ::grpc::Status Unary(::grpc::ServerContext*, const parlanx::test::Msg* req,
                       parlanx::test::Msg* res) override {
    *res = *req;
    return ::grpc::Status::OK;
  }
  ::grpc::Status Bidi(
      ::grpc::ServerContext*,
      ::grpc::ServerReaderWriter<parlanx::test::Msg, parlanx::test::Msg>* stream) override {
    // Writes may be coalesced (buffer hint): grpc++ at its fastest for many small messages.
    parlanx::test::Msg m;
    while (stream->Read(&m)) {
      if (!stream->Write(m, ::grpc::WriteOptions().set_buffer_hint())) break;
    }
    return ::grpc::Status::OK;
  }
};

// The callback (reactor) server: no thread per call, reads and writes chained from completions.
class EchoCallback final : public parlanx::test::Echo::CallbackService {
  ::grpc::ServerUnaryReactor* Unary(::grpc::CallbackServerContext* ctx,
                                    const parlanx::test::Msg* req,
                                    parlanx::test::Msg* res) override {
    *res = *req;
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(::grpc::Status::OK);
    return reactor;
  }
  ::grpc::ServerBidiReactor<parlanx::test::Msg, parlanx::test::Msg>* Bidi(
      ::grpc::CallbackServerContext*) override {
    class Echoer : public ::grpc::ServerBidiReactor<parlanx::test::Msg, parlanx::test::Msg> {
     public:
      Echoer() { StartRead(&msg_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(::grpc::Status::OK);
          return;
        }
        StartWrite(&msg_, ::grpc::WriteOptions().set_buffer_hint());
      }
      void OnWriteDone(bool ok) override {
        if (!ok) {
          Finish(::grpc::Status::OK);
          return;
        }
        StartRead(&msg_);
      }
      void OnDone() override { delete this; }

     private:
      parlanx::test::Msg msg_;
    };
    return new Echoer;
  }
};

Result run_grpcpp(const Config& cfg, bool use_tls, bool callback) {
  EchoImpl sync_service;
  EchoCallback callback_service;
  ::grpc::ServerBuilder builder;
  int port = 0;
  std::shared_ptr<::grpc::ServerCredentials> server_creds = ::grpc::InsecureServerCredentials();
  std::shared_ptr<::grpc::ChannelCredentials> channel_creds = ::grpc::InsecureChannelCredentials();
  ::grpc::ChannelArguments args;
  if (use_tls) {
    ::grpc::SslServerCredentialsOptions so;
    so.pem_key_cert_pairs.push_back({identity().second, identity().first});
    server_creds = ::grpc::SslServerCredentials(so);
    ::grpc::SslCredentialsOptions co;
    co.pem_root_certs = identity().first;
    channel_creds = ::grpc::SslCredentials(co);
    args.SetSslTargetNameOverride("localhost");
  }
  builder.AddListeningPort("127.0.0.1:0", server_creds, &port);
  if (callback)
    builder.RegisterService(&callback_service);
  else
    builder.RegisterService(&sync_service);
  auto server = builder.BuildAndStart();
  auto channel =
      ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), channel_creds, args);
  auto stub = parlanx::test::Echo::NewStub(channel);
  parlanx::test::Msg msg;
  msg.set_text(std::string(125, 'x'));
  Result r;
  {
    ::grpc::ClientContext ctx;
    auto stream = stub->Bidi(&ctx);
    auto t0 = Clock::now();
    std::thread writer([&] {
      for (int i = 0; i < cfg.messages; ++i)
        stream->Write(msg, ::grpc::WriteOptions().set_buffer_hint());
      stream->WritesDone();
    });
    int got = 0;
    parlanx::test::Msg in;
    while (stream->Read(&in)) ++got;
    writer.join();
    stream->Finish();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    r.stream_per_s = got / s;
  }
  {
    std::atomic<int> done{0};
    auto t0 = Clock::now();
    std::vector<std::thread> callers;
    for (int k = 0; k < cfg.inflight; ++k) {
      callers.emplace_back([&] {
        for (int i = 0; i < cfg.calls / cfg.inflight; ++i) {
          ::grpc::ClientContext ctx;
          parlanx::test::Msg res;
          if (stub->Unary(&ctx, msg, &res).ok()) done.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& t : callers) t.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    r.unary_per_s = done.load() / s;
  }
  server->Shutdown();
  return r;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--messages")) cfg.messages = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--calls")) cfg.calls = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--inflight")) cfg.inflight = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--nodelay")) g_nodelay = std::atoi(argv[i + 1]) != 0;
  }
  std::printf(
      "gRPC on loopback: %d streamed 128-byte messages, %d unary calls (%d in flight), "
      "TCP_NODELAY %s\n",
      cfg.messages, cfg.calls, cfg.inflight, g_nodelay ? "on" : "off");
  for (bool use_tls : {false, true}) {
    std::printf("-- %s\n", use_tls ? "TLS 1.3" : "clear text");
    const Result ours = run_ours(cfg, use_tls);
    std::printf("%-16s bidi stream %10.0f msg/s   unary %9.0f calls/s\n", "ours",
                ours.stream_per_s, ours.unary_per_s);
    const double raw = run_raw(cfg, use_tls);
    std::printf("%-16s bidi stream %10.0f msg/s\n", "raw frame echo", raw);
#ifdef PARLANX_BENCH_GRPCPP
    const Result sync = run_grpcpp(cfg, use_tls, false);
    std::printf("%-16s bidi stream %10.0f msg/s   unary %9.0f calls/s\n", "grpc++ sync",
                sync.stream_per_s, sync.unary_per_s);
    const Result cb = run_grpcpp(cfg, use_tls, true);
    std::printf("%-16s bidi stream %10.0f msg/s   unary %9.0f calls/s\n", "grpc++ callback",
                cb.stream_per_s, cb.unary_per_s);
    std::printf("ratio ours/grpc++ callback: bidi stream %.2f   unary %.2f\n",
                ours.stream_per_s / cb.stream_per_s, ours.unary_per_s / cb.unary_per_s);
    std::printf("ratio ours/grpc++ sync:     bidi stream %.2f   unary %.2f\n",
                ours.stream_per_s / sync.stream_per_s, ours.unary_per_s / sync.unary_per_s);
#else
    std::printf(
        "grpc++ is not installed (apt-get install libgrpc++-dev protobuf-compiler-grpc): no "
        "comparison\n");
#endif
    std::printf("ratio ours/raw frame echo:  bidi stream %.2f\n", ours.stream_per_s / raw);
  }
  return 0;
}
