// Fuzz harness for the configuration records read from outside: a control plane's client and
// server-connection settings and the stored-credentials YAML. Any input gives a record or an
// error with its place, never a crash; a record written out and read back is stable after
// one round (a written record may spell out defaults that the first text left implicit).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fabric/config/auth/persist.h"
#include "fabric/config/client.h"
#include "fabric/config/server_connection.h"

namespace {

using namespace parlanx::fabric::config;

void check(bool ok) {
  if (!ok) std::abort();
}

void client_round_trip(std::string_view text) {
  auto first = ClientConfig::from_json(text);
  if (!first) {
    check(first.error().position.has_value() && !first.error().message.empty());
    return;
  }
  auto written = first->to_json_string();
  if (!written) return;  // a policy path that is not UTF-8
  auto second = ClientConfig::from_json(*written);
  check(second.has_value());
  auto rewritten = second->to_json_string();
  check(rewritten.has_value());
  auto third = ClientConfig::from_json(*rewritten);
  check(third.has_value() && *third == *second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  client_round_trip(text);
  auto server = ServerConnectionConfig::from_json(text);
  if (server) {
    ClientConfig base;
    merge_into(base, *server);
    (void)missing_credentials(base, *server);
  }
  auto creds = auth::parse_stored_credentials(text);
  if (creds) {
    auto yaml = auth::to_yaml(*creds);
    check(yaml.has_value());
    auto again = auth::parse_stored_credentials(*yaml);
    check(again.has_value() && *again == *creds);
  }
  return 0;
}
