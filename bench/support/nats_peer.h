#pragma once
// Debian's nats-server and its C client libnats as the comparison peer of the publish -> deliver
// benchmarks (found when installed, never linked into the product or the tests): servers
// started on 127.0.0.1 with ports the OS picks, alone or joined by a cluster route, and one run
// of the same shape as ours: a subscriber on one server, a publisher on another, 128-byte
// payloads carrying their send time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/publish_figures.h"

extern char** environ;

namespace parlanx::bench {

[[noreturn]] inline void nats_fail(const std::string& what) {
  std::fprintf(stderr, "nats peer: %s\n", what.c_str());
  std::exit(1);
}

class NatsServer {
 public:
  // Starts nats-server on 127.0.0.1 with ports the OS picks, in a cluster when `cluster` (and
  // routed to `route` when given); its ports are read from the ports file it writes.
  NatsServer(const std::filesystem::path& dir, bool cluster, const std::string& route) {
    const std::string ports_dir = dir.string();
    std::vector<std::string> args = {"nats-server",      "-a",     "127.0.0.1", "-p", "-1",
                                     "--ports_file_dir", ports_dir};
    if (cluster) {
      args.insert(args.end(), {"--cluster", "nats://127.0.0.1:-1", "--cluster_name", "bench"});
      if (!route.empty()) args.insert(args.end(), {"--routes", route});
    }
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "nats-server", &actions, nullptr, argv.data(), environ) != 0)
      nats_fail("cannot start nats-server (is Debian's nats-server installed?)");
    posix_spawn_file_actions_destroy(&actions);
    const auto file = dir / ("nats-server_" + std::to_string(pid_) + ".ports");
    for (int i = 0; i < 500 && !read_ports(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (client_url_.empty()) nats_fail("nats-server wrote no ports file");
  }
  ~NatsServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  const std::string& client_url() const { return client_url_; }
  const std::string& cluster_url() const { return cluster_url_; }
  pid_t pid() const { return pid_; }

  /// cpu_us: the CPU time (user and system) the server has used so far, from /proc.
  double cpu_us() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name's closing parenthesis: state is field 3, utime 14, stime 15.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t pos = close + 2;
    while (pos < text.size()) {
      const auto end = text.find(' ', pos);
      fields.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    if (fields.size() < 13) return 0;
    const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  // The ports file: {"nats":["nats://127.0.0.1:P"],"cluster":["nats://127.0.0.1:C"]}.
  bool read_ports(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto first_url = [&](const std::string& key) -> std::string {
      auto k = text.find("\"" + key + "\":[\"");
      if (k == std::string::npos) return "";
      auto start = k + key.size() + 5;
      auto end = text.find('"', start);
      return end == std::string::npos ? "" : text.substr(start, end - start);
    };
    client_url_ = first_url("nats");
    cluster_url_ = first_url("cluster");
    return !client_url_.empty();
  }
  pid_t pid_ = -1;
  std::string client_url_, cluster_url_;
};

namespace nats_peer_detail {

constexpr std::size_t kPayloadLen = 128;

inline void check(natsStatus s, const char* what) {
  if (s != NATS_OK) nats_fail(std::string(what) + ": " + natsStatus_GetText(s));
}

inline natsConnection* nats_connect(const std::string& url, bool send_asap) {
  natsOptions* opts = nullptr;
  check(natsOptions_Create(&opts), "options");
  check(natsOptions_SetURL(opts, url.c_str()), "url");
  check(natsOptions_SetSendAsap(opts, send_asap), "send asap");
  natsConnection* nc = nullptr;
  check(natsConnection_Connect(&nc, opts), "connect");
  natsOptions_Destroy(opts);
  return nc;
}

inline void on_nats_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* r = static_cast<Receipts*>(closure);
  if (natsMsg_GetDataLength(msg) >= 8)
    r->take(stamp_of(reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg))));
  natsMsg_Destroy(msg);
}

inline void nats_publish(natsConnection* nc) {
  std::uint8_t payload[kPayloadLen];
  std::memset(payload, 0x5a, sizeof payload);
  stamp(payload);
  check(natsConnection_Publish(nc, "bench.fabric.subscriber", payload, sizeof payload), "publish");
}

}  // namespace nats_peer_detail

/// run_nats: `messages` published as fast as the client takes them (after `warmup`), then
/// `latency` one at a time with a publisher that sends at once; the subscriber on `sub_url`,
/// the publisher on `pub_url`. `servers_cpu_us`, when given, is the servers' CPU time so far:
/// the CPU time per message is then the servers' and this process's. `connect_to`, when given,
/// opens each connection (url, send at once) in place of a plain one.
inline Figures run_nats(
    int messages, int latency, int warmup, const std::string& pub_url, const std::string& sub_url,
    const std::function<double()>& servers_cpu_us = {},
    const std::function<natsConnection*(const std::string&, bool)>& connect_to = {}) {
  using namespace nats_peer_detail;
  const auto connect = [&](const std::string& url, bool send_asap) {
    return connect_to ? connect_to(url, send_asap) : nats_connect(url, send_asap);
  };
  Receipts receipts;
  natsConnection* sub_nc = connect(sub_url, false);
  natsSubscription* sub = nullptr;
  check(
      natsConnection_Subscribe(&sub, sub_nc, "bench.fabric.subscriber", on_nats_message, &receipts),
      "subscribe");
  check(natsSubscription_SetPendingLimits(sub, -1, -1), "pending limits");
  check(natsConnection_Flush(sub_nc), "flush");
  natsConnection* pub_nc = connect(pub_url, false);
  // The subscription reaches the other server of a cluster over the route: publish until one
  // arrives.
  for (int i = 0; receipts.received.load() == 0; ++i) {
    if (i > 5000) nats_fail("the subscription never reached the publisher's server");
    nats_publish(pub_nc);
    check(natsConnection_Flush(pub_nc), "flush");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t base = receipts.received.load();

  Figures f;
  // Counted as ours is: what was delivered, a publication a slow consumer's server dropped
  // left out.
  for (int i = 0; i < warmup; ++i) nats_publish(pub_nc);
  const std::uint64_t warm = receipts.wait_for_or_quiet(base + warmup);
  const std::int64_t t0 = now_ns();
  const double cpu0 = cpu_us() + (servers_cpu_us ? servers_cpu_us() : 0);
  for (int i = 0; i < messages; ++i) nats_publish(pub_nc);
  check(natsConnection_Flush(pub_nc), "flush");
  const std::uint64_t got = receipts.wait_for_or_quiet(warm + messages) - warm;
  delivered_rate(f, receipts, messages, got, t0,
                 servers_cpu_us ? cpu_us() + servers_cpu_us() - cpu0 : 0);

  // Latency: a publisher that sends at once (no batching), one message in flight.
  natsConnection* asap = connect(pub_url, true);
  receipts.recording = true;
  std::uint64_t want = receipts.received.load();
  for (int i = 0; i < latency; ++i) {
    nats_publish(asap);
    receipts.wait_for(++want);
  }
  receipts.recording = false;
  f.latencies_ns = receipts.latencies_ns;

  natsConnection_Destroy(asap);
  natsConnection_Destroy(pub_nc);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(sub_nc);
  return f;
}

}  // namespace parlanx::bench
