// Publish -> deliver across two fabric nodes, each a process of its own (the fabric-node
// program) joined by one negotiated peer link over loopback gRPC with header MACs, against
// Debian's nats-server doing the same: two servers joined by one cluster route. On both sides
// every publisher and every subscriber is a client process of its own, connected to a node (a
// server) over its client link: ours a message processor with one application dialling its node,
// theirs Debian's C client libnats. Subscribers sit on the first node, publishers on the second,
// so that every message takes three TCP hops on both sides.
//
// Every process of both sides is pinned to the same CPUs, and each row is run at each count of
// --cores (2 and 8 unless told). Shapes: one flow; eight publishers to eight subscribers on
// distinct names; one publisher to 100 subscribers of one name. Payloads of 128 bytes and 1 KiB
// carry their send time. The rate is deliveries per second with the publishers sending as fast as
// their client takes it; the CPU time is that of every process of the side over the rate run
// (from /proc), per delivery; the latency is one way, with the publishers paced at a fixed rate
// and sleeping between messages (no thread spins on either side). Beside each row: the threads
// each server ran and the busiest one's share of a core, the clients' CPU and the context
// switches per delivery, which show what bounds a run.
//
//   datapath_bench [--cores 2,8] [--messages N] [--latency N] [--pace-hz H] [--shapes 1,8,100]
//                  [--sizes 128,1024] [--setups N] [--only processes|memory|memory-size|setups]
//
// --only runs one part alone: the process rows, the datapath's own cost (two processors on one
// thread over an in-memory link), the resident size of many links, or the link set-up cost.
// The same program is the client processes (--client pub|sub, started by the rows).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/transport_link.h"
#include "fabric/proto/builder.h"
#include "rt/clock.h"
#include "rt/receive_into.h"
#include "support/children.h"
#include "support/cores.h"
#include "support/io_thread.h"
#include "support/process.h"
#include "support/publish_figures.h"
#include "support/self_signed.h"

#ifdef PARLANX_BENCH_NATS
#include "support/nats_peer.h"
#endif

namespace asio = boost::asio;
namespace dp = parlanx::fabric::datapath;
namespace proto = parlanx::fabric::proto;
namespace bench = parlanx::bench;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench::await_line;
using bench::Child;
using bench::children;
using bench::CoreMask;
using bench::cpu_us;
using bench::fail;
using bench::Figures;
using bench::forget;
using bench::IoThread;
using bench::now_ns;
using bench::percentile_us;
using bench::Receipts;
using bench::say;
using bench::spawn;
using bench::stamp;
using bench::stamp_of;
using bench::tell;

proto::Name name(std::string_view agent) {
  return proto::Name::from_strings("bench", "fabric", agent);
}

// ---------------------------------------------------------------------------------------------
// Client processes. A payload is [send time: 8 bytes][phase: 1 byte][filler]; phase 0 is a
// probe (sent until every subscriber has seen one: the subscriptions have reached the
// publishers' node), 1 the rate run, 2 the paced latency run.

enum Phase : std::uint8_t { kProbe = 0, kRate = 1, kLatency = 2 };

void fill_payload(std::uint8_t* p, std::size_t size, Phase phase) {
  std::memset(p, 0x5a, size);
  p[8] = phase;
  stamp(p);
}

// What a subscriber has received, by phase; written by the one thread that receives, read by
// the main thread once the counts say so.
struct Tally {
  std::atomic<bool> seen{false};
  std::atomic<std::uint64_t> rate{0};
  std::atomic<std::int64_t> rate_first{0}, rate_last{0};
  std::vector<std::int64_t> latencies;  // reserved up front: never reallocated while written
  std::atomic<std::uint64_t> latency_n{0};
  std::atomic<std::int64_t> last_ns{0};

  void take(const std::uint8_t* p, std::size_t n) {
    if (n < 9) return;
    const std::int64_t now = now_ns();
    last_ns.store(now, std::memory_order_relaxed);
    switch (p[8]) {
      case kProbe:
        seen.store(true, std::memory_order_release);
        break;
      case kRate:
        if (rate.load(std::memory_order_relaxed) == 0) rate_first.store(now);
        rate_last.store(now, std::memory_order_relaxed);
        rate.fetch_add(1, std::memory_order_release);
        break;
      case kLatency:
        if (latencies.size() < latencies.capacity()) latencies.push_back(now - stamp_of(p));
        latency_n.fetch_add(1, std::memory_order_release);
        break;
    }
  }
};

struct ClientArgs {
  std::string role;  // pub | sub
  std::string side;  // ours | nats
  std::string url;   // the node's (server's) client address
  std::string topic;
  std::string id;
  std::size_t size = 128;
  std::uint64_t rate_count = 0;
  std::uint64_t latency_count = 0;
  double pace_hz = 1000;
  std::uint32_t fanout = 1;  // pub: the subscribers of its topic
  std::string out;           // sub: where the latencies go
};

// How often a subscriber's main thread looks at its counts: rarely enough that a hundred idle
// subscribers cost nothing the servers would miss (the times reported are the receipts' own).
constexpr auto kLook = 20ms;

