// ECDSA P-256 signatures of cipher suite 2 in their DER form: what we write is DER the library
// reads back byte for byte and accepts, and every altered form of a signature is accepted or
// refused exactly as the library's own check (DER decoding, re-encoding, ECDSA) decides.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ct/openssl.h"
#include "crypto/mls/cipher_suite.h"

namespace parlanx::crypto::mls {
namespace {
// A namespace of its own: the tests of this folder build together, one source of many files.
namespace p256_der {

constexpr std::string_view kLabel = "Label";

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The message SignWithLabel signs: SignContent { "MLS 1.0 " + label; content }.
Bytes signed_message(ByteView content) {
  Writer w;
  w.opaque("MLS 1.0 " + std::string(kLabel));
  w.opaque(content);
  return w.take();
}

// The library's own verdict on `sig` over `content` under the SEC1 key `pub`.
bool library_accepts(ByteView pub, ByteView content, ByteView sig) {
  auto key = p256_verification_key(pub);
  if (!key) return false;
  const Bytes message = signed_message(content);
  ct::MdCtx md(EVP_MD_CTX_new());
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// A DER signature taken apart: the contents of its two INTEGERs.
struct DerParts {
  Bytes r, s;
};

DerParts split(const Bytes& sig) {
  EXPECT_EQ(sig[0], 0x30);
  const std::size_t r_len = sig[3];
  DerParts p;
  p.r.assign(sig.begin() + 4, sig.begin() + 4 + static_cast<long>(r_len));
  const std::size_t s_at = 4 + r_len;
  p.s.assign(sig.begin() + static_cast<long>(s_at) + 2, sig.end());
  return p;
}

Bytes integer(const Bytes& v) {
  Bytes out{0x02, static_cast<std::uint8_t>(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

Bytes sequence(const Bytes& body) {
  Bytes out{0x30, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes join(const Bytes& a, const Bytes& c) {
  Bytes out = a;
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// n - v for the contents of a DER INTEGER, as the contents of a DER INTEGER.
Bytes order_minus(const Bytes& v) {
  ct::Bn n(BN_new()), x(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
  std::unique_ptr<EC_GROUP, ct::FreeWith<EC_GROUP_free>> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  EXPECT_TRUE(n && x && group);
  EXPECT_EQ(BN_copy(n.get(), EC_GROUP_get0_order(group.get())) != nullptr, true);
  EXPECT_EQ(BN_sub(n.get(), n.get(), x.get()), 1);
  Bytes out(33);
  EXPECT_EQ(BN_bn2binpad(n.get(), out.data(), 33), 33);
  std::size_t skip = 0;
  while (skip + 1 < out.size() && out[skip] == 0 && (out[skip + 1] & 0x80) == 0) ++skip;
  return Bytes(out.begin() + static_cast<long>(skip), out.end());
}

// Every signature we make is DER that the library decodes and encodes again to the same bytes,
// and that it accepts; among enough of them are integers shortened by leading zero bytes and
// integers that need a zero byte before a high bit, so both ways of writing one are checked.
TEST(MlsP256Signature, OursAreDerTheLibraryAccepts) {
  auto cs = CipherSuite::get(2);
  auto key = SignaturePrivateKey::generate(SignatureScheme::EcdsaP256Sha256);
  ASSERT_TRUE(cs && key);
  bool saw_short = false, saw_padded = false;
  for (int i = 0; i < 5000 && !(saw_short && saw_padded); ++i) {
    const Bytes content = text("message " + std::to_string(i));
    auto sig = cs->sign_with_label(*key, kLabel, content);
    ASSERT_TRUE(sig.has_value());
    SCOPED_TRACE(::testing::PrintToString(*sig));
    const unsigned char* p = sig->data();
    ct::EcdsaSig parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig->size())));
    ASSERT_TRUE(parsed);
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(parsed.get(), &der);
    ASSERT_GT(der_len, 0);
    const Bytes again(der, der + der_len);
    OPENSSL_free(der);
    EXPECT_EQ(again, *sig);
    EXPECT_TRUE(library_accepts(key->public_key(), content, *sig));
    EXPECT_TRUE(cs->verify_with_label(key->public_key(), kLabel, content, *sig).has_value());
    const DerParts parts = split(*sig);
    for (const Bytes* v : {&parts.r, &parts.s}) {
      saw_short = saw_short || v->size() < 32;
      saw_padded = saw_padded || v->size() == 33;
    }
  }
  EXPECT_TRUE(saw_short);
  EXPECT_TRUE(saw_padded);
}

// Altered forms of one valid signature: our check and the library's agree on each, and each
// has the verdict the table gives.
TEST(MlsP256Signature, AlteredFormsAreJudgedAsTheLibraryJudgesThem) {
  auto cs = CipherSuite::get(2);
  auto key = SignaturePrivateKey::generate(SignatureScheme::EcdsaP256Sha256);
  ASSERT_TRUE(cs && key);
  const Bytes content = text("content");
  // A signature whose r needs a zero byte before its high bit and whose s does not (a quarter
  // of them), so that the cases below can drop the one and add one to the other.
  Bytes sig;
  auto wanted = [](const Bytes& s) {
    return !s.empty() && split(s).r.size() == 33 && split(s).s.size() <= 32;
  };
  for (int i = 0; i < 400 && !wanted(sig); ++i) {
    auto s = cs->sign_with_label(*key, kLabel, content);
    ASSERT_TRUE(s.has_value());
    sig = *s;
  }
  ASSERT_TRUE(wanted(sig));
  const DerParts p = split(sig);
  const Bytes r_bare(p.r.begin() + 1, p.r.end());  // the high-bit byte first: negative in DER

  Bytes long_form{0x30, 0x81, static_cast<std::uint8_t>(sig.size() - 2)};
  long_form.insert(long_form.end(), sig.begin() + 2, sig.end());
  Bytes raw(64, 0);  // r || s, the fixed-width form some other protocols use
  std::copy(p.r.end() - 32, p.r.end(), raw.begin());
  std::copy(p.s.end() - std::min<long>(32, static_cast<long>(p.s.size())), p.s.end(),
            raw.end() - std::min<long>(32, static_cast<long>(p.s.size())));

  const struct {
    const char* name;
    Bytes sig;
    bool accepted;
  } kCases[] = {
      {"as made", sig, true},
      {"s replaced by n - s", sequence(join(integer(p.r), integer(order_minus(p.s)))), true},
      // A zero byte before the fewest bytes of a positive number is one DER does not allow.
      {"s with a zero byte too many", sequence(join(integer(p.r), integer(join(Bytes{0}, p.s)))),
       false},
      {"r without its zero byte (negative)", sequence(join(integer(r_bare), integer(p.s))), false},
      {"r and s swapped", sequence(join(integer(p.s), integer(p.r))), false},
      {"r zero", sequence(join(integer(Bytes{0}), integer(p.s))), false},
      {"r empty", sequence(join(integer(Bytes{}), integer(p.s))), false},
      {"r replaced by n - r", sequence(join(integer(order_minus(p.r)), integer(p.s))), false},
      {"r of 33 bytes above 2^256",
       sequence(join(integer(join(Bytes{0x01}, r_bare)), integer(p.s))), false},
      {"sequence length in long form", long_form, false},
      {"a byte after the sequence", join(sig, Bytes{0x00}), false},
      {"a byte inside the sequence after s",
       sequence(join(join(integer(p.r), integer(p.s)), Bytes{0x00})), false},
      {"last byte cut", Bytes(sig.begin(), sig.end() - 1), false},
      {"set instead of sequence", join(Bytes{0x31}, Bytes(sig.begin() + 1, sig.end())), false},
      {"r as a bit string", sequence(join(join(Bytes{0x03, 33}, p.r), integer(p.s))), false},
      {"only r", sequence(integer(p.r)), false},
      {"empty", Bytes{}, false},
      {"r || s without DER", raw, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool ours = cs->verify_with_label(key->public_key(), kLabel, content, c.sig).has_value();
    EXPECT_EQ(ours, library_accepts(key->public_key(), content, c.sig));
    EXPECT_EQ(ours, c.accepted);
  }
}

}  // namespace p256_der
}  // namespace
}  // namespace parlanx::crypto::mls
