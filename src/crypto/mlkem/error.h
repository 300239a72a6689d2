#pragma once
// MlKemError: why an ML-KEM key, ciphertext or seed was refused.
#include <cstddef>
#include <string>
#include <variant>

namespace parlanx::crypto::mlkem {

struct MlKemError {
  /// A byte string of the wrong length; `what` names it ("encapsulation key", "ciphertext", ...).
  struct BadLength {
    const char* what;
    std::size_t expected;
    std::size_t actual;
  };
  /// An encapsulation key holding a coefficient that is not reduced modulo q.
  struct EncapsulationKeyNotReduced {};
  /// A decapsulation key whose embedded hash does not match its encapsulation key.
  struct DecapsulationKeyHashMismatch {};
  /// The system random generator failed.
  struct RandomFailed {};

  std::variant<BadLength, EncapsulationKeyNotReduced, DecapsulationKeyHashMismatch, RandomFailed>
      kind;
  std::string text() const;
};

}  // namespace parlanx::crypto::mlkem
