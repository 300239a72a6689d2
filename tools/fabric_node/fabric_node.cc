// fabric-node: a KOVA fabric node for tests, benchmarks and demonstrations. It runs one fabric
// service with the data-plane servers, client links and static peers of a JSON configuration
// file, and serves until SIGINT or SIGTERM (or, with --stdin, until its standard input ends).
// A stop request is heard whatever the node is doing, starting included: a client entry that
// cannot connect is retried without end, and the node then stops without having been ready.
//
//   fabric-node <config.json> [--stdin]
//   fabric-node --help
//
// The configuration:
//   {
//     "name": "node-a",                       service name (lower-case letters, digits, '-')
//     "node_id": "node-a",                    optional; "node-{uuid}" otherwise
//     "domain_name": "mesh",                  optional; the deployment peers must share
//     "servers": [ { "endpoint": "127.0.0.1:0",
//                    "cert_file": "server.crt", "key_file": "server.key",  (TLS; or)
//                    "insecure": true,                                     (clear text)
//                    "client_ca_file": "ca.crt",                           (optional mTLS)
//                    "require_header_mac": true } ],                       (default true)
//     "clients": [ { "endpoint": "https://127.0.0.1:5000", "ca_file": "ca.crt",
//                    "cert_file": "client.crt", "key_file": "client.key" } ],  (optional)
//     "peers": [ { "node_id": "node-b", "endpoint": "https://127.0.0.1:5001",
//                  "ca_file": "ca.crt", "cert_file": "node-a.crt", "key_file": "node-a.key" } ],
//     "max_subscriptions_per_unverified_peer": 200000   optional; the most subscriptions a
//                                                        peer's link may hold where TLS did
//                                                        not verify the peer (clear text)
//   }
// A client or peer entry with "cert_file" shows that certificate to a server that requires one;
// a peer's certificate names the node (its common name is the node id).
//
// Standard output: "@@ listening <endpoint> <address>" per server (the address with the port
// the system chose), then "@@ ready"; "@@ stopped" after the shutdown. Errors go to standard
// error, with exit status 1. A clear-text server on an address that is not loopback is served,
// with a warning in the log.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json/document.h"
#include "common/json/nlohmann.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/service/service.h"
#include "log/log.h"
#include "net/tls/crypto_provider.h"
#include "platform/env.h"
#include "rt/cancellation.h"
#include "rt/runtime.h"
#include "rt/select.h"

namespace asio = boost::asio;
using namespace parlanx;
using namespace parlanx::fabric;
using Json = nlohmann::json;

namespace {

void say(const std::string& line) {
  std::printf("@@ %s\n", line.c_str());
  std::fflush(stdout);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "fabric-node: %s\n", why.c_str());
  return 1;
}

std::string text_of(const Json& j, const char* key, std::string fallback = {}) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

config::ClientConfig client_of(const Json& j) {
  auto c = config::ClientConfig::with_endpoint(text_of(j, "endpoint"));
  if (const std::string ca = text_of(j, "ca_file"); !ca.empty()) {
    c.tls_setting.config.ca_source = config::ca_source::File{ca};
    c.tls_setting.config.include_system_ca_certs_pool = false;
  }
  if (const std::string cert = text_of(j, "cert_file"); !cert.empty())
    c.tls_setting.config.source = config::tls_source::File{cert, text_of(j, "key_file")};
  if (j.value("insecure", false)) c.tls_setting.insecure = true;
  return c;
}

transport::ServerConfig server_of(const Json& j) {
  transport::ServerConfig s;
  s.endpoint = text_of(j, "endpoint", "127.0.0.1:0");
  if (j.value("insecure", false)) {
    s.tls_setting.insecure = true;
  } else {
    s.tls_setting.config.source =
        config::tls_source::File{text_of(j, "cert_file"), text_of(j, "key_file")};
  }
  if (const std::string ca = text_of(j, "client_ca_file"); !ca.empty())
    s.tls_setting.client_ca = config::ca_source::File{ca};
  s.require_header_mac = j.value("require_header_mac", true);
  return s;
}

