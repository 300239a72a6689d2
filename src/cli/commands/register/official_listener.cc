/*
 * Brings one agent online as an A2A server over gRPC or HTTP and keeps it there until a stop or a
 * server failure. Checks that need no socket (sandbox, address, allow-lists, identity) come first;
 * then TLS material is read and the address bound on the blocking pool, the service is mounted on
 * the bound server, and the local record and directory entry are handled before the ready line.
 * The server, the options and the record guard live in the main coroutine's frame, so they last
 * through the drain that ends serving.
 */
#include "cli/commands/register/official_listener.h"

#include <cstdio>
#include <iostream>

#include "a2a/proto/a2a.pb.h"
#include "adapters/profile_adapter.h"
#include "cli/commands/output.h"
#include "cli/commands/register/admission.h"
#include "cli/commands/register/agent_card.h"
#include "cli/commands/register/executor.h"
#include "cli/commands/register/listener_requests.h"
#include "cli/commands/register/tls_material.h"
#include "common/text.h"
#include "korvo_a2a/grpc_service.h"
#include "korvo_a2a/http_routes.h"
#include "korvo_directory/local_registry.h"
#include "korvo_directory/record_guard.h"
#include "korvo_identity/identity.h"
#include "log/log.h"
#include "net/grpc/server.h"
#include "net/http/server.h"
#include "net/tcp.h"
#include "platform/env.h"
#include "platform/interrupt_async.h"
#include "platform/signals.h"
#include "rt/select.h"