// The subscriber's main thread: it reports each phase's end (or, when messages were lost, the
// phase going quiet), sleeping between looks.
void watch_subscriber(Tally& t, const ClientArgs& a) {
  say("subscribed");
  const auto started = SteadyClock::now();
  while (!t.seen.load(std::memory_order_acquire)) {
    if (SteadyClock::now() - started > 60s) fail(a.id + ": no probe arrived");
    std::this_thread::sleep_for(kLook);
  }
  say("seen");
  auto quiet_for = [&](std::chrono::milliseconds d) {
    const std::int64_t last = t.last_ns.load(std::memory_order_relaxed);
    return now_ns() - last > std::chrono::nanoseconds(d).count();
  };
  // Probes arrive until the rate run begins, so a subscriber whose every rate message was
  // dropped also goes quiet, with a count of 0, instead of waiting for ever.
  while (t.rate.load(std::memory_order_acquire) < a.rate_count && !quiet_for(3s))
    std::this_thread::sleep_for(kLook);
  say("rate-done " + std::to_string(t.rate.load()) + " " + std::to_string(t.rate_first.load()) +
      " " + std::to_string(t.rate_last.load()));
  const auto rate_done = SteadyClock::now();
  while (t.latency_n.load(std::memory_order_acquire) < a.latency_count) {
    const bool begun = t.latency_n.load() > 0;
    if (begun ? quiet_for(3s) : SteadyClock::now() - rate_done > 60s) break;
    std::this_thread::sleep_for(kLook);
  }
  const std::size_t n =
      std::min<std::size_t>(t.latency_n.load(std::memory_order_acquire), t.latencies.size());
  std::ofstream(a.out, std::ios::binary)
      .write(reinterpret_cast<const char*>(t.latencies.data()),
             static_cast<std::streamsize>(n * sizeof(std::int64_t)));
  say("latency-done " + std::to_string(t.latency_n.load()));
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

// A publisher's sends, whichever side: probes until the first command, then the rate run (as
// fast as the client takes them) and the paced latency run, each on its command.
struct Sends {
  std::function<void(Phase)> one;               // sends one message at once
  std::function<void(std::uint64_t)> rate_run;  // sends n as fast as the client takes them
};

void drive_publisher(const ClientArgs& a, const Sends& s) {
  std::atomic<bool> go{false};
  std::thread probes([&] {
    while (!go.load()) {
      s.one(kProbe);
      std::this_thread::sleep_for(2ms);
    }
  });
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!go.exchange(true)) probes.join();
    if (line == "rate") {
      const std::int64_t t0 = now_ns();
      s.rate_run(a.rate_count);
      say("rate-sent " + std::to_string(t0) + " " + std::to_string(now_ns()));
    } else if (line == "latency") {
      const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / a.pace_hz));
      auto next = SteadyClock::now();
      for (std::uint64_t i = 0; i < a.latency_count; ++i) {
        next += period;
        std::this_thread::sleep_until(next);
        s.one(kLatency);
      }
      say("latency-sent");
    }
  }
  if (!go.exchange(true)) probes.join();
}

// Ours: a message processor of the client's own with one link to its node (header MACs) and one
// application on it.
struct OurClient {
  IoThread io;
  std::shared_ptr<dp::MessageProcessor> processor;
  std::optional<dp::LocalConnection> app;
  std::uint64_t link = 0;

  explicit OurClient(const ClientArgs& a) {
    processor = dp::MessageProcessor::create(io.io().get_executor(), parlanx::rt::system_clock(),
                                             dp::ProcessorSettings::defaults(a.id, false));
    dp::TransportLinkDialer dialer(processor->tasks());
    parlanx::fabric::config::ClientConfig c;
    c.endpoint = "http://" + a.url;
    c.tls_setting.insecure = true;
    c.connection_type = dp::ConnType::Remote;
    c.require_header_mac = true;
    auto conn = io.run(processor->connect_dataplane_client(dialer, c));
    if (!conn) fail(a.id + ": link: " + conn.error().text());
    link = *conn;
    using Local = std::optional<dp::LocalConnection>;
    app = io.run([&]() -> asio::awaitable<Local> {
      auto l = processor->register_local_connection(false);
      if (!l) co_return std::nullopt;
      co_return std::move(*l);
    }());
    if (!app) fail(a.id + ": local connection");
  }

  // A subscription of `topic` by `self`: at the node (forwarded over the link) for a subscriber,
  // or a route over the link here for a publisher; either way acknowledged. The subscriber's
  // own name differs from the topic, so that it shares the topic with other subscribers
  // instead of serving it alone.
  void subscribe(const proto::Name& self, const proto::Name& topic, bool at_node) {
    proto::MessageBuilder s;
    s.source(self).destination(topic).subscription_id(1).ttl(8).fanout(1);
    if (at_node)
      s.forward_to(link);
    else
      s.recv_from(link);
    auto m = *s.build_subscribe();
    const std::string refused = io.run([&, m]() mutable -> asio::awaitable<std::string> {
      auto sending = app->to_datapath.send_message(std::move(m));
      if (!co_await std::move(sending)) co_return "the link closed";
      auto ack = co_await app->from_datapath.recv();
      if (!ack) co_return "the link closed";
      if (!ack->has_value()) co_return ack->error().message;
      const auto* a = std::get_if<proto::SubscriptionAck>(&(*ack)->message_type);
      if (!a) co_return "another message came first";
      co_return a->success ? "" : "refused";
    }());
    if (!refused.empty())
      fail("subscription of " + topic.to_string() + " not acknowledged: " + refused);
  }
};

// `fanout` above 1 sends to every subscriber of the topic, as a subject reaches every
// subscriber of a nats server.
proto::Message our_publication(const proto::Name& source, const proto::Name& topic,
                               std::uint32_t fanout, std::size_t size, Phase phase) {
  proto::Bytes payload(size);
  fill_payload(payload.data(), size, phase);
  proto::MessageBuilder b;
  b.source(source).destination(topic).fanout(fanout).ttl(8);
  b.session_type(proto::SessionType::PointToPoint).session_id(7).message_id(9);
  b.application_payload("bench", std::move(payload));
  return *b.build_publish();
}

// A publisher's messages of one phase: built once, then each a copy of the first with its send
// time stamped, as an application publishing one kind of message reuses what it built (a
// libnats publisher likewise builds no message, it appends subject and payload to its buffer).
class Publications {
 public:
  Publications(const proto::Name& source, const proto::Name& topic, std::uint32_t fanout,
               std::size_t size, Phase phase)
      : first_(our_publication(source, topic, fanout, size, phase)) {}
  proto::Message next() const {
    proto::Message m = first_;
    auto& content = std::get<proto::Publish>(m.message_type).msg;
    stamp(std::get<proto::ApplicationPayload>(content->content_type).blob.data());
    return m;
  }

 private:
  proto::Message first_;
};

