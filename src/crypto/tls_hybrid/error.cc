/*
 * Turns a HybridError into one line of text by visiting its variant, with lengths or a library
 * reason filled in where the alternative carries them. An ML-KEM failure passes on the text of its
 * cause unchanged.
 */
#include "crypto/tls_hybrid/error.h"

#include <type_traits>

namespace parlanx::crypto::tls_hybrid {

std::string HybridError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, BadLength>) {
          return std::string("X25519MLKEM768 ") + e.what + " has " + std::to_string(e.actual) +
                 " bytes, expected " + std::to_string(e.expected);
        } else if constexpr (std::is_same_v<T, MlKem>) {
          return e.cause.text();
        } else if constexpr (std::is_same_v<T, X25519AllZero>) {
          return "X25519 share gives an all-zero shared secret";
        } else if constexpr (std::is_same_v<T, X25519Failed>) {
          return "X25519 operation failed in the TLS library";
        } else if constexpr (std::is_same_v<T, RandomFailed>) {
          return "system random generator failed";
        } else {
          // Only ProviderLoad reaches this branch; a new alternative without a `detail` member
          // would fail to compile here.
          return "cannot load the X25519MLKEM768 provider: " + e.detail;
        }
      },
      kind);
}

}  // namespace parlanx::crypto::tls_hybrid