/// server_files_missing: what a TLS server entry lacks of its certificate and key settings.
std::optional<std::string> server_files_missing(const Json& j, std::size_t index) {
  if (j.value("insecure", false)) return std::nullopt;
  std::string missing;
  for (const char* key : {"cert_file", "key_file"})
    if (text_of(j, key).empty()) missing += missing.empty() ? key : std::string(" and ") + key;
  if (missing.empty()) return std::nullopt;
  return "servers[" + std::to_string(index) + "] serves TLS but has no " + missing +
         " (or set \"insecure\": true for clear text)";
}

/// read_config: the service's name and configuration from the file's JSON.
std::expected<std::pair<std::string, service::ServiceConfiguration>, std::string> read_config(
    const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read " + path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = common::json::parse(text);
  if (!parsed) return std::unexpected(path + ": " + parsed.error().text());
  Json j = common::json::to_nlohmann(*parsed);
  if (!j.is_object()) return std::unexpected(path + " is not a JSON object");
  const Json servers = j.value("servers", Json::array());
  for (std::size_t i = 0; i < servers.size(); ++i)
    if (auto missing = server_files_missing(servers[i], i)) return std::unexpected(*missing);
  service::ServiceConfiguration config = service::ServiceConfiguration::default_config();
  if (const std::string id = text_of(j, "node_id"); !id.empty())
    config.node_id = config.group_name = id;
  if (const std::string domain = text_of(j, "domain_name"); !domain.empty())
    config.domain_name = domain;
  for (const auto& s : servers) config.dataplane.servers.push_back(server_of(s));
  for (const auto& c : j.value("clients", Json::array()))
    config.dataplane.clients.push_back(client_of(c));
  service::discovery::StaticPeers peers;
  for (const auto& p : j.value("peers", Json::array())) {
    auto c = client_of(p);
    c.connection_type = config::ConnType::Peer;
    peers.peers.push_back({std::move(c), text_of(p, "node_id")});
  }
  if (!peers.peers.empty()) config.peer_discovery = std::move(peers);
  if (auto bound = j.find("max_subscriptions_per_unverified_peer"); bound != j.end()) {
    if (!bound->is_number_unsigned())
      return std::unexpected(path + ": max_subscriptions_per_unverified_peer is not a count");
    config.dataplane.max_subscriptions_per_unverified_peer = bound->get<std::size_t>();
  }
  return std::pair{text_of(j, "name", "fabric-node"), std::move(config)};
}

constexpr std::string_view kNodeTarget = "fabric_node";

