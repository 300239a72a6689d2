// fabric-node: a KOVA fabric node for tests, benchmarks and demonstrations. It runs one fabric
// service with every section of a JSON configuration file (node_config.h: its data-plane
// servers, client links, static peers or peer discovery, and its controller), and serves until
// SIGINT or SIGTERM (or, with --stdin, until its standard input ends). A stop request is heard
// whatever the node is doing, starting included: a client entry that cannot connect is retried
// without end, and the node then stops without having been ready.
//
//   fabric-node <config.json> [--stdin]
//   fabric-node --help
//
// Standard output: "@@ listening <endpoint> <address>" per server (the address with the port
// the system chose), then "@@ ready"; "@@ stopped" after the shutdown. Errors go to standard
// error, with exit status 1. A clear-text server on an address that is not loopback is served,
// with a warning in the log.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fabric/datapath/message_processor.h"
#include "fabric/service/service.h"
#include "log/log.h"
#include "net/tls/crypto_provider.h"
#include "node_config.h"
#include "platform/env.h"
#include "platform/interrupt_async.h"
#include "platform/signals.h"
#include "rt/cancellation.h"
#include "rt/runtime.h"
#include "rt/select.h"

namespace asio = boost::asio;
using namespace parlanx;
using namespace parlanx::fabric;

namespace {

void say(const std::string& line) {
  std::printf("@@ %s\n", line.c_str());
  std::fflush(stdout);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "fabric-node: %s\n", why.c_str());
  return 1;
}

/// read_config: the service's name and configuration from the file at `path`.
std::expected<fabric_node::NodeConfiguration, std::string> read_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read " + path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return fabric_node::read_node_configuration(text, path);
}

constexpr std::string_view kNodeTarget = "fabric_node";

constexpr std::string_view kUsage =
    "usage: fabric-node <config.json> [--stdin]\n"
    "\n"
    "Runs one KOVA fabric node with every section of a JSON configuration file, until SIGINT\n"
    "or SIGTERM (with --stdin: until standard input ends).\n";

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

/// input_ended completes when standard input ends (or cannot be read).
asio::awaitable<void> input_ended() {
  // The descriptor object closes what it holds, so it gets a duplicate of standard input. Its
  // reads make the input non-blocking, which the terminal or pipe shares with whoever started
  // the node: the flags it had are put back when the wait ends.
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return;
  struct RestoreFlags {
    int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    ~RestoreFlags() {
      if (flags >= 0) ::fcntl(STDIN_FILENO, F_SETFL, flags);
    }
  } const restore;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor in(ex, fd);
  std::array<char, 4096> ignored;
  for (;;) {
    boost::system::error_code ec;
    auto reading =
        in.async_read_some(asio::buffer(ignored), asio::redirect_error(asio::use_awaitable, ec));
    (void)co_await std::move(reading);
    if (ec) co_return;
  }
}

/// stop_requested completes at SIGINT or SIGTERM, or, when `until_input_ends`, at the end of
/// standard input, whichever comes first.
asio::awaitable<void> stop_requested(bool until_input_ends) {
  struct Signalled {
    platform::PlatformResult<int> value;
  };
  struct InputEnded {};
  if (!until_input_ends) {
    auto waiting = platform::async_wait_for_interrupt();
    (void)co_await std::move(waiting);
    co_return;
  }
  (void)co_await rt::select(rt::named<Signalled>(platform::async_wait_for_interrupt()),
                            rt::named<InputEnded>(input_ended()));
}

/// start_and_serve starts the node, says where it listens and that it is ready, then serves
/// until it is cancelled; it returns only when the start fails.
asio::awaitable<service::ServiceResult<void>> start_and_serve(
    std::shared_ptr<service::Service> node, std::vector<transport::ServerConfig> servers) {
  auto running = node->run();
  auto ran = co_await std::move(running);
  if (!ran && !ran.error().is<service::ServiceError::NoServerOrClient>()) co_return ran;
  for (const auto& s : servers) {
    const std::string bound = node->server_address(s.endpoint).value_or("");
    warn_if_exposed(s, bound);
    say("listening " + s.endpoint + " " + bound);
  }
  say("ready");
  const rt::CancellationToken never;
  co_await never.cancelled();
  co_return service::ServiceResult<void>{};
}

/// serve_until_stopped: the node's start and service, ended by a stop request, which may come
/// while it starts (the start is then cancelled where it is). The start's failure, if it fails.
asio::awaitable<service::ServiceResult<void>> serve_until_stopped(
    std::shared_ptr<service::Service> node, std::vector<transport::ServerConfig> servers,
    bool until_input_ends) {
  struct Stopped {};
  auto ev = co_await rt::select(start_and_serve(std::move(node), std::move(servers)),
                                rt::named<Stopped>(stop_requested(until_input_ends)));
  if (std::holds_alternative<Stopped>(ev)) co_return service::ServiceResult<void>{};
  co_return std::move(std::get<service::ServiceResult<void>>(ev));
}

/// install_logging: PARLANX_LOG, or without a filter of the user's the errors and the node's
/// own warnings (a server that carries every message in clear text to other machines).
void install_logging() {
  auto log_spec = platform::get_env_text(log::kFilterEnvVar);
  if (!log_spec || log_spec->find_first_not_of(" \t") == std::string::npos)
    log_spec = std::string("error,") + std::string(kNodeTarget) + "=warn";
  auto filter = log::Filter::from_env_value(log_spec, nullptr);
  fabric::datapath::metric_events_off_unless_named(filter, log_spec);
  log::install_global(
      std::move(filter),
      log::make_stdout_sink(log::color_from_no_color(platform::get_env_text("NO_COLOR"))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: fabric-node <config.json> [--stdin]");
  if (const std::string_view first = argv[1]; first == "--help" || first == "-h") {
    const std::string usage =
        std::string(kUsage) + "\n" + std::string(fabric_node::kConfigurationHelp);
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const bool until_input_ends = argc > 2 && std::string(argv[2]) == "--stdin";
  // SIGINT and SIGTERM are taken from here on, so that one arriving before the node listens
  // for it is not lost; the wait for them is one branch of the node's select.
  if (auto taken = platform::install_interrupt_handler(); !taken)
    return fail("cannot take SIGINT and SIGTERM: " + taken.error().text());
  signal(SIGPIPE, SIG_IGN);
  install_logging();
  net::install_tls_crypto_provider();
  auto config = read_config(argv[1]);
  if (!config) return fail(config.error());
  auto servers = config->service.dataplane.servers;

  rt::Runtime runtime;
  auto created =
      service::Service::create(runtime.executor(), config->name, std::move(config->service));
  if (!created) return fail(service::render_with_causes(created.error()));
  std::shared_ptr<service::Service> node = *created;
  auto served = runtime.block_on(serve_until_stopped(node, std::move(servers), until_input_ends));
  auto stopped = runtime.block_on(node->shutdown());
  node.reset();
  if (!served) return fail(service::render_with_causes(served.error()));
  if (!stopped) return fail(service::render_with_causes(stopped.error()));
  say("stopped");
  return 0;
}
