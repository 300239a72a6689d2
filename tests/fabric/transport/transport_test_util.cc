/*
 * Builds what the transport tests run against: certificates made with the openssl command line,
 * settings records for both ends, and an echo server with helpers to dial it. The certificates
 * have to exist before the TLS records are made from their directory, and a server has to be
 * started before a client record can name its endpoint, because the port is chosen at bind time.
 * The coroutines run on the caller's IoThread.
 */
#include "transport_test_util.h"

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "echo_service.h"
#include "support/process.h"

namespace parlanx::fabric::transport::testing {

namespace asio = boost::asio;

namespace {
// Takes the record by value so that it lives in this coroutine's frame while connect_grpc runs; a
// reference would dangle once connect_in_background had returned.
asio::awaitable<std::expected<GrpcClientChannel, ConfigError>> connect_owned(
    config::ClientConfig config, ConnectOptions options) {
  co_return co_await connect_grpc(config, std::move(options));
}

// ASSERT_EQ returns from this function alone, so after a failed command make_pki carries on with
// the next one. The command's own output is dropped and the command text serves as the failure
// message.
void sh(const std::string& cmd) {
  ASSERT_EQ(test_support::run_shell(cmd + " >/dev/null 2>&1").status, 0) << cmd;
}
}  // namespace

void make_pki(const std::filesystem::path& dir) {
  // Has to come first: the commands below read ca.crt, ca.key and server.csr from this directory.
  net::testing::make_test_pki(dir);
  std::string d = dir.string();
  sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=client -keyout " +
     d + "/client.key -out " + d + "/client.csr");
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // openssl reads it.
  std::ofstream(dir / "client_ext.cnf") << "extendedKeyUsage=clientAuth\n";
  sh("openssl x509 -req -in " + d + "/client.csr -CA " + d + "/ca.crt -CAkey " + d +
     "/ca.key -CAcreateserial -days 2 -extfile " + d + "/client_ext.cnf -out " + d + "/client.crt");
  std::ofstream(dir / "alt_ext.cnf") << "subjectAltName=DNS:node.test\n";
  sh("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
     "/ca.key -CAcreateserial -days 2 -extfile " + d + "/alt_ext.cnf -out " + d +
     "/alt_server.crt");
}

ServerConfig plain_server() {
  ServerConfig c;
  c.endpoint = "127.0.0.1:0";
  c.tls_setting.insecure = true;
  return c;
}

ServerConfig tls_server(const std::filesystem::path& pki) {
  ServerConfig c;
  c.endpoint = "127.0.0.1:0";
  c.tls_setting.config.source = config::tls_source::Pem{
      net::testing::read_file(pki / "server.crt"), net::testing::read_file(pki / "server.key")};
  return c;
}

config::ClientConfig plain_client(const std::string& endpoint) {
  auto c = config::ClientConfig::with_endpoint(endpoint);
  c.tls_setting.insecure = true;
  // The second value is the number of delays, so 0 means that a failed connect is returned without
  // a retry.
  c.backoff = config::fixed_interval::Config{config::Duration::millis(10), 0};
  return c;
}

config::ClientConfig tls_client(const std::string& endpoint, const std::filesystem::path& pki) {
  auto c = config::ClientConfig::with_endpoint(endpoint);
  c.tls_setting.config.ca_source = config::ca_source::File{(pki / "ca.crt").string()};
  c.tls_setting.config.include_system_ca_certs_pool = false;
  c.backoff = config::fixed_interval::Config{config::Duration::millis(10), 0};
  return c;
}

std::shared_ptr<const net::grpc::Handler> echo_routes() {
  std::shared_ptr<net::grpc::Router> router = net::testing::echo_router();
  router->add("/parlanx.test.Echo/Authorization",
              net::grpc::unary_handler(
                  [](std::string, net::grpc::ServerCall& call)
                      -> asio::awaitable<std::expected<std::string, net::grpc::Status>> {
                    auto a = net::grpc::metadata_get(call.head().metadata, "authorization");
                    co_return net::testing::encode({a ? std::string(*a) : "<none>", 0});
                  }));
  return router;
}

std::uint16_t RunningServer::port() const {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

RunningServer start(net::testing::IoThread& io, const ServerConfig& config, rt::DrainSignal drain,
                    ServerSetupOptions options) {
  RunningServer out;
  // Held through a pointer, so the set keeps its address when the RunningServer is moved or
  // copied.
  out.loop = std::make_shared<rt::JoinSet>(io.executor());
  auto r = io.run(setup_grpc_server(config, echo_routes(), drain, *out.loop, std::move(options)));
  // EXPECT rather than ASSERT, as this function returns a value: on failure the caller gets a
  // server without a handle, which stop accepts.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug_text());
  if (r) {
    out.address = r->local_address();
    out.handle.emplace(*std::move(r));
  }
  return out;
}

void stop(net::testing::IoThread& io, RunningServer& server) {
  if (!server.handle) return;
  server.handle->token().cancel();
  io.run(server.handle->ended());
}

std::future<std::expected<GrpcClientChannel, ConfigError>> connect_in_background(
    net::testing::IoThread& io, config::ClientConfig config, ConnectOptions options) {
  return asio::co_spawn(io.io(), connect_owned(std::move(config), std::move(options)),
                        asio::use_future);
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

std::string unary_text(net::testing::IoThread& io, GrpcClientChannel& ch, const std::string& text) {
  auto r = io.run(ch.unary("/parlanx.test.Echo/Unary", net::testing::encode({text, 0}),
                           net::grpc::CallOptions{}));
  if (!r)
    return "status " + std::to_string(static_cast<int>(r.error().code)) + ": " + r.error().message;
  auto m = net::testing::decode(r->message);
  return m ? m->text : "<undecodable>";
}

}  // namespace parlanx::fabric::transport::testing
