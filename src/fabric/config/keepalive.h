#pragma once
// Keep-alive settings of a client connection: TCP keep-alive and HTTP/2 pings.
#include <string>

#include "fabric/config/duration.h"
#include "fabric/config/write.h"

namespace parlanx::fabric::config {

struct KeepaliveConfig {
  Duration tcp_keepalive = Duration::seconds(60);
  Duration http2_keepalive = Duration::seconds(60);
  Duration timeout = Duration::seconds(10);
  bool keep_alive_while_idle = false;
  bool operator==(const KeepaliveConfig&) const = default;
};
const json::RecordSpec<KeepaliveConfig>& json_spec(json::Tag<KeepaliveConfig>);

json::Value to_value(const KeepaliveConfig& k);
std::string debug_text(const KeepaliveConfig& k);

}  // namespace parlanx::fabric::config
