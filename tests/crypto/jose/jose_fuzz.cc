// Fuzz harness for the decoders of outside input in the classic crypto modules: compact JWS
// tokens, JWKs and JWK sets, claims, PKCS#8 documents, and the strict base58/base64 decoders
// (whose successes must re-encode to exactly the input, since each byte string has one
// encoding). The first byte picks the target; the rest is the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/ed25519/pkcs8.h"
#include "crypto/encoding/base58.h"
#include "crypto/encoding/base64.h"
#include "crypto/jose/jws.h"

using namespace parlanx::crypto;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_token(std::string_view in) {
  (void)jose::decode_header(in);
  (void)jose::decode_unverified(in);
  static const auto key = *jose::DecodingKey::from_secret(std::string_view("fuzz secret"));
  auto v = jose::Validation::for_algorithm(jose::Algorithm::HS256);
  (void)jose::decode(in, key, v, 1'700'000'000);
}

void fuzz_jwk(std::string_view in, bool as_set) {
  std::vector<jose::Jwk> keys;
  if (as_set) {
    auto set = jose::parse_jwk_set(in);
    if (!set) return;
    keys = std::move(set->keys);
    (void)jose::to_json(*set);
  } else {
    auto jwk = jose::parse_jwk(in);
    if (!jwk) return;
    keys.push_back(*std::move(jwk));
  }
  for (const auto& k : keys) {
    (void)jose::to_json(k);
    if (auto d = jose::DecodingKey::from_jwk(k)) (void)d->to_jwk();
    (void)jose::EncodingKey::from_jwk(k);
  }
}

void fuzz_codecs(std::string_view in) {
  if (auto b = encoding::base58::decode(in)) check(encoding::base58::encode(*b) == in);
  if (auto b = encoding::base64url::decode(in)) check(encoding::base64url::encode(*b) == in);
  if (auto b = encoding::base64::decode(in)) check(encoding::base64::encode(*b) == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0:
      fuzz_token(in);
      break;
    case 1:
      fuzz_jwk(in, false);
      break;
    case 2:
      fuzz_jwk(in, true);
      break;
    case 3:
      (void)jose::validate_claims(in, jose::Validation::for_algorithm(jose::Algorithm::ES256),
                                  1'700'000'000);
      break;
    case 4:
      (void)ed25519::from_pkcs8_der({data + 1, size - 1});
      break;
    case 5:
      (void)ed25519::from_pkcs8_pem(in);
      break;
    case 6:
      fuzz_codecs(in);
      break;
  }
  return 0;
}
