// Key material from PEM texts, JWKs and raw bytes, and the public JWK of a key.
#include "crypto/jose/key_material.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>

#include "crypto/ed25519/pkcs8.h"
#include "crypto/encoding/base64.h"

namespace parlanx::crypto::jose::detail {

// The result converts to any std::expected whose error is a JoseError, so functions with different
// value types can all return it directly.
std::unexpected<JoseError> fail(JoseError::Kind kind, std::string detail) {
  // OpenSSL leaves its reasons on a thread-local queue; they are not ours to report, and a
  // stale entry would confuse the next caller on this thread.
  ERR_clear_error();
  return std::unexpected(JoseError{kind, std::move(detail)});
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

namespace {

using Kind = JoseError::Kind;

using ct::Bio;
using ct::Bn;
using ct::DecoderCtx;
using ct::ParamBld;
using ct::Params;
using ct::Pkey;
using ct::PkeyCtx;
using ct::X509Ptr;

// Never prompt for a passphrase: an encrypted key simply fails to load.
int no_passphrase(char*, int, int, void*) {
  // A null callback would make OpenSSL fall back to its own, which asks at the terminal and could
  // block the process. A return of -1 tells it that no passphrase is available.
  return -1;
}

// The BIO reads the caller's memory in place without copying, so the text must outlive it. The
// length is given explicitly, so no terminating zero is needed.
Bio mem_bio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Whether `pem` holds a block labelled `label`. OpenSSL's readers skip blocks of other labels
// (such as the "EC PARAMETERS" block that some tools write before an EC key).
bool has_pem_block(std::string_view pem, std::string_view label) {
  // The dashes on both sides make the label match exactly: a search for "PUBLIC KEY" does not find
  // "-----BEGIN RSA PUBLIC KEY-----", nor does "PRIVATE KEY" find an "ENCRYPTED PRIVATE KEY"
  // block.
  std::string begin = "-----BEGIN ";
  begin += label;
  begin += "-----";
  return pem.find(begin) != std::string_view::npos;
}

// OpenSSL calls P-256 "prime256v1", while a JWK says "P-256", hence the two functions. Any size
// other than 384 maps to P-256, so callers must already have limited the size to 256 or 384.
const char* ec_group_of_bits(int bits) {
  return bits == 384 ? "secp384r1" : "prime256v1";
}
const char* jwk_curve_of_bits(int bits) {
  return bits == 384 ? "P-384" : "P-256";
}

// Classifies an EVP_PKEY read from PEM or built from a JWK; refuses key types and curves that
// no JWS algorithm here uses.
Material from_pkey(Pkey pkey, AlgorithmFamily want) {
  auto m = std::make_shared<KeyMaterial>();
  m->family = want;
  // Only EC and RSA keys come through here. Ed25519 keys are held in ed_public and ed_signing
  // instead of an EVP_PKEY and are built elsewhere.
  if (want == AlgorithmFamily::Ec) {
    if (!EVP_PKEY_is_a(pkey.get(), "EC")) return fail(Kind::InvalidKeyFormat, "not an EC key");
    char group[64] = {};
    std::size_t len = 0;
    // A key that spells out its curve parameters instead of naming a curve has no group name to
    // return and is refused here.
    if (EVP_PKEY_get_group_name(pkey.get(), group, sizeof group, &len) != 1)
      return fail(Kind::InvalidEcdsaKey, "EC key without a named curve");
    std::string_view g(group, len);
    if (g == "prime256v1" || g == "P-256") {
      // The size recorded here later sets the coordinate width in public_jwk_of: 256 gives 32
      // bytes, 384 gives 48.
      m->ec_bits = 256;
    } else if (g == "secp384r1" || g == "P-384") {
      m->ec_bits = 384;
    } else {
      return fail(Kind::InvalidEcdsaKey, "unsupported curve " + std::string(g));
    }
  } else if (want == AlgorithmFamily::Rsa) {
    // OpenSSL treats RSA-PSS as a key type of its own, so a key restricted to PSS does not count
    // as "RSA" and is refused.
    if (!EVP_PKEY_is_a(pkey.get(), "RSA")) return fail(Kind::InvalidKeyFormat, "not an RSA key");
  }
  m->pkey = std::move(pkey);
  return m;
}

std::expected<Pkey, JoseError> read_private_pem(std::string_view pem,
                                                std::string_view rsa_or_ec_label) {
  // The label test turns away a traditional key of the other family, such as an "EC PRIVATE KEY"
  // block when RSA is wanted, and encrypted PKCS#8. A plain "PRIVATE KEY" block does not name its
  // type in the label, so from_pkey has to check that afterwards.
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
  // The order decides when a text holds several blocks: a "PUBLIC KEY" block wins over a
  // certificate, and the reader skips to the first block it understands.
  if (has_pem_block(pem, "PUBLIC KEY")) {
    pkey.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr));
  } else if (has_pem_block(pem, "CERTIFICATE")) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    // X509_get_pubkey returns a reference of its own, so the key outlives the certificate, which
    // is freed at the end of this branch. Only the key is taken; dates, names and chain play no
    // part.
    if (cert) pkey.reset(X509_get_pubkey(cert.get()));
  } else if (allow_pkcs1_rsa && has_pem_block(pem, "RSA PUBLIC KEY")) {
    EVP_PKEY* out = nullptr;
    // A PKCS#1 block holds just the modulus and exponent, with no algorithm identifier, so the
    // decoder is told the RSA type and the "type-specific" structure.
    DecoderCtx dctx(OSSL_DECODER_CTX_new_for_pkey(&out, "PEM", "type-specific", "RSA",
                                                  EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    // The decoder advances the pointer and reduces the length as it reads, so it gets local
    // copies.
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
  // The decoder returns an ordinary vector, which is wiped as soon as the SecretBytes has been
  // built from it. Wiping first would leave a key of zeros. The error text leaves out the
  // decoder's own description, unlike b64 for public members.
  auto bytes = encoding::base64url::decode(text.view());
  if (!bytes) return fail(Kind::Base64, std::string("JWK member ") + member + " is not base64url");
  ct::SecretBytes out(*bytes);
  ct::secure_wipe(bytes->data(), bytes->size());
  return out;
}

// Reads the bytes as an unsigned big-endian number, so leading zeros do not change it: 01 00 01
// becomes 65536 + 1 = 65537.
Bn bn_from(std::span<const std::uint8_t> be) {
  return Bn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
}

// Builds a key from the collected parameters and then checks it, since loading them does not by
// itself prove that they fit together. The kind argument is the caller's error for bad parameters;
// a failure to set up the check is reported as Crypto.
std::expected<Pkey, JoseError> pkey_from_params(const char* type, OSSL_PARAM_BLD* bld,
                                                int selection, Kind kind) {
  // The builder holds pointers to the pushed numbers and octet strings until this call copies them
  // out, so callers must keep those alive up to here.
  Params params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1)
    return fail(kind, "key parameters refused");
  // Ownership is taken before the checks, so the early returns below free the key.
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

Material ec_from_jwk(const Jwk& jwk, bool want_private) {
  // parse_jwk already insists on these members, but a Jwk can also be filled in directly, so they
  // are tested again before being dereferenced.
  if (!jwk.crv || !jwk.x || !jwk.y) return fail(Kind::InvalidKeyFormat, "EC JWK lacks crv, x or y");
  int bits = 0;
  if (*jwk.crv == "P-256") {
    bits = 256;
  } else if (*jwk.crv == "P-384") {
    bits = 384;
  } else {
    return fail(Kind::UnsupportedKeyType, "EC curve " + *jwk.crv);
  }
  // P-256 gives 256 / 8 = 32 bytes, P-384 gives 48.
  const std::size_t coord_len = static_cast<std::size_t>(bits / 8);
  auto x = b64(*jwk.x, "x");
  if (!x) return std::unexpected(x.error());
  auto y = b64(*jwk.y, "y");
  if (!y) return std::unexpected(y.error());
  // Coordinates are fixed width, with leading zeros kept. Without this test an x of 31 bytes and a
  // y of 33 would join to the right total with the boundary in the wrong place.
  if (x->size() != coord_len || y->size() != coord_len)
    return fail(Kind::InvalidEcdsaKey, "EC coordinates have the wrong length");
  // 0x04 marks an uncompressed point, followed by x and then y: 1 + 32 + 32 = 65 bytes for P-256,
  // 97 for P-384.
  std::vector<std::uint8_t> point = {0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());

  ParamBld bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, ec_group_of_bits(bits), 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // Declared outside the branch because the builder keeps a pointer to the number until
  // pkey_from_params has run.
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
  // Asking for a key pair also selects the pairwise check, so a d that does not produce the point
  // (x, y) is refused.
  auto pkey =
      pkey_from_params("EC", bld.get(), want_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                       Kind::InvalidEcdsaKey);
  if (!pkey) return std::unexpected(pkey.error());
  return from_pkey(*std::move(pkey), AlgorithmFamily::Ec);
}

Material rsa_from_jwk(const Jwk& jwk, bool want_private) {
  if (!jwk.n || !jwk.e) return fail(Kind::InvalidKeyFormat, "RSA JWK lacks n or e");
  auto n = b64(*jwk.n, "n");
  if (!n) return std::unexpected(n.error());
  auto e = b64(*jwk.e, "e");
  if (!e) return std::unexpected(e.error());
  // A member can be present and still decode to no bytes, which bn_from would turn into the number
  // zero.
  if (n->empty() || e->empty()) return fail(Kind::InvalidRsaKey, "empty RSA modulus or exponent");
  Bn bn_n = bn_from(*n), bn_e = bn_from(*e);
  ParamBld bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  // Keeps the private numbers alive until pkey_from_params has read them. When the vector grows,
  // only the owning handles move; the numbers the builder points to stay where they are.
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
    // The CRT values are used all together or not at all. With p and q but no dp, for example, the
    // key is built from n, e and d alone, and the incomplete members are skipped without being
    // decoded.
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

// Ed25519 keys do not go through OpenSSL here: the ed25519 types parse x and d, and the material
// carries no EVP_PKEY.
Material okp_from_jwk(const Jwk& jwk, bool want_private) {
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
    // The public key derived from the seed must equal the stated x. Otherwise the material would
    // export a public key that cannot verify its own signatures.
    if (key->public_key() != *pk) return fail(Kind::InvalidEddsaKey, "x does not match d");
    m->ed_signing = *std::move(key);
  }
  return m;
}

}  // namespace

// Picks the builder by key type. For oct, want_private makes no difference, since one secret both
// signs and verifies.
Material from_jwk(const Jwk& jwk, bool want_private) {
  if (jwk.kty == "EC") return ec_from_jwk(jwk, want_private);
  if (jwk.kty == "RSA") return rsa_from_jwk(jwk, want_private);
  if (jwk.kty == "OKP") return okp_from_jwk(jwk, want_private);
  if (jwk.kty == "oct") {
    if (!jwk.k) return fail(Kind::InvalidKeyFormat, "oct JWK lacks k");
    auto secret = b64_secret(*jwk.k, "k");
    if (!secret) return std::unexpected(secret.error());
    // A "k" that is present but decodes to nothing gets the same refusal as an empty raw secret in
    // hmac_key.
    if (secret->empty()) return fail(Kind::EmptyHmacKey);
    auto m = std::make_shared<KeyMaterial>();
    m->family = AlgorithmFamily::Hmac;
    m->secret = *std::move(secret);
    return m;
  }
  return fail(Kind::UnsupportedKeyType, "kty " + jwk.kty);
}

Material hmac_key(std::span<const std::uint8_t> secret) {
  if (secret.empty()) return fail(Kind::EmptyHmacKey);
  auto m = std::make_shared<KeyMaterial>();
  m->family = AlgorithmFamily::Hmac;
  m->secret = ct::SecretBytes(secret);
  return m;
}

// Fills in only the key type and public parameters; kid, use, alg and key_ops stay unset for the
// caller to add. HMAC material has no public half, so it is refused.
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
      const bool got = EVP_PKEY_get_bn_param(m.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                       EVP_PKEY_get_bn_param(m.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
      // Ownership is taken before the result is tested, so if x was fetched and y was not, x is
      // still freed.
      Bn bx(x), by(y);
      if (!got) return fail(Kind::Crypto, "EC public key export failed");
      // Coordinates are padded on the left to the full width: a P-256 x that fits in 31 bytes is
      // written as 32 with a leading zero. ec_from_jwk refuses any other length, so the export can
      // be read back.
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
      const bool got = EVP_PKEY_get_bn_param(m.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                       EVP_PKEY_get_bn_param(m.pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
      Bn bn_n(n), bn_e(e);
      if (!got) return fail(Kind::Crypto, "RSA public key export failed");
      // RSA numbers are written at their shortest length, unlike EC coordinates. An exponent of
      // 65537 takes three bytes, 01 00 01, and encodes as "AQAB".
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
  // Each case above returns, so only a family value without a case gets here.
  return fail(Kind::UnsupportedKeyType);
}

// Ed25519 keys are read by the PKCS#8 parser of the ed25519 code, and the public half is derived
// from the private key. EC and RSA go through OpenSSL, with the family choosing which traditional
// label is accepted beside "PRIVATE KEY".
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
  // The bare PKCS#1 form exists only for RSA, so it is accepted only when that family is wanted.
  auto pkey = read_public_pem(pem, family == AlgorithmFamily::Rsa);
  if (!pkey) return std::unexpected(pkey.error());
  if (family != AlgorithmFamily::Ed) return from_pkey(*std::move(pkey), family);
  if (!EVP_PKEY_is_a(pkey->get(), "ED25519"))
    return fail(Kind::InvalidKeyFormat, "not an Ed25519 key");
  std::array<std::uint8_t, ed25519::kPublicKeyLen> raw{};
  // On input this is the room in the buffer, on output the number of bytes written; a differing
  // count is refused.
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey->get(), raw.data(), &len) != 1 || len != raw.size())
    return fail(Kind::InvalidEddsaKey, "public key export failed");
  // The raw bytes take the same path as a key supplied as bytes, so both forms face the same
  // PublicKey check.
  return ed25519_public_key(raw);
}

// A PEM key text of `alg`'s family; for HMAC the text's bytes are the secret.
Material pem_key(Algorithm alg, std::string_view text, bool want_private) {
  const auto family = algorithm_family(alg);
  // No PEM parsing happens for HMAC, and want_private is ignored. Every byte counts, so "abc" with
  // a trailing newline is a four-byte secret that differs from "abc".
  if (family == AlgorithmFamily::Hmac) return hmac_key(bytes_of(text));
  return want_private ? private_pem_key(text, family) : public_pem_key(text, family);
}

}  // namespace parlanx::crypto::jose::detail
