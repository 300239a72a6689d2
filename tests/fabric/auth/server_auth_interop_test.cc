// The server layers (JWT validation with the OIDC verifier, then a CEL policy) in front of the
// network layer's gRPC and HTTP servers, called by a grpc-js client and by a plain HTTP client
// with access tokens that a real provider (oidc-provider) issued: valid, expired, wrongly
// signed, for another audience, and refused by the policy.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/error.h"
#include "common/json/document.h"
#include "echo_service.h"
#include "fabric/auth/idp_client.h"
#include "fabric/auth/jwt_middleware.h"
#include "fabric/auth/oidc_verifier.h"
#include "idp_peer.h"
#include "log/capture.h"
#include "net/acceptor.h"
#include "net/connector.h"
#include "net/grpc/server.h"
#include "net/http/client.h"
#include "net/http/server.h"
#include "net/tcp.h"

namespace parlanx::fabric::auth {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using net::testing::IoThread;
using testing::RealProvider;
using namespace std::chrono_literals;

constexpr const char* kAudience = "urn:parlanx:fabric";

class ServerAuthInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The verifier's clock starts at the real time, so the provider's tokens are current.
    const auto lag = std::chrono::system_clock::now() - clock_.wall_now();
    if (lag > std::chrono::system_clock::duration::zero()) clock_.advance(lag);

    config::oidc::Config c;
    c.issuer_url = idp_.issuer();
    c.audience = kAudience;
    c.policy = config::PolicySource{config::PolicySource::Kind::Cel, "claims.client_id == 'svc'"};
    auto verifier = build_oidc_verifier(c, {&clock_, &clock_});
    ASSERT_TRUE(verifier.has_value());
    auto policy = compile_policy(c.policy);
    ASSERT_TRUE(policy.has_value());
    verifier_ = make_claims_verifier(*verifier);
    policy_ = *policy;
    layers_ = std::make_shared<ServerAuthLayers>(verifier_, policy_);
    start_grpc();
    start_http();
  }
  void TearDown() override {
    if (grpc_) io_.run(grpc_->shutdown(0s));
    if (http_) io_.run(http_->shutdown(0s));
  }

  // The gRPC service answers with the client_id of the claims the layers passed on.
  void start_grpc() {
    auto router = std::make_unique<net::grpc::Router>();
    router->add("/parlanx.test.Echo/Unary",
                net::grpc::unary_handler(
                    [](std::string, net::grpc::ServerCall& call)
                        -> asio::awaitable<std::expected<std::string, net::grpc::Status>> {
                      const auto* verified = call.context().get<VerifiedClaims>();
                      std::string who = "no claims";
                      if (verified && verified->claims.inner.contains("client_id")) {
                        who = std::get<std::string>(verified->claims.inner.at("client_id").v);
                      }
                      co_return net::testing::encode({"through:" + who, 0});
                    }));
    std::shared_ptr<const net::grpc::Handler> chain =
        with_auth_layers(verifier_, policy_, std::move(router));
    grpc_ = std::make_unique<net::grpc::Server>(chain, net::grpc::ServerOptions{}, io_.executor());
    auto listener = net::bind_listener(io_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    grpc_listener_.emplace(std::move(*listener));
    grpc_port_ = grpc_listener_->local_endpoint().port();
    asio::co_spawn(io_.io(), grpc_->serve(*grpc_listener_, {}), asio::detached);
  }

  void start_http() {
    auto inner = [](net::http::Request&, net::http::Responder& res,
                    const std::optional<config::MetadataMap>& claims) -> asio::awaitable<void> {
      net::http::Response r;
      r.body = "through:" + std::get<std::string>(claims->inner.at("client_id").v);
      co_await res.respond(std::move(r));
    };
    auto listener = net::bind_listener(io_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    http_listener_.emplace(std::move(*listener));
    http_port_ = http_listener_->local_endpoint().port();
    http_ = std::make_unique<net::http::Server>(http_auth_handler(layers_, inner),
                                                net::http::ServerOptions{}, io_.executor());
    asio::co_spawn(io_.io(), http_->serve(*http_listener_, {}), asio::detached);
  }

  // token asks the provider's token endpoint for an access token.
  std::string token(const FormFields& form, const std::string& client, const std::string& secret) {
    auto http = IdpClient::make({});
    EXPECT_TRUE(http.has_value());
    auto origin = parse_url_origin(idp_.issuer());
    auto found = io_.run(discover(**http, idp_.issuer(), *origin));
    EXPECT_TRUE(found.has_value());
    auto reply = io_.run((*http)->post_form(found->token_endpoint, form,
                                            basic_client_authorization(client, secret)));
    EXPECT_TRUE(reply.has_value());
    auto body = json::parse(reply->body);
    EXPECT_TRUE(body.contains("access_token")) << body.dump();
    return body.value("access_token", "");
  }

  // grpc_calls runs the grpc-js client once per token; each answer is "through:<client>" or
  // the gRPC status code that the HTTP answer became.
  std::vector<std::string> grpc_calls(const std::vector<std::string>& tokens) {
    std::vector<std::string> argv = {"node", "grpc_call.mjs",
                                     "127.0.0.1:" + std::to_string(grpc_port_)};
    argv.insert(argv.end(), tokens.begin(), tokens.end());
    test_support::Process child(argv,
                                std::filesystem::path(PARLANX_SOURCE_DIR) / "interop" / "oidc");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto line = child.next_line();
      if (!line) break;
      auto j = json::parse(*line);
      out.push_back(j["code"] == 0 ? j["text"].get<std::string>()
                                   : "code " + std::to_string(j["code"].get<int>()));
    }
    child.finish();
    return out;
  }

  // http_call sends GET / with the token; gives "status body".
  std::string http_call(const std::string& token) {
    return io_.run([&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      net::http::Client client(net::make_tcp_connector(ex));
      net::http::Request req;
      if (token != "-") req.headers.emplace_back("Authorization", "Bearer " + token);
      auto r = co_await client.request("http://127.0.0.1:" + std::to_string(http_port_) + "/",
                                       std::move(req));
      co_return r ? std::to_string(r->status) + " " + r->body : r.error().text();
    }());
  }

  IoThread io_;
  rt::VirtualClock clock_;
  RealProvider idp_;
  std::shared_ptr<const ClaimsVerifier> verifier_;
  CompiledPolicy policy_;
  std::shared_ptr<ServerAuthLayers> layers_;
  std::unique_ptr<net::grpc::Server> grpc_;
  std::unique_ptr<net::http::Server> http_;
  std::optional<asio::ip::tcp::acceptor> grpc_listener_, http_listener_;
  std::uint16_t grpc_port_ = 0, http_port_ = 0;
};

