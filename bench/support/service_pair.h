#pragma once
// ServicePair: two fabric services, each on threads of its own as two processes would run it (a
// Runtime of half the CPUs of the mask: one thread at 2 cores, the link on a thread of its own
// beside the processor's from 3 on). Node b serves one gRPC data-plane server on 127.0.0.1 (TLS
// with a certificate made at start-up, or clear text), node a links to it with header MACs;
// applications attach to either node with shared-secret identities. What the service benchmarks
// share.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "fabric/auth/auth_provider.h"
#include "fabric/config/client.h"
#include "fabric/proto/messages.h"
#include "fabric/service/app.h"
#include "fabric/service/error.h"
#include "fabric/service/service.h"
#include "fabric/transport/server.h"
#include "support/node_io.h"
#include "support/self_signed.h"

namespace parlanx::bench {

namespace service_pair_detail {
namespace asio = boost::asio;
namespace fabric = parlanx::fabric;
namespace svc = parlanx::fabric::service;

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "service benchmark: %s\n", what.c_str());
  std::exit(1);
}

/// A service and the threads its executor runs on.
struct ServiceNode {
  NodeIo io;
  std::shared_ptr<svc::Service> service;

  template <class T>
  T run(asio::awaitable<T> op) {
    return io.run(std::move(op));
  }
};

enum class LinkSecurity { Tls, Plain };

class ServicePair {
 public:
  explicit ServicePair(LinkSecurity security) {
    static const auto identity = make_identity();
    const bool tls = security == LinkSecurity::Tls;
    svc::ServiceConfiguration config = svc::ServiceConfiguration::default_config();
    fabric::transport::ServerConfig server;
    server.endpoint = "127.0.0.1:0";
    if (tls)
      server.tls_setting.config.source =
          fabric::config::tls_source::Pem{identity.first, identity.second};
    else
      server.tls_setting.insecure = true;
    config.dataplane.servers.push_back(server);
    auto created_b = svc::Service::create(b.io.executor(), "bench-b", std::move(config));
    if (!created_b) fail("service b: " + svc::render_with_causes(created_b.error()));
    b.service = *created_b;
    auto ran = b.run(b.service->run());
    if (!ran) fail("service b run: " + svc::render_with_causes(ran.error()));
    const std::string address = b.service->server_address(server.endpoint).value_or("");

    auto created_a = svc::Service::create(a.io.executor(), "bench-a",
                                          svc::ServiceConfiguration::default_config());
    if (!created_a) fail("service a: " + svc::render_with_causes(created_a.error()));
    a.service = *created_a;
    auto link =
        fabric::config::ClientConfig::with_endpoint((tls ? "https://" : "http://") + address);
    if (tls) {
      link.tls_setting.config.ca_source = fabric::config::ca_source::Pem{identity.first};
      link.tls_setting.config.include_system_ca_certs_pool = false;
      link.server_name = "localhost";  // the name the certificate holds
    } else {
      link.tls_setting.insecure = true;
    }
    link.backoff = fabric::config::fixed_interval::Config{fabric::config::Duration::millis(10), 0};
    link.connection_type = fabric::config::ConnType::Remote;
    link.require_header_mac = true;
    auto conn = a.run(a.service->connect(link));
    if (!conn) fail("link: " + svc::render_with_causes(conn.error()));
    a_to_b_ = *conn;
    // b registers its end once its reply is on the way.
    for (int i = 0; i < 1000 && !b_to_a_; ++i) {
      b_to_a_ = b.service->processor()->connection_id_by_link_id(link.link_id);
      if (!b_to_a_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!b_to_a_) fail("the link was not registered on node b");
  }
  ServicePair(const ServicePair&) = delete;
  ServicePair& operator=(const ServicePair&) = delete;

  /// The link's connection id on node a, and on node b.
  std::uint64_t a_to_b() const { return a_to_b_; }
  std::uint64_t b_to_a() const { return *b_to_a_; }

  /// The identity an application is created with: its token provider and verifier settings.
  struct AppIdentity {
    fabric::auth::IdentityProviderConfig provider;
    fabric::auth::IdentityVerifierConfig verifier;
  };
  /// app_name: org/ns/`who`.
  static fabric::proto::Name app_name(const std::string& who) {
    return fabric::proto::Name::with_id(fabric::proto::Name::from_strings("org", "ns", who), 1);
  }
  /// shared_secret: an identity over one secret all the benchmark's applications share.
  static AppIdentity shared_secret(const std::string& who) {
    const std::string id = app_name(who).to_string();
    const std::string secret = "the shared secret of the benchmark's applications";
    return {fabric::auth::identity::SharedSecret{id, secret},
            fabric::auth::identity::SharedSecret{id, secret}};
  }

  /// attach: an application of `node` named org/ns/`who` with `identity` (a shared secret when
  /// none is given), and `options`' session roles (the layer's own, MLS capable, by default).
  static svc::App::Created attach(ServiceNode& node, const std::string& who,
                                  fabric::session::LayerOptions options = {},
                                  std::optional<AppIdentity> identity = std::nullopt) {
    if (!identity) identity = shared_secret(who);
    auto ex = node.io.executor();
    auto prepared =
        node.run(fabric::auth::prepare_app_auth(ex, identity->provider, identity->verifier));
    if (!prepared) fail("identity: " + prepared.error().text());
    auto created = node.run([&]() -> asio::awaitable<std::optional<svc::App::Created>> {
      auto c = node.service->create_app(app_name(who), prepared->provider, prepared->verifier,
                                        fabric::session::SessionDirection::Bidirectional,
                                        std::nullopt, std::move(options));
      if (!c) fail("application: " + svc::render_with_causes(c.error()));
      co_return std::move(*c);
    }());
    return std::move(*created);
  }

  /// detach: the application's session layer shut down, then the application dropped.
  static void detach(ServiceNode& node, std::optional<svc::App::Created>& app) {
    if (!app) return;
    node.run([&]() -> asio::awaitable<bool> {
      auto closing = app->app->session_layer()->shutdown(std::chrono::seconds(1));
      co_await std::move(closing);
      co_return true;
    }());
    app.reset();
  }

  /// shutdown: both services (their applications detached first).
  void shutdown() {
    for (ServiceNode* n : {&a, &b}) {
      auto stopped = n->run(n->service->shutdown());
      if (!stopped)
        std::fprintf(stderr, "shutdown: %s\n", svc::render_with_causes(stopped.error()).c_str());
    }
  }

  ServiceNode a, b;

 private:
  std::uint64_t a_to_b_ = 0;
  std::optional<std::uint64_t> b_to_a_;
};

}  // namespace service_pair_detail

using service_pair_detail::LinkSecurity;
using service_pair_detail::ServiceNode;
using service_pair_detail::ServicePair;

}  // namespace parlanx::bench
