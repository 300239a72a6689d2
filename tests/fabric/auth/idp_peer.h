#pragma once
// Identity providers for the interop tests, each a node process of interop/oidc started by the
// test on 127.0.0.1: oidc-provider (provider.mjs), the scripted oauth2-mock-server (mock.mjs),
// and a jose verification of access tokens (verify.mjs).
#include "common/json/document.h"

#include <string>
#include <vector>

#include "net_test_util.h"

namespace parlanx::fabric::auth::testing {

/// A node peer of interop/oidc; its first output line is its issuer URL.
class NodePeer {
 public:
  explicit NodePeer(std::vector<std::string> args);
  const std::string& issuer() const { return issuer_; }

 private:
  test_support::Process child_;
  std::string issuer_;
};

/// http_request sends one request on `io` and gives the body (empty when it fails).
std::string http_request(net::testing::IoThread& io, const std::string& method,
                         const std::string& url, const std::string& body = {});

/// The oidc-provider peer: clients "svc" (client credentials), "cli" (public, refresh tokens)
/// and "cli-secret" (refresh tokens, client_secret_basic).
class RealProvider : public NodePeer {
 public:
  static constexpr const char* kSvcSecret = "svc-secret-0123456789abcdef0123456789";
  static constexpr const char* kCliSecret = "cli-secret-0123456789abcdef0123456789";
  explicit RealProvider(int access_token_ttl = 3600)
      : NodePeer({"provider.mjs", std::to_string(access_token_ttl)}) {}
  /// mint makes a fresh refresh token for `client_id`, as a login would.
  std::string mint(net::testing::IoThread& io, const std::string& client_id);
};

/// The scripted mock provider.
class MockProvider : public NodePeer {
 public:
  MockProvider() : NodePeer({"mock.mjs"}) {}
  void script(net::testing::IoThread& io, const nlohmann::json& script);
  nlohmann::json requests(net::testing::IoThread& io);
  /// count of recorded requests whose path is `path`.
  std::size_t count(net::testing::IoThread& io, const std::string& path);
  void reset(net::testing::IoThread& io);
};

/// verify_with_jose checks `token` against the issuer's published keys with the jose library
/// and gives its payload (or {"error": message}).
nlohmann::json verify_with_jose(const std::string& issuer, const std::string& token);

}  // namespace parlanx::fabric::auth::testing
