#pragma once
// What the publish -> deliver benchmarks share: payloads stamped with their send time, the
// receipts of a subscriber (counts and one-way latencies), the figures of one run and their
// printed form.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace parlanx::bench {

/// now_ns: the steady clock in nanoseconds.
inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// stamp writes the send time into the first eight bytes of a payload; stamp_of reads it.
inline void stamp(std::uint8_t* out) {
  const std::int64_t t = now_ns();
  std::memcpy(out, &t, sizeof t);
}
inline std::int64_t stamp_of(const std::uint8_t* in) {
  std::int64_t t = 0;
  std::memcpy(&t, in, sizeof t);
  return t;
}

/// What one subscriber received: counts and one-way latencies (written by one thread, read by
/// another once `received` says so).
struct Receipts {
  std::atomic<std::uint64_t> received{0};
  std::vector<std::int64_t> latencies_ns;  // recorded while `recording`
  std::atomic<bool> recording{false};
  std::atomic<std::int64_t> last_ns{0};  // when the latest receipt came

  void take(std::int64_t sent_ns) {
    const std::int64_t now = now_ns();
    if (recording.load(std::memory_order_relaxed)) latencies_ns.push_back(now - sent_ns);
    last_ns.store(now, std::memory_order_relaxed);
    received.fetch_add(1, std::memory_order_release);
  }
  /// wait_for_or_quiet waits until `n` have come or none has come for a second (a publication
  /// that a full queue dropped never comes) and returns the count then.
  std::uint64_t wait_for_or_quiet(std::uint64_t n) const {
    const std::int64_t started = now_ns();
    for (;;) {
      const std::uint64_t got = received.load(std::memory_order_acquire);
      if (got >= n) return got;
      const std::int64_t since = std::max(last_ns.load(std::memory_order_relaxed), started);
      if (now_ns() - since > 1'000'000'000) return got;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  void wait_for(std::uint64_t n) const {
    while (received.load(std::memory_order_acquire) < n) {
    }
  }
  void wait_for_sleeping(std::uint64_t n) const {
    while (received.load(std::memory_order_acquire) < n)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
};

struct Figures {
  double per_s = 0;             // delivered per second
  std::uint64_t published = 0;  // in the rate run
  std::uint64_t delivered = 0;
  std::vector<std::int64_t> latencies_ns;
  double cpu_us_per_msg = 0;  // this process's CPU time over the rate run, per message
};

/// cpu_us is the CPU time (user and system) this process has used so far.
inline double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

inline double percentile_us(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1000.0;
}

/// print_figures: the rate and latency percentiles, then the CPU time per message (`cpu_what`
/// says whose) when it was measured.
inline void print_figures(const char* name, const Figures& f, const char* cpu_what) {
  std::printf(
      "  %-34s %10.0f msg/s   latency us p50 %7.1f  p90 %7.1f  p99 %7.1f  p99.9 %7.1f  max %8.1f\n",
      name, f.per_s, percentile_us(f.latencies_ns, 50), percentile_us(f.latencies_ns, 90),
      percentile_us(f.latencies_ns, 99), percentile_us(f.latencies_ns, 99.9),
      percentile_us(f.latencies_ns, 100));
  if (f.cpu_us_per_msg > 0)
    std::printf("  %-34s %10.1f CPU us per message (%s)\n", "", f.cpu_us_per_msg, cpu_what);
  if (f.published > 0)
    std::printf("  %-34s %10llu of %llu published in the rate run delivered\n", "",
                static_cast<unsigned long long>(f.delivered),
                static_cast<unsigned long long>(f.published));
}

/// delivered_rate fills `f` from a rate run of `sent` publications that began at `t0_ns`, with
/// `got` of them delivered, the last at `r.last_ns`, and `cpu_us` spent: the rate and the CPU
/// are per delivery.
inline void delivered_rate(Figures& f, const Receipts& r, std::uint64_t sent, std::uint64_t got,
                           std::int64_t t0_ns, double cpu_us) {
  const double span = static_cast<double>(std::max<std::int64_t>(1, r.last_ns.load() - t0_ns));
  const double n = static_cast<double>(std::max<std::uint64_t>(1, got));
  f.per_s = static_cast<double>(got) / (span / 1e9);
  f.cpu_us_per_msg = cpu_us / n;
  f.published = sent;
  f.delivered = got;
}

}  // namespace parlanx::bench
