// The fabric-node program as a separate process: it serves a TLS data plane from its
// configuration file; two services in this process connect to it, and an application on one
// sends a session message that reaches an application on the other through the node. SIGTERM
// ends the node cleanly.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json/document.h"
#include "fabric/datapath/dataplane_service.h"
#include "log/capture.h"
#include "net/tcp.h"
#include "service_fixture.h"
#include "support/process.h"

namespace parlanx::fabric::service::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::IoThread;
using net::testing::TempDir;

/// A node program with its standard error kept apart from its lines.
test_support::ProcessOptions node_options(const std::filesystem::path& config) {
  // Two arguments only: the program and its configuration file. Keeping standard error apart lets
  // the tests compare errors() with an exact text, and lets a clean run be checked as an empty
  // one.
  return {.argv = {PARLANX_FABRIC_NODE, config.string()}, .stderr_apart = true};
}

/// errors_at_end: what the node wrote to its standard error, once it ended.
std::string errors_at_end(test_support::Process& node) {
  // The wait comes first so that errors() is read when the process can write no more. The exit
  // status is dropped here; tests that care about it call wait_exit themselves.
  node.wait_exit(60s);
  return node.errors();
}

/// write_config writes `config` to `dir`/node.json; its path.
std::filesystem::path write_config(const TempDir& dir, const nlohmann::json& config) {
  const auto path = dir.path() / "node.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the caller gets the path and starts a node on it.
  std::ofstream(path) << config.dump();
  return path;
}

/// A control plane on loopback, over our gRPC server: it keeps the first message of each
/// control stream a node opens to it.
class ControlPlane final : public datapath::ControllerService {
 public:
  explicit ControlPlane(IoThread& io)
      : io_(io), listener_(net::bind_listener(io.executor(), "127.0.0.1:0")) {
    auto router = std::make_shared<net::grpc::Router>();
    // The aliasing constructor with an empty owner gives a shared_ptr that points at this object
    // but owns nothing, so dropping the last copy never deletes the plane. In exchange the plane
    // must outlive the server's use of it, which the destructor sees to by shutting the server
    // down first.
    datapath::ControllerServiceServer(std::shared_ptr<ControlPlane>(std::shared_ptr<void>(), this))
        .add_to(*router);
    server_.emplace(router, net::grpc::ServerOptions{}, io.executor());
    // Serving starts only on a bound listener. After a failed bind, serving_ keeps no shared
    // state, which is why the destructor asks valid() before it waits.
    if (listener_)
      serving_ = asio::co_spawn(io.io(), server_->serve(*listener_, net::AcceptOptions{}),
                                asio::use_future);
  }
  // The order matters: the server is told to stop, then the listener is closed, then the serve
  // coroutine gets up to 5 s to finish. That coroutine uses server_ and listener_, so it should be
  // done before the members are destroyed.
  ~ControlPlane() override {
    io_.run(server_->shutdown(1s));
    if (listener_) net::testing::close_listener(io_, *listener_);
    if (serving_.valid()) serving_.wait_for(5s);
  }
  // Needs a successful bind, since it reads the port the system chose for port 0. The http scheme
  // goes with the "insecure": true that the test puts in the node's client entry.
  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(listener_->local_endpoint().port());
  }
  /// first_message: the first message of the node's first stream (nullopt when none comes).
  std::optional<proto::control::ControlMessage> first_message() {
    // Streams are opened on the io thread while the test thread polls here, so each look at calls_
    // takes the lock and releases it again before the next try.
    if (!eventually([&] {
          std::lock_guard lock(mu_);
          return !calls_.empty();
        }))
      return std::nullopt;
    // Only the pointer is fetched under the lock; the receive runs without it, so a handler that
    // needs mu_ is not blocked meanwhile. The pointer stays good because push_back on a deque does
    // not move existing elements, and nothing removes any. A vector would not give that guarantee.
    rt::Receiver<datapath::ControlItem>* from_node;
    {
      std::lock_guard lock(mu_);
      from_node = &calls_.front();
    }
    auto item = io_.run(from_node->recv());
    // Two cases count as no message: the receive yields no item, or the item holds an error
    // instead of a message.
    if (!item || !item->has_value()) return std::nullopt;
    return std::move(**item);
  }

  asio::awaitable<std::expected<rt::Receiver<datapath::ControlItem>, net::grpc::Status>>
  open_control_channel(datapath::OpenControlChannelRequest request) override {
    auto [tx, rx] = rt::bounded_channel<datapath::ControlItem>(16);
    // No co_await follows the lock, so the coroutine never suspends while holding mu_.
    std::lock_guard lock(mu_);
    // The incoming half is kept for first_message to read later; the handler itself reads nothing
    // from it and returns at once with the reply half.
    calls_.push_back(std::move(request.incoming));
    replies_.push_back(std::move(tx));  // the stream stays open while the plane lives
    co_return std::move(rx);
  }

 private:
  // A reference, so the IoThread must be declared before the plane and outlive it: the destructor
  // still runs work on it.
  IoThread& io_;
  std::expected<asio::ip::tcp::acceptor, net::NetError> listener_;
  // Optional because the server is built in the constructor body, after the router has its
  // service.
  std::optional<net::grpc::Server> server_;
  std::future<std::error_code> serving_;
  std::mutex mu_;
  std::deque<rt::Receiver<datapath::ControlItem>> calls_;   // guarded by mu_
  std::vector<rt::Sender<datapath::ControlItem>> replies_;  // guarded by mu_
};

