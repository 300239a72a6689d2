#pragma once
// A scripted identity provider on 127.0.0.1 for the verifier tests: each path answers what the
// test set (status, body, headers), or never answers; requests are counted per path and their
// Authorization headers kept.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/http/message.h"
#include "net/http/server.h"
#include "net_test_util.h"

namespace parlanx::fabric::auth::testing {

class FakeIdp {
 public:
  explicit FakeIdp(net::testing::IoThread& io);
  ~FakeIdp();
  FakeIdp(const FakeIdp&) = delete;
  FakeIdp& operator=(const FakeIdp&) = delete;

  /// base is "http://127.0.0.1:PORT".
  const std::string& base() const { return base_; }
  /// answer makes `path` (the request target) answer with `status` and `body`.
  void answer(const std::string& path, int status, std::string body,
              net::http::Headers headers = {});
  /// answer_with makes `path` answer what `reply` gives for each request, on the server's
  /// thread.
  using Reply = std::function<std::pair<int, std::string>(const net::http::Request&)>;
  void answer_with(const std::string& path, Reply reply);
  /// hang makes `path` never answer.
  void hang(const std::string& path);
  /// count is the number of requests for `path` so far.
  std::size_t count(const std::string& path) const;
  /// authorization is the Authorization header of the last request for `path`.
  std::optional<std::string> authorization(const std::string& path) const;
  /// discovery answers the discovery document {"issuer": base, "jwks_uri": base + "/jwks"} with
  /// the extra members of `extra` (a JSON object text), and the key set at "/jwks".
  void serve_discovery(const std::string& jwks_json, const std::string& extra = "{}");

  struct Route {
    int status = 404;
    std::string body;
    net::http::Headers headers;
    bool hang = false;
    Reply reply;  // when set, gives status and body
  };

 private:
  net::testing::IoThread& io_;
  std::optional<boost::asio::ip::tcp::acceptor> listener_;
  std::unique_ptr<net::http::Server> server_;
  std::string base_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::string, std::string> authorizations_;
};

}  // namespace parlanx::fabric::auth::testing