// What is already queued is used where it sits in the channel (rt::try_lend), without the
// coroutine of a waiting receive or a move out of the queue, as an application handling each
// message in place would; only an item waited for is moved out to the receive's place.
// `take` is given each application payload.
asio::awaitable<void> consume(parlanx::rt::Receiver<dp::ResponseItem> rx,
                              std::function<void(const std::uint8_t*, std::size_t)> take) {
  auto use = [&take](const dp::ResponseItem& item) {
    if (!item.has_value() || !item->is_publish()) return true;
    const auto& content = item->get_payload();
    if (!content) return true;
    const auto* app = std::get_if<proto::ApplicationPayload>(&content->content_type);
    if (app) take(app->blob.data(), app->blob.size());
    return true;
  };
  std::optional<dp::ResponseItem> waited;
  for (;;) {
    const auto why = parlanx::rt::try_lend(rx, use);
    if (!why) continue;
    if (*why != parlanx::rt::TryRecvError::Empty) co_return;
    auto receiving = rx.recv_into(waited);
    const bool got = co_await std::move(receiving);
    if (!got) co_return;
    use(*waited);
    waited.reset();
  }
}

int run_our_client(const ClientArgs& a) {
  OurClient c(a);
  const proto::Name topic = name(a.topic);
  const proto::Name self = name(a.id);
  if (a.role == "sub") {
    c.subscribe(self, topic, true);
    Tally t;
    t.latencies.reserve(a.latency_count);
    auto take = [&t](const std::uint8_t* p, std::size_t n) { t.take(p, n); };
    asio::co_spawn(c.io.io(), consume(std::move(c.app->from_datapath), take), asio::detached);
    watch_subscriber(t, a);
    std::fflush(stdout);
    std::_Exit(0);  // the node may be gone: no goodbye on the link
  }
  c.subscribe(self, topic, false);
  auto send_n = [&](std::uint64_t n, Phase phase) -> asio::awaitable<void> {
    const Publications publications(self, topic, a.fanout, a.size, phase);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto sending = c.app->to_datapath.send_message(publications.next());
      if (!co_await std::move(sending)) co_return;
    }
  };
  Sends s;
  s.one = [&](Phase phase) { asio::co_spawn(c.io.io(), send_n(1, phase), asio::detached); };
  s.rate_run = [&](std::uint64_t n) {
    asio::co_spawn(c.io.io(), send_n(n, kRate), asio::use_future).get();
  };
  drive_publisher(a, s);
  std::fflush(stdout);
  std::_Exit(0);
}

#ifdef PARLANX_BENCH_NATS
void on_nats_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<Tally*>(closure)->take(reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg)),
                                     static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
}

int run_nats_client(const ClientArgs& a) {
  using namespace bench::nats_peer_detail;
  const std::string subject = "bench.fabric." + a.topic;
  if (a.role == "sub") {
    Tally t;
    t.latencies.reserve(a.latency_count);
    natsConnection* nc = nats_connect(a.url, false);
    natsSubscription* sub = nullptr;
    check(natsConnection_Subscribe(&sub, nc, subject.c_str(), on_nats_message, &t), "subscribe");
    check(natsSubscription_SetPendingLimits(sub, -1, -1), "pending limits");
    check(natsConnection_Flush(nc), "flush");
    watch_subscriber(t, a);
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Batched sends for the rate run; a connection that sends at once for the paced messages.
  natsConnection* batched = nats_connect(a.url, false);
  natsConnection* asap = nats_connect(a.url, true);
  std::vector<std::uint8_t> payload(a.size);
  Sends s;
  s.one = [&](Phase phase) {
    fill_payload(payload.data(), a.size, phase);
    check(natsConnection_Publish(asap, subject.c_str(), payload.data(), static_cast<int>(a.size)),
          "publish");
  };
  s.rate_run = [&](std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      fill_payload(payload.data(), a.size, kRate);
      check(natsConnection_Publish(batched, subject.c_str(), payload.data(),
                                   static_cast<int>(a.size)),
            "publish");
    }
    check(natsConnection_Flush(batched), "flush");
  };
  drive_publisher(a, s);
  std::fflush(stdout);
  std::_Exit(0);
}
#endif

int run_client(int argc, char** argv) {
  ClientArgs a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], v = argv[i + 1];
    if (flag == "--client")
      a.role = v;
    else if (flag == "--side")
      a.side = v;
    else if (flag == "--url")
      a.url = v;
    else if (flag == "--topic")
      a.topic = v;
    else if (flag == "--id")
      a.id = v;
    else if (flag == "--size")
      a.size = std::stoul(v);
    else if (flag == "--rate-count")
      a.rate_count = std::stoull(v);
    else if (flag == "--latency-count")
      a.latency_count = std::stoull(v);
    else if (flag == "--pace-hz")
      a.pace_hz = std::stod(v);
    else if (flag == "--fanout")
      a.fanout = static_cast<std::uint32_t>(std::stoul(v));
    else if (flag == "--out")
      a.out = v;
  }
  if (a.size < 9) fail("payloads are at least 9 bytes");
  if (a.side == "ours") return run_our_client(a);
#ifdef PARLANX_BENCH_NATS
  if (a.side == "nats") return run_nats_client(a);
#endif
  fail("unknown side " + a.side);
}

// ---------------------------------------------------------------------------------------------
// The rows: both sides' processes under one mask.

struct Shape {
  const char* label;  // "1 flow"
  int publishers;
  int subscribers;  // per publisher when `distinct`, else all on one name
  bool distinct;
};

constexpr Shape kShapes[] = {
    {"1 flow", 1, 1, true}, {"8 flows", 8, 1, true}, {"fan-out 100", 1, 100, false}};

struct Config {
  std::uint64_t messages = 200000;  // deliveries of a rate run, all subscribers together
  std::uint64_t latency = 2000;     // paced messages of a latency run, all publishers together
  double pace_hz = 1000;            // all publishers together
  int setups = 200;
  std::vector<int> shapes = {1, 8, 100};
  std::vector<std::size_t> sizes = {128, 1024};
  std::string only;
  bool runs(std::string_view part) const { return only.empty() || only == part; }
};

struct Row {
  double per_s = 0;           // deliveries per second
  double cpu_us_per_msg = 0;  // every process of the side, per delivery
  std::uint64_t delivered = 0, expected = 0;
  std::vector<std::int64_t> latencies_ns;
  std::uint64_t latency_got = 0, latency_expected = 0;
  std::string bound;          // the servers' threads and the clients' CPU over the rate run
  double paced_cores = 0;     // the side's CPU over the latency run
  double paced_switches = 0;  // its context switches per delivery there
};

