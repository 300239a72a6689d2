#pragma once
// ML-KEM-768 (FIPS 203): key generation from seeds, encapsulation, decapsulation with implicit
// rejection, and the input checks the standard requires.
//
// Everything that touches secret data (the decapsulation key, the message, the shared secret)
// runs in constant time: no branch and no memory index depends on it. The public matrix is
// sampled by rejection from public seeds, which may take a variable time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>

#include "crypto/ct/ct.h"
#include "crypto/mlkem/error.h"

namespace parlanx::crypto::mlkem {

inline constexpr std::size_t kEncapsulationKeyLen = 1184;
inline constexpr std::size_t kDecapsulationKeyLen = 2400;
inline constexpr std::size_t kCiphertextLen = 1088;
inline constexpr std::size_t kSharedSecretLen = 32;
/// The key generation seed d || z.
inline constexpr std::size_t kSeedLen = 64;
/// The encapsulation randomness m.
inline constexpr std::size_t kEncapsulationEntropyLen = 32;

/// A shared secret: kSharedSecretLen bytes.
using SharedSecret = ct::SecretBytes;
using Ciphertext = std::array<std::uint8_t, kCiphertextLen>;

/// EncapsulationKey is a checked ML-KEM-768 public key.
class EncapsulationKey {
 public:
  /// parse accepts exactly kEncapsulationKeyLen bytes whose coefficients are all reduced
  /// modulo q (the modulus check); anything else is refused.
  static std::expected<EncapsulationKey, MlKemError> parse(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t, kEncapsulationKeyLen> bytes() const { return bytes_; }

  struct Encapsulation {
    Ciphertext ciphertext;
    SharedSecret shared_secret;
  };
  /// encapsulate draws fresh randomness from the system generator.
  std::expected<Encapsulation, MlKemError> encapsulate() const;
  /// encapsulate_derand uses the given 32-byte randomness `m` (tests, derived protocols).
  Encapsulation encapsulate_derand(std::span<const std::uint8_t, kEncapsulationEntropyLen> m) const;

  friend bool operator==(const EncapsulationKey&, const EncapsulationKey&) = default;

 private:
  EncapsulationKey() = default;
  friend class DecapsulationKey;
  std::array<std::uint8_t, kEncapsulationKeyLen> bytes_;
  std::array<std::uint8_t, 32> hash_;  // H(ek), reused by every encapsulation
};

/// DecapsulationKey is an ML-KEM-768 private key in its expanded 2400-byte form. It wipes
/// itself when destroyed and prints as "<redacted>".
class DecapsulationKey {
 public:
  /// generate makes a new key pair from the system random generator.
  static std::expected<DecapsulationKey, MlKemError> generate();
  /// from_seed derives the key pair from the 64-byte seed d || z (deterministic).
  static std::expected<DecapsulationKey, MlKemError> from_seed(std::span<const std::uint8_t> seed);
  /// parse accepts an expanded key of exactly kDecapsulationKeyLen bytes whose embedded hash
  /// matches its embedded encapsulation key.
  static std::expected<DecapsulationKey, MlKemError> parse(std::span<const std::uint8_t> bytes);

  DecapsulationKey(const DecapsulationKey&) = default;
  DecapsulationKey& operator=(const DecapsulationKey&) = default;
  DecapsulationKey(DecapsulationKey&&) = default;
  DecapsulationKey& operator=(DecapsulationKey&&) = default;
  ~DecapsulationKey();

  const EncapsulationKey& encapsulation_key() const { return ek_; }
  /// bytes is the expanded key: secret material, for storage by the caller.
  std::span<const std::uint8_t, kDecapsulationKeyLen> bytes() const { return dk_; }

  /// decapsulate refuses a ciphertext of the wrong length. Any ciphertext of the right length
  /// gives a shared secret: one that was not made for this key gives a pseudo-random secret
  /// (implicit rejection), in the same time as a valid one.
  std::expected<SharedSecret, MlKemError> decapsulate(
      std::span<const std::uint8_t> ciphertext) const;

 private:
  DecapsulationKey() = default;
  std::array<std::uint8_t, kDecapsulationKeyLen> dk_;
  EncapsulationKey ek_;
};

std::ostream& operator<<(std::ostream& os, const DecapsulationKey&);

}  // namespace parlanx::crypto::mlkem
