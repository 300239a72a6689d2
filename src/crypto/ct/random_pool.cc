/*
 * Hands out random bytes from a per-thread buffer that is refilled from OpenSSL's RAND_bytes in
 * one 256-byte draw, with a process-wide fork count telling a child that its inherited buffer is
 * stale.
 */
#include "crypto/ct/random_pool.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto/ct/ct.h"

namespace parlanx::crypto::ct {
namespace {

// Counts the forks of this process: a child's pools drawn before the fork are stale.
std::atomic<std::uint64_t> fork_generation{0};

void note_fork_in_child() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

void draw(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

struct Pool {
  std::array<std::uint8_t, 256> bytes{};
  // Starting fully used makes the first non-empty request draw.
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace

void pooled_random_bytes(std::span<std::uint8_t> out) {
  static const bool fork_safe = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;
  thread_local Pool pool;
  // A request over 256 bytes could never fit the pool.
  if (!fork_safe || out.size() > pool.bytes.size()) {
    draw(out);
    return;
  }
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  // With 250 bytes used, a request for 8 gives 258 > 256, so the whole pool is redrawn and the 6
  // left over are overwritten, not handed out.
  if (pool.used + out.size() > pool.bytes.size() || pool.generation != generation) {
    draw(pool.bytes);
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  secure_wipe(pool.bytes.data() + pool.used, out.size());
  pool.used += out.size();
}

}  // namespace parlanx::crypto::ct
