// WebSocket throughput on loopback: binary messages streamed from a client to an echo server
// and counted back, for our client and server (both on one thread, as node runs) and for the
// ws package's (node, interop/ws/bench.mjs), in the same run and printed side by side; also
// our client against ws's echo server (interop/ws/server.mjs).
//
//   ws_net_bench [--messages N] [--size BYTES]...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/connector.h"
#include "net/tcp.h"
#include "net/ws/upgrade.h"
#include "support/cores.h"

namespace asio = boost::asio;
namespace ws = parlanx::net::ws;
using Clock = std::chrono::steady_clock;

namespace {

struct Config {
  int messages = 200000;
  // Empty until main fills it: each --size adds one entry, and with none given main uses 128 and
  // 16384 bytes.
  std::vector<std::size_t> sizes;
};

// Streams `n` messages of `size` bytes while reading the echoes; returns messages per second.
asio::awaitable<double> stream_echoes(ws::WebSocket& socket, int n, std::size_t size) {
  using namespace asio::experimental::awaitable_operators;
  const std::string payload(size, '\x07');
  // A failed send ends the sender early without reporting it; the shortfall then shows up in the
  // reader's count.
  auto sender = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      if (!co_await socket.send_binary(payload)) co_return;
    }
  };
  auto reader = [&]() -> asio::awaitable<int> {
    int got = 0;
    // Stops at the nth echo rather than at the end of the stream, so the socket is still open for
    // the caller to close.
    while (got < n) {
      auto m = co_await socket.read();
      if (!m) break;
      ++got;
    }
    co_return got;
  };
  const auto t0 = Clock::now();
  // Sending and reading must overlap: if everything were sent first, unread echoes could fill the
  // buffers both ways and stall both ends. The sender yields no value, so the joined result is
  // just the reader's count.
  const int got = co_await (sender() && reader());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (got != n) std::fprintf(stderr, "only %d of %d echoes\n", got, n);
  // Based on the echoes that arrived, so a run cut short still gives a rate, with the warning
  // above on stderr.
  co_return got / s;
}

// Connects and upgrades in one step. Both failures give nullopt, which callers turn into a rate of
// 0, but only a failed upgrade prints its reason.
asio::awaitable<std::optional<ws::ClientUpgrade>> open_client(std::uint16_t port) {
  auto connector = parlanx::net::make_tcp_connector(co_await asio::this_coro::executor);
  const parlanx::net::Target target{"http", "127.0.0.1", port, true};
  auto stream = co_await connector->connect(target);
  if (!stream) co_return std::nullopt;
  auto request = ws::new_client_request("/", "127.0.0.1", "bench");
  auto up = co_await ws::client_upgrade(std::move(*stream), request);
  if (!up) {
    std::fprintf(stderr, "upgrade: %s\n", up.error().text().c_str());
    co_return std::nullopt;
  }
  co_return std::move(*up);
}

double run_ours(int n, std::size_t size) {
  asio::io_context io;
  auto listener = parlanx::net::bind_listener(io.get_executor(), "127.0.0.1:0");
  const auto port = listener->local_endpoint().port();
  auto server = [&]() -> asio::awaitable<void> {
    auto sock = co_await listener->async_accept(asio::use_awaitable);
    ws::UpgradeHook no_hook;
    auto upgrading =
        ws::server_upgrade(parlanx::net::make_tcp_stream(std::move(sock)), std::move(no_hook));
    auto up = co_await std::move(upgrading);
    if (!up) co_return;
    // Echoes each message with its own type until a read or a write fails; the client's close is
    // what normally ends the loop.
    for (;;) {
      auto m = co_await up->socket.read();
      if (!m) break;
      if (!co_await up->socket.send(m->type, std::move(m->data))) break;
    }
    co_await up->socket.finished();
  };
  double rate = 0;
  auto client = [&]() -> asio::awaitable<void> {
    auto up = co_await open_client(port);
    if (!up) co_return;
    // The clock starts inside stream_echoes, so connecting and upgrading are not part of the rate.
    rate = co_await stream_echoes(up->socket, n, size);
    (void)co_await up->socket.close();
    (void)co_await up->socket.read();  // the server's answer
    co_await up->socket.finished();
  };
  asio::co_spawn(io, server(), asio::detached);
  asio::co_spawn(io, client(), asio::detached);
  // Returns once both coroutines have ended. They are detached and use this function's locals by
  // reference, so those locals must outlive this call.
  io.run();
  return rate;
}

