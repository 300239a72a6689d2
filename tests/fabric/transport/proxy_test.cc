// The proxy a connection goes through: the configured URL, or the environment (ALL_PROXY,
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY, upper case before lower case; none at all under
// REQUEST_METHOD), read on every decision.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fabric/transport/proxy.h"
#include "support/scoped_env.h"

namespace parlanx::fabric::transport {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Each row starts with all nine of these unset. A proxy variable left set on the machine running
// the tests would otherwise decide the rows that expect a direct connection, and an outside
// REQUEST_METHOD would switch off the ones that rely on the environment.
constexpr const char* kVariables[] = {"ALL_PROXY",  "all_proxy",   "HTTP_PROXY",
                                      "http_proxy", "HTTPS_PROXY", "https_proxy",
                                      "NO_PROXY",   "no_proxy",    "REQUEST_METHOD"};

// Each row is one decision of proxy_for. Rows that differ in a single input work as pairs: the
// same HTTPS_PROXY leaves an http target direct but takes an https one, and NO_PROXY=* exempts
// node.test but not 10.1.2.3.
TEST(TransportProxy, ChoiceFromTheSettingsAndTheEnvironment) {
  const struct {
    const char* name;
    Env env;
    // With nullopt the choice falls to the environment. A value here wins over it, even when
    // NO_PROXY names the destination's host.
    std::optional<std::string> url;  // the configured proxy URL
    const char* destination;
    std::optional<std::string> proxy;  // the proxy chosen, as its URI
  } kCases[] = {
      {"nothing set", {}, std::nullopt, "http://node.test:80/", std::nullopt},
      {"HTTPS_PROXY alone leaves an http target direct",
       {{"HTTPS_PROXY", "http://p.test:3128"}},
       std::nullopt,
       "http://node.test/",
       std::nullopt},
      {"HTTPS_PROXY alone takes an https target",
       {{"HTTPS_PROXY", "http://p.test:3128"}},
       std::nullopt,
       "https://node.test/",
       "http://p.test:3128/"},
      {"HTTP_PROXY takes an http target",
       {{"HTTP_PROXY", "p.test:8080"}},
       std::nullopt,
       "http://node.test/",
       "http://p.test:8080/"},
      {"ALL_PROXY takes both kinds",
       {{"ALL_PROXY", "http://all.test:1"}},
       std::nullopt,
       "https://node.test/",
       "http://all.test:1/"},
      {"the scheme's own variable before ALL_PROXY",
       {{"ALL_PROXY", "http://all.test:1"}, {"HTTP_PROXY", "http://h.test:2"}},
       std::nullopt,
       "http://node.test/",
       "http://h.test:2/"},
      {"lower case counts",
       {{"https_proxy", "http://low.test:3"}},
       std::nullopt,
       "https://node.test/",
       "http://low.test:3/"},
      {"upper case first",
       {{"HTTPS_PROXY", "http://up.test:4"}, {"https_proxy", "http://low.test:3"}},
       std::nullopt,
       "https://node.test/",
       "http://up.test:4/"},
      {"REQUEST_METHOD turns the environment off",
       {{"HTTP_PROXY", "http://p.test:1"}, {"REQUEST_METHOD", "GET"}},
       std::nullopt,
       "http://node.test/",
       std::nullopt},
      {"REQUEST_METHOD leaves a configured URL alone",
       {{"REQUEST_METHOD", ""}},
       "http://conf.test:9",
       "http://node.test/",
       "http://conf.test:9/"},
      {"a configured URL ignores NO_PROXY",
       {{"NO_PROXY", "node.test"}},
       "http://conf.test:9",
       "https://node.test/",
       "http://conf.test:9/"},
      {"NO_PROXY exempts the host",
       {{"ALL_PROXY", "http://p.test:1"}, {"NO_PROXY", "node.test"}},
       std::nullopt,
       "http://node.test/",
       std::nullopt},
      {"NO_PROXY exempts a subdomain, with or without the dot",
       {{"ALL_PROXY", "http://p.test:1"}, {"no_proxy", " other.test , test "}},
       std::nullopt,
       "http://a.node.test/",
       std::nullopt},
      {"but not a longer name ending in the same letters",
       {{"ALL_PROXY", "http://p.test:1"}, {"NO_PROXY", "de.test"}},
       std::nullopt,
       "http://node.test/",
       "http://p.test:1/"},
      {"NO_PROXY=* exempts every name",
       {{"ALL_PROXY", "http://p.test:1"}, {"NO_PROXY", "*"}},
       std::nullopt,
       "http://node.test/",
       std::nullopt},
      {"NO_PROXY=* does not exempt an IP address",
       {{"ALL_PROXY", "http://p.test:1"}, {"NO_PROXY", "*"}},
       std::nullopt,
       "http://10.1.2.3/",
       "http://p.test:1/"},
      {"an address entry exempts that address",
       {{"ALL_PROXY", "http://p.test:1"}, {"NO_PROXY", "10.1.2.3"}},
       std::nullopt,
       "http://10.1.2.3:50051/",
       std::nullopt},
      {"a network entry exempts the addresses in it",
       {{"ALL_PROXY", "http://p.test:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       std::nullopt,
       "http://10.1.2.3/",
       std::nullopt},
      {"an IPv6 host is compared without its brackets",
       {{"ALL_PROXY", "http://p.test:1"}, {"NO_PROXY", "::1"}},
       std::nullopt,
       "https://[::1]:443/",
       std::nullopt},
      {"a name entry does not exempt an IP address",
       {{"ALL_PROXY", "http://p.test:1"}, {"NO_PROXY", "localhost"}},
       std::nullopt,
       "http://127.0.0.1/",
       "http://p.test:1/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so each row gets an environment object of its own, which stays alive
    // until the choice has been compared.
    test_support::ScopedEnv env;
    // Clearing has to come before the row's own settings, or it would wipe them. In the "upper
    // case first" row both spellings of HTTPS_PROXY must be present when the choice is made.
    for (const char* v : kVariables) env.unset(v);
    for (const auto& [name, value] : c.env) env.set(name, value);
    config::ProxyConfig proxy;
    proxy.url = c.url;
    // Only the configuration and the destination are passed in, so the variables must already be
    // set at this call. The rows run in one process with different environments, so a value
    // remembered from an earlier row would give wrong answers here.
    auto choice = proxy_for(proxy, c.destination);
    // The choice is turned into an optional string so that one comparison covers both outcomes: a
    // proxy where none is expected fails, and so does a direct connection where a URI is expected.
    EXPECT_EQ(choice ? std::optional<std::string>(choice->uri()) : std::nullopt, c.proxy);
  }
}

}  // namespace
}  // namespace parlanx::fabric::transport
