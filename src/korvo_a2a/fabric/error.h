#pragma once
// The error of the fabric client's own TLS material.
#include <cstdint>
#include <string>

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

}  // namespace parlanx::korvo_a2a::fabric
