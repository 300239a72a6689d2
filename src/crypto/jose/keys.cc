#include "crypto/jose/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>

#include "crypto/ct/openssl.h"
#include "crypto/ed25519/ed25519.h"
#include "crypto/ed25519/pkcs8.h"
#include "crypto/encoding/base64.h"

namespace parlanx::crypto::jose {
using ct::Pkey;

namespace detail {

struct KeyMaterial {
  AlgorithmFamily family = AlgorithmFamily::Hmac;
  ct::SecretBytes secret;                         // Hmac
  Pkey pkey;                                      // Ec, Rsa
  int ec_bits = 0;                                // Ec: 256 or 384
  std::optional<ed25519::SigningKey> ed_signing;  // Ed, private
  ed25519::PublicKey ed_public;                   // Ed
};

}  // namespace detail

namespace {

using detail::KeyMaterial;
using Kind = JoseError::Kind;

using ct::Bio;
using ct::Bn;
using ct::DecoderCtx;
using ct::EcdsaSig;
using ct::MdCtx;
using ct::ParamBld;
using ct::Params;
using ct::PkeyCtx;
using ct::X509Ptr;

std::unexpected<JoseError> fail(Kind kind, std::string detail = {}) {
  // OpenSSL leaves its reasons on a thread-local queue; they are not ours to report, and a
  // stale entry would confuse the next caller on this thread.
  ERR_clear_error();
  return std::unexpected(JoseError{kind, std::move(detail)});
}

// Never prompt for a passphrase: an encrypted key simply fails to load.
int no_passphrase(char*, int, int, void*) {
  return -1;
}

Bio mem_bio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Whether `pem` holds a block labelled `label`. OpenSSL's readers skip blocks of other labels
// (such as the "EC PARAMETERS" block that some tools write before an EC key).
bool has_pem_block(std::string_view pem, std::string_view label) {
  std::string begin = "-----BEGIN ";
  begin += label;
  begin += "-----";
  return pem.find(begin) != std::string_view::npos;
}

const EVP_MD* digest_of(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS256:
    case Algorithm::ES256:
    case Algorithm::RS256:
    case Algorithm::PS256:
      return EVP_sha256();
    case Algorithm::HS384:
    case Algorithm::ES384:
    case Algorithm::RS384:
    case Algorithm::PS384:
      return EVP_sha384();
    case Algorithm::HS512:
    case Algorithm::RS512:
    case Algorithm::PS512:
      return EVP_sha512();
    case Algorithm::EdDSA:
      return nullptr;
  }
  return nullptr;
}

bool is_pss(Algorithm alg) {
  return alg == Algorithm::PS256 || alg == Algorithm::PS384 || alg == Algorithm::PS512;
}

int ec_bits_of(Algorithm alg) {
  return alg == Algorithm::ES384 ? 384 : 256;
}

const char* ec_group_of_bits(int bits) {
  return bits == 384 ? "secp384r1" : "prime256v1";
}
const char* jwk_curve_of_bits(int bits) {
  return bits == 384 ? "P-384" : "P-256";
}

// The key matches `alg` when its family does and, for ECDSA, its curve is the algorithm's.
std::expected<void, JoseError> check_key_for(const KeyMaterial& m, Algorithm alg) {
  if (m.family != algorithm_family(alg))
    return fail(Kind::InvalidAlgorithm,
                "key does not match algorithm " + std::string(algorithm_name(alg)));
  if (m.family == AlgorithmFamily::Ec && m.ec_bits != ec_bits_of(alg))
    return fail(Kind::InvalidAlgorithm,
                "EC key curve does not match algorithm " + std::string(algorithm_name(alg)));
  return {};
}

// Classifies an EVP_PKEY read from PEM or built from a JWK; refuses key types and curves that
// no JWS algorithm here uses.
std::expected<std::shared_ptr<KeyMaterial>, JoseError> from_pkey(Pkey pkey, AlgorithmFamily want) {
  auto m = std::make_shared<KeyMaterial>();
  m->family = want;
  if (want == AlgorithmFamily::Ec) {
    if (!EVP_PKEY_is_a(pkey.get(), "EC")) return fail(Kind::InvalidKeyFormat, "not an EC key");
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(pkey.get(), group, sizeof group, &len) != 1)
      return fail(Kind::InvalidEcdsaKey, "EC key without a named curve");
    std::string_view g(group, len);
    if (g == "prime256v1" || g == "P-256") {
      m->ec_bits = 256;
    } else if (g == "secp384r1" || g == "P-384") {
      m->ec_bits = 384;
    } else {
      return fail(Kind::InvalidEcdsaKey, "unsupported curve " + std::string(g));
    }
  } else if (want == AlgorithmFamily::Rsa) {
    if (!EVP_PKEY_is_a(pkey.get(), "RSA")) return fail(Kind::InvalidKeyFormat, "not an RSA key");
  }
  m->pkey = std::move(pkey);
  return m;
}