std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<std::int64_t> fields_after(const std::string& line, std::string_view key) {
  std::vector<std::int64_t> out;
  auto pos = line.find(key);
  if (pos == std::string::npos) return out;
  std::string rest = line.substr(pos + key.size());
  char* p = rest.data();
  for (;;) {
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p) break;
    out.push_back(v);
    p = end;
  }
  return out;
}

// The servers of one side: their client addresses and process ids.
struct Servers {
  std::string sub_url, pub_url;  // where subscribers and publishers connect
  std::vector<pid_t> pids;
  std::vector<std::string> names;
};

// The threads of `pids` over a run: how many each ran, the busiest one's share of a core and
// all of them together in cores.
class ThreadWatch {
 public:
  explicit ThreadWatch(const Servers& s) : s_(s) {
    for (pid_t p : s.pids) before_.push_back(snapshot(p));
  }
  std::string report(double seconds) const {
    std::string out;
    for (std::size_t i = 0; i < s_.pids.size(); ++i) {
      auto after = snapshot(s_.pids[i]);
      double total = 0, busiest = 0;
      int busy = 0;
      for (const auto& [tid, us] : after) {
        auto b = before_[i].find(tid);
        const double used = us - (b == before_[i].end() ? 0 : b->second);
        total += used;
        busiest = std::max(busiest, used);
        if (used > 0.05 * seconds * 1e6) ++busy;
      }
      char buf[300];
      std::snprintf(buf, sizeof buf,
                    "%s%s %zu threads (%d busy), busiest %.2f core, all %.2f cores",
                    out.empty() ? "" : "; ", s_.names[i].c_str(), after.size(), busy,
                    busiest / (seconds * 1e6), total / (seconds * 1e6));
      out += buf;
    }
    return out;
  }

 private:
  static std::map<pid_t, double> snapshot(pid_t pid) {
    std::map<pid_t, double> m;
    for (const auto& t : bench::thread_cpu(pid)) m[t.tid] = t.cpu_us;
    return m;
  }
  const Servers& s_;
  std::vector<std::map<pid_t, double>> before_;
};

// One row of one side: the clients started under `mask`, probes until every subscriber has its
// first, then the rate run and the latency run.
Row run_row(const Config& cfg, const Shape& shape, std::size_t size, const CoreMask& mask,
            const std::string& side, const Servers& servers, const std::filesystem::path& dir) {
  const int subs_total = shape.publishers * shape.subscribers;
  const std::uint64_t per_sub_rate =
      shape.distinct ? cfg.messages / static_cast<std::uint64_t>(subs_total)
                     : cfg.messages / static_cast<std::uint64_t>(shape.subscribers);
  // The latency run: `cfg.latency` messages at `cfg.pace_hz` a second from all publishers
  // together; a fan-out row sends a tenth of them, ten times slower (each reaches a hundred).
  const double slower = shape.distinct ? 1.0 : 10.0;
  const std::uint64_t per_pub_latency = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(static_cast<double>(cfg.latency) / shape.publishers / slower));
  const double per_pub_hz = cfg.pace_hz / shape.publishers / slower;
  const std::uint64_t rate_per_pub = per_sub_rate;
  const std::string exe = self_path();
  auto common = [&](const char* role, const std::string& url, const std::string& topic,
                    const std::string& id) {
    return std::vector<std::string>{exe,
                                    "--client",
                                    role,
                                    "--side",
                                    side,
                                    "--url",
                                    url,
                                    "--topic",
                                    topic,
                                    "--id",
                                    id,
                                    "--size",
                                    std::to_string(size),
                                    "--rate-count",
                                    std::to_string(rate_per_pub),
                                    "--latency-count",
                                    std::to_string(per_pub_latency),
                                    "--pace-hz",
                                    std::to_string(per_pub_hz)};
  };
  std::vector<std::unique_ptr<Child>> subs, pubs;
  for (int p = 0; p < shape.publishers; ++p) {
    const std::string topic = "subscriber-" + std::to_string(p);
    for (int s = 0; s < shape.subscribers; ++s) {
      const std::string id = "sub-" + std::to_string(p) + "-" + std::to_string(s);
      auto argv = common("sub", servers.sub_url, topic, id);
      argv.insert(argv.end(), {"--out", (dir / (side + "-" + id + ".lat")).string()});
      subs.push_back(spawn(std::move(argv), mask));
    }
  }
  for (auto& s : subs) await_line(*s, "@@ subscribed", "a subscriber");
  for (int p = 0; p < shape.publishers; ++p) {
    const std::string topic = "subscriber-" + std::to_string(p);
    auto argv = common("pub", servers.pub_url, topic, "pub-" + std::to_string(p));
    argv.insert(argv.end(), {"--fanout", std::to_string(shape.subscribers)});
    pubs.push_back(spawn(std::move(argv), mask));
  }
  for (auto& p : pubs) await_line(*p, "@@ ready", "a publisher");
  for (auto& s : subs) await_line(*s, "@@ seen", "a subscriber");
  std::this_thread::sleep_for(50ms);  // the probes in flight land

  auto cpu_of = [](const std::vector<std::unique_ptr<Child>>& group) {
    double us = 0;
    for (auto& c : group) us += bench::process_cpu_us(c->pid());
    return us;
  };
  auto servers_cpu = [&] {
    double us = 0;
    for (pid_t p : servers.pids) us += bench::process_cpu_us(p);
    return us;
  };
  // Context switches: what a message costs in wake-ups, the servers' and every process's.
  auto switches = [&](bool clients_too) {
    std::uint64_t n = 0;
    for (pid_t p : servers.pids) n += bench::context_switches(p);
    if (clients_too)
      for (auto* group : {&subs, &pubs})
        for (auto& c : *group) n += bench::context_switches(c->pid());
    return static_cast<double>(n);
  };
  Row row;
  const double servers_sw0 = switches(false), all_sw0 = switches(true);
  const double servers0 = servers_cpu(), pubs0 = cpu_of(pubs), subs0 = cpu_of(subs);
  ThreadWatch watch(servers);
  for (auto& p : pubs) tell(*p, "rate");
  std::int64_t first_sent = INT64_MAX, last_got = 0;
  for (auto& p : pubs) {
    auto f = fields_after(await_line(*p, "@@ rate-sent", "a publisher", 600s), "rate-sent");
    if (!f.empty()) first_sent = std::min(first_sent, f[0]);
  }
  for (auto& s : subs) {
    auto f = fields_after(await_line(*s, "@@ rate-done", "a subscriber", 600s), "rate-done");
    if (f.size() < 3) fail("a subscriber's rate line");
    row.delivered += static_cast<std::uint64_t>(f[0]);
    last_got = std::max(last_got, f[2]);
  }
  const double servers_us = servers_cpu() - servers0, pubs_us = cpu_of(pubs) - pubs0,
               subs_us = cpu_of(subs) - subs0;
  // The run's span: from the first publisher's start to the last receipt.
  const double span = static_cast<double>(last_got - first_sent) / 1e9;
  const double delivered = static_cast<double>(std::max<std::uint64_t>(1, row.delivered));
  char clients[400];
  std::snprintf(clients, sizeof clients,
                "; publishers %.2f cores, subscribers %.2f cores (over %.2f s); context switches "
                "per delivery: servers %.2f, all %.2f",
                pubs_us / (span * 1e6), subs_us / (span * 1e6), span,
                (switches(false) - servers_sw0) / delivered,
                (switches(true) - all_sw0) / delivered);
  row.bound = watch.report(span) + clients;
  row.expected = per_sub_rate * static_cast<std::uint64_t>(subs_total);
  row.per_s = static_cast<double>(row.delivered) / span;
  row.cpu_us_per_msg = (servers_us + pubs_us + subs_us) /
                       static_cast<double>(std::max<std::uint64_t>(1, row.delivered));

  // The latency run's load: every process of the side, in cores, while the publishers send.
  const double paced0 = servers_cpu() + cpu_of(pubs) + cpu_of(subs), paced_sw0 = switches(true);
  const auto paced_t0 = SteadyClock::now();
  for (auto& p : pubs) tell(*p, "latency");
  for (auto& p : pubs) await_line(*p, "@@ latency-sent", "a publisher", 600s);
  row.paced_cores = (servers_cpu() + cpu_of(pubs) + cpu_of(subs) - paced0) /
                    (std::chrono::duration<double>(SteadyClock::now() - paced_t0).count() * 1e6);
  row.paced_switches =
      (switches(true) - paced_sw0) /
      static_cast<double>(per_pub_latency * static_cast<std::uint64_t>(subs_total));
  for (std::size_t i = 0; i < subs.size(); ++i) {
    auto f =
        fields_after(await_line(*subs[i], "@@ latency-done", "a subscriber", 600s), "latency-done");
    if (!f.empty()) row.latency_got += static_cast<std::uint64_t>(f[0]);
  }
  row.latency_expected = per_pub_latency * static_cast<std::uint64_t>(subs_total);
  for (int p = 0; p < shape.publishers; ++p)
    for (int s = 0; s < shape.subscribers; ++s) {
      const auto file =
          dir / (side + "-sub-" + std::to_string(p) + "-" + std::to_string(s) + ".lat");
      std::ifstream in(file, std::ios::binary);
      std::int64_t v = 0;
      while (in.read(reinterpret_cast<char*>(&v), sizeof v)) row.latencies_ns.push_back(v);
      std::filesystem::remove(file);
    }
  for (auto* group : {&pubs, &subs})
    for (auto& c : *group) c->close_stdin();
  for (auto* group : {&pubs, &subs})
    for (auto& c : *group) {
      c->finish(10s);
      forget(c->pid());
    }
  return row;
}