/// on_loopback: whether `address` ("host:port", an IPv6 host in brackets) is a loopback
/// address; an address that does not parse counts as not loopback.
bool on_loopback(std::string_view address) {
  const auto colon = address.rfind(':');
  std::string_view host =
      address.substr(0, colon == std::string_view::npos ? address.size() : colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  return !ec && ip.is_loopback();
}

/// warn_if_exposed: a server without TLS that other machines can reach carries every message
/// in clear text, as Basic credentials would be without TLS.
void warn_if_exposed(const transport::ServerConfig& server, std::string_view bound) {
  if (!server.tls_setting.insecure || on_loopback(bound)) return;
  log::warn(kNodeTarget,
            "Serving without TLS on an address that is not loopback. This is not recommended.",
            {{"endpoint", server.endpoint}, {"address", std::string(bound)}});
}

template <class T>
T wait(rt::Runtime& runtime, asio::awaitable<T> op) {
  return runtime.block_on(std::move(op));
}

/// run_unless_stopped: the service's start, or nothing when `stop` comes first (the start is
/// then cancelled where it is).
asio::awaitable<std::optional<service::ServiceResult<void>>> run_unless_stopped(
    std::shared_ptr<service::Service> node, rt::CancellationToken stop) {
  auto running = node->run();
  auto stopped = stop.cancelled();
  auto ev = co_await rt::select(std::move(running), std::move(stopped));
  if (std::holds_alternative<rt::Cancelled>(ev)) co_return std::nullopt;
  co_return std::move(std::get<service::ServiceResult<void>>(ev));
}

asio::awaitable<void> until_stopped(rt::CancellationToken stop) {
  co_await stop.cancelled();
}

constexpr std::string_view kUsage =
    "usage: fabric-node <config.json> [--stdin]\n"
    "\n"
    "Runs one KOVA fabric node with the data-plane servers, client links and static peers of\n"
    "a JSON configuration file, until SIGINT or SIGTERM (with --stdin: until standard input\n"
    "ends). The configuration's keys: name, node_id, domain_name, servers (endpoint, cert_file,\n"
    "key_file or insecure, client_ca_file, require_header_mac), clients and peers (endpoint,\n"
    "ca_file, cert_file, key_file; a peer also node_id), max_subscriptions_per_unverified_peer.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: fabric-node <config.json> [--stdin]");
  if (const std::string_view first = argv[1]; first == "--help" || first == "-h") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const bool until_stdin_ends = argc > 2 && std::string(argv[2]) == "--stdin";
  // Every thread started from here on leaves SIGINT and SIGTERM to sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Without a filter of the user's, errors are shown and so are the node's own warnings (a
  // server that carries every message in clear text to other machines).
  auto log_spec = platform::get_env_text(log::kFilterEnvVar);
  if (!log_spec || log_spec->find_first_not_of(" \t") == std::string::npos)
    log_spec = std::string("error,") + std::string(kNodeTarget) + "=warn";
  auto filter = log::Filter::from_env_value(log_spec, nullptr);
  fabric::datapath::metric_events_off_unless_named(filter, log_spec);
  log::install_global(
      std::move(filter),
      log::make_stdout_sink(log::color_from_no_color(platform::get_env_text("NO_COLOR"))));
  net::install_tls_crypto_provider();
  auto config = read_config(argv[1]);
  if (!config) return fail(config.error());
  auto servers = config->second.dataplane.servers;

  // The stop request: a signal, taken by a thread of its own, or (with --stdin) the end of the
  // input. Both threads are left to the process's end, blocked in their wait. They cancel under
  // the gate's lock, and not once it is closed: a cancel that resumes a waiter holds a copy of
  // its executor until it returns, and that copy must go before the runtime does.
  const rt::CancellationToken stop;
  struct StopGate {
    std::mutex mutex;
    bool closed = false;
    void cancel(const rt::CancellationToken& token) {
      std::lock_guard lock(mutex);
      if (!closed) token.cancel();
    }
  };
  const auto gate = std::make_shared<StopGate>();
  std::thread([stop, stop_signals, gate] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    gate->cancel(stop);
  }).detach();
  if (until_stdin_ends) {
    std::thread([stop, gate] {
      std::string ignored;
      while (std::getline(std::cin, ignored)) {
      }
      gate->cancel(stop);
    }).detach();
  }

  rt::Runtime runtime;
  // Destroyed before the runtime, on every way out of main: waits for a cancel under way.
  struct CloseGate {
    std::shared_ptr<StopGate> gate;
    ~CloseGate() {
      std::lock_guard lock(gate->mutex);
      gate->closed = true;
    }
  } const close_gate{gate};
  auto created =
      service::Service::create(runtime.executor(), config->first, std::move(config->second));
  if (!created) return fail(service::render_with_causes(created.error()));
  std::shared_ptr<service::Service> node = *created;
  auto ran = wait(runtime, run_unless_stopped(node, stop));
  if (ran && !*ran && !(*ran).error().is<service::ServiceError::NoServerOrClient>()) {
    (void)wait(runtime, node->shutdown());
    return fail(service::render_with_causes((*ran).error()));
  }
  if (ran) {
    for (const auto& s : servers) {
      const std::string bound = node->server_address(s.endpoint).value_or("");
      warn_if_exposed(s, bound);
      say("listening " + s.endpoint + " " + bound);
    }
    say("ready");
    wait(runtime, until_stopped(stop));
  }
  auto stopped = wait(runtime, node->shutdown());
  node.reset();
  if (!stopped) return fail(service::render_with_causes(stopped.error()));
  say("stopped");
  return 0;
}
