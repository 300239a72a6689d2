/*
 * Runs an HTTP server on a loopback port that answers from a table of routes, so that identity
 * provider code can be tested without a network. Tests set routes and read counts while the
 * handler serves requests on the I/O thread, so mutex_ guards the three maps.
 */
#include "fake_idp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>

#include "common/json/document.h"
#include "net/acceptor.h"
#include "net/http/server.h"

namespace parlanx::fabric::auth::testing {

namespace asio = boost::asio;

FakeIdp::FakeIdp(net::testing::IoThread& io) : io_(io) {
  // Port 0 lets the system pick a free port, which is read back for base_.
  auto listener = net::bind_listener(io.executor(), "127.0.0.1:0");
  EXPECT_TRUE(listener.has_value());
  listener_.emplace(std::move(*listener));
  base_ = "http://127.0.0.1:" + std::to_string(listener_->local_endpoint().port());
  auto handler = [this](net::http::Request& req,
                        net::http::Responder& res) -> asio::awaitable<void> {
    // Copied under the lock, which is released before the first co_await; holding it while
    // suspended would block the tests' calls.
    Route route;
    {
      std::lock_guard lock(mutex_);
      ++counts_[req.target];
      // A request without this header leaves the last recorded value in place.
      if (auto a = net::http::header(req.headers, "Authorization")) {
        authorizations_[req.target] = std::string(*a);
      }
      if (auto it = routes_.find(req.target); it != routes_.end()) route = it->second;
    }
    if (route.hang) {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
      co_return;
    }
    // Called without the lock, so a reply may itself change routes or read counts.
    if (route.reply) std::tie(route.status, route.body) = route.reply(req);
    net::http::Response r;
    r.status = route.status;
    r.headers = route.headers;
    r.body = route.body;
    co_await res.respond(std::move(r));
  };
  server_ = std::make_unique<net::http::Server>(handler, net::http::ServerOptions{}, io.executor());
  asio::co_spawn(io.io(), server_->serve(*listener_, {}), asio::detached);
}

FakeIdp::~FakeIdp() {
  // Waits for the shutdown while the members still exist, because the handler uses them through
  // this. The I/O thread must still be running.
  io_.run(server_->shutdown(std::chrono::seconds(0)));
}

void FakeIdp::answer(const std::string& path, int status, std::string body,
                     net::http::Headers headers) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{status, std::move(body), std::move(headers), false, {}};
}

void FakeIdp::hang(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{0, {}, {}, true, {}};
}

void FakeIdp::answer_with(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{200, {}, {{"Content-Type", "application/json"}}, false, std::move(reply)};
}

std::size_t FakeIdp::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<std::string> FakeIdp::authorization(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = authorizations_.find(path);
  if (it == authorizations_.end()) return std::nullopt;
  return it->second;
}

void FakeIdp::serve_discovery(const std::string& jwks_json, const std::string& extra) {
  auto doc = nlohmann::json::parse(extra);
  // Set after parsing, so these two fields win over the same names in extra.
  doc["issuer"] = base_;
  doc["jwks_uri"] = base_ + "/jwks";
  answer("/.well-known/openid-configuration", 200, doc.dump());
  answer("/jwks", 200, jwks_json);
}

}  // namespace parlanx::fabric::auth::testing