// A port on 127.0.0.1 that was free a moment ago (the system's choice): the nodes name each
// other as peers, so their ports are chosen before either starts.
int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Two fabric-node processes of one deployment, each the other's static peer: node-a serves the
// subscribers, node-b the publishers; node-a (whose id sorts first) dials the one negotiated
// link, and the servers require header MACs on it.
class OurNodes {
 public:
  OurNodes(const CoreMask& mask, const std::filesystem::path& dir) {
    const std::string a_addr = "127.0.0.1:" + std::to_string(free_port());
    const std::string b_addr = "127.0.0.1:" + std::to_string(free_port());
    auto start = [&](const std::string& id, const std::string& addr, const std::string& peer_id,
                     const std::string& peer) {
      const std::string config =
          R"({"name": ")" + id + R"(", "node_id": ")" + id +
          R"(", "domain_name": "bench", "servers": [{"endpoint": ")" + addr +
          R"(", "insecure": true, "require_header_mac": true}], "peers": [{"node_id": ")" +
          peer_id + R"(", "endpoint": "http://)" + peer + R"(", "insecure": true}]})";
      const auto path = dir / (id + ".json");
      std::ofstream(path) << config;
      auto node = spawn({PARLANX_FABRIC_NODE, path.string()}, mask, {{"PARLANX_LOG", "warn"}});
      await_line(*node, "@@ ready", id.c_str());
      bench::pin_process(node->pid(), mask);  // the threads it started since
      return node;
    };
    b_ = start("node-b", b_addr, "node-a", a_addr);
    a_ = start("node-a", a_addr, "node-b", b_addr);
    servers.sub_url = a_addr;
    servers.pub_url = b_addr;
    servers.pids = {a_->pid(), b_->pid()};
    servers.names = {"node-a", "node-b"};
    // The peer link is negotiated once node-a is ready; a subscriber's probe shows it works.
  }
  ~OurNodes() {
    for (auto* n : {&b_, &a_}) {
      (*n)->signal(SIGTERM);
      if ((*n)->wait_exit(20s) != std::optional<int>(0))
        std::fprintf(stderr, "datapath_bench: a node did not stop cleanly: %s\n",
                     (*n)->errors().c_str());
      forget((*n)->pid());
    }
  }
  Servers servers;

 private:
  std::unique_ptr<Child> a_, b_;
};

void print_row(const char* who, const Row& r) {
  std::printf(
      "    %-6s %10.0f deliveries/s  %6.2f CPU us each  latency us p50 %7.1f  p99 %7.1f"
      "  max %8.1f",
      who, r.per_s, r.cpu_us_per_msg, percentile_us(r.latencies_ns, 50),
      percentile_us(r.latencies_ns, 99), percentile_us(r.latencies_ns, 100));
  std::printf("  (rate run: %llu of %llu delivered)", static_cast<unsigned long long>(r.delivered),
              static_cast<unsigned long long>(r.expected));
  if (r.latency_got != r.latency_expected)
    std::printf("  (latency run: %llu of %llu delivered)",
                static_cast<unsigned long long>(r.latency_got),
                static_cast<unsigned long long>(r.latency_expected));
  std::printf(
      "\n    %-6s rate run: %s\n    %-6s latency run: all processes %.2f cores, %.1f "
      "context switches per delivery\n",
      "", r.bound.c_str(), "", r.paced_cores, r.paced_switches);
}

