#pragma once
// What the transport tests share: a throw-away PKI (the network tests' one, plus a client
// certificate and a server certificate for another name), settings records for our server and
// client, and a fabric gRPC server of the echo service built from settings on 127.0.0.1.
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "fabric/transport/client.h"
#include "fabric/transport/server.h"
#include "net_test_util.h"
#include "rt/join_set.h"

namespace parlanx::fabric::transport::testing {

/// make_pki: make_test_pki's files, and client.crt/client.key (a client certificate from ca),
/// alt_server.crt (the server key certified by ca for the name node.test only).
void make_pki(const std::filesystem::path& dir);

/// A server record on 127.0.0.1:0: clear text, or TLS with the PKI's server certificate
/// (inline PEM), no authentication.
ServerConfig plain_server();
ServerConfig tls_server(const std::filesystem::path& pki);

/// A client record for `endpoint`: clear text, or TLS trusting the PKI's CA alone; one attempt.
config::ClientConfig plain_client(const std::string& endpoint);
config::ClientConfig tls_client(const std::string& endpoint, const std::filesystem::path& pki);

/// The echo service, with a method that answers with the request's authorization header
/// ("/parlanx.test.Echo/Authorization", "<none>" without one).
std::shared_ptr<const net::grpc::Handler> echo_routes();

/// A running server and the thread its context runs on.
struct RunningServer {
  /// The owner of the server's main loop: what still runs when the server goes is stopped.
  std::shared_ptr<rt::JoinSet> loop;
  std::optional<ServerHandle> handle;
  std::string address;  // "127.0.0.1:port"
  std::uint16_t port() const;
};

/// start runs setup_grpc_server on `io`; fails the test when the set-up fails. The returned
/// server owns its main loop.
RunningServer start(net::testing::IoThread& io, const ServerConfig& config, rt::DrainSignal drain,
                    ServerSetupOptions options = {});
/// stop cancels the server's token and waits for its end.
void stop(net::testing::IoThread& io, RunningServer& server);

/// connect_in_background starts connect_grpc of `config` on `io`; the connect owns its copy of
/// the record, so a test that gives up waiting on the future may go.
std::future<std::expected<GrpcClientChannel, ConfigError>> connect_in_background(
    net::testing::IoThread& io, config::ClientConfig config, ConnectOptions options = {});

/// unix_now: the wall-clock time in whole seconds since the epoch, as tokens carry it.
std::uint64_t unix_now();

/// unary_text calls Unary with `text` and gives the reply's text, or the status as
/// "status N: message".
std::string unary_text(net::testing::IoThread& io, GrpcClientChannel& ch, const std::string& text);

}  // namespace parlanx::fabric::transport::testing