std::expected<Pkey, JoseError> read_private_pem(std::string_view pem,
                                                std::string_view rsa_or_ec_label) {
  if (!has_pem_block(pem, "PRIVATE KEY") && !has_pem_block(pem, rsa_or_ec_label))
    return fail(Kind::InvalidKeyFormat, "expected a private key PEM");
  Bio bio = mem_bio(pem);
  Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!pkey) return fail(Kind::InvalidKeyFormat, "private key PEM does not decode");
  return pkey;
}

std::expected<Pkey, JoseError> read_public_pem(std::string_view pem, bool allow_pkcs1_rsa) {
  Bio bio = mem_bio(pem);
  Pkey pkey;
  if (has_pem_block(pem, "PUBLIC KEY")) {
    pkey.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr));
  } else if (has_pem_block(pem, "CERTIFICATE")) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    if (cert) pkey.reset(X509_get_pubkey(cert.get()));
  } else if (allow_pkcs1_rsa && has_pem_block(pem, "RSA PUBLIC KEY")) {
    EVP_PKEY* out = nullptr;
    DecoderCtx dctx(OSSL_DECODER_CTX_new_for_pkey(&out, "PEM", "type-specific", "RSA",
                                                  EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t len = pem.size();
    if (dctx && OSSL_DECODER_from_data(dctx.get(), &data, &len) == 1) pkey.reset(out);
  } else {
    return fail(Kind::InvalidKeyFormat, "expected a public key or certificate PEM");
  }
  if (!pkey) return fail(Kind::InvalidKeyFormat, "public key PEM does not decode");
  return pkey;
}

std::expected<std::vector<std::uint8_t>, JoseError> b64(std::string_view text, const char* member) {
  auto bytes = encoding::base64url::decode(text);
  if (!bytes)
    return fail(Kind::Base64, std::string("JWK member ") + member + ": " + bytes.error().text());
  return *std::move(bytes);
}

// Private members are decoded into wiped storage; a decoding fault names the member only.
std::expected<ct::SecretBytes, JoseError> b64_secret(const ct::SecretBytes& text,
                                                     const char* member) {
  auto bytes = encoding::base64url::decode(text.view());
  if (!bytes) return fail(Kind::Base64, std::string("JWK member ") + member + " is not base64url");
  ct::SecretBytes out(*bytes);
  ct::secure_wipe(bytes->data(), bytes->size());
  return out;
}

Bn bn_from(std::span<const std::uint8_t> be) {
  return Bn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
}

std::expected<Pkey, JoseError> pkey_from_params(const char* type, OSSL_PARAM_BLD* bld,
                                                int selection, Kind kind) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1)
    return fail(kind, "key parameters refused");
  Pkey pkey(raw);
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check) return fail(Kind::Crypto, "key check set-up failed");
  // An EC private key must give its own public point. The RSA pair check would test the primes
  // (and needs them): costly, and a wrong private exponent only makes signatures that fail.
  const bool pairwise = selection == EVP_PKEY_KEYPAIR && std::string_view(type) == "EC";
  const int ok =
      pairwise ? EVP_PKEY_pairwise_check(check.get()) : EVP_PKEY_public_check(check.get());
  if (ok != 1) return fail(kind, "key parameters are inconsistent");
  return pkey;
}

