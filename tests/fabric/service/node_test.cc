// The fabric-node program as a separate process: it serves a TLS data plane from its
// configuration file; two services in this process connect to it, and an application on one
// sends a session message that reaches an application on the other through the node. SIGTERM
// ends the node cleanly.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json/document.h"
#include "log/capture.h"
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
  return {.argv = {PARLANX_FABRIC_NODE, config.string()}, .stderr_apart = true};
}

/// errors_at_end: what the node wrote to its standard error, once it ended.
std::string errors_at_end(test_support::Process& node) {
  node.wait_exit(60s);
  return node.errors();
}

TEST(FabricNode, RelaysASessionMessageBetweenTwoServices) {
  TempDir dir;
  transport::testing::make_pki(dir.path());
  const auto config_path = dir.path() / "node.json";
  {
    nlohmann::json config = {{"name", "relay"},
                             {"node_id", "relay"},
                             {"servers",
                              {{{"endpoint", "127.0.0.1:0"},
                                {"cert_file", (dir.path() / "server.crt").string()},
                                {"key_file", (dir.path() / "server.key").string()}}}}};
    std::ofstream(config_path) << config.dump();
  }
  test_support::Process node(node_options(config_path));
  ASSERT_TRUE(node.started());
  std::string address;
  for (;;) {
    auto line = node.next_line(20s);
    ASSERT_TRUE(line.has_value()) << errors_at_end(node);
    if (line->starts_with("@@ listening ")) address = line->substr(line->rfind(' ') + 1);
    if (*line == "@@ ready") break;
  }
  ASSERT_FALSE(address.empty());

  IoThread io;
  std::shared_ptr<Service> a =
      *Service::create(io.executor(), "a", ServiceConfiguration::default_config());
  std::shared_ptr<Service> c =
      *Service::create(io.executor(), "c", ServiceConfiguration::default_config());
  config::ClientConfig link = transport::testing::tls_client("https://" + address, dir.path());
  link.connection_type = config::ConnType::Remote;
  link.require_header_mac = true;
  auto a_conn = io.run(a->connect(link));
  auto c_conn = io.run(c->connect(link));
  ASSERT_TRUE(a_conn && c_conn);

  App::Created at_a = create_app(io, *a, agent("alice"), known_peer_roles());
  App::Created at_c = create_app(io, *c, agent("carol"), known_peer_roles());
  // Applications are addressed by their names with the identifier of their identity.
  const proto::Name alice = at_a.app->name(), carol = at_c.app->name();
  // Each application's name is subscribed at the node; each service routes the other's name
  // over its link.
  ASSERT_TRUE(run_op(io, at_a.app->subscribe(alice, *a_conn)).has_value());
  ASSERT_TRUE(run_op(io, at_c.app->subscribe(carol, *c_conn)).has_value());
  ASSERT_TRUE(run_op(io, at_a.app->set_route(carol, *a_conn)).has_value());
  ASSERT_TRUE(run_op(io, at_c.app->set_route(alice, *c_conn)).has_value());

  session::SessionConfig sc;
  sc.session_type = proto::SessionType::PointToPoint;
  sc.interval = 200ms;
  sc.max_retries = 5;
  auto open = [&](App& app, const proto::Name& self, const proto::Name& peer) {
    return io.run([&]() -> asio::awaitable<std::optional<session::AppSessionHandle>> {
      auto h = app.session_layer()->insert_session(sc, self, peer, peer, 7);
      if (!h) co_return std::nullopt;
      co_return std::move(*h);
    }());
  };
  auto from_a = open(*at_a.app, alice, carol);
  auto to_c = open(*at_c.app, carol, alice);
  ASSERT_TRUE(from_a && to_c);
  auto acked = io.run([&]() -> asio::awaitable<session::SessionResult<void>> {
    auto sender = from_a->controller.lock();
    const std::string text = "through the node";
    auto publishing = sender->publish(carol, proto::Bytes(text.begin(), text.end()));
    auto published = co_await std::move(publishing);
    if (!published) co_return std::unexpected(published.error());
    auto waiting = published->wait();
    co_return co_await std::move(waiting);
  }());
  ASSERT_TRUE(acked.has_value()) << acked.error().text();
  auto got = io.run([&]() -> asio::awaitable<std::optional<session::AppItem>> {
    auto receiving = to_c->rx.recv();
    co_return co_await std::move(receiving);
  }());
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().text();
  const auto* blob = std::get_if<proto::ApplicationPayload>(&(*got)->get_payload()->content_type);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(std::string(blob->blob.begin(), blob->blob.end()), "through the node");

  for (App::Created* app : {&at_a, &at_c}) {
    io.run([&]() -> asio::awaitable<void> {
      auto closing = app->app->session_layer()->shutdown(1s);
      co_await std::move(closing);
    }());
  }
  from_a.reset();
  to_c.reset();
  at_a.app.reset();
  at_c.app.reset();
  for (auto* s : {&a, &c}) EXPECT_TRUE(run_op(io, (*s)->shutdown()).has_value());

  node.signal(SIGTERM);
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

TEST(FabricNode, SaysWhatIsWrongWithItsInvocationOrConfiguration) {
  TempDir dir;
  const auto path = dir.path() / "node.json";
  const struct {
    const char* name;
    const char* json;
    std::string error;
  } kCases[] = {
      {"a syntax error", "{\"name\": \"n\",\n  \"servers\": [}\n]}",
       "fabric-node: " + path.string() + ": expected value at line 2 column 15\n"},
      {"not an object", "[1]", "fabric-node: " + path.string() + " is not a JSON object\n"},
      {"a TLS server without files", R"({"servers": [{"endpoint": "127.0.0.1:0"}]})",
       "fabric-node: servers[0] serves TLS but has no cert_file and key_file (or set "
       "\"insecure\": true for clear text)\n"},
      {"a TLS server without its key", R"({"servers": [{"cert_file": "a.crt"}]})",
       "fabric-node: servers[0] serves TLS but has no key_file (or set \"insecure\": true for "
       "clear text)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << c.json;
    test_support::Process node(node_options(path));
    ASSERT_TRUE(node.started());
    EXPECT_EQ(node.wait_exit(60s), std::optional<int>(1));
    EXPECT_EQ(node.errors(), c.error);
  }
  test_support::Process help({.argv = {PARLANX_FABRIC_NODE, "--help"}, .stderr_apart = true});
  ASSERT_TRUE(help.started());
  EXPECT_EQ(help.wait_exit(60s), std::optional<int>(0));
  EXPECT_TRUE(help.transcript().starts_with("usage: fabric-node <config.json> [--stdin]"))
      << help.transcript();
  EXPECT_EQ(help.errors(), "");
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
