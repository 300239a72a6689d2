// A2A SendMessage round trips, as `delegate` makes them, through the fabric and over the official
// gRPC binding, in the same run:
//   - fabric: two fabric services, each on a thread of its own as two processes would be, joined
//     by one gRPC data-plane link on 127.0.0.1; the agent's application on node b serves
//     lf.a2a.v1.A2AService over KOVARPC, the caller's application on node a calls it through
//     KovaRpcTransport. The channel's first call brings up its persistent point-to-point
//     session with MLS (the session layer's own roles), which every later call reuses: each
//     round trip is a request and a reply sealed and opened by MLS, each acknowledged by the
//     far session. Three runs: the applications with DID identities as agents have them
//     (EdDSA tokens, the member allow-list) over a TLS link; with shared-secret tokens over a
//     TLS link; and the same over a clear-text link;
//   - official gRPC: the same service through our gRPC server (clear-text HTTP/2, as the
//     binding connects), called through A2AChannel on a grpc:// locator; client and server on
//     two threads.
// Both agents answer every message at once with a Message of their own. The figures: round
// trips per second with one call in flight (with latency percentiles) and with `--inflight`,
// the CPU time per round trip of this process (both ends), and the ratios. Each core count of
// `--cores` (support/cores.h; 2,8 by default) runs every road with all of this process's threads
// on the same CPUs, and prints one ratio line per road and number in flight.
//
//   fabric_delegate_bench [--cores 2,8] [--calls N] [--inflight N]
//                         [--only official|did|tls|plain]
// --only runs one road alone, unpinned (for a profiler), and prints its figures without ratios.
//
// Beside the roads, each core mask measures the floor of a call's signature work in the same run
// (fabric_delegate/signature_floor.h: OpenSSL's own cost of one P-256 signature and one
// verification on this machine, times the five of each a call makes), before the roads and after
// them, each at the lower of the two, and prints each fabric road's CPU per call as a multiple of
// it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "a2a/proto/a2a.pb.h"
#include "a2a/request_handler.h"
#include "fabric/a2a_rpc/client.h"
#include "fabric/a2a_rpc/server.h"
#include "fabric/rpc/channel.h"
#include "fabric/rpc/server.h"
#include "fabric/service/rpc_app.h"
#include "fabric_delegate/signature_floor.h"
#include "korvo_a2a/channel.h"
#include "korvo_a2a/grpc_service.h"
#include "korvo_a2a/locator.h"
#include "korvo_identity/did_key.h"
#include "korvo_identity/fabric_auth.h"
#include "korvo_identity/identity.h"
#include "net/grpc/server.h"
#include "net/tcp.h"
#include "support/cores.h"
#include "support/io_thread.h"
#include "support/publish_figures.h"
#include "support/ratio_row.h"
#include "support/service_pair.h"