std::expected<std::shared_ptr<KeyMaterial>, JoseError> ec_from_jwk(const Jwk& jwk,
                                                                   bool want_private) {
  if (!jwk.crv || !jwk.x || !jwk.y) return fail(Kind::InvalidKeyFormat, "EC JWK lacks crv, x or y");
  int bits = 0;
  if (*jwk.crv == "P-256") {
    bits = 256;
  } else if (*jwk.crv == "P-384") {
    bits = 384;
  } else {
    return fail(Kind::UnsupportedKeyType, "EC curve " + *jwk.crv);
  }
  const std::size_t coord_len = static_cast<std::size_t>(bits / 8);
  auto x = b64(*jwk.x, "x");
  if (!x) return std::unexpected(x.error());
  auto y = b64(*jwk.y, "y");
  if (!y) return std::unexpected(y.error());
  if (x->size() != coord_len || y->size() != coord_len)
    return fail(Kind::InvalidEcdsaKey, "EC coordinates have the wrong length");
  std::vector<std::uint8_t> point = {0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());

  ParamBld bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, ec_group_of_bits(bits), 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  Bn d;
  if (want_private) {
    if (!jwk.d) return fail(Kind::MissingPrivateKey, "EC JWK has no d");
    auto dbytes = b64_secret(*jwk.d, "d");
    if (!dbytes) return std::unexpected(dbytes.error());
    if (dbytes->size() != coord_len)
      return fail(Kind::InvalidEcdsaKey, "EC private key has the wrong length");
    d = bn_from(dbytes->bytes());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  }
  auto pkey =
      pkey_from_params("EC", bld.get(), want_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                       Kind::InvalidEcdsaKey);
  if (!pkey) return std::unexpected(pkey.error());
  return from_pkey(*std::move(pkey), AlgorithmFamily::Ec);
}