void run_processes(const Config& cfg, const std::vector<CoreMask>& masks) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("datapath-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> ratios;
  for (const auto& mask : masks) {
    bench::PinScope pinned(mask);
    std::printf(
        "%s: two nodes (servers) and every client a process of its own, all on the same "
        "CPUs\n",
        mask.label().c_str());
    for (const auto& shape : kShapes) {
      if (std::find(cfg.shapes.begin(), cfg.shapes.end(),
                    shape.distinct ? shape.publishers : shape.subscribers) == cfg.shapes.end())
        continue;
      for (std::size_t size : cfg.sizes) {
        const std::string size_label = size >= 1024 && size % 1024 == 0
                                           ? std::to_string(size / 1024) + " KiB"
                                           : std::to_string(size) + " B";
        std::printf("  %s, %s payloads\n", shape.label, size_label.c_str());
        Row ours, peer;
        {
          OurNodes nodes(mask, dir);
          ours = run_row(cfg, shape, size, mask, "ours", nodes.servers, dir);
        }
        print_row("parlanx", ours);
#ifdef PARLANX_BENCH_NATS
        {
          bench::NatsServer s1(dir, true, "");
          bench::NatsServer s2(dir, true, s1.cluster_url());
          for (pid_t p : {s1.pid(), s2.pid()}) {
            children().push_back(p);
            bench::pin_process(p, mask);
          }
          Servers servers{
              s1.client_url(), s2.client_url(), {s1.pid(), s2.pid()}, {"nats-1", "nats-2"}};
          peer = run_row(cfg, shape, size, mask, "nats", servers, dir);
          forget(s1.pid());
          forget(s2.pid());
        }
        print_row("nats", peer);
        char buf[300];
        std::snprintf(buf, sizeof buf,
                      "  ratio datapath %s, %s, %s: rate %.2f, cpu %.2f, p50 %.2f, p99 %.2f",
                      shape.label, size_label.c_str(), mask.tag().c_str(), ours.per_s / peer.per_s,
                      ours.cpu_us_per_msg / peer.cpu_us_per_msg,
                      percentile_us(ours.latencies_ns, 50) / percentile_us(peer.latencies_ns, 50),
                      percentile_us(ours.latencies_ns, 99) / percentile_us(peer.latencies_ns, 99));
        std::printf("%s\n", buf);
        ratios.push_back(buf);
#endif
        std::fflush(stdout);
      }
    }
  }
  std::filesystem::remove_all(dir);
#ifdef PARLANX_BENCH_NATS
  std::printf(
      "Each ratio is parlanx / nats: rate (higher is faster), CPU per delivery and "
      "latency (lower is better)\n");
#else
  std::printf("  (nats-server / libnats not found at build time: no comparison)\n");
#endif
}

// ---------------------------------------------------------------------------------------------
// The datapath's own cost, the resident size of many links and the link set-up cost: two
// processors in this process.
// Dials over the fabric transport (the node's own dialer) and keeps the time its transport
// part took: connect, HTTP/2 set-up, the call opened.
class TimedDialer final : public dp::LinkDialer {
 public:
  // The links' tasks belong to `processor`, the node that dials.
  explicit TimedDialer(std::shared_ptr<dp::MessageProcessor> processor)
      : inner_(processor->tasks()) {}
  asio::awaitable<dp::DataPathResult<dp::LinkEnds>> dial(
      const parlanx::fabric::config::ClientConfig& config,
      parlanx::rt::CancellationToken token) override {
    const auto t0 = SteadyClock::now();
    // Operands of co_await are named first: g++ 12 mishandles temporaries that live across a
    // suspension.
    auto dialling = inner_.dial(config, std::move(token));
    auto ends = co_await std::move(dialling);
    transport_ns_ += (SteadyClock::now() - t0).count();
    co_return ends;
  }
  std::int64_t take_transport_ns() { return std::exchange(transport_ns_, 0); }

 private:
  dp::TransportLinkDialer inner_;
  std::int64_t transport_ns_ = 0;
};

// The certificate and key the TLS nodes serve, made once.
const std::pair<std::string, std::string>& identity() {
  static const auto made = parlanx::bench::make_identity();
  return made;
}

// A node: one processor on a thread (its own, or one it shares), serving OpenChannel on
// 127.0.0.1 through a data-plane server built from settings.
struct Node {
  std::unique_ptr<IoThread> own;
  IoThread* io = nullptr;
  std::shared_ptr<dp::MessageProcessor> processor;
  parlanx::fabric::transport::ServerHandle server;
  std::string address;

  // `tls` serves with a certificate made at start-up instead of plain HTTP/2.
  explicit Node(const std::string& name, IoThread* shared = nullptr, bool tls = false) {
    if (!shared) own = std::make_unique<IoThread>();
    io = shared ? shared : own.get();
    processor = dp::MessageProcessor::create(io->io().get_executor(), parlanx::rt::system_clock(),
                                             dp::ProcessorSettings::defaults(name, false));
    parlanx::fabric::transport::ServerConfig config;
    config.endpoint = "127.0.0.1:0";
    if (tls)
      config.tls_setting.config.source =
          parlanx::fabric::config::tls_source::Pem{identity().first, identity().second};
    else
      config.tls_setting.insecure = true;
    auto handle =
        io->run(dp::setup_dataplane_server(processor, config, parlanx::rt::DrainSignal{}));
    if (!handle) fail("data-plane server: " + handle.error().text());
    server = *handle;
    address = server.local_address();
  }
  void stop() {
    io->run([this]() -> asio::awaitable<void> {
      server.token().cancel();
      auto ending = server.ended();
      co_await std::move(ending);
    }());
    io->run(processor->shutdown(1s));
  }
};