namespace asio = boost::asio;
namespace a2a = parlanx::a2a;
namespace korvo_a2a = parlanx::korvo_a2a;
namespace a2a_rpc = parlanx::fabric::a2a_rpc;
namespace rpc = parlanx::fabric::rpc;
namespace svc = parlanx::fabric::service;
namespace pb = ::lf::a2a::v1;
using parlanx::bench::IoThread;
using parlanx::bench::LinkSecurity;
using parlanx::bench::ServicePair;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Config {
  int calls = 5000;
  int inflight = 8;
  std::string only;  // empty: every road
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fabric_delegate_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- the agent: one answer for both bindings --------------------------------------------------

pb::SendMessageRequest request(int i) {
  pb::SendMessageRequest r;
  pb::Message* m = r.mutable_message();
  m->set_message_id("bench-" + std::to_string(i));
  m->set_context_id("bench-context");
  m->set_role(pb::ROLE_USER);
  m->add_parts()->set_text("Summarise the change in one line, please.");
  return r;
}

pb::SendMessageResponse answer(const pb::SendMessageRequest& r) {
  pb::SendMessageResponse out;
  pb::Message* m = out.mutable_message();
  m->set_message_id("reply-" + r.message().message_id());
  m->set_context_id(r.message().context_id());
  m->set_role(pb::ROLE_AGENT);
  m->add_parts()->set_text("One line: the change is summarised.");
  return out;
}

bool answered(const pb::SendMessageResponse& r) {
  return r.has_message() && r.message().parts_size() == 1;
}

// The agent, served over KOVARPC and over the official gRPC binding alike: SendMessage answered,
// everything else unsupported.
class Agent final : public a2a::A2aRequestHandler {
 public:
  template <class T>
  using Result = asio::awaitable<a2a::A2aServerResult<T>>;
  using Call = a2a::A2aCallInfo;
  static a2a::A2aServerError unsupported() {
    return {a2a::A2aErrorKind::UnsupportedOperation, "not supported by this agent"};
  }

  Result<pb::SendMessageResponse> send_message(pb::SendMessageRequest r, Call) override {
    co_return answer(r);
  }
  Result<std::unique_ptr<a2a::A2aEventStream>> send_streaming_message(pb::SendMessageRequest,
                                                                      Call) override {
    co_return std::unexpected(unsupported());
  }
  Result<pb::Task> get_task(pb::GetTaskRequest, Call) override {
    co_return std::unexpected(unsupported());
  }
  Result<pb::ListTasksResponse> list_tasks(pb::ListTasksRequest, Call) override {
    co_return std::unexpected(unsupported());
  }
  Result<pb::Task> cancel_task(pb::CancelTaskRequest, Call) override {
    co_return std::unexpected(unsupported());
  }
  Result<std::unique_ptr<a2a::A2aEventStream>> subscribe_to_task(pb::SubscribeToTaskRequest,
                                                                 Call) override {
    co_return std::unexpected(unsupported());
  }
  Result<pb::TaskPushNotificationConfig> create_task_push_notification_config(
      pb::TaskPushNotificationConfig, Call) override {
    co_return std::unexpected(unsupported());
  }
  Result<pb::TaskPushNotificationConfig> get_task_push_notification_config(
      pb::GetTaskPushNotificationConfigRequest, Call) override {
    co_return std::unexpected(unsupported());
  }
  Result<pb::ListTaskPushNotificationConfigsResponse> list_task_push_notification_configs(
      pb::ListTaskPushNotificationConfigsRequest, Call) override {
    co_return std::unexpected(unsupported());
  }
  Result<void> delete_task_push_notification_config(pb::DeleteTaskPushNotificationConfigRequest,
                                                    Call) override {
    co_return std::unexpected(unsupported());
  }
  Result<pb::AgentCard> get_extended_agent_card(pb::GetExtendedAgentCardRequest, Call) override {
    co_return std::unexpected(unsupported());
  }
};

// ---- measuring ----------------------------------------------------------------------------

struct Figures {
  double sequential_per_s = 0;
  std::vector<std::int64_t> latencies_ns;  // of the sequential calls
  double sequential_cpu_us = 0;            // per round trip
  double concurrent_per_s = 0;
  double concurrent_cpu_us = 0;
};

using Call = std::function<asio::awaitable<bool>(int)>;

// run_calls: `n` calls by `inflight` callers on `ex`; the calls per second and the CPU time per
// call, and each call's time when `latencies` is given.
std::pair<double, double> run_calls(asio::any_io_executor ex, const Call& call, int n, int inflight,
                                    std::vector<std::int64_t>* latencies) {
  std::atomic<int> done{0}, next{0};
  auto caller = [&]() -> asio::awaitable<void> {
    for (int i = next++; i < n; i = next++) {
      const auto s = parlanx::bench::now_ns();
      auto calling = call(i);
      if (!co_await std::move(calling)) continue;
      if (latencies) latencies->push_back(parlanx::bench::now_ns() - s);
      done.fetch_add(1, std::memory_order_relaxed);
    }
  };
  const double cpu0 = parlanx::bench::cpu_us();
  const auto t0 = SteadyClock::now();
  std::vector<std::future<void>> futs;
  for (int k = 0; k < inflight; ++k) futs.push_back(asio::co_spawn(ex, caller(), asio::use_future));
  for (auto& f : futs) f.get();
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (done.load() != n) std::fprintf(stderr, "  %d of %d calls answered\n", done.load(), n);
  return {done.load() / secs, (parlanx::bench::cpu_us() - cpu0) / std::max(done.load(), 1)};
}

Figures measure(const Config& cfg, asio::any_io_executor ex, const Call& call) {
  (void)run_calls(ex, call, 200, 1, nullptr);  // warm-up: the session or connection comes up
  Figures f;
  f.latencies_ns.reserve(std::size_t(cfg.calls));
  std::tie(f.sequential_per_s, f.sequential_cpu_us) =
      run_calls(ex, call, cfg.calls, 1, &f.latencies_ns);
  std::tie(f.concurrent_per_s, f.concurrent_cpu_us) =
      run_calls(ex, call, cfg.calls, cfg.inflight, nullptr);
  return f;
}

// ---- the two roads ------------------------------------------------------------------------

// How the fabric applications prove who they are.
enum class Identities {
  Did,           // as agents do: EdDSA tokens signed with each agent's key, checked against
                 // the member allow-list (both agents' did:key)
  SharedSecret,  // tokens over one shared secret
};

// did_identities: the caller's and the agent's DID identities, each allowing both.
std::pair<ServicePair::AppIdentity, ServicePair::AppIdentity> did_identities() {
  namespace id = parlanx::korvo_identity;
  const std::string seed = "the benchmark's human seed";
  std::string members;
  for (const char* who : {"caller", "agent"}) {
    auto key = id::derive_agent_key(seed, who);
    if (!key) fail("agent key: " + key.error().text());
    members += (members.empty() ? "" : ",") + id::did_key_from_public_key(key->public_key());
  }
  auto make = [&](const char* who) {
    auto identity = id::AgentIdentity::from_parts(seed, members, who);
    if (!identity) fail("agent identity: " + identity.error().text());
    auto configs = id::fabric_auth_configs(*identity);
    return ServicePair::AppIdentity{std::move(configs.provider), std::move(configs.verifier)};
  };
  return {make("caller"), make("agent")};
}

Figures run_fabric(const Config& cfg, LinkSecurity security, Identities identities) {
  ServicePair pair(security);
  std::optional<ServicePair::AppIdentity> caller_id, agent_id;
  if (identities == Identities::Did) std::tie(caller_id, agent_id) = did_identities();
  std::optional<svc::App::Created> caller = ServicePair::attach(pair.a, "caller", {}, caller_id);
  std::optional<svc::App::Created> agent = ServicePair::attach(pair.b, "agent", {}, agent_id);
  std::this_thread::sleep_for(
      100ms);  // each application's own subscription, made as its loop starts
  // The agent's node reaches the caller back over the link the caller's node opened.
  if (!pair.b.run(agent->app->set_route(caller->app->name(), pair.b_to_a())))
    fail("route to the caller not acknowledged");

  auto server = std::make_unique<rpc::RpcServer>(
      std::make_shared<svc::AppRpc>(agent->app), agent->app->name(), std::nullopt,
      std::make_shared<rpc::NotificationSource>(std::move(agent->notices)));
  a2a_rpc::register_a2a_service(std::make_shared<Agent>(), *server);
  auto serving = asio::co_spawn(pair.b.io.executor(), server->serve(), asio::use_future);
  std::optional<a2a_rpc::KovaRpcTransport> transport;
  transport.emplace(rpc::RpcChannel::create(std::make_shared<svc::AppRpc>(caller->app),
                                            agent->app->name(), pair.a_to_b()));

  Figures f = measure(cfg, pair.a.io.executor(), [&](int i) -> asio::awaitable<bool> {
    const pb::SendMessageRequest r = request(i);
    const a2a_rpc::ServiceParams params;
    auto sending = transport->call<a2a::A2aMethod::SendMessage>(params, r);
    auto sent = co_await std::move(sending);
    co_return sent&& answered(*sent);
  });

  pair.b.run(server->shutdown());
  (void)serving.get();
  transport.reset();
  server.reset();
  ServicePair::detach(pair.a, caller);
  ServicePair::detach(pair.b, agent);
  pair.shutdown();
  return f;
}

// Admits every caller: the access policy is not what is measured.
class AdmitAll final : public korvo_a2a::A2aAccessPolicy {
 public:
  std::expected<void, korvo_a2a::AccessError> authorize(
      const korvo_a2a::A2aCallContext&) const override {
    return {};
  }
};

Figures run_official(const Config& cfg) {
  IoThread server_io, client_io;
  auto router = std::make_shared<parlanx::net::grpc::Router>();
  korvo_a2a::add_a2a_grpc_service(*router, std::make_shared<Agent>());
  parlanx::net::grpc::Server server(router, {}, server_io.io().get_executor());
  auto listener = parlanx::net::bind_listener(server_io.io().get_executor(), "127.0.0.1:0");
  if (!listener) fail("listen");
  const auto port = listener->local_endpoint().port();
  asio::co_spawn(server_io.io(), server.serve(*listener, {}), asio::detached);

  const auto locator =
      korvo_a2a::A2aLocator::make(korvo_a2a::A2aBinding::Grpc, "127.0.0.1:" + std::to_string(port));
  korvo_a2a::A2aCallContext context{"bench-caller", "bench-session", std::string("did:key:bench"),
                                    true};
  auto channel = client_io.run([&]() -> asio::awaitable<std::optional<korvo_a2a::A2AChannel>> {
    auto connecting =
        korvo_a2a::A2AChannel::connect(locator, context, std::make_shared<AdmitAll>());
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::nullopt;
    co_return std::move(*connected);
  }());
  if (!channel) fail("the gRPC binding did not connect");

  Figures f = measure(cfg, client_io.io().get_executor(), [&](int i) -> asio::awaitable<bool> {
    const pb::SendMessageRequest r = request(i);
    const korvo_a2a::CallParams params;
    auto sending = channel->send_message(r, params);
    auto sent = co_await std::move(sending);
    co_return sent&& answered(*sent);
  });

  client_io.run([&]() -> asio::awaitable<bool> {
    auto closing = channel->close();
    co_await std::move(closing);
    co_return true;
  }());
  asio::post(server_io.io(), [&] { listener->close(); });
  server_io.run([&]() -> asio::awaitable<bool> {
    auto stopping = server.shutdown(1s);
    co_await std::move(stopping);
    co_return true;
  }());
  return f;
}

constexpr std::size_t kSignedLen = 320;  // about what an MLS message of these calls signs
constexpr int kFloorReps = 2000;

void print_floor(const parlanx::bench::SignatureFloor& floor) {
  std::printf(
      "  signature floor (OpenSSL alone, this run: P-256 sign %.2f us, verify %.2f us; a call "
      "makes %d signatures and %d verifications) = %.1f us CPU per call\n",
      floor.sign_us, floor.verify_us, parlanx::bench::kSignaturesPerCall,
      parlanx::bench::kVerificationsPerCall, floor.per_call_us());
}

void print(const char* name, const Figures& f, int inflight) {
  using parlanx::bench::percentile_us;
  std::printf(
      "  %-34s 1 in flight %7.0f /s (CPU %6.1f us)  latency us p50 %7.1f p99 %7.1f   "
      "%d in flight %7.0f /s (CPU %6.1f us)\n",
      name, f.sequential_per_s, f.sequential_cpu_us, percentile_us(f.latencies_ns, 50),
      percentile_us(f.latencies_ns, 99), inflight, f.concurrent_per_s, f.concurrent_cpu_us);
}

// run_at: every road at one core mask (this process's threads all on its CPUs), with its
// figures and one ratio line per road and number in flight.
void run_at(const Config& cfg, const parlanx::bench::CoreMask& mask) {
  using parlanx::bench::percentile_us;
  using parlanx::bench::print_ratio_row;
  using parlanx::bench::ratio_of;
  parlanx::bench::pin_self(mask);
  parlanx::bench::pin_process(getpid(), mask);
  const auto floor_before = parlanx::bench::measure_signature_floor(kSignedLen, kFloorReps);
  const Figures official = run_official(cfg);
  const Figures fabric_did = run_fabric(cfg, LinkSecurity::Tls, Identities::Did);
  const Figures fabric_tls = run_fabric(cfg, LinkSecurity::Tls, Identities::SharedSecret);
  const Figures fabric_plain = run_fabric(cfg, LinkSecurity::Plain, Identities::SharedSecret);
  const auto floor = parlanx::bench::lower_floor(
      floor_before, parlanx::bench::measure_signature_floor(kSignedLen, kFloorReps));
  std::printf(
      "-- %s: A2A SendMessage round trips (answered at once with a Message), %d calls "
      "each, CPU per round trip of both ends\n",
      mask.label().c_str(), cfg.calls);
  print("official gRPC binding", official, cfg.inflight);
  print("fabric, DID tokens, TLS link", fabric_did, cfg.inflight);
  print("fabric, shared secret, TLS link", fabric_tls, cfg.inflight);
  print("fabric, shared secret, clear link", fabric_plain, cfg.inflight);
  print_floor(floor);
  for (const auto& [what, f] : {std::pair{"DID tokens, TLS link", &fabric_did},
                                std::pair{"shared secret, TLS link", &fabric_tls},
                                std::pair{"shared secret, clear link", &fabric_plain}}) {
    const std::string row = std::string("delegate over the fabric (") + what + ") / official gRPC";
    print_ratio_row(
        row + ", 1 in flight", mask,
        {ratio_of(f->sequential_per_s, official.sequential_per_s),
         ratio_of(f->sequential_cpu_us, official.sequential_cpu_us),
         ratio_of(percentile_us(f->latencies_ns, 99), percentile_us(official.latencies_ns, 99))});
    print_ratio_row(row + ", " + std::to_string(cfg.inflight) + " in flight", mask,
                    {ratio_of(f->concurrent_per_s, official.concurrent_per_s),
                     ratio_of(f->concurrent_cpu_us, official.concurrent_cpu_us), std::nullopt});
    const std::string floor_row =
        std::string("delegate over the fabric (") + what + ") / signature floor";
    print_ratio_row(
        floor_row + ", 1 in flight", mask,
        {std::nullopt, ratio_of(f->sequential_cpu_us, floor.per_call_us()), std::nullopt});
    print_ratio_row(
        floor_row + ", " + std::to_string(cfg.inflight) + " in flight", mask,
        {std::nullopt, ratio_of(f->concurrent_cpu_us, floor.per_call_us()), std::nullopt});
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<parlanx::bench::CoreMask> masks = parlanx::bench::core_masks(argc, argv);
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--calls"))
      cfg.calls = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--inflight"))
      cfg.inflight = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--only"))
      cfg.only = argv[i + 1];
    else
      fail(std::string("unknown option ") + argv[i]);
  }
  signal(SIGPIPE, SIG_IGN);
  if (!cfg.only.empty()) {
    Figures f;
    if (cfg.only == "official")
      f = run_official(cfg);
    else if (cfg.only == "did")
      f = run_fabric(cfg, LinkSecurity::Tls, Identities::Did);
    else if (cfg.only == "tls")
      f = run_fabric(cfg, LinkSecurity::Tls, Identities::SharedSecret);
    else if (cfg.only == "plain")
      f = run_fabric(cfg, LinkSecurity::Plain, Identities::SharedSecret);
    else
      fail("unknown road " + cfg.only);
    print(cfg.only.c_str(), f, cfg.inflight);
    if (cfg.only != "official")
      print_floor(parlanx::bench::measure_signature_floor(kSignedLen, kFloorReps));
    return 0;
  }
  for (const auto& mask : masks) run_at(cfg, mask);
  return 0;
}