/// ready_address: the address the node's last server listens on, once it says it is ready
/// (nullopt when its output ends first).
std::optional<std::string> ready_address(test_support::Process& node) {
  std::string address;
  for (;;) {
    // The 20 s limit holds for each line, not for the whole start.
    auto line = node.next_line(20s);
    if (!line) return std::nullopt;
    if (line->starts_with("@@ listening ")) address = line->substr(line->rfind(' ') + 1);
    if (*line == "@@ ready") return address;
  }
}

/// send_between opens a point-to-point session at each end and sends `text` from `from` to
/// `to`: what `to` received, or what went wrong.
std::string send_between(IoThread& io, App& from, App& to, const std::string& text) {
  const proto::Name self = from.name(), peer = to.name();
  session::SessionConfig sc;
  sc.session_type = proto::SessionType::PointToPoint;
  sc.interval = 200ms;
  sc.max_retries = 5;
  // Both ends use the same configuration and the same last argument, with own and other swapped,
  // so the two sessions match each other.
  auto open = [&](App& app, const proto::Name& own, const proto::Name& other) {
    // The coroutine refers to its captures through the closure, a temporary that lives until the
    // end of this full expression. That is long enough because io.run returns only with the
    // coroutine's result.
    return io.run([&]() -> asio::awaitable<std::optional<session::AppSessionHandle>> {
      auto h = app.session_layer()->insert_session(sc, own, other, other, 7);
      if (!h) co_return std::nullopt;
      co_return std::move(*h);
    }());
  };
  // Both sessions exist before anything is published, so the receiving end is in place when the
  // message arrives. The handles stay in scope to the end, as the receive below reads from one of
  // them.
  auto sending = open(from, self, peer);
  auto receiving = open(to, peer, self);
  if (!sending || !receiving) return "no session";
  auto acked = io.run([&]() -> asio::awaitable<session::SessionResult<void>> {
    // The locked pointer is held in a local so the controller stays alive across both awaits
    // below.
    auto sender = sending->controller.lock();
    auto publishing = sender->publish(peer, proto::Bytes(text.begin(), text.end()));
    auto published = co_await std::move(publishing);
    if (!published) co_return std::unexpected(published.error());
    // Sending has two stages: publish yields a handle, and waiting on that handle yields the final
    // outcome. An error in either stage comes back to the caller as "not acknowledged".
    auto waiting = published->wait();
    co_return co_await std::move(waiting);
  }());
  if (!acked) return "not acknowledged: " + acked.error().text();
  auto got = io.run([&]() -> asio::awaitable<std::optional<session::AppItem>> {
    auto next = receiving->rx.recv();
    co_return co_await std::move(next);
  }());
  if (!got) return "nothing received";
  if (!got->has_value()) return "received an error: " + got->error().text();
  // get_if gives null when the payload is of another kind, which is reported as text like the
  // other failures. The caller compares the result with the text it sent, so a failure shows its
  // reason in the mismatch.
  const auto* blob = std::get_if<proto::ApplicationPayload>(&(*got)->get_payload()->content_type);
  if (!blob) return "received no application payload";
  return std::string(blob->blob.begin(), blob->blob.end());
}

