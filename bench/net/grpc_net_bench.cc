// gRPC throughput on loopback, in clear text and over TLS 1.3: bidirectional-stream messages per
// second (128-byte messages, echoed one for one) and unary calls per second (a fixed number in
// flight), with this process's CPU time per message or call (both ends). Side by side in the
// same run: our client and server; grpc++'s (when installed) with its callback API on both
// sides (a ClientBidiReactor and callback unary calls against its callback server); and a raw
// echo of the same length-prefixed frames over one Asio stream with no HTTP/2 or gRPC at all,
// the bound that this loopback (and its TLS) sets.
//
// Each core count of `--cores` (support/cores.h; 2,8 by default) runs every side with all of
// this process's threads pinned to the same CPUs, and prints one ratio line per row.
//
// Our sockets run with TCP_NODELAY unless --nodelay 0 (both ends), to measure what Nagle's
// algorithm costs small messages.
//
//   grpc_net_bench [--cores 2,8] [--messages N] [--peer-messages N] [--calls N] [--inflight N]
//                  [--nodelay 0|1] [--only ours|raw]
// --only runs our clear-text side (or the raw echo) alone, unpinned (for a profiler), and prints
// its figures without ratios.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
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
#include "support/cores.h"
#include "support/io_thread.h"
#include "support/publish_figures.h"
#include "support/ratio_row.h"
#include "support/self_signed.h"

#ifdef PARLANX_BENCH_GRPCPP
#include "support/grpcpp_echo.h"
#endif

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace grpc_ours = parlanx::net::grpc;
namespace tls = parlanx::net::tls;

namespace {

struct Config {
  // Our stream and the raw echo run millions of messages a second: 200,000 were over in 15-35 ms,
  // too short a run to measure, and the row swung with it. grpc++'s callback stream runs at
  // 40,000-190,000 a second and streams fewer (its rate is measured over seconds all the same).
  int messages = 2000000;
  int peer_messages = 200000;
  int calls = 20000;
  int inflight = 16;
};

bool g_nodelay = true;  // TCP_NODELAY on our sockets, both ends
std::string g_only;     // --only: one side alone

struct Result {
  double stream_per_s = 0;
  double unary_per_s = 0;
  double stream_cpu_us = 0;  // this process's CPU time (both ends) per message
  double unary_cpu_us = 0;   // and per call
};

// Meter: the wall-clock time and this process's CPU time since it was made.
class Meter {
 public:
  double seconds() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
  double cpu_us() const { return parlanx::bench::cpu_us() - cpu0_; }

 private:
  Clock::time_point t0_ = Clock::now();
  double cpu0_ = parlanx::bench::cpu_us();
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
      grpc_ours::Channel::connect(
          connector(client_io.io().get_executor(), tls),
          std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port), co),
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
    const Meter m;
    int got = asio::co_spawn(ch->executor(), body(), asio::use_future).get();
    if (got != cfg.messages) std::fprintf(stderr, "ours: %d of %d messages\n", got, cfg.messages);
    r.stream_per_s = got / m.seconds();
    r.stream_cpu_us = m.cpu_us() / std::max(got, 1);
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
    const Meter m;
    std::vector<std::future<void>> futs;
    for (int k = 0; k < cfg.inflight; ++k)
      futs.push_back(
          asio::co_spawn(ch->executor(), caller(cfg.calls / cfg.inflight), asio::use_future));
    for (auto& f : futs) f.get();
    r.unary_per_s = done.load() / m.seconds();
    r.unary_cpu_us = m.cpu_us() / std::max(done.load(), 1);
  }
  ch->close();
  asio::post(server_io.io(), [&] { listener->close(); });
  server_io.run(server.shutdown(std::chrono::seconds(1)));
  return r;
}

