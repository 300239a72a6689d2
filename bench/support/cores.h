#pragma once
// Core masks for benchmarks that run ours and a peer as several processes: every process of
// both sides is pinned to the same CPUs, run at each count asked for.
//
// Interface (header-only, Linux):
//   std::vector<CoreMask> masks = core_masks(argc, argv);
//       `--cores 2,8` (the default when the flag is absent); a count above the CPUs this
//       process may use becomes that number (counts that end up equal are run once). The flag
//       and its value are removed from argv/argc, so the benchmark's own parser never sees them.
//   mask.count            CPUs in the mask (2, 8, or the most the machine has): the last ones
//                         this process may use
//   mask.label()          "2 cores", or "6 cores (8 asked, the machine has 6)" when clamped
//   mask.tag()            "2 cores": the short form for ratio lines
//   pin_self(mask)        pins the calling thread; threads and processes it starts after this
//                         inherit the mask (posix_spawn / fork keep it)
//   pin_process(pid, mask) pins every thread of a running process (its /proc/<pid>/task/*)
//   PinScope scope(mask)  pins the calling thread for the scope, then restores its mask
//   process_cpu_us(pid)   user + system CPU time of a running process so far (all its
//                         threads), from /proc/<pid>/stat; 0 when it has gone
//   thread_cpu(pid)       per thread: {tid, name, CPU us} from /proc/<pid>/task/*/stat, to find
//                         what bounds a run (how many threads a process runs, which one is busy)
//   context_switches(pid) the switches (voluntary and not) all threads of a running process
//                         have made so far, from /proc/<pid>/task/*/status
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace parlanx::bench {

struct CoreMask {
  int count = 0;
  int asked = 0;  // the count the flag asked for
  cpu_set_t set{};

  std::string tag() const { return std::to_string(count) + (count == 1 ? " core" : " cores"); }
  std::string label() const {
    if (asked == count) return tag();
    return tag() + " (" + std::to_string(asked) + " asked, the machine has " +
           std::to_string(count) + ")";
  }
};

namespace cores_detail {

/// The CPUs this process may run on when it started, in order.
inline const std::vector<int>& allowed_cpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    }
    if (out.empty()) out.push_back(0);
    return out;
  }();
  return cpus;
}

/// Fields after the command name's closing parenthesis of a /proc stat line (field 3 first).
inline std::vector<std::string> stat_fields(const std::filesystem::path& file, std::string* name) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return fields;
  if (name) *name = text.substr(open + 1, close - open - 1);
  std::size_t pos = close + 2;
  while (pos < text.size()) {
    const auto end = text.find(' ', pos);
    fields.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return fields;
}

/// utime + stime (fields 14 and 15) in microseconds.
inline double stat_cpu_us(const std::vector<std::string>& fields) {
  if (fields.size() < 13) return 0;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace cores_detail

/// core_mask: the last `asked` CPUs this process may use (all of them when it has fewer). The
/// last, not the first: other work pinned by hand tends to sit on CPU 0 and up.
inline CoreMask core_mask(int asked) {
  const auto& cpus = cores_detail::allowed_cpus();
  CoreMask m;
  m.asked = asked;
  m.count = std::max(1, std::min<int>(asked, static_cast<int>(cpus.size())));
  CPU_ZERO(&m.set);
  for (std::size_t i = cpus.size() - static_cast<std::size_t>(m.count); i < cpus.size(); ++i)
    CPU_SET(cpus[i], &m.set);
  return m;
}

/// require_flag_values: every flag of a benchmark takes a value, so a lone one (`--help`, say) is
/// refused with exit status 2, not ignored while the whole benchmark runs in its place.
inline void require_flag_values(int argc, char** argv) {
  if (argc % 2 != 0) return;
  std::fprintf(stderr,
               "no value after %s: every flag takes one (they are listed at the top of the "
               "benchmark's source)\n",
               argv[argc - 1]);
  std::exit(2);
}

/// core_masks: the masks of `--cores N,M,...` (default 2,8), removing the flag from argv; a flag
/// left without a value is refused (require_flag_values).
inline std::vector<CoreMask> core_masks(int& argc, char** argv) {
  std::string list = "2,8";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--cores") continue;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "--cores needs a list of counts, e.g. 2,8\n");
      std::exit(2);
    }
    list = argv[i + 1];
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  require_flag_values(argc, argv);
  std::vector<CoreMask> out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const auto end = list.find(',', pos);
    const std::string item = list.substr(pos, end == std::string::npos ? end : end - pos);
    const int asked = std::atoi(item.c_str());
    if (asked <= 0) {
      std::fprintf(stderr, "--cores: not a count: \"%s\"\n", item.c_str());
      std::exit(2);
    }
    CoreMask m = core_mask(asked);
    bool seen = false;
    for (const auto& o : out) seen = seen || o.count == m.count;
    if (!seen) out.push_back(m);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

/// pin_self: the calling thread runs on `mask` (and what it starts from now on inherits it).
inline bool pin_self(const CoreMask& mask) {
  return sched_setaffinity(0, sizeof mask.set, &mask.set) == 0;
}

/// pin_process: every thread of process `pid` runs on `mask`.
inline bool pin_process(pid_t pid, const CoreMask& mask) {
  std::error_code ec;
  bool all = true;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    const pid_t tid = std::atoi(t.path().filename().c_str());
    all = sched_setaffinity(tid, sizeof mask.set, &mask.set) == 0 && all;
  }
  return !ec && all;
}

/// PinScope: the calling thread on `mask` for the scope, its mask before restored at its end.
class PinScope {
 public:
  explicit PinScope(const CoreMask& mask) {
    CPU_ZERO(&before_);
    had_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
    pin_self(mask);
  }
  ~PinScope() {
    if (had_) sched_setaffinity(0, sizeof before_, &before_);
  }
  PinScope(const PinScope&) = delete;
  PinScope& operator=(const PinScope&) = delete;

 private:
  cpu_set_t before_;
  bool had_ = false;
};

/// process_cpu_us: the CPU time (user and system, all threads) process `pid` has used so far.
inline double process_cpu_us(pid_t pid) {
  return cores_detail::stat_cpu_us(
      cores_detail::stat_fields("/proc/" + std::to_string(pid) + "/stat", nullptr));
}

struct ThreadCpu {
  pid_t tid = 0;
  std::string name;
  double cpu_us = 0;
};

/// thread_cpu: each thread of process `pid` with its name and CPU time so far.
inline std::vector<ThreadCpu> thread_cpu(pid_t pid) {
  std::vector<ThreadCpu> out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    ThreadCpu tc;
    tc.tid = std::atoi(t.path().filename().c_str());
    tc.cpu_us = cores_detail::stat_cpu_us(cores_detail::stat_fields(t.path() / "stat", &tc.name));
    out.push_back(std::move(tc));
  }
  return out;
}

/// context_switches: the context switches of every thread of process `pid` so far.
inline std::uint64_t context_switches(pid_t pid) {
  std::uint64_t n = 0;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
  }
  return n;
}

}  // namespace parlanx::bench