namespace parlanx::cli {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kListenerTarget = "parlanx::commands::register";
/// HTTP listener limits: a client has this long to send a request head, and this many
/// connections are served at once.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxHttpConnections = 256;

CommandResult listener_failure(RegisterError error) {
  return std::unexpected(CommandError{CommandError::Register{std::move(error)}});
}

// An unset variable, one that is not UTF-8 and one without a single entry count alike as no list:
// ", ," splits into blank pieces that are dropped, so it does not let a listener start off
// loopback.
bool list_configured(std::string_view env) {
  auto value = platform::get_env(env);
  return value && common::text::is_valid_utf8(*value) && !split_comma_list(*value).empty();
}

// A bound server, ready to serve: the listening socket and the server of the binding.
struct BoundServer {
  // Optional because an asio acceptor has no default constructor. Serving dereferences it
  // unchecked, so a BoundServer may be handed on only after the bind has filled it.
  std::optional<asio::ip::tcp::acceptor> acceptor;
  net::AcceptOptions accept;
  // mount_service fills one of these two pointers, and serve_a2a_listener picks the server by
  // whether this one is set.
  std::unique_ptr<net::grpc::Server> grpc;  // the gRPC binding
  std::unique_ptr<net::http::Server> http;  // the HTTP bindings
  // Kept for the wording of a later serve error; the TLS settings themselves are in `accept`.
  bool tls = false;
};

std::expected<asio::ip::tcp::acceptor, std::error_code> bind_on(rt::Runtime& runtime,
                                                                const asio::ip::tcp::endpoint& at) {
  auto bound = net::bind_listener(runtime.executor(), socket_address_text(at));
  if (!bound) {
    // The code reported for a failure that is not of the Tcp kind and so has none to pass on.
    std::error_code ec = std::make_error_code(std::errc::address_in_use);
    if (auto* tcp = std::get_if<net::NetError::Tcp>(&bound.error().kind)) ec = tcp->code;
    return std::unexpected(ec);
  }
  return std::move(*bound);
}

// Reads the TLS material of the binding and binds the address. Error texts are the listener's
// own.
std::expected<BoundServer, RegisterError> bind_server(rt::Runtime& runtime,
                                                      const asio::ip::tcp::endpoint& at,
                                                      korvo_a2a::A2aBinding binding) {
  BoundServer server;
  if (binding == korvo_a2a::A2aBinding::Grpc) {
    // Two layers: the expected fails when the TLS settings cannot be had, while an empty optional
    // inside it means plaintext.
    auto tls = a2a_grpc_tls_config(at);
    if (!tls) return std::unexpected(std::move(tls.error()));
    auto acceptor = bind_on(runtime, at);
    if (!acceptor) {
      // The error kind depends on TLS, and the other way round than for HTTP below: here a failed
      // bind is a Bind error with TLS and a Serve error without, there a Serve error with TLS and
      // a Bind error without.
      if (*tls)
        return std::unexpected(
            RegisterError::Bind{"A2A gRPC", socket_address_text(at), acceptor.error()});
      return std::unexpected(RegisterError::Serve{"A2A gRPC server", acceptor.error()});
    }
    server.acceptor.emplace(std::move(*acceptor));
    if (*tls) {
      server.accept.tls = std::move(**tls);
      server.tls = true;
    }
    return server;
  }
  // TLS is settled before the bind, so an unusable certificate or key is reported without the
  // address having been taken.
  auto paths = a2a_tls_paths(at);
  if (!paths) return std::unexpected(std::move(paths.error()));
  if (*paths) {
    const auto& [cert, key] = **paths;
    auto context = a2a_https_tls_config(cert, key);
    if (!context) {
      // The cause is held through a pointer since a RegisterError cannot contain another one by
      // value.
      return std::unexpected(RegisterError::HttpTls{
          cert, key, std::make_shared<const RegisterError>(std::move(context.error()))});
    }
    server.accept.tls = std::move(*context);
    server.tls = true;
  }
  auto acceptor = bind_on(runtime, at);
  if (!acceptor) {
    if (server.tls) return std::unexpected(RegisterError::Serve{"A2A HTTPS server", acceptor.error()});
    return std::unexpected(
        RegisterError::Bind{"A2A HTTP", socket_address_text(at), acceptor.error()});
  }
  server.acceptor.emplace(std::move(*acceptor));
  return server;
}

// Puts the service behind the binding's server: the gRPC service, or the HTTP routes with the
// agent card of `listen_text`.
void mount_service(rt::Runtime& runtime, BoundServer& server, korvo_a2a::A2aBinding binding,
                   std::shared_ptr<ListenerA2aService> service, const std::string& tool_name,
                   const std::string& listen_text) {
  if (binding == korvo_a2a::A2aBinding::Grpc) {
    auto router = std::make_shared<net::grpc::Router>();
    korvo_a2a::add_a2a_grpc_service(*router, service->handler());
    net::grpc::ServerOptions options;
    // A plain pointer, so the runtime has to outlive the server; the same holds for the HTTP
    // options below.
    options.clock = &runtime.clock();
    server.grpc =
        std::make_unique<net::grpc::Server>(std::move(router), options, runtime.executor());
    return;
  }
  // The card carries the address really bound, which is why mounting has to come after
  // bind_server.
  auto card = std::make_shared<const korvo_a2a::pb::AgentCard>(
      build_agent_card(tool_name, std::nullopt, listen_text, binding));
  net::http::ServerOptions options;
  options.http2 = true;
  options.header_timeout = kHeaderTimeout;
  options.max_connections = kMaxHttpConnections;
  options.clock = &runtime.clock();
  server.http = std::make_unique<net::http::Server>(
      korvo_a2a::make_a2a_http_handler(binding, service->handler(), std::move(card)), options,
      runtime.executor());
}

// Serves until the server fails or Ctrl-C. Then, on every way out: accepting stops, running
// tasks get the grace period to finish and are cancelled past it, the server drains its
// connections the same way, and everything it started has ended before this returns.
asio::awaitable<CommandResult> serve_a2a_listener(rt::Runtime& runtime, BoundServer& server,
                                                  std::shared_ptr<ListenerA2aService> service,
                                                  const OfficialListenerOptions& options) {
  auto serving = server.grpc ? server.grpc->serve(*server.acceptor, server.accept)
                             : server.http->serve(*server.acceptor, server.accept);
  // The token is a parameter and not a capture: the lambda object is gone at the end of this
  // statement, while the coroutine frame keeps its own copy of a parameter until the select is
  // done with it.
  auto interrupted = [](std::optional<rt::CancellationToken> stop) -> asio::awaitable<void> {
    if (!stop) {
      auto waiting = platform::async_wait_for_interrupt();
      (void)co_await std::move(waiting);  // a wait that cannot be set up counts as Ctrl-C
      co_return;
    }
    auto stopped = stop->cancelled();
    co_await asio::awaitable<rt::Cancelled>(stopped);
  }(options.stop);
  struct Interrupted {};
  auto outcome =
      co_await rt::select(std::move(serving), rt::named<Interrupted>(std::move(interrupted)));
  CommandResult result;
  if (auto* served = std::get_if<std::error_code>(&outcome)) {
    const std::error_code ec = *served;
    // No error, or operation_canceled, is an orderly end of serving: `result` then keeps its
    // default, which is success.
    if (ec && ec != std::errc::operation_canceled) {
      const std::string what = server.grpc  ? "A2A gRPC server"
                               : server.tls ? "A2A HTTPS server"
                                            : "A2A HTTP server";
      result = listener_failure(RegisterError::Serve{what, ec});
    }
  } else {
    std::cout << "\n[parlanx] shutting down...\n" << std::flush;
  }
  boost::system::error_code ignored;
  // Closed before the drain so that no new connection brings in work while the running tasks
  // finish; an error here must not keep the drain from going on.
  server.acceptor->close(ignored);
  co_await service->tasks().shutdown(runtime.clock(), options.grace);
  // The server drains after the tasks, so its connections are still there while a task finishes.
  // It gets the full grace anew, not what the tasks left of it.
  if (server.grpc) co_await server.grpc->shutdown(options.grace);
  if (server.http) co_await server.http->shutdown(options.grace);
  // Reached with the tasks already shut down, so no run of this listener is still using the
  // adapter. A server that ended by itself skips the cleanup.
  if (std::holds_alternative<Interrupted>(outcome)) options.adapter->cleanup();
  co_return result;
}

}  // namespace

