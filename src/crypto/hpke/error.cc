/*
 * Turns an HpkeError into a one-line message by visiting its variant and choosing the text at
 * compile time from the type held. Most kinds have a fixed text; the others add the identifiers,
 * sizes or step name stored in the error.
 */
#include "crypto/hpke/error.h"

#include <cstdio>
#include <type_traits>

namespace parlanx::crypto::hpke {

std::string HpkeError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The tests must be `if constexpr`, because each branch may use members that only its own
        // type has.
        if constexpr (std::is_same_v<T, UnsupportedSuite>) {
          // Three 16-bit identifiers at four hex digits each make 60 characters, so the text fits
          // the buffer. KEM 0x10 prints as 0x0010.
          char buf[96];
          std::snprintf(buf, sizeof(buf),
                        "unsupported HPKE suite (kem 0x%04x, kdf 0x%04x, aead 0x%04x)", e.kem_id,
                        e.kdf_id, e.aead_id);
          return buf;
        } else if constexpr (std::is_same_v<T, UnsupportedMode>) {
          return "HPKE mode not supported by this KEM";
        } else if constexpr (std::is_same_v<T, InvalidPublicKey>) {
          return "invalid HPKE public key";
        } else if constexpr (std::is_same_v<T, InvalidPrivateKey>) {
          return "invalid HPKE private key";
        } else if constexpr (std::is_same_v<T, InvalidEncapsulatedKey>) {
          return "invalid HPKE encapsulated key";
        } else if constexpr (std::is_same_v<T, KeyAgreementFailed>) {
          return "HPKE key agreement failed";
        } else if constexpr (std::is_same_v<T, DeriveKeyPairFailed>) {
          return "HPKE key pair derivation failed";
        } else if constexpr (std::is_same_v<T, InconsistentPsk>) {
          return "HPKE PSK and PSK id must be given together";
        } else if constexpr (std::is_same_v<T, OpenFailed>) {
          return "HPKE open failed: ciphertext not authentic";
        } else if constexpr (std::is_same_v<T, MessageLimitReached>) {
          return "HPKE message limit reached";
        } else if constexpr (std::is_same_v<T, ExportOnly>) {
          return "HPKE suite is export-only";
        } else if constexpr (std::is_same_v<T, ExportTooLong>) {
          return "HPKE export of " + std::to_string(e.requested) + " bytes exceeds " +
                 std::to_string(e.max);
        } else if constexpr (std::is_same_v<T, Misuse>) {
          // The error holds only a pointer, so the text behind it must still exist when this runs.
          return std::string("HPKE misuse: ") + e.what;
        } else {
          // Only Crypto reaches this branch. A new alternative without a branch or a `step` member
          // would fail to compile here.
          return std::string("HPKE crypto operation failed: ") + e.step;
        }
      },
      kind);
}

}  // namespace parlanx::crypto::hpke
