// A fabric node for the mesh tests: one message processor, its data-plane server on a given
// address, peer sync over a static list (every peer dialled over gRPC), and one local
// application driven by commands on standard input:
//
//   sub <agent> <id>        subscribe the application to org/ns/<agent>
//   pub <agent> <payload>   publish <payload> to org/ns/<agent>
//   reach <agent>           answer "@@ reach <agent> 1" when a route to it exists, else 0
//   peers                   answer "@@ peers <n>": the peer links in use
//
// Answers and events go to standard output as lines starting "@@ " (logs may share it):
// "@@ ready" once serving, "@@ got <payload>" for each publication delivered to the
// application, "@@ ok" after each sub or pub was handed to the datapath.
//
//   mesh_node <id> <listen address> <id>=<endpoint>...
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fabric/datapath/peer_sync.h"
#include "fabric/datapath/reconnect.h"
#include "fabric/datapath/transport_link.h"
#include "fabric/proto/builder.h"
#include "rt/clock.h"

namespace asio = boost::asio;
using namespace parlanx;
using namespace parlanx::fabric;
using namespace parlanx::fabric::datapath;

namespace {

std::mutex out_mu;
void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::printf("@@ %s\n", line.c_str());
  std::fflush(stdout);
}

proto::Name name(std::string_view agent) {
  return proto::Name::from_strings("org", "ns", agent);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  return asio::co_spawn(io, std::move(op), asio::use_future).get();
}

asio::awaitable<void> deliver(rt::Receiver<ResponseItem> rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
    if (!item->has_value() || !(*item)->is_publish()) continue;
    const auto& content = (*item)->get_payload();
    if (!content) continue;
    if (const auto* app = std::get_if<proto::ApplicationPayload>(&content->content_type))
      say("got " + std::string(app->blob.begin(), app->blob.end()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mesh_node <id> <listen address> <id>=<endpoint>...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string self = argv[1];
  std::vector<StaticPeer> peers;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    config::ClientConfig cfg;
    cfg.endpoint = arg.substr(eq + 1);
    cfg.connection_type = ConnType::Peer;
    cfg.tls_setting.insecure = true;
    // A peer that is down is dialled again until it is back (or the link is given up).
    cfg.backoff =
        config::fixed_interval::Config{config::Duration::millis(200), config::kUnboundedAttempts};
    peers.push_back({std::move(cfg), arg.substr(0, eq)});
  }

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });

  auto settings = ProcessorSettings::defaults(self, false);
  settings.deployment_name = "mesh";
  auto processor = MessageProcessor::create(io.get_executor(), rt::system_clock(), settings);
  auto dialer = std::make_shared<TransportLinkDialer>(processor->tasks());
  processor->set_reconnector(make_reconnector(dialer));

  transport::ServerConfig server;
  server.endpoint = argv[2];
  server.tls_setting.insecure = true;
  rt::DrainSignal drain;
  auto handle = run(io, setup_dataplane_server(processor, server, drain));
  if (!handle) {
    std::fprintf(stderr, "mesh_node: %s\n", handle.error().text().c_str());
    return 1;
  }
  auto app = processor->register_local_connection(false);
  if (!app) return 1;
  asio::co_spawn(io, deliver(std::move(app->from_datapath)), asio::detached);
  rt::CancellationToken sync_token;
  start_peer_sync(processor, dialer, peers, sync_token);
  say("ready");

  InboundWriter to_datapath = app->to_datapath;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, agent, arg;
    in >> cmd >> agent >> arg;
    if (cmd == "sub" || cmd == "pub") {
      proto::MessageBuilder b;
      b.source(name(self)).destination(name(agent)).ttl(8);
      std::optional<proto::Message> m;
      if (cmd == "sub") {
        m = b.subscription_id(std::stoull(arg)).build_subscribe().value();
      } else {
        b.fanout(1).session_type(proto::SessionType::PointToPoint).session_id(7).message_id(9);
        b.application_payload("text", proto::Bytes(arg.begin(), arg.end()));
        m = b.build_publish().value();
      }
      run(io, [](InboundWriter w, proto::Message msg) -> asio::awaitable<bool> {
        auto sending = w.send_message(std::move(msg));
        co_return co_await std::move(sending);
      }(to_datapath, std::move(*m)));
      say("ok");
    } else if (cmd == "reach") {
      const bool yes = run(io, [&]() -> asio::awaitable<bool> {
        co_return processor->forwarder()
            .subscriptions()
            .match_all(name(agent), kNoConnection, kAllKinds)
            .has_value();
      }());
      say("reach " + agent + (yes ? " 1" : " 0"));
    } else if (cmd == "peers") {
      const std::size_t n = run(io, [&]() -> asio::awaitable<std::size_t> {
        auto f = processor->peer_forwarder();
        co_return f ? f->peer_connections_except(std::nullopt).size() : 0;
      }());
      say("peers " + std::to_string(n));
    }
  }
  sync_token.cancel();
  handle->token().cancel();
  run(io, [&]() -> asio::awaitable<void> {
    auto ending = handle->ended();
    co_await std::move(ending);
    auto stopping = processor->shutdown(std::chrono::seconds(1));
    co_await std::move(stopping);
  }());
  guard.reset();
  runner.join();
  return 0;
}
