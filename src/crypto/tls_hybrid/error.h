#pragma once
// HybridError: why an X25519MLKEM768 key share was refused or an exchange could not be made.
#include <cstddef>
#include <string>
#include <variant>

#include "crypto/mlkem/error.h"

namespace parlanx::crypto::tls_hybrid {

struct HybridError {
  /// A key share, ciphertext or input of the wrong length; `what` names it.
  struct BadLength {
    const char* what;
    std::size_t expected;
    std::size_t actual;
  };
  /// The ML-KEM-768 half was refused (an encapsulation key failing the modulus check, ...).
  struct MlKem {
    mlkem::MlKemError cause;
  };
  /// The peer's X25519 share gives the all-zero shared secret (a small-order point).
  struct X25519AllZero {};
  /// The TLS library could not make or use an X25519 key.
  struct X25519Failed {};
  /// The system random generator failed.
  struct RandomFailed {};
  /// The provider could not be registered or loaded; `detail` is the library's reason.
  struct ProviderLoad {
    std::string detail;
  };

  std::variant<BadLength, MlKem, X25519AllZero, X25519Failed, RandomFailed, ProviderLoad> kind;
  std::string text() const;
};

}  // namespace parlanx::crypto::tls_hybrid