std::string deny_by_default_message(std::string_view address) {
  return "non-loopback --a2a-listen " + std::string(address) +
         " admits no caller by default: set KORVO_MEMBER_HUMAN_DIDS (allowed human DIDs) or "
         "KOVA_MEMBER_DIDS (allowed agent DIDs) to say who may send tasks to this agent";
}

// Both suggested commands name the address after --net-allow as well as after the listen flag,
// since with the network blocked the listener needs that address opened.
std::string sandbox_message(std::string_view address, std::string_view tool) {
  const std::string a(address);
  const std::string t(tool);
  return "parlanx register --kova-endpoint / --a2a-listen requires running under a KORVO sandbox "
         "with network blocked by default \u2014 a remote-reachable listener must not execute "
         "tasks unsandboxed. Launch as:\n\n  korvoctl --net-block --net-allow " +
         a + " -- parlanx register --tool " + t + " --kova-endpoint " + a +
         " ...\n  or: korvoctl --net-block --net-allow " + a + " -- parlanx register --tool " + t +
         " --a2a-listen " + a + " ...\n";
}

asio::awaitable<CommandResult> a2a_listener(rt::Runtime& runtime, OfficialListenerOptions options) {
  const std::string display(korvo_a2a::binding_upper_name(options.binding));
  // Checked before the address is even parsed, so the message shows `listen` just as it was given.
  if (!adapters::sandbox_network_blocked())
    co_return listener_failure(RegisterError::Sandbox{options.listen, options.tool_name});
  auto at = parse_listen_address(options.listen);
  if (!at) {
    co_return listener_failure(std::move(at.error()));
  }
  const bool loopback = is_loopback_address(*at);
  // Either list is enough to start off loopback; on loopback neither is needed.
  if (!loopback && !list_configured(kMemberHumanDidsEnv) && !list_configured(kMemberAgentDidsEnv)) {
    co_return listener_failure(RegisterError::DenyByDefault{socket_address_text(*at)});
  }
  // Required before the bind, so a missing identity ends the command without a port having been
  // opened.
  auto identity = korvo_identity::AgentIdentity::require_from_env(options.tool_name);
  if (!identity)
    co_return listener_failure(RegisterError::ListenerIdentity{display, identity.error()});

  // The TLS files are read off the io threads.
  auto binding = runtime.run_blocking(
      [&runtime, at = *at, kind = options.binding] { return bind_server(runtime, at, kind); });
  auto server = co_await std::move(binding);
  if (!server) co_return listener_failure(std::move(server.error()));
  // Port 0 asks the system for a port: the URL and the card name the one it gave.
  const std::string listen_text =
      at->port() == 0 ? socket_address_text(server->acceptor->local_endpoint()) : options.listen;
  const std::string url = a2a_listen_url(listen_text);
  // Each failure above returns without this call, so a caller waiting for the address has to
  // notice the callback being destroyed unused, as serve_both_listeners does through its one-shot
  // sender.
  if (options.on_bound) options.on_bound(listen_text);

  ListenerServiceOptions service_options;
  service_options.adapter = options.adapter;
  service_options.name = options.tool_name;
  service_options.agent_did = identity->did();
  service_options.listen_address = listen_text;
  service_options.binding = options.binding;
  service_options.verbose = options.verbose;
  service_options.require_listed_agent = !loopback;
  service_options.max_runs = max_runs_from_env();
  service_options.runtime = &runtime;
  auto service =
      build_listener_service(runtime.executor(), service_options, runtime.blocking_pool());
  mount_service(runtime, *server, options.binding, service, options.tool_name, listen_text);

  rt::BlockingPool& pool = runtime.blocking_pool();
  auto warning = print_stderr_off_io(
      pool, "\u26a0\ufe0f  Incoming A2A tasks on " + url + " (" + display +
                ") are executed by the local '" + options.tool_name +
                "' CLI tool. Only expose this listener to trusted peers. Agent identity is the "
                "DID proof on the message, not TLS.\n");
  co_await std::move(warning);
  // Declared outside the `if` so that the guard lives as long as this coroutine: inside, it would
  // remove the record again before serving had begun. It stays empty when no record is wanted.
  korvo_directory::LocalRecordGuard record;
  if (options.write_record) {
    korvo_directory::LocalAdapterRecord r;
    r.name = options.tool_name;
    r.did = identity->did();
    r.a2a_url = url;
    r.a2a_binding = options.binding;
    r.pid = platform::current_pid();
    auto writing = write_local_record(runtime, std::move(r));
    record = co_await std::move(writing);
  }
  if (options.dir_publish) {
    // The job runs on a pool thread and takes its own copies of what it needs, the publish options
    // included.
    auto publishing = runtime.run_blocking([tool = options.tool_name, listen_text,
                                            binding = options.binding, did = identity->did(),
                                            publish = *options.dir_publish] {
      return publish_to_directory(tool, std::nullopt, listen_text, binding, did, publish);
    });
    auto published = co_await std::move(publishing);
    // A failed publish is reported and serving goes on: callers that know the address can still
    // reach the listener.
    if (!published) {
      auto failed = print_stderr_off_io(pool, "[parlanx] " + published.error().text() + "\n");
      co_await std::move(failed);
    }
  }
  (void)platform::install_interrupt_handler();
  // Printed after the interrupt handler has been asked for, so that the Ctrl-C it invites finds
  // the handler in place.
  auto ready = print_stdout_off_io(pool, "[parlanx] ready \u2014 A2A " + display + " on " + url +
                                             "\n[parlanx] Press Ctrl-C to stop.\n");
  co_await std::move(ready);
  log::info(kListenerTarget, "official A2A listener serving", {{"url", url}, {"binding", display}});

  // Takes the server and the options by reference; both belong to this frame, which stays alive
  // because the call is awaited here and not spawned.
  auto serving = serve_a2a_listener(runtime, *server, service, options);
  co_return co_await std::move(serving);
}

CommandResult run_a2a_listener(rt::Runtime& runtime, OfficialListenerOptions options) {
  return runtime.block_on(a2a_listener(runtime, std::move(options)));
}

}  // namespace parlanx::cli