// The raw bound: the same 5-byte-prefixed 128-byte frames echoed over one stream (TCP, or TLS
// through the same stream layer), one writer and one reader on the client, no HTTP/2.
Result run_raw(const Config& cfg, bool use_tls) {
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
      parlanx::net::accept_loop(
          *listener, accept,
          [server_ex, echo](std::unique_ptr<parlanx::net::ByteStream> s, parlanx::net::SetupSlot) {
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
  const Meter m;
  auto writer = [&]() -> asio::awaitable<void> {
    // Frames go out in batches, as an HTTP/2 writer coalesces them.
    std::string batch;
    for (int i = 0; i < cfg.messages;) {
      batch.clear();
      for (int k = 0; k < 64 && i < cfg.messages; ++k, ++i) batch += frame;
      std::error_code ec;
      co_await s->write_all(std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size()),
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
  Result r;
  r.stream_per_s = frames / m.seconds();
  r.stream_cpu_us = m.cpu_us() / std::max(frames, 1);
  s->close();
  asio::post(server_io.io(), [&] { listener->close(); });
  accepting.wait();
  return r;
}

#ifdef PARLANX_BENCH_GRPCPP
// The callback client's stream: one write in flight (each chained from the last one's
// completion, coalesced by the buffer hint), one read in flight, as ours runs one writer and
// one reader.
class BidiClient final : public ::grpc::ClientBidiReactor<parlanx::test::Msg, parlanx::test::Msg> {
 public:
  BidiClient(parlanx::test::Echo::Stub& stub, const parlanx::test::Msg& msg, int n)
      : msg_(msg), left_(n) {
    stub.async()->Bidi(&ctx_, this);
    StartRead(&in_);
    write_next();
    StartCall();
  }
  void OnWriteDone(bool ok) override {
    if (ok) write_next();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    ++got_;
    StartRead(&in_);
  }
  void OnDone(const ::grpc::Status&) override { done_.set_value(); }
  /// wait: the messages echoed once the call has ended.
  int wait() {
    done_.get_future().wait();
    return got_;
  }

 private:
  void write_next() {
    if (left_ == 0) {
      StartWritesDone();
      return;
    }
    --left_;
    StartWrite(&msg_, ::grpc::WriteOptions().set_buffer_hint());
  }
  ::grpc::ClientContext ctx_;
  const parlanx::test::Msg& msg_;
  parlanx::test::Msg in_;
  int left_;
  int got_ = 0;
  std::promise<void> done_;
};

// grpc++ with its callback API on both sides.
Result run_grpcpp(const Config& cfg, bool use_tls) {
  parlanx::bench::GrpcppEcho echo(use_tls ? std::optional(identity()) : std::nullopt);
  auto& stub = *echo.stub;
  parlanx::test::Msg msg;
  msg.set_text(std::string(125, 'x'));
  Result r;
  {
    const Meter m;
    BidiClient call(stub, msg, std::min(cfg.messages, cfg.peer_messages));
    const int got = call.wait();
    r.stream_per_s = got / m.seconds();
    r.stream_cpu_us = m.cpu_us() / std::max(got, 1);
  }
  {
    const Meter m;
    const int done = parlanx::bench::unary_callback_calls(
        stub, msg, cfg.calls / cfg.inflight * cfg.inflight, cfg.inflight);
    r.unary_per_s = done / m.seconds();
    r.unary_cpu_us = m.cpu_us() / std::max(done, 1);
  }
  return r;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::vector<parlanx::bench::CoreMask> masks = parlanx::bench::core_masks(argc, argv);
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--messages")) cfg.messages = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--peer-messages")) cfg.peer_messages = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--calls")) cfg.calls = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--inflight")) cfg.inflight = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--nodelay")) g_nodelay = std::atoi(argv[i + 1]) != 0;
    if (!std::strcmp(argv[i], "--only")) g_only = argv[i + 1];
  }
  if (!g_only.empty()) {
    const Result r = g_only == "raw" ? run_raw(cfg, false) : run_ours(cfg, false);
    std::printf("%s, clear text: bidi stream %.0f msg/s (CPU %.2f us)   unary %.0f calls/s\n",
                g_only.c_str(), r.stream_per_s, r.stream_cpu_us, r.unary_per_s);
    return 0;
  }
  std::printf(
      "gRPC on loopback: %d streamed 128-byte messages (grpc++ %d), %d unary calls (%d in "
      "flight), TCP_NODELAY %s; CPU per message or call of this process (both ends)\n",
      cfg.messages, std::min(cfg.messages, cfg.peer_messages), cfg.calls, cfg.inflight,
      g_nodelay ? "on" : "off");
  using parlanx::bench::print_ratio_row;
  using parlanx::bench::ratio_of;
  for (const auto& mask : masks) {
    // Every thread, grpc++'s own among them, on the mask's CPUs.
    parlanx::bench::pin_self(mask);
    parlanx::bench::pin_process(getpid(), mask);
    for (bool use_tls : {false, true}) {
      const char* mode = use_tls ? "TLS 1.3" : "clear text";
      std::printf("-- %s, %s\n", mode, mask.label().c_str());
      const Result ours = run_ours(cfg, use_tls);
      std::printf(
          "%-16s bidi stream %10.0f msg/s (CPU %5.2f us)   unary %9.0f calls/s (CPU %6.1f us)\n",
          "ours", ours.stream_per_s, ours.stream_cpu_us, ours.unary_per_s, ours.unary_cpu_us);
      const Result raw = run_raw(cfg, use_tls);
      std::printf("%-16s bidi stream %10.0f msg/s (CPU %5.2f us)\n", "raw frame echo",
                  raw.stream_per_s, raw.stream_cpu_us);
#ifdef PARLANX_BENCH_GRPCPP
      const Result cb = run_grpcpp(cfg, use_tls);
      std::printf(
          "%-16s bidi stream %10.0f msg/s (CPU %5.2f us)   unary %9.0f calls/s (CPU %6.1f us)\n",
          "grpc++ callback", cb.stream_per_s, cb.stream_cpu_us, cb.unary_per_s, cb.unary_cpu_us);
      print_ratio_row(std::string("bidi stream, ") + mode + ", ours / grpc++ callback", mask,
                      {ratio_of(ours.stream_per_s, cb.stream_per_s),
                       ratio_of(ours.stream_cpu_us, cb.stream_cpu_us), std::nullopt});
      print_ratio_row(std::string("unary, ") + mode + ", ours / grpc++ callback", mask,
                      {ratio_of(ours.unary_per_s, cb.unary_per_s),
                       ratio_of(ours.unary_cpu_us, cb.unary_cpu_us), std::nullopt});
#else
      std::printf(
          "grpc++ is not installed (apt-get install libgrpc++-dev protobuf-compiler-grpc): no "
          "comparison\n");
#endif
      print_ratio_row(std::string("bidi stream, ") + mode + ", ours / raw frame echo", mask,
                      {ratio_of(ours.stream_per_s, raw.stream_per_s),
                       ratio_of(ours.stream_cpu_us, raw.stream_cpu_us), std::nullopt});
    }
  }
  return 0;
}
