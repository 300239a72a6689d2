#pragma once
// The connection details a node reports for a server it serves: its endpoint, TLS and
// authentication, completed or overridden by the reserved keys of its metadata, every other
// metadata entry forwarded as structured data (client settings with their secrets masked).
#include "fabric/proto/control_plane.h"
#include "fabric/transport/server.h"

namespace parlanx::fabric::transport {

/// connection_details_for_server: the reserved keys "local_endpoint", "external_endpoint",
/// "trust_domain", "spire_socket_path" (non-empty texts; never forwarded) and "client_config"
/// (its tls.insecure flag, when a boolean, replaces the server's own; forwarded masked).
proto::control::ConnectionDetails connection_details_for_server(const ServerConfig& server);

/// to_proto_value converts one metadata value (numbers become doubles).
proto::control::Value to_proto_value(const config::MetadataValue& v);

}  // namespace parlanx::fabric::transport