TEST(FabricNode, RelaysASessionMessageBetweenTwoServices) {
  TempDir dir;
  // The certificates must be written before the node starts, as its configuration names server.crt
  // and server.key in this directory.
  transport::testing::make_pki(dir.path());
  // The extra pair of braces around the server entry makes "servers" an array holding one object,
  // not an object itself.
  const auto config_path =
      write_config(dir, {{"name", "relay"},
                         {"node_id", "relay"},
                         {"servers",
                          {{{"endpoint", "127.0.0.1:0"},
                            {"cert_file", (dir.path() / "server.crt").string()},
                            {"key_file", (dir.path() / "server.key").string()}}}}});
  test_support::Process node(node_options(config_path));
  ASSERT_TRUE(node.started());
  // The configuration asks for port 0, so the port to connect to is known only from the node's own
  // output.
  const auto address = ready_address(node);
  ASSERT_TRUE(address.has_value()) << errors_at_end(node);
  ASSERT_FALSE(address->empty());

  IoThread io;
  std::shared_ptr<Service> a =
      *Service::create(io.executor(), "a", ServiceConfiguration::default_config());
  std::shared_ptr<Service> c =
      *Service::create(io.executor(), "c", ServiceConfiguration::default_config());
  config::ClientConfig link = transport::testing::tls_client("https://" + *address, dir.path());
  link.connection_type = config::ConnType::Remote;
  link.require_header_mac = true;
  auto a_conn = io.run(a->connect(link));
  auto c_conn = io.run(c->connect(link));
  // Fatal on failure, because both connection results are dereferenced below.
  ASSERT_TRUE(a_conn && c_conn);

  App::Created at_a = create_app(io, *a, agent("alice"), known_peer_roles());
  App::Created at_c = create_app(io, *c, agent("carol"), known_peer_roles());
  // Applications are addressed by their names with the identifier of their identity.
  const proto::Name alice = at_a.app->name(), carol = at_c.app->name();
  // Each application's name is subscribed at the node; each service routes the other's name
  // over its link.
  ASSERT_TRUE(run_op(io, at_a.app->subscribe(alice, *a_conn)).has_value());
  ASSERT_TRUE(run_op(io, at_c.app->subscribe(carol, *c_conn)).has_value());
  // A subscription tells the node where a name lives; a route tells a service which link leads to
  // it. Both directions are set so that carol's side also has a path back to alice.
  ASSERT_TRUE(run_op(io, at_a.app->set_route(carol, *a_conn)).has_value());
  ASSERT_TRUE(run_op(io, at_c.app->set_route(alice, *c_conn)).has_value());
  EXPECT_EQ(send_between(io, *at_a.app, *at_c.app, "through the node"), "through the node");

  // Teardown goes from the inside out: sessions, then applications, then services, and the node
  // last, so it is still running while its clients leave.
  for (App::Created* app : {&at_a, &at_c}) {
    io.run([&]() -> asio::awaitable<void> {
      auto closing = app->app->session_layer()->shutdown(1s);
      co_await std::move(closing);
    }());
  }
  at_a.app.reset();
  at_c.app.reset();
  for (auto* s : {&a, &c}) EXPECT_TRUE(run_op(io, (*s)->shutdown()).has_value());

  node.signal(SIGTERM);
  // Reads to the end of the output instead of stopping at the match; the "stopped ||" part keeps
  // an earlier match when more lines follow.
  bool stopped = false;
  while (auto line = node.next_line(20s)) stopped = stopped || *line == "@@ stopped";
  EXPECT_TRUE(stopped);
  EXPECT_EQ(errors_at_end(node), "");
}

