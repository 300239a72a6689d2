// The cost of one operation of the runtime's primitives, on one thread so that a profiler sees
// only the operation:
//   select     a task on its own strand selects over a ready receive, a cancellation flag and a
//              one-hour sleep (the receive wins; the sleep starts and is cancelled, or never
//              starts when the receive starts first)
//   select-recv the same select, its receive waiting for an item another task sends
//   spawn      JoinSet::spawn, from a running task, of a task that ends at once, joined in
//              batches
//   race       a race of an operation that waits for one turn of the context against an
//              hour's deadline, a drain signal and a cancellation token (the operation wins), as a
//              served call runs its handler
//   pingpong   two tasks pass a 1016-byte item back and forth over two channels: every receive
//              waits for its item
//   pingpong-into the same, each receive moving the item into a place the task keeps (recv_into)
//
//   rt_bench [--ops N] [--only select|select-recv|spawn|race|pingpong|pingpong-into]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/drain.h"
#include "rt/join_set.h"
#include "rt/race.h"
#include "rt/select.h"

namespace asio = boost::asio;
namespace rt = parlanx::rt;
using namespace std::chrono_literals;

namespace {

struct Item {
  std::array<char, 1016> bytes{};
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "rt_bench: %s\n", what.c_str());
  std::exit(2);
}

asio::awaitable<void> select_ready(int ops) {
  rt::BoundedChannel<int> ch(1);
  rt::CancellationToken token;
  for (int i = 0; i < ops; ++i) {
    if (!ch.try_send(i)) fail("send refused");
    auto ev = co_await rt::select(ch.recv(), token.cancelled(), rt::system_clock().sleep(1h));
    if (!std::holds_alternative<rt::Received<int>>(ev)) fail("select: the receive lost");
  }
}

asio::awaitable<void> select_waiting(rt::Receiver<int> rx, int ops) {
  rt::CancellationToken token;
  for (int i = 0; i < ops; ++i) {
    auto ev = co_await rt::select(rx.recv(), token.cancelled(), rt::system_clock().sleep(1h));
    if (!std::holds_alternative<rt::Received<int>>(ev)) fail("select: the receive lost");
  }
}

asio::awaitable<void> feed(rt::Sender<int> tx, int ops) {
  for (int i = 0; i < ops; ++i) {
    auto sent = co_await tx.send(i);
    if (!sent) fail("send refused");
  }
}

asio::awaitable<void> nothing() {
  co_return;
}

asio::awaitable<void> ping(rt::Sender<Item> out, rt::Receiver<Item> in, int ops) {
  Item item;
  for (int i = 0; i < ops; ++i) {
    if (!out.try_send(std::move(item))) fail("ping: send refused");
    auto got = co_await in.recv();
    if (!got) fail("ping: channel closed");
    item = std::move(*got);
  }
}

asio::awaitable<void> pong(rt::Receiver<Item> in, rt::Sender<Item> out, int ops) {
  for (int i = 0; i < ops; ++i) {
    auto got = co_await in.recv();
    if (!got) fail("pong: channel closed");
    if (!out.try_send(std::move(*got))) fail("pong: send refused");
  }
}

asio::awaitable<void> ping_into(rt::Sender<Item> out, rt::Receiver<Item> in, int ops) {
  std::optional<Item> item(std::in_place);
  for (int i = 0; i < ops; ++i) {
    if (!out.try_send(std::move(*item))) fail("ping: send refused");
    auto receiving = in.recv_into(item);
    const bool got = co_await std::move(receiving);
    if (!got) fail("ping: channel closed");
  }
}

asio::awaitable<void> pong_into(rt::Receiver<Item> in, rt::Sender<Item> out, int ops) {
  std::optional<Item> item;
  for (int i = 0; i < ops; ++i) {
    auto receiving = in.recv_into(item);
    const bool got = co_await std::move(receiving);
    if (!got) fail("pong: channel closed");
    if (!out.try_send(std::move(*item))) fail("pong: send refused");
  }
}

// spawn_many spawns `ops` tasks that end at once from a running task, joining every thousand.
asio::awaitable<void> spawn_many(int ops) {
  rt::JoinSet set(co_await asio::this_coro::executor);
  for (int i = 0; i < ops; ++i) {
    set.spawn(nothing(), "nothing");
    if (i % 1000 == 999) co_await set.join();
  }
  co_await set.join();
}

asio::awaitable<int> one_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 1;
}

// race_many runs `ops` races one after another.
asio::awaitable<void> race_many(int ops) {
  rt::DrainSignal drain;
  rt::CancellationToken token;
  rt::Clock& clock = rt::system_clock();
  for (int i = 0; i < ops; ++i) {
    auto racing = rt::race(one_turn(), clock, rt::deadline_after(clock.now(), 1h), drain.started(),
                           token.cancelled());
    auto ev = co_await std::move(racing);
    if (!std::holds_alternative<int>(ev)) fail("race: the operation lost");
  }
}

// run_road runs the tasks that `start` spawns on a fresh single-threaded context until they end,
// and reports the time per operation.
template <class Start>
void run_road(const char* name, int ops, Start start) {
  asio::io_context io;
  rt::JoinSet set(io.get_executor());
  const auto t0 = std::chrono::steady_clock::now();
  start(set);
  io.run();
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / ops;
  std::printf("  %-12s %8d ops   %9.1f ns per op\n", name, ops, ns);
}

}  // namespace

int main(int argc, char** argv) {
  int ops = 200000;
  std::string only;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) fail(std::string("missing value for ") + argv[i]);
    if (!std::strcmp(argv[i], "--ops"))
      ops = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--only"))
      only = argv[i + 1];
    else
      fail(std::string("unknown option ") + argv[i]);
  }
  auto road = [&](const char* name) { return only.empty() || only == name; };
  std::printf("runtime primitives, one thread\n");

  if (road("select"))
    run_road("select", ops, [&](rt::JoinSet& set) { set.spawn(select_ready(ops), "select"); });
  if (road("select-recv")) {
    run_road("select-recv", ops, [&](rt::JoinSet& set) {
      auto [tx, rx] = rt::bounded_channel<int>(1);
      set.spawn(select_waiting(std::move(rx), ops), "select-recv");
      set.spawn(feed(std::move(tx), ops), "feed");
    });
  }
  if (road("spawn"))
    run_road("spawn", ops, [&](rt::JoinSet& set) { set.spawn(spawn_many(ops), "spawn"); });
  if (road("race"))
    run_road("race", ops, [&](rt::JoinSet& set) { set.spawn(race_many(ops), "race"); });
  if (road("pingpong")) {
    run_road("pingpong", ops * 2, [&](rt::JoinSet& set) {
      auto [a_tx, a_rx] = rt::bounded_channel<Item>(1);
      auto [b_tx, b_rx] = rt::bounded_channel<Item>(1);
      set.spawn(ping(std::move(a_tx), std::move(b_rx), ops), "ping");
      set.spawn(pong(std::move(a_rx), std::move(b_tx), ops), "pong");
    });
  }
  if (road("pingpong-into")) {
    run_road("pingpong-into", ops * 2, [&](rt::JoinSet& set) {
      auto [a_tx, a_rx] = rt::bounded_channel<Item>(1);
      auto [b_tx, b_rx] = rt::bounded_channel<Item>(1);
      set.spawn(ping_into(std::move(a_tx), std::move(b_rx), ops), "ping");
      set.spawn(pong_into(std::move(a_rx), std::move(b_tx), ops), "pong");
    });
  }
  return 0;
}