TEST_F(ServerAuthInteropTest, ProviderTokensGetThePartsAnswers) {
  const std::string valid =
      token({{"grant_type", "client_credentials"}}, "svc", RealProvider::kSvcSecret);
  const std::string other_audience =
      token({{"grant_type", "client_credentials"}, {"resource", "urn:parlanx:other"}}, "svc",
            RealProvider::kSvcSecret);
  // A login's refresh token, exchanged by another client: valid, but not what the policy allows.
  const std::string refresh = idp_.mint(io_, "cli-secret");
  const std::string other_client =
      token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}}, "cli-secret",
            RealProvider::kCliSecret);
  // The same claims with a signature that does not verify.
  std::string wrongly_signed = valid;
  char& c = wrongly_signed[wrongly_signed.rfind('.') + 5];
  c = c == 'A' ? 'B' : 'A';

  log::ScopedCapture capture;
  // grpc-js maps HTTP 401 and 403 to UNAUTHENTICATED (16) and PERMISSION_DENIED (7).
  EXPECT_EQ(grpc_calls({valid, other_audience, wrongly_signed, other_client, "-", "not-a-jwt"}),
            (std::vector<std::string>{"through:svc", "code 16", "code 16", "code 7", "code 16",
                                      "code 16"}));
  EXPECT_EQ(http_call(valid), "200 through:svc");
  EXPECT_EQ(http_call(other_audience), "401 ");
  EXPECT_EQ(http_call(wrongly_signed), "401 ");
  EXPECT_EQ(http_call(other_client), "403 ");
  EXPECT_EQ(http_call("-"), "401 ");
  EXPECT_GE(capture.count(log::Level::Warn, "PolicyCheck: policy denied request"), 2u);

  // Two minutes after its hour the same token has expired (beyond the minute of leeway; the
  // verifier's clock was set a moment before the token was issued).
  clock_.advance(3600s + 120s);

  EXPECT_EQ(grpc_calls({valid}), (std::vector<std::string>{"code 16"}));
  EXPECT_EQ(http_call(valid), "401 ");
}

}  // namespace
}  // namespace parlanx::fabric::auth
