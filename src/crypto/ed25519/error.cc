/*
 * Turns an Ed25519Error into a message by visiting its variant and choosing the wording at compile
 * time from the alternative's type.
 */
#include "crypto/ed25519/error.h"

#include <type_traits>

namespace parlanx::crypto::ed25519 {

std::string Ed25519Error::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PointDecompression>) {
          return "Cannot decompress Edwards point";
        } else if constexpr (std::is_same_v<T, InvalidLength>) {
          // A 31-byte seed gives "seed must be 32 bytes, got 31".
          return std::string(e.what) + " must be " + std::to_string(e.expected) + " bytes, got " +
                 std::to_string(e.got);
        } else if constexpr (std::is_same_v<T, NonCanonicalScalar>) {
          return "signature scalar is not below the group order";
        } else if constexpr (std::is_same_v<T, SmallOrderPoint>) {
          return "small-order point in signature or public key";
        } else if constexpr (std::is_same_v<T, VerificationFailed>) {
          return "signature does not verify";
        } else {
          // Pkcs8 and Crypto land here; a new alternative with neither a branch nor a message
          // member would not compile.
          return e.message;
        }
      },
      kind);
}

}  // namespace parlanx::crypto::ed25519