std::expected<std::shared_ptr<KeyMaterial>, JoseError> rsa_from_jwk(const Jwk& jwk,
                                                                    bool want_private) {
  if (!jwk.n || !jwk.e) return fail(Kind::InvalidKeyFormat, "RSA JWK lacks n or e");
  auto n = b64(*jwk.n, "n");
  if (!n) return std::unexpected(n.error());
  auto e = b64(*jwk.e, "e");
  if (!e) return std::unexpected(e.error());
  if (n->empty() || e->empty()) return fail(Kind::InvalidRsaKey, "empty RSA modulus or exponent");
  Bn bn_n = bn_from(*n), bn_e = bn_from(*e);
  ParamBld bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  std::vector<Bn> keep;
  if (want_private) {
    if (!jwk.d) return fail(Kind::MissingPrivateKey, "RSA JWK has no d");
    struct Member {
      const std::optional<ct::SecretBytes>* value;
      const char* name;
      const char* param;
    };
    const Member members[] = {
        {&jwk.d, "d", OSSL_PKEY_PARAM_RSA_D},
        {&jwk.p, "p", OSSL_PKEY_PARAM_RSA_FACTOR1},
        {&jwk.q, "q", OSSL_PKEY_PARAM_RSA_FACTOR2},
        {&jwk.dp, "dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {&jwk.dq, "dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {&jwk.qi, "qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    const bool has_crt = jwk.p && jwk.q && jwk.dp && jwk.dq && jwk.qi;
    for (const auto& mem : members) {
      if (!mem.value->has_value()) continue;
      if (!has_crt && mem.param != std::string_view(OSSL_PKEY_PARAM_RSA_D)) continue;
      auto bytes = b64_secret(**mem.value, mem.name);
      if (!bytes) return std::unexpected(bytes.error());
      keep.push_back(bn_from(bytes->bytes()));
      OSSL_PARAM_BLD_push_BN(bld.get(), mem.param, keep.back().get());
    }
  }
  auto pkey = pkey_from_params(
      "RSA", bld.get(), want_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, Kind::InvalidRsaKey);
  if (!pkey) return std::unexpected(pkey.error());
  return from_pkey(*std::move(pkey), AlgorithmFamily::Rsa);
}

std::expected<std::shared_ptr<KeyMaterial>, JoseError> okp_from_jwk(const Jwk& jwk,
                                                                    bool want_private) {
  if (!jwk.crv || !jwk.x) return fail(Kind::InvalidKeyFormat, "OKP JWK lacks crv or x");
  if (*jwk.crv != "Ed25519") return fail(Kind::UnsupportedKeyType, "OKP curve " + *jwk.crv);
  auto x = b64(*jwk.x, "x");
  if (!x) return std::unexpected(x.error());
  auto pk = ed25519::PublicKey::from_bytes(*x);
  if (!pk) return fail(Kind::InvalidEddsaKey, pk.error().text());
  auto m = std::make_shared<KeyMaterial>();
  m->family = AlgorithmFamily::Ed;
  m->ed_public = *pk;
  if (want_private) {
    if (!jwk.d) return fail(Kind::MissingPrivateKey, "OKP JWK has no d");
    auto seed = b64_secret(*jwk.d, "d");
    if (!seed) return std::unexpected(seed.error());
    auto key = ed25519::SigningKey::from_seed(seed->bytes());
    if (!key) return fail(Kind::InvalidEddsaKey, "private key must be 32 bytes");
    if (key->public_key() != *pk) return fail(Kind::InvalidEddsaKey, "x does not match d");
    m->ed_signing = *std::move(key);
  }
  return m;
}

std::expected<std::shared_ptr<KeyMaterial>, JoseError> from_jwk(const Jwk& jwk, bool want_private) {
  if (jwk.kty == "EC") return ec_from_jwk(jwk, want_private);
  if (jwk.kty == "RSA") return rsa_from_jwk(jwk, want_private);
  if (jwk.kty == "OKP") return okp_from_jwk(jwk, want_private);
  if (jwk.kty == "oct") {
    if (!jwk.k) return fail(Kind::InvalidKeyFormat, "oct JWK lacks k");
    auto secret = b64_secret(*jwk.k, "k");
    if (!secret) return std::unexpected(secret.error());
    if (secret->empty()) return fail(Kind::EmptyHmacKey);
    auto m = std::make_shared<KeyMaterial>();
    m->family = AlgorithmFamily::Hmac;
    m->secret = *std::move(secret);
    return m;
  }
  return fail(Kind::UnsupportedKeyType, "kty " + jwk.kty);
}

std::expected<std::shared_ptr<KeyMaterial>, JoseError> hmac_key(
    std::span<const std::uint8_t> secret) {
  if (secret.empty()) return fail(Kind::EmptyHmacKey);
  auto m = std::make_shared<KeyMaterial>();
  m->family = AlgorithmFamily::Hmac;
  m->secret = ct::SecretBytes(secret);
  return m;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::expected<Jwk, JoseError> public_jwk_of(const KeyMaterial& m) {
  Jwk jwk;
  switch (m.family) {
    case AlgorithmFamily::Hmac:
      return fail(Kind::UnsupportedKeyType, "HMAC keys are not exported");
    case AlgorithmFamily::Ed:
      jwk.kty = "OKP";
      jwk.crv = "Ed25519";
      jwk.x = encoding::base64url::encode(m.ed_public.bytes);
      return jwk;
    case AlgorithmFamily::Ec: {
      BIGNUM* x = nullptr;
      BIGNUM* y = nullptr;
      if (EVP_PKEY_get_bn_param(m.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
          EVP_PKEY_get_bn_param(m.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
        BN_free(x);
        BN_free(y);
        return fail(Kind::Crypto, "EC public key export failed");
      }
      Bn bx(x), by(y);
      std::vector<std::uint8_t> xb(static_cast<std::size_t>(m.ec_bits / 8)), yb(xb.size());
      BN_bn2binpad(bx.get(), xb.data(), static_cast<int>(xb.size()));
      BN_bn2binpad(by.get(), yb.data(), static_cast<int>(yb.size()));
      jwk.kty = "EC";
      jwk.crv = jwk_curve_of_bits(m.ec_bits);
      jwk.x = encoding::base64url::encode(xb);
      jwk.y = encoding::base64url::encode(yb);
      return jwk;
    }
    case AlgorithmFamily::Rsa: {
      BIGNUM* n = nullptr;
      BIGNUM* e = nullptr;
      if (EVP_PKEY_get_bn_param(m.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
          EVP_PKEY_get_bn_param(m.pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        BN_free(e);
        return fail(Kind::Crypto, "RSA public key export failed");
      }
      Bn bn_n(n), bn_e(e);
      std::vector<std::uint8_t> nb(static_cast<std::size_t>(BN_num_bytes(n))),
          eb(static_cast<std::size_t>(BN_num_bytes(e)));
      BN_bn2bin(n, nb.data());
      BN_bn2bin(e, eb.data());
      jwk.kty = "RSA";
      jwk.n = encoding::base64url::encode(nb);
      jwk.e = encoding::base64url::encode(eb);
      return jwk;
    }
  }
  return fail(Kind::UnsupportedKeyType);
}

// ECDSA in JWS is the fixed-width R || S (RFC 7518 section 3.4); OpenSSL speaks DER.
std::expected<std::vector<std::uint8_t>, JoseError> ecdsa_der_to_raw(
    std::span<const std::uint8_t> der, int bits) {
  const unsigned char* p = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return fail(Kind::Crypto, "ECDSA signature conversion failed");
  const std::size_t half = static_cast<std::size_t>(bits / 8);
  std::vector<std::uint8_t> raw(2 * half);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), static_cast<int>(half)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + half, static_cast<int>(half)) < 0)
    return fail(Kind::Crypto, "ECDSA signature conversion failed");
  return raw;
}

std::optional<std::vector<std::uint8_t>> ecdsa_raw_to_der(std::span<const std::uint8_t> raw,
                                                          int bits) {
  const std::size_t half = static_cast<std::size_t>(bits / 8);
  if (raw.size() != 2 * half) return std::nullopt;
  EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return std::nullopt;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* out = der.data();
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

// Sets up `ctx` for `alg` over an RSA or EC key; PSS uses a salt as long as the digest.
bool digest_init(EVP_MD_CTX* ctx, Algorithm alg, EVP_PKEY* pkey, bool for_signing) {
  EVP_PKEY_CTX* pctx = nullptr;
  int ok = for_signing ? EVP_DigestSignInit(ctx, &pctx, digest_of(alg), nullptr, pkey)
                       : EVP_DigestVerifyInit(ctx, &pctx, digest_of(alg), nullptr, pkey);
  if (ok != 1) return false;
  if (is_pss(alg)) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)
      return false;
  } else if (algorithm_family(alg) == AlgorithmFamily::Rsa) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  return true;
}

std::vector<std::uint8_t> hmac(Algorithm alg, const ct::SecretBytes& key,
                               std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(digest_of(alg), key.bytes().data(), static_cast<int>(key.size()), message.data(),
       message.size(), mac.data(), &len);
  mac.resize(len);
  return mac;
}

using Material = std::expected<std::shared_ptr<KeyMaterial>, JoseError>;

Material private_pem_key(std::string_view pem, AlgorithmFamily family) {
  if (family == AlgorithmFamily::Ed) {
    auto key = ed25519::from_pkcs8_pem(pem);
    if (!key) return fail(Kind::InvalidKeyFormat, key.error().text());
    auto m = std::make_shared<KeyMaterial>();
    m->family = AlgorithmFamily::Ed;
    m->ed_public = key->public_key();
    m->ed_signing = *std::move(key);
    return m;
  }
  auto pkey =
      read_private_pem(pem, family == AlgorithmFamily::Ec ? "EC PRIVATE KEY" : "RSA PRIVATE KEY");
  if (!pkey) return std::unexpected(pkey.error());
  return from_pkey(*std::move(pkey), family);
}

Material ed25519_public_key(std::span<const std::uint8_t> raw) {
  auto pk = ed25519::PublicKey::from_bytes(raw);
  if (!pk) return fail(Kind::InvalidEddsaKey, pk.error().text());
  auto m = std::make_shared<KeyMaterial>();
  m->family = AlgorithmFamily::Ed;
  m->ed_public = *pk;
  return m;
}

Material public_pem_key(std::string_view pem, AlgorithmFamily family) {
  auto pkey = read_public_pem(pem, family == AlgorithmFamily::Rsa);
  if (!pkey) return std::unexpected(pkey.error());
  if (family != AlgorithmFamily::Ed) return from_pkey(*std::move(pkey), family);
  if (!EVP_PKEY_is_a(pkey->get(), "ED25519"))
    return fail(Kind::InvalidKeyFormat, "not an Ed25519 key");
  std::array<std::uint8_t, ed25519::kPublicKeyLen> raw{};
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey->get(), raw.data(), &len) != 1 || len != raw.size())
    return fail(Kind::InvalidEddsaKey, "public key export failed");
  return ed25519_public_key(raw);
}

// A PEM key text of `alg`'s family; for HMAC the text's bytes are the secret.
Material pem_key(Algorithm alg, std::string_view text, bool want_private) {
  const auto family = algorithm_family(alg);
  if (family == AlgorithmFamily::Hmac) return hmac_key(bytes_of(text));
  return want_private ? private_pem_key(text, family) : public_pem_key(text, family);
}

}  // namespace

namespace detail {

// Builds the public key types from material; their constructors are private.
struct KeyAccess {
  template <class Key>
  static std::expected<Key, JoseError> wrap(Material m) {
    if (!m) return std::unexpected(m.error());
    return Key(*std::move(m));
  }
};

}  // namespace detail

using detail::KeyAccess;

// ---- EncodingKey ----------------------------------------------------------------------------

std::expected<EncodingKey, JoseError> EncodingKey::from_secret(
    std::span<const std::uint8_t> secret) {
  return KeyAccess::wrap<EncodingKey>(hmac_key(secret));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_secret(std::string_view secret) {
  return from_secret(bytes_of(secret));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_ec_pem(std::string_view pem) {
  return KeyAccess::wrap<EncodingKey>(private_pem_key(pem, AlgorithmFamily::Ec));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_rsa_pem(std::string_view pem) {
  return KeyAccess::wrap<EncodingKey>(private_pem_key(pem, AlgorithmFamily::Rsa));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_ed_pem(std::string_view pem) {
  return KeyAccess::wrap<EncodingKey>(private_pem_key(pem, AlgorithmFamily::Ed));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_pem(Algorithm alg, std::string_view text) {
  return KeyAccess::wrap<EncodingKey>(pem_key(alg, text, /*want_private=*/true));
}

std::expected<EncodingKey, JoseError> EncodingKey::from_jwk(const Jwk& jwk) {
  return KeyAccess::wrap<EncodingKey>(jose::from_jwk(jwk, /*want_private=*/true));
}

AlgorithmFamily EncodingKey::family() const {
  return m_->family;
}

std::expected<Jwk, JoseError> EncodingKey::public_jwk() const {
  return public_jwk_of(*m_);
}

std::expected<std::vector<std::uint8_t>, JoseError> EncodingKey::sign(
    Algorithm alg, std::span<const std::uint8_t> message) const {
  if (auto ok = check_key_for(*m_, alg); !ok) return std::unexpected(ok.error());
  switch (m_->family) {
    case AlgorithmFamily::Hmac:
      return hmac(alg, m_->secret, message);
    case AlgorithmFamily::Ed: {
      auto sig = m_->ed_signing->sign(message);
      if (!sig) return fail(Kind::Crypto, sig.error().text());
      return std::vector<std::uint8_t>(sig->begin(), sig->end());
    }
    case AlgorithmFamily::Ec:
    case AlgorithmFamily::Rsa: {
      MdCtx ctx(EVP_MD_CTX_new());
      std::size_t len = 0;
      if (!ctx || !digest_init(ctx.get(), alg, m_->pkey.get(), true) ||
          EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
        return fail(Kind::Crypto, "signing failed");
      std::vector<std::uint8_t> sig(len);
      if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
        return fail(Kind::Crypto, "signing failed");
      sig.resize(len);
      if (m_->family == AlgorithmFamily::Ec) return ecdsa_der_to_raw(sig, m_->ec_bits);
      return sig;
    }
  }
  return fail(Kind::InvalidAlgorithm);
}

std::ostream& operator<<(std::ostream& os, const EncodingKey&) {
  return os << "<redacted>";
}

// ---- DecodingKey ----------------------------------------------------------------------------

std::expected<DecodingKey, JoseError> DecodingKey::from_secret(
    std::span<const std::uint8_t> secret) {
  return KeyAccess::wrap<DecodingKey>(hmac_key(secret));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_secret(std::string_view secret) {
  return from_secret(bytes_of(secret));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_ec_pem(std::string_view pem) {
  return KeyAccess::wrap<DecodingKey>(public_pem_key(pem, AlgorithmFamily::Ec));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_rsa_pem(std::string_view pem) {
  return KeyAccess::wrap<DecodingKey>(public_pem_key(pem, AlgorithmFamily::Rsa));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_ed_pem(std::string_view pem) {
  return KeyAccess::wrap<DecodingKey>(public_pem_key(pem, AlgorithmFamily::Ed));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_pem(Algorithm alg, std::string_view text) {
  return KeyAccess::wrap<DecodingKey>(pem_key(alg, text, /*want_private=*/false));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_ed25519(std::span<const std::uint8_t> key) {
  return KeyAccess::wrap<DecodingKey>(ed25519_public_key(key));
}

std::expected<DecodingKey, JoseError> DecodingKey::from_jwk(const Jwk& jwk) {
  return KeyAccess::wrap<DecodingKey>(jose::from_jwk(jwk, /*want_private=*/false));
}

AlgorithmFamily DecodingKey::family() const {
  return m_->family;
}

std::expected<Jwk, JoseError> DecodingKey::to_jwk() const {
  return public_jwk_of(*m_);
}

std::expected<void, JoseError> DecodingKey::verify(Algorithm alg,
                                                   std::span<const std::uint8_t> message,
                                                   std::span<const std::uint8_t> signature) const {
  if (auto ok = check_key_for(*m_, alg); !ok) return ok;
  switch (m_->family) {
    case AlgorithmFamily::Hmac: {
      auto mac = hmac(alg, m_->secret, message);
      if (!ct::ct_equal(mac, signature)) return fail(Kind::InvalidSignature);
      return {};
    }
    case AlgorithmFamily::Ed:
      if (!ed25519::verify(m_->ed_public, message, signature)) return fail(Kind::InvalidSignature);
      return {};
    case AlgorithmFamily::Ec:
    case AlgorithmFamily::Rsa: {
      std::vector<std::uint8_t> der;
      std::span<const std::uint8_t> sig = signature;
      if (m_->family == AlgorithmFamily::Ec) {
        auto converted = ecdsa_raw_to_der(signature, m_->ec_bits);
        if (!converted) return fail(Kind::InvalidSignature);
        der = *std::move(converted);
        sig = der;
      }
      MdCtx ctx(EVP_MD_CTX_new());
      if (!ctx || !digest_init(ctx.get(), alg, m_->pkey.get(), false))
        return fail(Kind::Crypto, "verification set-up failed");
      if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) != 1)
        return fail(Kind::InvalidSignature);
      return {};
    }
  }
  return fail(Kind::InvalidAlgorithm);
}

}  // namespace parlanx::crypto::jose
