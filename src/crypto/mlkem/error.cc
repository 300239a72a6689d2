/*
 * Turns a refused input or a random generator failure into a sentence, with the wording picked at
 * compile time for each type the variant can hold.
 */
#include "crypto/mlkem/error.h"

#include <string>
#include <type_traits>

namespace parlanx::crypto::mlkem {

std::string MlKemError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, BadLength>) {
          return std::string("ML-KEM-768 ") + e.what + " has " + std::to_string(e.actual) +
                 " bytes, expected " + std::to_string(e.expected);
        } else if constexpr (std::is_same_v<T, EncapsulationKeyNotReduced>) {
          return "ML-KEM-768 encapsulation key is not reduced modulo q";
        } else if constexpr (std::is_same_v<T, DecapsulationKeyHashMismatch>) {
          return "ML-KEM-768 decapsulation key does not match its embedded hash";
        } else {
          // Takes whichever alternative is not named above, here RandomFailed; a new alternative
          // added to the variant would compile and get this text too.
          return "system random generator failed";
        }
      },
      kind);
}

}  // namespace parlanx::crypto::mlkem