TEST(FabricNode, ABadConfigurationIsReported) {
  TempDir dir;
  const auto path = dir.path() / "node.json";
  std::ofstream(path) << R"({"name": "Bad_Name"})";
  test_support::Process node(node_options(path));
  ASSERT_TRUE(node.started());
  EXPECT_EQ(
      errors_at_end(node),
      "fabric-node: id error\nCaused by:\n  -> kind contains invalid character(s): Bad_Name\n");
}

/// A configuration the node refuses, and what it says on its standard error.
struct RefusedConfiguration {
  const char* name;
  const char* json;
  // A std::string, unlike the other fields, because many of the messages contain the path, known
  // only at run time.
  std::string error;
};

/// refused_configurations: the cases, for a file at `path`.
std::vector<RefusedConfiguration> refused_configurations(const std::filesystem::path& path) {
  // Positions are exact, so editing a case's JSON shifts its column. An unknown key directly in a
  // section is reported at its closing quote: in {"name": "n", "bogus": 1} that is column 21. A
  // fault inside an array entry is reported one column past the entry's closing brace: for the
  // server with "cert" the brace is column 44 and the message says 45.
  return {
      {"a syntax error", "{\"name\": \"n\",\n  \"servers\": [}\n]}",
       "fabric-node: " + path.string() + ": expected value at line 2 column 15\n"},
      {"not an object", "[1]", "fabric-node: " + path.string() + " is not a JSON object\n"},
      {"a TLS server without files", R"({"servers": [{"endpoint": "127.0.0.1:0"}]})",
       "fabric-node: servers[0] serves TLS but has no cert_file and key_file (or set "
       "\"insecure\": true for clear text)\n"},
      {"a TLS server without its key", R"({"servers": [{"cert_file": "a.crt"}]})",
       "fabric-node: servers[0] serves TLS but has no key_file (or set \"insecure\": true for "
       "clear text)\n"},
      // Every key it does not know is refused by name, in each section and entry.
      {"an unknown key", R"({"name": "n", "bogus": 1})",
       "fabric-node: " + path.string() +
           ": unknown field `bogus`, expected one of `name`, `node_id`, `domain_name`, `auth`, "
           "`servers`, `clients`, `enforce_pqc`, `peers`, `discovery`, `controller`, "
           "`max_subscriptions_per_unverified_peer` at line 1 "
           "column 21\n"},
      {"an unknown key of the controller", R"({"controller": {"bogus": 1}})",
       "fabric-node: " + path.string() +
           ": unknown field `bogus`, expected one of `servers`, `clients`, `enforce_pqc` at line "
           "1 column 23\n"},
      {"an unknown way of discovery", R"({"discovery": {"static": []}})",
       "fabric-node: " + path.string() +
           ": unknown field `static`, expected `kubernetes` at line 1 column 23\n"},
      {"an unknown key of a server", R"({"servers": [{"insecure": true, "cert": "x"}]})",
       "fabric-node: " + path.string() +
           ": servers[0]: unknown field `cert`, expected one of `endpoint`, `cert_file`, "
           "`key_file`, `client_ca_file`, `insecure`, `require_header_mac`, `auth` at line 1 "
           "column 45\n"},
      {"a peer's key in a client", R"({"clients": [{"endpoint": "http://x", "node_id": "n"}]})",
       "fabric-node: " + path.string() +
           ": clients[0]: unknown field `node_id` at line 1 column 54\n"},
      {"an unknown key of a control plane",
       R"({"controller": {"clients": [{"endpoint": "http://x", "bogus": 1}]}})",
       "fabric-node: " + path.string() +
           ": controller.clients[0]: unknown field `bogus` at line 1 column 65\n"},
      {"a peer without its id", R"({"peers": [{"endpoint": "http://x"}]})",
       "fabric-node: " + path.string() +
           ": peers[0]: missing field `node_id` at line 1 column 36\n"},
      {"peers and discovery",
       R"({"peers": [{"endpoint": "http://x", "node_id": "b"}], "discovery": {"kubernetes": )"
       R"({"namespace": "a", "service_name": "b", "port": 1}}})",
       "fabric-node: peers and discovery are two ways to find peers: give one\n"},
      {"a secret where the auth section goes", R"({"auth": "the secret"})",
       "fabric-node: " + path.string() +
           ": auth must be an object with a text `secret` and an optional text `id` at line 1 "
           "column 21\n"},
      {"TLS given twice",
       R"({"clients": [{"endpoint": "https://x", "tls": {"insecure": true}, "ca_file": "c"}]})",
       "fabric-node: " + path.string() +
           ": clients[0]: give the TLS settings under `tls` or as ca_file, cert_file, key_file "
           "and insecure, not both at line 1 column 82\n"},
      {"a certificate without its key",
       R"({"clients": [{"endpoint": "https://x", "cert_file": "c"}]})",
       "fabric-node: " + path.string() +
           ": clients[0]: cert_file and key_file go together at line 1 column 57\n"},
      {"a server checking static tokens",
       R"({"servers": [{"insecure": true, "auth": {"type": "static_jwt", "file": "t"}}]})",
       "fabric-node: servers[0]: a server checks basic, jwt or oidc credentials, not "
       "static_jwt\n"},
      {"a TLS control-plane server without files",
       R"({"controller": {"servers": [{"endpoint": "127.0.0.1:0"}]}})",
       "fabric-node: controller.servers[0] serves TLS but has no cert_file and key_file (or set "
       "\"insecure\": true for clear text)\n"},
  };
}

