#pragma once
// The errors of A2A over the fabric: the client's own TLS material, and the end of a server.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fabric/rpc/lib.h"
#include "platform/error.h"

namespace parlanx::korvo_a2a::fabric {

/// Why the client's own TLS material is not trusted: the platform check that refused the key
/// file, or the folder of the default material.
struct KovaMaterialError {
  enum class Part : std::uint8_t { Key, Folder };
  Part part;
  platform::PlatformError cause;
  /// "KOVA client key: {cause}" or "KOVA client material: {cause}".
  std::string text() const;
};

/// Why the server ended without being shut down: the KOVARPC server's error, or none when its
/// task ended without one.
struct FabricServeError {
  std::optional<::parlanx::fabric::rpc::RpcError> cause;
  /// The cause's text, or "the server task ended early".
  std::string text() const;
  /// The cause's text and its own causes; empty without a cause.
  std::vector<std::string> cause_chain() const;
};

}  // namespace parlanx::korvo_a2a::fabric
