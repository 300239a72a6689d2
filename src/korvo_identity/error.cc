/*
 * Reads the words out of an IdentityError by visiting its variant: message() gives them bare,
 * text() with the prefix of the active case.
 */
#include "korvo_identity/error.h"

#include <type_traits>

namespace parlanx::korvo_identity {

const std::string& IdentityError::message() const {
  // The spelled-out return type keeps this a reference into the variant; without it the lambda
  // would return a copy and the caller a dangling reference.
  return std::visit([](const auto& e) -> const std::string& { return e.message; }, kind);
}

bool IdentityError::is_forged_proof() const {
  const auto* proof = std::get_if<DidProof>(&kind);
  return proof && proof->forged;
}

std::string IdentityError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, KeyGeneration>) {
          return "key generation failed: " + e.message;
        } else if constexpr (std::is_same_v<T, Pkcs8>) {
          return "PKCS#8 error: " + e.message;
        } else if constexpr (std::is_same_v<T, InvalidDidKey>) {
          return "invalid did:key: " + e.message;
        } else if constexpr (std::is_same_v<T, AuthConfig>) {
          return "auth configuration error: " + e.message;
        } else {
          // Takes whatever case is not named above.
          return "DID proof error: " + e.message;
        }
      },
      kind);
}

}  // namespace parlanx::korvo_identity