TEST(FabricNode, SaysWhatIsWrongWithItsInvocationOrConfiguration) {
  TempDir dir;
  const auto path = dir.path() / "node.json";
  for (const auto& c : refused_configurations(path)) {
    SCOPED_TRACE(c.name);
    // Every case reuses one path, the same one built into the expected messages; truncation
    // removes the previous case's text.
    std::ofstream(path, std::ios::trunc) << c.json;
    test_support::Process node(node_options(path));
    ASSERT_TRUE(node.started());
    // A refused configuration must end the node by itself with status 1. Waiting first also means
    // the error text is complete when it is compared.
    EXPECT_EQ(node.wait_exit(60s), std::optional<int>(1));
    EXPECT_EQ(node.errors(), c.error);
  }
  // Asking for help is not an error: the usage goes to the ordinary output, the status is 0 and
  // standard error stays empty.
  test_support::Process help({.argv = {PARLANX_FABRIC_NODE, "--help"}, .stderr_apart = true});
  ASSERT_TRUE(help.started());
  EXPECT_EQ(help.wait_exit(60s), std::optional<int>(0));
  EXPECT_TRUE(help.transcript().starts_with("usage: fabric-node <config.json> [--stdin]"))
      << help.transcript();
  for (const char* section : {"auth", "discovery", "controller", "enforce_pqc"})
    EXPECT_NE(help.transcript().find(section), std::string::npos) << section;
  EXPECT_EQ(help.errors(), "");
}

