#include "crypto/ed25519/pkcs8.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "crypto/encoding/base64.h"

namespace parlanx::crypto::ed25519 {
namespace {

// DER tags of the OneAsymmetricKey structure.
constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagAttributes = 0xa0;  // [0] IMPLICIT, constructed
constexpr std::uint8_t kTagPublicKey = 0x81;   // [1] IMPLICIT BIT STRING, primitive
// id-Ed25519, 1.3.101.112
constexpr std::array<std::uint8_t, 3> kEd25519Oid = {0x2b, 0x65, 0x70};

constexpr std::string_view kPemLabel = "PRIVATE KEY";
constexpr std::size_t kPemLineLen = 64;

std::unexpected<Ed25519Error> pkcs8_error(std::string message) {
  return std::unexpected(Ed25519Error{Ed25519Error::Pkcs8{std::move(message)}});
}

// A cursor over DER bytes; reads check lengths and advance only on success.
class DerReader {
 public:
  explicit DerReader(std::span<const std::uint8_t> in) : in_(in) {}

  bool at_end() const { return in_.empty(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (in_.empty()) return std::nullopt;
    return in_[0];
  }

  // Reads one element with `tag` and returns its contents. Lengths must be definite and
  // minimally encoded (DER).
  std::optional<std::span<const std::uint8_t>> element(std::uint8_t tag) {
    if (in_.size() < 2 || in_[0] != tag) return std::nullopt;
    std::size_t len = in_[1];
    std::size_t header = 2;
    if (len & 0x80) {
      std::size_t num_len = len & 0x7f;
      if (num_len == 0 || num_len > 2 || in_.size() < 2 + num_len) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < num_len; ++i) len = (len << 8) | in_[2 + i];
      if (len < 0x80 || (num_len == 2 && len < 0x100)) return std::nullopt;
      header += num_len;
    }
    if (in_.size() - header < len) return std::nullopt;
    auto contents = in_.subspan(header, len);
    in_ = in_.subspan(header + len);
    return contents;
  }

 private:
  std::span<const std::uint8_t> in_;
};

}  // namespace

ct::SecretBytes to_pkcs8_der(const SigningKey& key) {
  const auto& pk = key.public_key().bytes;
  auto seed = key.seed();
  std::vector<std::uint8_t> der = {
      kTagSequence,
      0x51,  // 81 bytes follow
      kTagInteger,
      0x01,
      0x01,  // version 2 (v2 = 1)
      kTagSequence,
      0x05,
      kTagOid,
      0x03,
      0x2b,
      0x65,
      0x70,  // algorithm id-Ed25519
      kTagOctetString,
      0x22,
      kTagOctetString,
      0x20,  // CurvePrivateKey
  };
  der.insert(der.end(), seed.begin(), seed.end());
  der.insert(der.end(), {kTagPublicKey, 0x21, 0x00});  // no unused bits
  der.insert(der.end(), pk.begin(), pk.end());
  ct::SecretBytes out(der);
  ct::secure_wipe(der.data(), der.size());
  return out;
}

ct::SecretBytes to_pkcs8_pem(const SigningKey& key) {
  ct::SecretBytes der = to_pkcs8_der(key);
  std::string body = encoding::base64::encode(der.bytes());
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < body.size(); i += kPemLineLen) {
    pem.append(body, i, kPemLineLen);
    pem += '\n';
  }
  pem += "-----END PRIVATE KEY-----\n";
  ct::SecretBytes out(std::string_view{pem});
  ct::secure_wipe(body.data(), body.size());
  ct::secure_wipe(pem.data(), pem.size());
  return out;
}

std::expected<SigningKey, Ed25519Error> from_pkcs8_der(std::span<const std::uint8_t> der) {
  DerReader outer(der);
  auto doc = outer.element(kTagSequence);
  if (!doc || !outer.at_end()) return pkcs8_error("malformed PKCS#8 document");
  DerReader r(*doc);

  auto version = r.element(kTagInteger);
  if (!version || version->size() != 1 || (*version)[0] > 1)
    return pkcs8_error("unsupported PKCS#8 version");
  const bool v2 = (*version)[0] == 1;

  auto alg = r.element(kTagSequence);
  if (!alg) return pkcs8_error("malformed algorithm identifier");
  DerReader ar(*alg);
  auto oid = ar.element(kTagOid);
  if (!oid) return pkcs8_error("malformed algorithm identifier");
  if (!std::equal(oid->begin(), oid->end(), kEd25519Oid.begin(), kEd25519Oid.end()))
    return pkcs8_error("not an Ed25519 key");
  // RFC 8410: the parameters are absent.
  if (!ar.at_end()) return pkcs8_error("unexpected algorithm parameters");

  auto priv = r.element(kTagOctetString);
  if (!priv) return pkcs8_error("malformed private key");
  DerReader pr(*priv);
  auto seed = pr.element(kTagOctetString);
  if (!seed || !pr.at_end()) return pkcs8_error("malformed private key");
  if (seed->size() != kSeedLen) return pkcs8_error("Ed25519 private key must be 32 bytes");

  if (r.peek_tag() == kTagAttributes && !r.element(kTagAttributes))
    return pkcs8_error("malformed attributes");

  std::optional<std::span<const std::uint8_t>> public_key;
  if (r.peek_tag() == kTagPublicKey) {
    if (!v2) return pkcs8_error("public key in a version 1 document");
    public_key = r.element(kTagPublicKey);
    if (!public_key) return pkcs8_error("malformed public key");
    if (public_key->size() != 1 + kPublicKeyLen || (*public_key)[0] != 0)
      return pkcs8_error("Ed25519 public key must be 32 bytes");
  }
  if (!r.at_end()) return pkcs8_error("trailing data in PKCS#8 document");

  auto key = SigningKey::from_seed(*seed);
  if (!key) return std::unexpected(key.error());
  if (public_key) {
    auto given = public_key->subspan(1);
    if (!std::equal(given.begin(), given.end(), key->public_key().bytes.begin()))
      return pkcs8_error("public key does not match the private key");
  }
  return key;
}

std::expected<SigningKey, Ed25519Error> from_pkcs8_pem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return pkcs8_error("no PEM block found");
  auto label_start = begin + kBegin.size();
  auto label_end = pem.find(kDashes, label_start);
  if (label_end == std::string_view::npos) return pkcs8_error("malformed PEM header");
  auto label = pem.substr(label_start, label_end - label_start);
  if (label.find('\n') != std::string_view::npos) return pkcs8_error("malformed PEM header");
  if (label != kPemLabel) return pkcs8_error("unexpected PEM label: " + std::string(label));

  auto body_start = label_end + kDashes.size();
  auto end = pem.find(kEnd, body_start);
  if (end == std::string_view::npos) return pkcs8_error("PEM block has no end line");
  auto end_label_start = end + kEnd.size();
  if (pem.substr(end_label_start, label.size() + kDashes.size()) !=
      std::string(label) + std::string(kDashes))
    return pkcs8_error("PEM end line does not match its label");

  std::string body;
  for (char c : pem.substr(body_start, end - body_start)) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    body += c;
  }
  auto der = encoding::base64::decode(body);
  ct::secure_wipe(body.data(), body.size());
  // The decoder's description may quote a symbol of the key: keep it out of the error.
  if (!der) return pkcs8_error("invalid base64 in PEM body");
  auto key = from_pkcs8_der(*der);
  ct::secure_wipe(der->data(), der->size());
  return key;
}

}  // namespace parlanx::crypto::ed25519
