// gRPC throughput on loopback: bidirectional-stream messages per second (128-byte messages,
// echoed one for one) and unary calls per second (a fixed number in flight), for our client
// and server, and for grpc++'s when it is installed, printed side by side with their ratio.
//
//   grpc_net_bench [--messages N] [--calls N] [--inflight N]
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

#include "net/connector.h"
#include "net/grpc/client.h"
#include "net/grpc/server.h"
#include "net/tcp.h"
#include "support/io_thread.h"

#ifdef PARLANX_BENCH_GRPCPP
#include <grpcpp/grpcpp.h>

#include "echo.grpc.pb.h"
#endif

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace grpc_ours = parlanx::net::grpc;

namespace {

struct Config {
  int messages = 200000;
  int calls = 20000;
  int inflight = 16;
};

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

Result run_ours(const Config& cfg) {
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
  asio::co_spawn(server_io.io(), server.serve(*listener, {}), asio::detached);

  grpc_ours::ChannelOptions co;
  auto ch_fut = asio::co_spawn(
      client_io.io(),
      grpc_ours::Channel::connect(parlanx::net::make_tcp_connector(client_io.io().get_executor()),
                                  "http://127.0.0.1:" + std::to_string(port), co),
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

Result run_grpcpp(const Config& cfg) {
  EchoImpl service;
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       ::grpc::InsecureChannelCredentials());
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
  }
  std::printf("gRPC on loopback: %d streamed 128-byte messages, %d unary calls (%d in flight)\n",
              cfg.messages, cfg.calls, cfg.inflight);
  Result ours = run_ours(cfg);
  std::printf("%-8s bidi stream %10.0f msg/s   unary %9.0f calls/s\n", "ours", ours.stream_per_s,
              ours.unary_per_s);
#ifdef PARLANX_BENCH_GRPCPP
  Result theirs = run_grpcpp(cfg);
  std::printf("%-8s bidi stream %10.0f msg/s   unary %9.0f calls/s\n", "grpc++",
              theirs.stream_per_s, theirs.unary_per_s);
  std::printf("ratio ours/grpc++: bidi stream %.2f   unary %.2f\n",
              ours.stream_per_s / theirs.stream_per_s, ours.unary_per_s / theirs.unary_per_s);
#else
  std::printf(
      "grpc++ is not installed (apt-get install libgrpc++-dev protobuf-compiler-grpc): no "
      "comparison\n");
#endif
  return 0;
}