// The controller section of the file is the node's: it connects to the control plane it names
// and registers there under the node's id and deployment, with the credentials of the shared
// secret of the auth section, listing the node's data-plane server.
TEST(FabricNode, ItsControllerReachesTheControlPlaneItNames) {
  IoThread io;
  // The plane comes before the node because its port goes into the node's configuration. Being
  // declared earlier, it is also destroyed after the node.
  ControlPlane plane(io);
  TempDir dir;
  const auto path = write_config(
      dir, {{"name", "managed"},
            {"node_id", "managed-node"},
            {"domain_name", "example.org"},
            {"auth", {{"secret", "a shared secret of the node test, long enough to sign"}}},
            {"servers", {{{"endpoint", "127.0.0.1:0"}, {"insecure", true}}}},
            {"controller", {{"clients", {{{"endpoint", plane.endpoint()}, {"insecure", true}}}}}}});
  test_support::Process node(node_options(path));
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(node.wait_for("@@ ready", 60s).has_value()) << errors_at_end(node);
  // Being ready does not show that the node has registered, so the first control message is
  // awaited separately.
  auto first = plane.first_message();
  ASSERT_TRUE(first.has_value()) << node.transcript();
  // Null if the first message is of any other kind, so this also checks that registration precedes
  // everything else on the stream.
  const auto* reg = std::get_if<proto::control::RegisterNodeRequest>(&first->payload);
  ASSERT_NE(reg, nullptr) << "the node registers first";
  EXPECT_EQ(reg->node_id, "managed-node");
  EXPECT_EQ(reg->domain_name, std::optional<std::string>("example.org"));
  // Only the presence of credentials is checked; the plane does not verify them.
  EXPECT_FALSE(reg->credentials.empty()) << "signed with the shared secret";
  ASSERT_EQ(reg->connection_details.size(), 1u);
  // The registered endpoint is the configured text, port 0 included, not the port the system
  // chose.
  EXPECT_EQ(reg->connection_details[0].endpoint, "127.0.0.1:0");
  // The plane still holds its end of the control stream open here, so the node has to stop cleanly
  // without the stream being ended from the other side.
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(60s), std::optional<int>(0));
  EXPECT_EQ(node.errors(), "");
}

// With --stdin the end of the node's input stops it, once it is ready and while it still
// starts (a client entry it cannot connect to is retried without end).
TEST(FabricNode, TheEndOfItsInputStopsItReadyOrNot) {
  // Binding to port 0 and closing again yields a port number on which this test no longer listens,
  // so the "starting" case has an address it cannot connect to.
  std::uint16_t closed_port = 0;
  {
    IoThread io;
    auto bound = net::bind_listener(io.executor(), "127.0.0.1:0");
    ASSERT_TRUE(bound.has_value());
    closed_port = bound->local_endpoint().port();
    net::testing::close_listener(io, *bound);
  }
  const struct {
    const char* name;
    nlohmann::json config;
    const char* awaited;
  } kCases[] = {
      {"ready", {{"servers", {{{"endpoint", "127.0.0.1:0"}, {"insecure", true}}}}}, "@@ ready"},
      {"starting",
       {{"clients",
         {{{"endpoint", "http://127.0.0.1:" + std::to_string(closed_port)}, {"insecure", true}}}}},
       "transient connect error, retrying"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // One case waits for a log message, so the log level is set to let warnings through. The input
    // is kept open so that its end comes only from close_stdin below, not at the start.
    test_support::Process node(
        {.argv = {PARLANX_FABRIC_NODE, write_config(dir, c.config).string(), "--stdin"},
         .env = {{"PARLANX_LOG", "warn"}},
         .keep_stdin_open = true,
         .stderr_apart = true});
    ASSERT_TRUE(node.started());
    // Waiting for the case's text first proves the node has reached the state under test, ready or
    // still retrying, before its input ends.
    ASSERT_TRUE(node.wait_for(c.awaited, 60s).has_value()) << node.transcript();
    node.close_stdin();
    // In the "starting" case the retries have no end of their own, so an exit with status 0 within
    // 10 s shows that the end of input interrupts them.
    EXPECT_EQ(node.wait_exit(10s), std::optional<int>(0)) << node.transcript();
    EXPECT_TRUE(node.wait_for("@@ stopped", 1s).has_value()) << node.transcript();
  }
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
