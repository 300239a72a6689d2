// Fuzz harness for the token inputs a fabric node takes from peers: shared-secret tokens (their
// verification and claims), JWTs through a verifier (every claims form), the OIDC verifier's
// key choice over a key set, claims payloads, and the Authorization header's bearer value.
// The first byte picks the target; the rest is the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "common/json/document.h"
#include "fabric/auth/jwt.h"
#include "fabric/auth/jwt_middleware.h"
#include "fabric/auth/oidc_verifier.h"
#include "fabric/auth/shared_secret.h"

using namespace parlanx::fabric;
namespace jose = parlanx::crypto::jose;

namespace {

// Aborts so that the fuzzer records a broken property as a crash; unlike assert, it still works
// when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

const std::shared_ptr<auth::SharedSecret>& shared_secret() {
  static const auto s = *auth::SharedSecret::make("fuzz", std::string(32, 'k'));
  return s;
}

// Both verifiers are built on the first call, whichever one is asked for, and later inputs reuse
// them. The io_context is static and declared first, so it outlives the verifiers that were given
// its executor.
const auth::Jwt& verifier(bool key_set) {
  static boost::asio::io_context io;
  auto build = [](bool set) {
    auth::JwtBuilder b;
    config::Key key;
    key.algorithm = config::Algorithm::HS256;
    key.format = set ? config::KeyFormat::Jwks : config::KeyFormat::Pem;
    key.key = {config::KeyData::Kind::Data,
               set ? R"({"keys":[{"kty":"oct","k":"ZnV6eg","alg":"HS256","kid":"a"}]})" : "fuzz"};
    b.public_key(key).audience({"aud"});
    return *std::move(b).build(io.get_executor());
  };
  static const auth::Jwt plain = build(false);
  static const auth::Jwt with_set = build(true);
  return key_set ? with_set : plain;
}

void fuzz_shared_secret(std::string_view in) {
  const auto& s = shared_secret();
  auto verified = s->try_verify(in);
  auto claims = s->try_get_claims(in);
  // Claims must not come out of a token that verification refuses. The reverse is allowed: a
  // verified token whose claims fail to read passes.
  check(verified.has_value() || !claims.has_value());
}

void fuzz_jwt(std::string_view in, bool key_set) {
  const auto& jwt = verifier(key_set);
  (void)jwt.try_verify(in);
  (void)jwt.try_get_claims<auth::StandardClaims>(in);
  (void)jwt.try_get_claims<nlohmann::json>(in);
  (void)jwt.try_get_claims<config::MetadataMap>(in);
}

void fuzz_oidc(std::string_view in) {
  static const auto v = auth::OidcVerifier::make("https://idp.example", "aud");
  static const auto set = *jose::parse_jwk_set(
      R"({"keys":[{"kty":"oct","k":"ZnV6eg","kid":"a"},{"kty":"EC","crv":"P-256","kid":"b",)"
      R"("x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}]})");
  (void)v.verify_with_key_set(in, set);
}

void fuzz_claims(std::string_view in) {
  auto claims = auth::read_standard_claims(in);
  // Claims that were read must still be readable after being written out. Only the success of the
  // second read is checked, not that the values are equal.
  if (claims) check(auth::read_standard_claims(auth::to_json(*claims)).has_value());
}

void fuzz_bearer(std::string_view in) {
  auto token = auth::bearer_token(in);
  // "Bearer " takes 7 bytes, so "Bearer abc" (10 bytes) may give at most 3. Adding 7 to the token
  // size avoids the unsigned wrap that in.size() - 7 would have on a short input.
  if (token) check(token->size() + 7 <= in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, so data[0] must not be read.
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder maps each byte value to a target: 8 % 6 = 2 picks the key-set verifier. A new
  // case needs a larger divisor too, or it is not reached.
  switch (data[0] % 6) {
    case 0:
      fuzz_shared_secret(in);
      break;
    case 1:
      fuzz_jwt(in, false);
      break;
    case 2:
      fuzz_jwt(in, true);
      break;
    case 3:
      fuzz_oidc(in);
      break;
    case 4:
      fuzz_claims(in);
      break;
    case 5:
      fuzz_bearer(in);
      break;
  }
  return 0;
}