// Runs `command` and returns the lines it prints.
std::vector<std::string> lines_of(const std::string& command) {
  std::vector<std::string> out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.push_back(line);
  }
  pclose(p);
  return out;
}

double run_node(int n, std::size_t size) {
  const std::string cmd = "cd " PARLANX_INTEROP_DIR "/ws && node bench.mjs --messages " +
                          std::to_string(n) + " --size " + std::to_string(size) + " 2>&1";
  // The rate follows the 7-character prefix: "RESULT 51234.5" gives 51234.5. Other output,
  // including the stderr text merged in by 2>&1, is skipped.
  for (const auto& line : lines_of(cmd))
    if (line.rfind("RESULT ", 0) == 0) return std::atof(line.c_str() + 7);
  std::fprintf(stderr, "node bench failed (is interop/node_modules installed?)\n");
  // Zero marks a failed run; main checks for it before dividing.
  return 0;
}

// Our client against ws's echo server, which greets each connection with one text message.
// The server runs until its standard input, a pipe of ours, closes.
double run_ours_vs_node(int n, std::size_t size) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // The child must drop its copy of the write end, or its standard input would never reach end
    // of file and the server would not stop.
    close(to_child[1]);
    close(from_child[0]);
    if (chdir(PARLANX_INTEROP_DIR "/ws") != 0) _exit(127);
    execlp("node", "node", "server.mjs", static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit skips the stdio flush, which would print the parent's
    // buffered output a second time.
    _exit(127);
  }
  close(to_child[0]);
  // With the parent's copy closed, the fgets below sees end of file if the child dies before
  // printing, instead of blocking forever.
  close(from_child[1]);
  FILE* out = fdopen(from_child[0], "r");
  char buf[256];
  int port = 0;
  // Blocks until the server prints its first line: "LISTENING 40123" gives port 40123. Anything
  // else leaves port at 0, which skips the client and returns a rate of 0.
  if (out && std::fgets(buf, sizeof buf, out) && std::strncmp(buf, "LISTENING ", 10) == 0)
    port = std::atoi(buf + 10);
  double rate = 0;
  if (port != 0) {
    asio::io_context io;
    auto client = [&]() -> asio::awaitable<void> {
      auto up = co_await open_client(static_cast<std::uint16_t>(port));
      if (!up) co_return;
      (void)co_await up->socket.read();  // the greeting
      // The greeting has to be consumed before this, or the reader would count it as an echo and
      // stop one short.
      rate = co_await stream_echoes(up->socket, n, size);
      (void)co_await up->socket.close();
      (void)co_await up->socket.read();
      co_await up->socket.finished();
    };
    asio::co_spawn(io, client(), asio::detached);
    io.run();
  }
  // Ends the server by closing its standard input; this has to come before waitpid, which would
  // otherwise wait forever.
  close(to_child[1]);
  if (out) std::fclose(out);
  waitpid(pid, nullptr, 0);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  parlanx::bench::require_flag_values(argc, argv);
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) cfg.messages = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--size") == 0)
      cfg.sizes.push_back(std::strtoul(argv[i + 1], nullptr, 10));
  }
  if (cfg.sizes.empty()) cfg.sizes = {128, 16 * 1024};
  std::printf(
      "WebSocket on loopback: %d binary messages streamed and echoed, one thread per process\n",
      cfg.messages);
  for (std::size_t size : cfg.sizes) {
    // Messages above 4096 bytes run a tenth as often: by default 20000 of 16384 bytes, about 328
    // MB each way, against 200000 of 128 bytes, about 26 MB.
    const int n = size > 4096 ? cfg.messages / 10 : cfg.messages;
    // The three runs follow one another, so they do not compete for the CPU.
    const double ours = run_ours(n, size);
    const double node = run_node(n, size);
    const double cross = run_ours_vs_node(n, size);
    std::printf(
        "%6zu B: ours %10.0f msg/s   ws (node) %10.0f msg/s   ratio %.2f   "
        "our client to ws server %10.0f msg/s\n",
        size, ours, node, node > 0 ? ours / node : 0.0, cross);
  }
  return 0;
}
