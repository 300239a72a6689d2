#include "idp_peer.h"

#include <gtest/gtest.h>

#include "net/connector.h"
#include "net/http/client.h"

namespace parlanx::fabric::auth::testing {

namespace {
const std::filesystem::path kPeerDir =
    std::filesystem::path(PARLANX_SOURCE_DIR) / "interop" / "oidc";

std::vector<std::string> with_node(std::vector<std::string> args) {
  args.insert(args.begin(), "node");
  return args;
}
}  // namespace

NodePeer::NodePeer(std::vector<std::string> args) : child_(with_node(std::move(args)), kPeerDir) {
  auto line = child_.next_line();
  EXPECT_TRUE(line.has_value()) << "the peer did not start";
  issuer_ = line.value_or("http://127.0.0.1:1");
}

std::string http_request(net::testing::IoThread& io, const std::string& method,
                         const std::string& url, const std::string& body) {
  auto response = io.run([&]() -> boost::asio::awaitable<std::string> {
    // The executor is taken in a statement of its own: g++ 12 mishandles temporaries of a
    // full-expression that holds a co_await.
    auto ex = co_await boost::asio::this_coro::executor;
    net::http::Client client(net::make_tcp_connector(ex));
    net::http::Request req;
    req.method = method;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = co_await client.request(url, std::move(req));
    co_return r ? r->body : std::string();
  }());
  return response;
}

std::string RealProvider::mint(net::testing::IoThread& io, const std::string& client_id) {
  return http_request(io, "POST", issuer() + "/__mint?client_id=" + client_id);
}

void MockProvider::script(net::testing::IoThread& io, const nlohmann::json& script) {
  EXPECT_EQ(http_request(io, "POST", issuer() + "/__script", script.dump()), "ok");
}

nlohmann::json MockProvider::requests(net::testing::IoThread& io) {
  return nlohmann::json::parse(http_request(io, "GET", issuer() + "/__requests"));
}

std::size_t MockProvider::count(net::testing::IoThread& io, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : requests(io)) n += r["path"] == path;
  return n;
}

void MockProvider::reset(net::testing::IoThread& io) {
  EXPECT_EQ(http_request(io, "POST", issuer() + "/__reset"), "ok");
}

nlohmann::json verify_with_jose(const std::string& issuer, const std::string& token) {
  test_support::Process child(with_node({"verify.mjs", issuer, token}), kPeerDir);
  auto line = child.next_line();
  if (!line) return {{"error", "no answer"}};
  if (line->rfind("error: ", 0) == 0) return {{"error", line->substr(7)}};
  return nlohmann::json::parse(*line);
}

}  // namespace parlanx::fabric::auth::testing
