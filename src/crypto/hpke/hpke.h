#pragma once
// HPKE (RFC 9180): key encapsulation, key schedule, AEAD contexts and secret export.
//
// KEMs: DHKEM over P-256, P-384, P-521 and X25519, and X-Wing (X25519 combined with
// ML-KEM-768). KDFs: HKDF-SHA256/384/512. AEADs: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 and
// export-only. Modes: base, PSK, auth and auth-PSK (the authenticated modes need a DHKEM).
// The MLS cipher suites 2 and 0xFE4C use kMlsSuite2 and kMlsSuiteXWing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <span>
#include <vector>

#include "crypto/ct/ct.h"
#include "crypto/hpke/error.h"

namespace parlanx::crypto::hpke {

enum class KemId : std::uint16_t {
  DhkemP256Sha256 = 0x0010,
  DhkemP384Sha384 = 0x0011,
  DhkemP521Sha512 = 0x0012,
  DhkemX25519Sha256 = 0x0020,
  XWing = 0x647a,
};
enum class KdfId : std::uint16_t { HkdfSha256 = 0x0001, HkdfSha384 = 0x0002, HkdfSha512 = 0x0003 };
enum class AeadId : std::uint16_t {
  Aes128Gcm = 0x0001,
  Aes256Gcm = 0x0002,
  ChaCha20Poly1305 = 0x0003,
  ExportOnly = 0xffff,
};
enum class Mode : std::uint8_t { Base = 0, Psk = 1, Auth = 2, AuthPsk = 3 };

struct Suite {
  KemId kem;
  KdfId kdf;
  AeadId aead;
  friend bool operator==(const Suite&, const Suite&) = default;
};

/// HPKE suite of MLS cipher suite 2 (MLS_128_DHKEMP256_AES128GCM_SHA256_P256).
inline constexpr Suite kMlsSuite2{KemId::DhkemP256Sha256, KdfId::HkdfSha256, AeadId::Aes128Gcm};
/// HPKE suite of MLS cipher suite 0xFE4C (X-Wing, AES-128-GCM, SHA-256).
inline constexpr Suite kMlsSuiteXWing{KemId::XWing, KdfId::HkdfSha256, AeadId::Aes128Gcm};

/// Sizes of a KEM: serialized public key, private key and encapsulated key.
struct KemSizes {
  std::size_t public_key_len;
  std::size_t private_key_len;
  std::size_t enc_len;
  std::size_t secret_len;
};
/// kem_sizes gives the sizes of `kem`, or UnsupportedSuite.
std::expected<KemSizes, HpkeError> kem_sizes(KemId kem);

/// PrivateKey is a KEM private key with its public key. It is move-only, wipes itself and
/// prints as "<redacted>".
class PrivateKey {
 public:
  /// generate makes a fresh key pair of `kem` from the system random generator.
  static std::expected<PrivateKey, HpkeError> generate(KemId kem);
  /// derive is DeriveKeyPair(ikm) of the KEM: the same ikm always gives the same key pair.
  static std::expected<PrivateKey, HpkeError> derive(KemId kem, std::span<const std::uint8_t> ikm);
  /// parse is DeserializePrivateKey: refuses a wrong length or an out-of-range scalar.
  static std::expected<PrivateKey, HpkeError> parse(KemId kem, std::span<const std::uint8_t> bytes);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  KemId kem() const;
  /// public_key is SerializePublicKey of the matching public key.
  std::span<const std::uint8_t> public_key() const;
  /// serialize is SerializePrivateKey: secret bytes.
  ct::SecretBytes serialize() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit PrivateKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
std::ostream& operator<<(std::ostream& os, const PrivateKey&);

/// What a set-up adds beyond the base mode. A PSK and its id go together; `sender_key` (on the
/// sender) or `sender_public_key` (on the recipient) selects an authenticated mode.
struct ModeOptions {
  std::span<const std::uint8_t> psk{};
  std::span<const std::uint8_t> psk_id{};
  const PrivateKey* sender_key = nullptr;
  std::span<const std::uint8_t> sender_public_key{};
};

/// Context is an HPKE encryption context of one role. A sender's context seals, a recipient's
/// opens; both export. Each seal or open that succeeds advances the sequence number.
class Context {
 public:
  enum class Role { Sender, Recipient };

  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  /// seal encrypts `plaintext` with `aad` under the next nonce (sender only).
  std::expected<std::vector<std::uint8_t>, HpkeError> seal(std::span<const std::uint8_t> aad,
                                                           std::span<const std::uint8_t> plaintext);
  /// open decrypts and authenticates (recipient only). A failure does not advance the sequence.
  std::expected<std::vector<std::uint8_t>, HpkeError> open(
      std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext);
  /// export_secret derives `len` bytes bound to `exporter_context` (at most 255 hash lengths).
  std::expected<ct::SecretBytes, HpkeError> export_secret(
      std::span<const std::uint8_t> exporter_context, std::size_t len) const;

  Suite suite() const;
  Role role() const;
  std::uint64_t sequence_number() const;

  struct Impl;
  /// For tests against published values: the derived key, base nonce and exporter secret.
  const Impl& impl() const { return *impl_; }

 private:
  friend struct ContextFactory;
  explicit Context(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct SenderContext {
  std::vector<std::uint8_t> enc;
  Context context;
};

/// setup_sender encapsulates to `recipient_public_key` and builds the sender's context.
std::expected<SenderContext, HpkeError> setup_sender(
    Suite suite, std::span<const std::uint8_t> recipient_public_key,
    std::span<const std::uint8_t> info, const ModeOptions& options = {});
/// setup_sender_derand uses fixed encapsulation randomness: the ikm of the ephemeral key pair
/// for a DHKEM, the 64-byte encapsulation seed for X-Wing. For tests and derived protocols.
std::expected<SenderContext, HpkeError> setup_sender_derand(
    Suite suite, std::span<const std::uint8_t> recipient_public_key,
    std::span<const std::uint8_t> info, std::span<const std::uint8_t> randomness,
    const ModeOptions& options = {});
/// setup_recipient decapsulates `enc` with `recipient_key` and builds the recipient's context.
std::expected<Context, HpkeError> setup_recipient(Suite suite, std::span<const std::uint8_t> enc,
                                                  const PrivateKey& recipient_key,
                                                  std::span<const std::uint8_t> info,
                                                  const ModeOptions& options = {});

struct Sealed {
  std::vector<std::uint8_t> enc;
  std::vector<std::uint8_t> ciphertext;
};
/// seal and open are the single-shot forms: one set-up, one message.
std::expected<Sealed, HpkeError> seal(Suite suite,
                                      std::span<const std::uint8_t> recipient_public_key,
                                      std::span<const std::uint8_t> info,
                                      std::span<const std::uint8_t> aad,
                                      std::span<const std::uint8_t> plaintext,
                                      const ModeOptions& options = {});
std::expected<std::vector<std::uint8_t>, HpkeError> open(
    Suite suite, std::span<const std::uint8_t> enc, const PrivateKey& recipient_key,
    std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> ciphertext, const ModeOptions& options = {});

}  // namespace parlanx::crypto::hpke