// Opens in-memory links to one processor on the same thread, as the OpenChannel call does
// without a transport: the datapath's own cost.
class MemoryDialer final : public dp::LinkDialer {
 public:
  explicit MemoryDialer(std::shared_ptr<dp::MessageProcessor> target)
      : target_(std::move(target)) {}
  asio::awaitable<dp::DataPathResult<dp::LinkEnds>> dial(
      const parlanx::fabric::config::ClientConfig&, parlanx::rt::CancellationToken) override {
    auto [tx, rx] = parlanx::rt::bounded_channel<proto::Message>(dp::kLinkChannelCapacity);
    auto response = target_->accept_open_channel(dp::inbound_from_messages(std::move(rx)),
                                                 std::nullopt, std::nullopt);
    if (!response) {
      co_return std::unexpected(dp::DataPathError{dp::DataPathError::GrpcError{response.error()}});
    }
    co_return dp::LinkEnds{dp::inbound_from_responses(std::move(*response)),
                           dp::ClientChannel{std::move(tx)}, std::nullopt, std::nullopt};
  }

 private:
  std::shared_ptr<dp::MessageProcessor> target_;
};

constexpr std::size_t kMemoryPayloadLen = 128;
constexpr int kWarmup = 2000;

proto::Message publication() {
  // The publisher keeps its names, as an application that publishes to one destination does:
  // each message copies them instead of hashing their texts again.
  static const proto::Name kSource = name("publisher");
  static const proto::Name kDestination = name("subscriber");
  proto::Bytes payload(kMemoryPayloadLen, 0x5a);
  stamp(payload.data());
  proto::MessageBuilder b;
  b.source(kSource).destination(kDestination).fanout(1).ttl(8);
  b.session_type(proto::SessionType::PointToPoint).session_id(7).message_id(9);
  b.application_payload("bench", std::move(payload));
  return *b.build_publish();
}

asio::awaitable<void> publish_n(dp::InboundWriter w, int n) {
  for (int i = 0; i < n; ++i) {
    auto sending = w.send_message(publication());
    if (!co_await std::move(sending)) co_return;
  }
}

// run_in_memory: both processors on one thread over an in-memory link (MAC'd, negotiated as
// over gRPC), the subscriber on the dialling node: the datapath's own rate and CPU time.
Figures run_in_memory(const Config& cfg) {
  IoThread shared;
  Node a("node-a", &shared), b("node-b", &shared);
  MemoryDialer dialer(b.processor);
  parlanx::fabric::config::ClientConfig link;
  link.endpoint = "http://" + b.address;
  link.tls_setting.insecure = true;
  link.connection_type = dp::ConnType::Remote;
  link.require_header_mac = true;
  auto conn = shared.run(a.processor->connect_dataplane_client(dialer, link));
  if (!conn) fail("link: " + conn.error().text());
  using Local = std::optional<dp::LocalConnection>;
  auto local = [](dp::MessageProcessor& p) -> asio::awaitable<Local> {
    auto c = p.register_local_connection(false);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  };
  Local sub = shared.run(local(*a.processor));
  Local pub = shared.run(local(*b.processor));
  if (!sub || !pub) fail("local connections");
  {
    proto::MessageBuilder s;
    s.source(name("subscriber")).destination(name("subscriber")).subscription_id(1).ttl(8);
    auto m = *s.build_subscribe();
    m.get_kova_header_mut().forward_to = *conn;
    auto ack = shared.run([&, m]() mutable -> asio::awaitable<std::optional<dp::ResponseItem>> {
      auto sending = sub->to_datapath.send_message(std::move(m));
      co_await std::move(sending);
      co_return co_await sub->from_datapath.recv();
    }());
    if (!ack || !ack->has_value() ||
        !std::holds_alternative<proto::SubscriptionAck>((*ack)->message_type) ||
        !std::get<proto::SubscriptionAck>((*ack)->message_type).success)
      fail("subscription not acknowledged");
  }
  Receipts receipts;
  // Every publication is a receipt.
  auto take = [&receipts](const std::uint8_t* p, std::size_t n) {
    if (n >= 8) receipts.take(stamp_of(p));
  };
  asio::co_spawn(shared.io(), consume(std::move(sub->from_datapath), take), asio::detached);
  Figures f;
  const int messages = static_cast<int>(cfg.messages);
  asio::co_spawn(shared.io(), publish_n(pub->to_datapath, kWarmup), asio::detached);
  receipts.wait_for_sleeping(kWarmup);
  const auto t0 = SteadyClock::now();
  const double cpu0 = cpu_us();
  asio::co_spawn(shared.io(), publish_n(pub->to_datapath, messages), asio::detached);
  receipts.wait_for_sleeping(kWarmup + messages);
  f.per_s = messages / std::chrono::duration<double>(SteadyClock::now() - t0).count();
  f.cpu_us_per_msg = (cpu_us() - cpu0) / messages;
  a.stop();
  b.stop();
  return f;
}

// Medians of one link set-up: all of it (dial, open the call, negotiate, register), and its
// transport part (TCP connect, HTTP/2 set-up, the call opened).
struct SetupFigures {
  double total_us = 0;
  double transport_us = 0;
  double rest_us = 0;
};

// Both over TLS 1.3: the classical key exchange, or the hybrid one the link enforces.
SetupFigures run_setups(const Config& cfg, bool hybrid) {
  Node a("node-a"), b("node-b", nullptr, true);
  TimedDialer dialer(a.processor);
  std::vector<std::int64_t> totals, transports, rests;
  for (int i = 0; i < cfg.setups + 10; ++i) {
    parlanx::fabric::config::ClientConfig link;
    link.endpoint = "https://" + b.address;
    link.tls_setting.config.ca_source = parlanx::fabric::config::ca_source::Pem{identity().first};
    link.tls_setting.config.include_system_ca_certs_pool = false;
    link.server_name = "localhost";  // the name the certificate holds
    link.connection_type = dp::ConnType::Remote;
    link.tls_setting.config.enforce_pqc = hybrid;
    const auto t0 = SteadyClock::now();
    auto conn = a.io->run(a.processor->connect_dataplane_client(dialer, link));
    const auto t = (SteadyClock::now() - t0).count();
    if (!conn) fail("link set-up: " + conn.error().text());
    const std::int64_t tr = a.io->run(
        [&]() -> asio::awaitable<std::int64_t> { co_return dialer.take_transport_ns(); }());
    if (i >= 10) {  // the first few warm the caches
      totals.push_back(t);
      transports.push_back(tr);
      rests.push_back(t - tr);
    }
    a.io->run([&]() -> asio::awaitable<void> {
      (void)a.processor->disconnect(*conn);  // its task's end closes the channel
      co_return;
    }());
  }
  SetupFigures s;
  s.total_us = percentile_us(totals, 50);
  s.transport_us = percentile_us(transports, 50);
  s.rest_us = percentile_us(rests, 50);
  a.stop();
  b.stop();
  return s;
}

