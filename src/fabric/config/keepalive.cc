/*
 * Converts keep-alive settings between JSON and KeepaliveConfig and prints them for diagnostics.
 * The durations pass through the shared duration-string helpers in each direction, while the idle
 * flag is a plain boolean.
 */
#include "fabric/config/keepalive.h"

namespace parlanx::fabric::config {

// All four keys are declared defaulted, so an object may leave any of them out.
const json::RecordSpec<KeepaliveConfig>& json_spec(json::Tag<KeepaliveConfig>) {
  static const auto spec =
      json::RecordSpec<KeepaliveConfig>("struct KeepaliveConfig")
          .defaulted("tcp_keepalive", &KeepaliveConfig::tcp_keepalive, read_duration_string)
          .defaulted("http2_keepalive", &KeepaliveConfig::http2_keepalive, read_duration_string)
          .defaulted("timeout", &KeepaliveConfig::timeout, read_duration_string)
          .defaulted("keep_alive_while_idle", &KeepaliveConfig::keep_alive_while_idle);
  return spec;
}

// The keys must stay the same as in json_spec, or written settings would not read back. Each of
// the four is written, even when it holds its default.
json::Value to_value(const KeepaliveConfig& k) {
  return json::Value(json::Value::Object{
      {"tcp_keepalive", duration_string_value(k.tcp_keepalive)},
      {"http2_keepalive", duration_string_value(k.http2_keepalive)},
      {"timeout", duration_string_value(k.timeout)},
      {"keep_alive_while_idle", json::Value(k.keep_alive_while_idle)},
  });
}

std::string debug_text(const KeepaliveConfig& k) {
  return debug::record("KeepaliveConfig",
                       {{"tcp_keepalive", format_duration_string(k.tcp_keepalive)},
                        {"http2_keepalive", format_duration_string(k.http2_keepalive)},
                        {"timeout", format_duration_string(k.timeout)},
                        {"keep_alive_while_idle", debug::flag(k.keep_alive_while_idle)}});
}

}  // namespace parlanx::fabric::config
