#include "rt/strand.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/join_set.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

// Allocations made by the calling thread while a test counts them. Every form of new and
// delete is replaced, so that each allocation is freed the way it was made.
namespace {
thread_local bool t_counting = false;
thread_local int t_allocations = 0;

void* counted(std::size_t n, std::size_t align) {
  if (t_counting) ++t_allocations;
  if (n == 0) n = 1;
  return align <= alignof(std::max_align_t)
             ? std::malloc(n)
             : std::aligned_alloc(align, (n + align - 1) / align * align);
}
void* counted_or_throw(std::size_t n, std::size_t align) {
  if (void* p = counted(n, align)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) {
  return counted_or_throw(n, 0);
}
void* operator new[](std::size_t n) {
  return counted_or_throw(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n, 0);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace asio = boost::asio;

namespace parlanx::rt {
namespace {

int allocations_of(auto&& f) {
  t_allocations = 0;
  t_counting = true;
  f();
  t_counting = false;
  return t_allocations;
}

// The executors a strand is made over: a plain one, one held as any_io_executor, strands.
struct Over {
  std::string what;
  asio::any_io_executor ex;
};

std::vector<Over> executors_of(asio::io_context& io) {
  const asio::any_io_executor plain = io.get_executor();
  return {{"a plain executor", plain},
          {"an asio strand over an any_io_executor", asio::make_strand(plain)},
          {"an asio strand over a plain executor", asio::make_strand(io.get_executor())},
          {"a strand rt made", make_strand(plain)}};
}

TEST(Strand, TasksOnOneRunSerializedWhateverItIsMadeOver) {
  asio::thread_pool threads(4);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  for (int i = 0; i < 4; ++i) asio::post(threads, [&io] { io.run(); });
  for (const Over& over : executors_of(io)) {
    SCOPED_TRACE(over.what);
    const asio::any_io_executor strand = make_strand(over.ex);
    // The same strand held, and another one: only the first is where the tasks run. (Another
    // made over the same strand would be that strand again: asio shares its state.)
    const HeldStrand held(strand), other(make_strand(io.get_executor()));
    EXPECT_TRUE(is_strand(strand));
    EXPECT_FALSE(running_in_this_thread(strand));
    EXPECT_FALSE(held.running_in_this_thread());
    std::atomic<int> inside{0}, overlapped{0}, on_strand{0}, held_says{0}, other_says{0};
    auto task = [&]() -> asio::awaitable<void> {
      for (int hop = 0; hop < 20; ++hop) {
        if (inside.fetch_add(1) != 0) ++overlapped;
        if (running_in_this_thread(strand)) ++on_strand;
        if (held.running_in_this_thread()) ++held_says;
        if (other.running_in_this_thread()) ++other_says;
        inside.fetch_sub(1);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    };
    JoinSet tasks(io.get_executor());
    for (int i = 0; i < 8; ++i) tasks.spawn_on(strand, task());
    block_on_executor(io.get_executor(), tasks.join());
    EXPECT_EQ(overlapped.load(), 0);
    EXPECT_EQ(on_strand.load(), 8 * 20);
    EXPECT_EQ(held_says.load(), 8 * 20);
    EXPECT_EQ(other_says.load(), 0);
    EXPECT_EQ(held.executor(), strand);
  }
  EXPECT_FALSE(is_strand(io.get_executor()));
  EXPECT_FALSE(running_in_this_thread(io.get_executor()));
  // Held, an executor that is no strand is never where the caller runs, even inside its handler.
  const HeldStrand plain(io.get_executor());
  EXPECT_FALSE(plain.running_in_this_thread());
  std::promise<bool> inside_plain;
  asio::post(io, [&] { inside_plain.set_value(plain.running_in_this_thread()); });
  EXPECT_FALSE(inside_plain.get_future().get());
  work.reset();
  threads.join();
}

// A coroutine holds its strand as an any_io_executor, and asio derives a work-tracking executor
// from it for each operation the coroutine has pending: a strand rt made takes no allocation for
// either, where an asio strand over an any_io_executor takes one for each.
TEST(Strand, CopiesAndTheirWorkTrackingExecutorsTakeNoAllocation) {
  asio::io_context io;
  const asio::any_io_executor plain = io.get_executor();
  const struct {
    std::string what;
    asio::any_io_executor strand;
    bool allocates;
  } kCases[] = {
      {"rt strand over a plain executor", make_strand(plain), false},
      {"asio strand over an any_io_executor", asio::make_strand(plain), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const int n = allocations_of([&] {
      asio::any_io_executor copy = c.strand;
      auto tracked = asio::prefer(copy, asio::execution::outstanding_work.tracked);
      (void)tracked;
    });
    if (c.allocates)
      EXPECT_GT(n, 0);
    else
      EXPECT_EQ(n, 0);
  }
}

// A runtime of one thread hands out its thread's plain executor, as one of several threads does,
// even when asked from a strand (what its block_on runs on): a connection's strand made over it
// is serialized with nothing else, and fits in its any_io_executor.
TEST(Strand, ARuntimeOfOneThreadHandsOutItsPlainExecutorFromAStrand) {
  Runtime single(1);
  const asio::any_io_executor callers[] = {single.executor(), asio::make_strand(single.executor()),
                                           make_strand(single.executor())};
  for (const auto& caller : callers) {
    const asio::any_io_executor spread = spread_executor(caller);
    EXPECT_FALSE(is_strand(spread));
    EXPECT_EQ(spread, single.executor());
    const asio::any_io_executor strand = make_strand(spread);
    EXPECT_EQ(allocations_of([&] {
                auto tracked = asio::prefer(strand, asio::execution::outstanding_work.tracked);
                (void)tracked;
              }),
              0);
  }
}

}  // namespace
}  // namespace parlanx::rt