// The resident size of this process in MB, from /proc.
double resident_mb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

struct MemoryFigures {
  double before_mb = 0;
  double after_mb = 0;
};

// Two processors on one thread joined by `links` in-memory links (MAC'd, negotiated as over
// gRPC): a local application on a subscribes to `subscriptions` names, each sent over one of the
// links in turn, so that each node holds every link and every subscription (a's for its local
// application, b's for the links they came on).
MemoryFigures run_memory(int links, int subscriptions) {
  MemoryFigures m;
  m.before_mb = resident_mb();
  {
    IoThread shared;
    Node a("node-a", &shared), b("node-b", &shared);
    MemoryDialer dialer(b.processor);
    std::vector<std::uint64_t> conns;
    for (int i = 0; i < links; ++i) {
      parlanx::fabric::config::ClientConfig link;
      link.endpoint = "http://" + b.address;
      link.tls_setting.insecure = true;
      link.connection_type = dp::ConnType::Remote;
      link.require_header_mac = true;
      auto conn = shared.run(a.processor->connect_dataplane_client(dialer, link));
      if (!conn) fail("link: " + conn.error().text());
      conns.push_back(*conn);
    }
    auto subscribe_all = [&]() -> asio::awaitable<bool> {
      auto sub = a.processor->register_local_connection(false);
      if (!sub) co_return false;
      for (int i = 0; i < subscriptions; ++i) {
        proto::MessageBuilder s;
        const auto topic = name("subscriber-" + std::to_string(i));
        s.source(topic).destination(topic).subscription_id(i + 1).ttl(8);
        auto msg = *s.build_subscribe();
        msg.get_kova_header_mut().forward_to = conns[static_cast<std::size_t>(i) % conns.size()];
        auto sending = sub->to_datapath.send_message(std::move(msg));
        if (!co_await std::move(sending)) co_return false;
        auto ack = co_await sub->from_datapath.recv();
        if (!ack || !ack->has_value() ||
            !std::holds_alternative<proto::SubscriptionAck>((*ack)->message_type) ||
            !std::get<proto::SubscriptionAck>((*ack)->message_type).success)
          co_return false;
      }
      co_return true;
    };
    if (!shared.run(subscribe_all())) fail("subscriptions not acknowledged");
    m.after_mb = resident_mb();
    a.stop();
    b.stop();
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--client") return run_client(argc, argv);
  // Every flag takes a value: a lone one (--help, say) is refused, not ignored with the whole
  // benchmark run in its place.
  if (argc % 2 == 0)
    fail(std::string("no value after ") + argv[argc - 1] +
         "; the flags: [--cores 2,8] [--messages N] [--latency N] [--pace-hz H] [--shapes 1,8,100] "
         "[--sizes 128,1024] [--setups N] [--only processes|memory|memory-size|setups]");
  const std::vector<CoreMask> masks = bench::core_masks(argc, argv);
  Config cfg;
  auto list = [](const std::string& text) {
    std::vector<std::uint64_t> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      out.push_back(std::stoull(text.substr(pos)));
      const auto comma = text.find(',', pos);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return out;
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], v = argv[i + 1];
    if (flag == "--only")
      cfg.only = v;
    else if (flag == "--messages")
      cfg.messages = std::stoull(v);
    else if (flag == "--latency")
      cfg.latency = std::stoull(v);
    else if (flag == "--pace-hz")
      cfg.pace_hz = std::stod(v);
    else if (flag == "--setups")
      cfg.setups = std::stoi(v);
    else if (flag == "--shapes") {
      cfg.shapes.clear();
      for (auto n : list(v)) cfg.shapes.push_back(static_cast<int>(n));
    } else if (flag == "--sizes") {
      cfg.sizes.clear();
      for (auto n : list(v)) cfg.sizes.push_back(n);
    } else
      fail("unknown flag " + flag);
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf(
      "publish -> deliver across two nodes, %llu deliveries a rate run, %llu paced "
      "messages a latency run (%.0f a second; fan-out: %.0f)\n",
      static_cast<unsigned long long>(cfg.messages), static_cast<unsigned long long>(cfg.latency),
      cfg.pace_hz, cfg.pace_hz / 10);
  if (cfg.runs("processes")) run_processes(cfg, masks);
  if (cfg.runs("memory")) {
    const Figures f = run_in_memory(cfg);
    std::printf(
        "the datapath alone: two processors on one thread, an in-memory link, 128-byte "
        "payloads\n  %10.0f msg/s  %6.2f CPU us per message\n",
        f.per_s, f.cpu_us_per_msg);
  }
  if (cfg.runs("memory-size")) {
    constexpr int kLinks = 1000, kSubscriptions = 10000;
    const MemoryFigures m = run_memory(kLinks, kSubscriptions);
    std::printf(
        "resident size, two nodes in one process, each holding %d in-memory links (MAC'd) "
        "and %d subscriptions\n  %.1f MB before the nodes, %.1f MB with them: %.1f MB "
        "per node\n",
        kLinks, kSubscriptions, m.before_mb, m.after_mb, (m.after_mb - m.before_mb) / 2);
  }
  if (!cfg.runs("setups")) return 0;
  std::printf(
      "link set-up over loopback gRPC with TLS 1.3, medians of %d (transport: TCP, HTTP/2, the "
      "call)\n",
      cfg.setups);
  for (bool hybrid : {false, true}) {
    const SetupFigures s = run_setups(cfg, hybrid);
    std::printf(
        "  %-9s total %8.1f us   transport %8.1f us   negotiation and registration %8.1f us\n",
        hybrid ? "hybrid" : "classical", s.total_us, s.transport_us, s.rest_us);
  }
  return 0;
}
