#include "crypto/ed25519/point.h"

#include <openssl/bn.h>

#include <array>
#include <memory>
#include <optional>

#include "crypto/ct/openssl.h"

namespace parlanx::crypto::ed25519 {
namespace {

using ct::Bn;
using ct::BnCtx;

Bn bn() {
  return Bn(BN_new());
}

Bn bn_le(std::span<const std::uint8_t> bytes) {
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

Bn bn_dec(const char* dec) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, dec);
  return Bn(b);
}

// The curve's constants, computed once: p = 2^255 - 19, d = -121665/121666, sqrt(-1) =
// 2^((p-1)/4), the exponent (p-5)/8 of the square-root formula, and the group order L.
struct Constants {
  Bn p, d, sqrt_m1, sqrt_exp, order;
};

const Constants& constants() {
  static const Constants c = [] {
    BnCtx ctx(BN_CTX_new());
    Constants k{bn(), bn(), bn(), bn(), bn()};
    Bn two = bn(), e = bn();
    BN_set_word(two.get(), 2);
    BN_set_word(e.get(), 255);
    BN_exp(k.p.get(), two.get(), e.get(), ctx.get());
    BN_sub_word(k.p.get(), 19);
    Bn num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    BN_sub(num.get(), k.p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), k.p.get(), ctx.get());
    BN_mod_mul(k.d.get(), num.get(), den.get(), k.p.get(), ctx.get());
    Bn q = bn();
    BN_copy(q.get(), k.p.get());
    BN_sub_word(q.get(), 1);
    BN_rshift(q.get(), q.get(), 2);
    BN_mod_exp(k.sqrt_m1.get(), two.get(), q.get(), k.p.get(), ctx.get());
    BN_copy(k.sqrt_exp.get(), k.p.get());
    BN_sub_word(k.sqrt_exp.get(), 5);
    BN_rshift(k.sqrt_exp.get(), k.sqrt_exp.get(), 3);
    k.order =
        bn_dec("7237005577332262213973186563042994240857116359379907606001950938285454250989");
    return k;
  }();
  return c;
}

// Field arithmetic modulo p over OpenSSL's big numbers: the inputs here are public and few, so
// clarity wins over speed.
class Field {
 public:
  Field() : ctx_(BN_CTX_new()), c_(constants()) {}

  const BIGNUM* p() const { return c_.p.get(); }
  Bn mul(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    BN_mod_mul(r.get(), a, b, p(), ctx_.get());
    return r;
  }
  Bn add(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    BN_mod_add(r.get(), a, b, p(), ctx_.get());
    return r;
  }
  Bn sub(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    BN_mod_sub(r.get(), a, b, p(), ctx_.get());
    return r;
  }
  Bn neg(const BIGNUM* a) { return sub(zero().get(), a); }
  Bn pow(const BIGNUM* a, const BIGNUM* e) {
    Bn r = bn();
    BN_mod_exp(r.get(), a, e, p(), ctx_.get());
    return r;
  }
  Bn inv(const BIGNUM* a) {
    Bn r = bn();
    BN_mod_inverse(r.get(), a, p(), ctx_.get());
    return r;
  }
  Bn word(unsigned long w) {
    Bn r = bn();
    BN_set_word(r.get(), w);
    return r;
  }
  Bn zero() { return word(0); }
  const BIGNUM* d() const { return c_.d.get(); }
  const BIGNUM* sqrt_m1() const { return c_.sqrt_m1.get(); }
  const BIGNUM* sqrt_exp() const { return c_.sqrt_exp.get(); }

 private:
  BnCtx ctx_;
  const Constants& c_;
};

struct Affine {
  Bn x, y;
};

// RFC 8032 section 5.1.3.
std::optional<Affine> decode(Field& f, std::span<const std::uint8_t, kPointLen> enc) {
  std::array<std::uint8_t, kPointLen> ybytes;
  std::copy(enc.begin(), enc.end(), ybytes.begin());
  const bool sign = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7f;
  Bn y = bn_le(ybytes);
  if (BN_cmp(y.get(), f.p()) >= 0) return std::nullopt;

  Bn one = f.word(1);
  Bn y2 = f.mul(y.get(), y.get());
  Bn u = f.sub(y2.get(), one.get());
  Bn v = f.add(f.mul(f.d(), y2.get()).get(), one.get());
  Bn v3 = f.mul(f.mul(v.get(), v.get()).get(), v.get());
  Bn v7 = f.mul(f.mul(v3.get(), v3.get()).get(), v.get());
  Bn x = f.mul(f.mul(u.get(), v3.get()).get(),
               f.pow(f.mul(u.get(), v7.get()).get(), f.sqrt_exp()).get());

  Bn vx2 = f.mul(v.get(), f.mul(x.get(), x.get()).get());
  if (BN_cmp(vx2.get(), u.get()) != 0) {
    Bn neg_u = f.neg(u.get());
    if (BN_cmp(vx2.get(), neg_u.get()) != 0) return std::nullopt;
    x = f.mul(x.get(), f.sqrt_m1());
  }
  if (BN_is_zero(x.get()) && sign) return std::nullopt;
  if ((BN_is_odd(x.get()) != 0) != sign) x = f.neg(x.get());
  return Affine{std::move(x), std::move(y)};
}

// Doubling with the complete twisted Edwards addition law for a = -1:
// x3 = 2xy / (1 + d x^2 y^2), y3 = (y^2 + x^2) / (1 - d x^2 y^2).
Affine twice(Field& f, const Affine& pt) {
  Bn one = f.word(1);
  Bn xx = f.mul(pt.x.get(), pt.x.get());
  Bn yy = f.mul(pt.y.get(), pt.y.get());
  Bn dxxyy = f.mul(f.d(), f.mul(xx.get(), yy.get()).get());
  Bn xy = f.mul(pt.x.get(), pt.y.get());
  Bn x3 = f.mul(f.add(xy.get(), xy.get()).get(), f.inv(f.add(one.get(), dxxyy.get()).get()).get());
  Bn y3 = f.mul(f.add(yy.get(), xx.get()).get(), f.inv(f.sub(one.get(), dxxyy.get()).get()).get());
  return Affine{std::move(x3), std::move(y3)};
}

}  // namespace

bool decompresses(std::span<const std::uint8_t, kPointLen> encoding) {
  Field f;
  return decode(f, encoding).has_value();
}

bool has_small_order(std::span<const std::uint8_t, kPointLen> encoding) {
  Field f;
  auto pt = decode(f, encoding);
  if (!pt) return false;
  Affine q = twice(f, twice(f, twice(f, *pt)));
  return BN_is_zero(q.x.get()) && BN_is_one(q.y.get());
}

bool scalar_is_canonical(std::span<const std::uint8_t, kScalarLen> scalar) {
  // L = 2^252 + 27742317777372353535851937790883648493
  Bn s = bn_le(scalar);
  return BN_cmp(s.get(), constants().order.get()) < 0;
}

}  // namespace parlanx::crypto::ed25519
