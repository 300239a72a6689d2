/*
 * Builds ML-KEM-768 in layers: arithmetic modulo q, sampling from SHAKE output, bit packing, a
 * public-key encryption scheme (the pke functions) and the two key classes on top. Encapsulation
 * hashes a 32-byte message with the key's hash into the shared secret and the encryption coins;
 * decapsulation decrypts, derives both again, re-encrypts and compares. That comparison works
 * because pke_encrypt is deterministic in its arguments. The vectors s and t are stored in the NTT
 * domain, the ciphertext parts in the normal domain. Coefficients are signed representatives, so
 * additions must stay within 16 bits until the next reduction.
 */
#include "crypto/mlkem/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <ostream>

#include "crypto/keccak/keccak.h"
#include "crypto/mlkem/internal.h"

namespace parlanx::crypto::mlkem {
namespace {

using internal::kQ;
namespace keccak = parlanx::crypto::keccak;

constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;     // 1152
constexpr std::size_t kCompressedPolyVecBytes = kK * 320;  // 960
constexpr std::size_t kCompressedPolyBytes = 128;
constexpr std::size_t kPrfLen = 128;   // 64 * eta, eta = 2
constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16

// Offsets inside the expanded decapsulation key: s || ek || H(ek) || z.
constexpr std::size_t kDkEkOffset = kPolyVecBytes;
constexpr std::size_t kDkHashOffset = kDkEkOffset + kEncapsulationKeyLen;
constexpr std::size_t kDkZOffset = kDkHashOffset + 32;
// The offsets come to 1152, 2336 and 2368, and z ends at 2400. These checks stop the build if a
// length in the header and the layout here drift apart.
static_assert(kDkZOffset + 32 == kDecapsulationKeyLen);
static_assert(kCompressedPolyVecBytes + kCompressedPolyBytes == kCiphertextLen);
static_assert(kPolyVecBytes + 32 == kEncapsulationKeyLen);

using Poly = std::array<std::int16_t, kN>;
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Clears sizeof(v) bytes of the object itself, so it suits arrays that hold their data inline; a
// type that points to its data would lose its pointer and keep the secret. OPENSSL_cleanse is used
// because a plain memset before the end of a lifetime may be optimised away.
template <class T>
void wipe(T& v) {
  OPENSSL_cleanse(&v, sizeof(v));
}

// ---- Field arithmetic (Montgomery and Barrett, no branches) ----

std::int16_t montgomery_reduce(std::int32_t a) {
  // Chosen so that t * q has the same low 16 bits as a, which makes the shift below exact. The
  // result is a * 2^-16 modulo q, in (-q, q) when |a| < q * 2^15. For a = 1, t is -3327 and (1 +
  // 3327 * 3329) >> 16 gives 169, the inverse of 2^16.
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// Gives a * b * 2^-16 modulo q. With one factor in Montgomery form, as the zetas are, the extra
// power cancels and the plain product remains; a centred zeta keeps the product in range for every
// 16-bit partner.
std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// Gives the representative of `a` in [-(q-1)/2, (q-1)/2].
std::int16_t barrett_reduce(std::int16_t a) {
  // This is 2^26 / q rounded, 20159, so t is a / q rounded to the nearest integer without a
  // division. For a = 3328, t is 1 and the result is -1.
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const auto t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// Maps a representative in (-q, q) to [0, q).
std::uint16_t to_unsigned(std::int16_t a) {
  // The arithmetic shift gives -1 for a negative a and 0 otherwise, so q is added without a
  // branch: -1 becomes 3328 and 5 stays 5.
  return static_cast<std::uint16_t>(a + ((a >> 15) & kQ));
}

// Reverses the low seven bits of i, for example 1 to 64 and 3 to 96, which is the order in which
// the butterflies below use up the powers of zeta.
constexpr int bitrev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^bitrev7(i) in Montgomery form, centred, for zeta = 17, the 256th root of unity.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    std::int64_t v = 1;
    for (int e = 0; e < bitrev7(i); ++e) v = v * 17 % kQ;
    v = v * 65536 % kQ;
    // Centring keeps the entries within 1664 of zero. Entry 0 starts as 65536 mod q = 2285 and
    // becomes -1044.
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}
// Computed at compile time, so the slow power loop costs nothing at run time.
constexpr auto kZetas = make_zetas();

// Forward transform in place, in seven layers that stop at pairs of coefficients, because q has a
// 256th root of unity but no 512th. It uses entries 1 to 127 of kZetas in order.
void ntt(Poly& r) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        // t lies in (-q, q), so a coefficient grows by less than q in each layer. An input below q
        // in size ends below 8q = 26632, which fits 16 bits, and one reduction after the last
        // layer is enough.
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  for (auto& c : r) c = barrett_reduce(c);
}

// Inverse NTT; the result carries a factor 2^16 (Montgomery) that the basemul removed.
void invntt_tomont(Poly& r) {
  constexpr std::int16_t f = 1441;  // mont^2 / 128
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      // Walks the table backwards. Since zeta^128 = -1, the entry met here is the negative of the
      // inverse that is needed, and taking the difference below as upper minus lower cancels that
      // sign.
      const std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = static_cast<std::int16_t>(r[j + len] - t);
        r[j + len] = fqmul(zeta, r[j + len]);
      }
    }
  }
  // Removes the factor 128 gathered over seven layers and brings the outputs into (-q, q).
  for (auto& c : r) c = fqmul(c, f);
}

// Multiplies a[0] + a[1]X by b[0] + b[1]X modulo X^2 - zeta. Both outputs carry a factor 2^-16 and
// are below 2q in size; r must not overlap a or b, since r[0] is written before a[0] and b[0] are
// read.
void basemul(std::int16_t r[2], const std::int16_t a[2], const std::int16_t b[2],
             std::int16_t zeta) {
  r[0] = fqmul(a[1], b[1]);
  r[0] = fqmul(r[0], zeta);
  r[0] = static_cast<std::int16_t>(r[0] + fqmul(a[0], b[0]));
  r[1] = fqmul(a[0], b[1]);
  r[1] = static_cast<std::int16_t>(r[1] + fqmul(a[1], b[0]));
}

void poly_basemul(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN / 4; ++i) {
    // Neighbouring pairs belong to the moduli X^2 - zeta and X^2 + zeta, so one table entry from
    // the upper half serves four coefficients.
    basemul(&r[4 * i], &a[4 * i], &b[4 * i], kZetas[64 + i]);
    basemul(&r[4 * i + 2], &a[4 * i + 2], &b[4 * i + 2],
            static_cast<std::int16_t>(-kZetas[64 + i]));
  }
}

// r = sum a[i] * b[i] in the NTT domain, reduced.
void inner_product(Poly& r, const PolyVec& a, const PolyVec& b) {
  Poly t;
  poly_basemul(r, a[0], b[0]);
  for (int i = 1; i < kK; ++i) {
    poly_basemul(t, a[i], b[i]);
    // Three products below 2q each sum to less than 6q = 19974, so the reduction can wait until
    // after the loop.
    for (int j = 0; j < kN; ++j) r[j] = static_cast<std::int16_t>(r[j] + t[j]);
  }
  for (auto& c : r) c = barrett_reduce(c);
  // In each caller one operand is a secret vector, so the partial products are cleared.
  wipe(t);
}

void poly_tomont(Poly& r) {
  // This is 2^32 mod q = 1353. The reduction inside fqmul takes away 2^16, and the other 2^16
  // cancels the factor that inner_product leaves behind.
  constexpr std::int16_t f = static_cast<std::int16_t>((1ULL << 32) % kQ);
  for (auto& c : r) c = fqmul(c, f);
}

// Adds without reducing. The largest sum made here, in pke_encrypt, is a value below q plus noise
// of at most 2 plus 1665, still well inside 16 bits.
void poly_add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r[i] = static_cast<std::int16_t>(r[i] + a[i]);
}

void poly_reduce(Poly& r) {
  for (auto& c : r) c = barrett_reduce(c);
}

// ---- Sampling ----

// SampleNTT: uniform coefficients by rejection from SHAKE128(rho || i || j). The seed is
// public, so the variable number of rounds leaks nothing.
void sample_ntt(Poly& r, std::span<const std::uint8_t, 32> rho, std::uint8_t i, std::uint8_t j) {
  keccak::Shake128 xof;
  const std::uint8_t idx[2] = {i, j};
  xof.absorb(rho);
  xof.absorb(idx);
  std::array<std::uint8_t, 3 * keccak::kShake128Rate> buf;
  xof.squeeze_blocks(buf);
  std::size_t len = buf.size();
  int ctr = 0;
  for (;;) {
    for (std::size_t pos = 0; pos + 3 <= len && ctr < kN; pos += 3) {
      // Three bytes hold two 12-bit candidates, the low one first: 01 20 03 gives d1 = 1 and d2 =
      // 0x032 = 50. Values from 3329 to 4095 are dropped, since folding them modulo q would favour
      // small coefficients.
      const std::uint16_t d1 = static_cast<std::uint16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xfff);
      const std::uint16_t d2 =
          static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
      if (d1 < kQ) r[ctr++] = static_cast<std::int16_t>(d1);
      // The second test on ctr matters when d1 has just filled the last place; without it d2 would
      // be written past the end of r.
      if (d2 < kQ && ctr < kN) r[ctr++] = static_cast<std::int16_t>(d2);
    }
    if (ctr >= kN) return;
    len = keccak::kShake128Rate;  // 168 is a multiple of 3: no bytes carry over
    xof.squeeze_blocks(std::span(buf).first(len));
  }
}

// Â[i][j] = SampleNTT(rho || j || i); the transpose swaps the two index bytes.
void generate_matrix(Matrix& a, std::span<const std::uint8_t, 32> rho, bool transposed) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) {
      const auto bi = static_cast<std::uint8_t>(i), bj = static_cast<std::uint8_t>(j);
      if (transposed) {
        sample_ntt(a[i][j], rho, bi, bj);
      } else {
        sample_ntt(a[i][j], rho, bj, bi);
      }
    }
}

// SamplePolyCBD with eta = 2 from PRF(sigma, nonce) = SHAKE256(sigma || nonce, 128).
void sample_cbd2(Poly& r, std::span<const std::uint8_t, 32> sigma, std::uint8_t nonce) {
  std::array<std::uint8_t, kPrfLen> buf;
  const std::uint8_t n[1] = {nonce};
  keccak::shake256({sigma, n}, buf);
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = std::uint32_t{buf[4 * i]} | (std::uint32_t{buf[4 * i + 1]} << 8) |
                            (std::uint32_t{buf[4 * i + 2]} << 16) |
                            (std::uint32_t{buf[4 * i + 3]} << 24);
    // Adds neighbouring bits in parallel, leaving a count from 0 to 2 in each two-bit field. The
    // low nibble 0111 gives the fields 2 and 1, so its coefficient is 2 - 1 = 1; the range is -2
    // to 2.
    std::uint32_t d = t & 0x55555555;
    d += (t >> 1) & 0x55555555;
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      r[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
  wipe(buf);
}

// ---- Byte encodings ----

void encode12(std::span<std::uint8_t, kPolyBytes> out, const Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
    // The packing needs values in [0, q), so the input must already lie in (-q, q). The pair
    // 0x123, 0x456 is written as 23 61 45.
    const std::uint16_t t0 = to_unsigned(a[2 * i]);
    const std::uint16_t t1 = to_unsigned(a[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

// Undoes encode12 but accepts the full 12-bit range up to 4095. The test for values of q or more
// is made by ek_is_reduced.
void decode12(Poly& r, std::span<const std::uint8_t, kPolyBytes> in) {
  for (int i = 0; i < kN / 2; ++i) {
    r[2 * i] = static_cast<std::int16_t>((in[3 * i] | (in[3 * i + 1] << 8)) & 0xfff);
    r[2 * i + 1] = static_cast<std::int16_t>(((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4)) & 0xfff);
  }
}

void encode_vec(std::span<std::uint8_t, kPolyVecBytes> out, const PolyVec& v) {
  for (int i = 0; i < kK; ++i) encode12(out.subspan(i * kPolyBytes).first<kPolyBytes>(), v[i]);
}

void decode_vec(PolyVec& v, std::span<const std::uint8_t, kPolyVecBytes> in) {
  for (int i = 0; i < kK; ++i) decode12(v[i], in.subspan(i * kPolyBytes).first<kPolyBytes>());
}

void compress_u(std::span<std::uint8_t, kCompressedPolyVecBytes> out, const PolyVec& u) {
  std::size_t o = 0;
  for (const Poly& p : u) {
    for (int j = 0; j < kN / 4; ++j) {
      std::uint16_t t[4];
      // Four 10-bit values fill five bytes, low bits first, so a polynomial takes 64 * 5 = 320
      // bytes. Rounding to 10 bits loses information, which decryption tolerates as extra noise.
      for (int k = 0; k < 4; ++k) t[k] = internal::compress10(to_unsigned(p[4 * j + k]));
      out[o + 0] = static_cast<std::uint8_t>(t[0]);
      out[o + 1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
      out[o + 2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
      out[o + 3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
      out[o + 4] = static_cast<std::uint8_t>(t[3] >> 2);
      o += 5;
    }
  }
}

void decompress_u(PolyVec& u, std::span<const std::uint8_t, kCompressedPolyVecBytes> in) {
  std::size_t o = 0;
  for (Poly& p : u) {
    for (int j = 0; j < kN / 4; ++j) {
      const std::uint16_t t0 = static_cast<std::uint16_t>(in[o] | (in[o + 1] << 8));
      const std::uint16_t t1 = static_cast<std::uint16_t>((in[o + 1] >> 2) | (in[o + 2] << 6));
      const std::uint16_t t2 = static_cast<std::uint16_t>((in[o + 2] >> 4) | (in[o + 3] << 4));
      const std::uint16_t t3 = static_cast<std::uint16_t>((in[o + 3] >> 6) | (in[o + 4] << 2));
      // The masks cut off the bits of the following value that share a byte with this one.
      p[4 * j + 0] = internal::decompress10(t0 & 0x3ff);
      p[4 * j + 1] = internal::decompress10(t1 & 0x3ff);
      p[4 * j + 2] = internal::decompress10(t2 & 0x3ff);
      p[4 * j + 3] = internal::decompress10(t3 & 0x3ff);
      o += 5;
    }
  }
}

void compress_v(std::span<std::uint8_t, kCompressedPolyBytes> out, const Poly& v) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint8_t t0 = internal::compress4(to_unsigned(v[2 * i]));
    const std::uint8_t t1 = internal::compress4(to_unsigned(v[2 * i + 1]));
    out[i] = static_cast<std::uint8_t>(t0 | (t1 << 4));
  }
}

void decompress_v(Poly& v, std::span<const std::uint8_t, kCompressedPolyBytes> in) {
  for (int i = 0; i < kN / 2; ++i) {
    v[2 * i] = internal::decompress4(in[i] & 15);
    v[2 * i + 1] = internal::decompress4(in[i] >> 4);
  }
}

// Spreads the message over the coefficients, bit 0 of byte 0 first: a 0 bit becomes 0 and a 1 bit
// becomes 1665, about q / 2. The mask is 0 or -1, so no branch depends on the message.
void poly_from_message(Poly& r, std::span<const std::uint8_t, 32> msg) {
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) {
      const auto mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((msg[i] >> j) & 1));
      r[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
}

// Rounds each coefficient to the nearer of 0 and q / 2, modulo q. Values from 833 to 2496 read as
// 1 and the rest as 0, so noise of up to about q / 4 does not change a bit.
void poly_to_message(std::span<std::uint8_t, 32> msg, const Poly& a) {
  for (int i = 0; i < 32; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j)
      byte =
          static_cast<std::uint8_t>(byte | (internal::compress1(to_unsigned(a[8 * i + j])) << j));
    msg[i] = byte;
  }
}

// ---- K-PKE ----

// Key generation from d; writes ek (t || rho) and the encoded secret vector s.
void pke_keygen(std::span<std::uint8_t, kEncapsulationKeyLen> ek,
                std::span<std::uint8_t, kPolyVecBytes> sk, std::span<const std::uint8_t, 32> d) {
  // The module rank is hashed with d, so the same d used with another parameter set gives
  // unrelated keys.
  const std::uint8_t k[1] = {kK};
  auto g = keccak::sha3_512({d, k});
  const std::span<const std::uint8_t, 32> rho(g.data(), 32);
  const std::span<const std::uint8_t, 32> sigma(g.data() + 32, 32);

  Matrix a;
  generate_matrix(a, rho, false);
  PolyVec s, e, t;
  std::uint8_t nonce = 0;
  // The nonces 0 to 2 go to s and 3 to 5 to e. Changing this order would change the key that a
  // given seed produces.
  for (auto& p : s) sample_cbd2(p, sigma, nonce++);
  for (auto& p : e) sample_cbd2(p, sigma, nonce++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  for (int i = 0; i < kK; ++i) {
    // Computes t = A * s + e in the NTT domain. The product has to be brought back by poly_tomont
    // before e is added, because e carries no Montgomery factor.
    inner_product(t[i], a[i], s);
    poly_tomont(t[i]);
    poly_add(t[i], e[i]);
    poly_reduce(t[i]);
  }
  encode_vec(ek.first<kPolyVecBytes>(), t);
  std::memcpy(ek.data() + kPolyVecBytes, rho.data(), 32);
  encode_vec(sk, s);
  wipe(s);
  wipe(e);
  // rho and sigma are views into g, so it can be cleared only after the last use of both.
  wipe(g);
}

// Encrypts the 32-byte message under ek with the coins r.
void pke_encrypt(std::span<std::uint8_t, kCiphertextLen> c,
                 std::span<const std::uint8_t, kEncapsulationKeyLen> ek,
                 std::span<const std::uint8_t, 32> msg, std::span<const std::uint8_t, 32> coins) {
  PolyVec t;
  decode_vec(t, ek.first<kPolyVecBytes>());
  const std::span<const std::uint8_t, 32> rho = ek.subspan<kPolyVecBytes, 32>();
  Matrix at;
  // Rebuilds the matrix of key generation from rho, transposed, so that the terms with A cancel in
  // decryption.
  generate_matrix(at, rho, true);

  PolyVec r, e1, u;
  Poly e2, v, mu;
  std::uint8_t nonce = 0;
  for (auto& p : r) sample_cbd2(p, coins, nonce++);
  for (auto& p : e1) sample_cbd2(p, coins, nonce++);
  // Nonce 6, after 0 to 2 for r and 3 to 5 for e1: no two polynomials may share a nonce under the
  // same coins.
  sample_cbd2(e2, coins, nonce++);
  for (auto& p : r) ntt(p);
  for (int i = 0; i < kK; ++i) inner_product(u[i], at[i], r);
  inner_product(v, t, r);
  // Back to the normal domain before the noise and the message are added, since neither of them
  // has been transformed.
  for (auto& p : u) invntt_tomont(p);
  invntt_tomont(v);
  poly_from_message(mu, msg);
  for (int i = 0; i < kK; ++i) {
    poly_add(u[i], e1[i]);
    poly_reduce(u[i]);
  }
  poly_add(v, e2);
  poly_add(v, mu);
  poly_reduce(v);
  compress_u(c.first<kCompressedPolyVecBytes>(), u);
  compress_v(c.subspan<kCompressedPolyVecBytes, kCompressedPolyBytes>(), v);
  wipe(r);
  wipe(e1);
  wipe(e2);
  wipe(u);
  wipe(v);
  wipe(mu);
}

// Computes v - s * u, which leaves the encoded message plus small noise, and rounds that noise
// away. It reports no failure: a damaged ciphertext simply gives some other message, which
// decapsulate detects by encrypting again.
void pke_decrypt(std::span<std::uint8_t, 32> msg, std::span<const std::uint8_t, kPolyVecBytes> sk,
                 std::span<const std::uint8_t, kCiphertextLen> c) {
  PolyVec u, s;
  Poly v, w;
  decompress_u(u, c.first<kCompressedPolyVecBytes>());
  decompress_v(v, c.subspan<kCompressedPolyVecBytes, kCompressedPolyBytes>());
  decode_vec(s, sk);
  for (auto& p : u) ntt(p);
  inner_product(w, s, u);
  invntt_tomont(w);
  for (int i = 0; i < kN; ++i) w[i] = static_cast<std::int16_t>(v[i] - w[i]);
  poly_reduce(w);
  poly_to_message(msg, w);
  wipe(s);
  wipe(w);
}

// All-ones when the two equally long byte strings are equal, else zero; no branch on contents.
std::uint8_t equal_mask(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  auto diff = static_cast<std::uint32_t>(CRYPTO_memcmp(a.data(), b.data(), a.size()));
  // Keep the optimiser from turning the mask arithmetic back into a branch.
  __asm__("" : "+r"(diff));
  // For a non-zero diff either it or its negation has the top bit set, so the shift gives 1 and
  // the result is 0. For diff = 0 the shift gives 0, and 0 - 1 is cut to 0xff.
  return static_cast<std::uint8_t>(((diff | (0u - diff)) >> 31) - 1u);
}

bool ek_is_reduced(std::span<const std::uint8_t, kEncapsulationKeyLen> ek) {
  PolyVec t;
  decode_vec(t, ek.first<kPolyVecBytes>());
  std::uint32_t bad = 0;
  for (const auto& p : t)
    for (auto c : p) bad |= static_cast<std::uint32_t>(kQ - 1 - c) >> 31;  // c >= q
  return bad == 0;
}

// The error keeps the pointer and not the text, so what must outlive it; the callers here pass
// string literals.
MlKemError bad_length(const char* what, std::size_t expected, std::size_t actual) {
  return MlKemError{MlKemError::BadLength{what, expected, actual}};
}

}  // namespace

// ---- EncapsulationKey ----

std::expected<EncapsulationKey, MlKemError> EncapsulationKey::parse(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kEncapsulationKeyLen)
    return std::unexpected(bad_length("encapsulation key", kEncapsulationKeyLen, bytes.size()));
  EncapsulationKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), kEncapsulationKeyLen);
  if (!ek_is_reduced(key.bytes_))
    return std::unexpected(MlKemError{MlKemError::EncapsulationKeyNotReduced{}});
  // Stored once the checks have passed, so that encapsulation need not hash the 1184 bytes again.
  key.hash_ = keccak::sha3_256({key.bytes_});
  return key;
}

EncapsulationKey::Encapsulation EncapsulationKey::encapsulate_derand(
    std::span<const std::uint8_t, kEncapsulationEntropyLen> m) const {
  // Hashing the key's hash with m ties the secret and the coins to this recipient. The same m and
  // key give the same result, so m must be fresh for every real encapsulation.
  auto g = keccak::sha3_512({m, hash_});  // K || r
  Encapsulation out;
  out.shared_secret = SharedSecret(std::span<const std::uint8_t>(g.data(), kSharedSecretLen));
  pke_encrypt(out.ciphertext, bytes_, m, std::span<const std::uint8_t, 32>(g.data() + 32, 32));
  wipe(g);
  return out;
}

std::expected<EncapsulationKey::Encapsulation, MlKemError> EncapsulationKey::encapsulate() const {
  std::array<std::uint8_t, kEncapsulationEntropyLen> m;
  // RAND_bytes reports success as 1; on anything else no ciphertext is made from the buffer.
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1)
    return std::unexpected(MlKemError{MlKemError::RandomFailed{}});
  auto out = encapsulate_derand(m);
  wipe(m);
  return out;
}

// ---- DecapsulationKey ----

DecapsulationKey::~DecapsulationKey() {
  // Each copy of a key clears its own array when destroyed. The member ek_ is public and is left
  // alone.
  wipe(dk_);
}

std::expected<DecapsulationKey, MlKemError> DecapsulationKey::from_seed(
    std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedLen) return std::unexpected(bad_length("seed", kSeedLen, seed.size()));
  DecapsulationKey key;
  // A view into the expanded key, so that key generation writes the public part straight into its
  // place.
  auto ek = std::span(key.dk_).subspan<kDkEkOffset, kEncapsulationKeyLen>();
  pke_keygen(ek, std::span(key.dk_).first<kPolyVecBytes>(),
             std::span<const std::uint8_t, 32>(seed.data(), 32));
  std::memcpy(key.ek_.bytes_.data(), ek.data(), kEncapsulationKeyLen);
  key.ek_.hash_ = keccak::sha3_256({ek});
  std::memcpy(key.dk_.data() + kDkHashOffset, key.ek_.hash_.data(), 32);
  // The second half of the seed is z. It plays no part in key generation and serves only to derive
  // the secret returned for a rejected ciphertext.
  std::memcpy(key.dk_.data() + kDkZOffset, seed.data() + 32, 32);
  return key;
}

std::expected<DecapsulationKey, MlKemError> DecapsulationKey::generate() {
  std::array<std::uint8_t, kSeedLen> seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    return std::unexpected(MlKemError{MlKemError::RandomFailed{}});
  auto key = from_seed(seed);
  wipe(seed);
  return key;
}

std::expected<DecapsulationKey, MlKemError> DecapsulationKey::parse(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kDecapsulationKeyLen)
    return std::unexpected(bad_length("decapsulation key", kDecapsulationKeyLen, bytes.size()));
  DecapsulationKey key;
  std::memcpy(key.dk_.data(), bytes.data(), kDecapsulationKeyLen);
  auto ek = std::span(key.dk_).subspan<kDkEkOffset, kEncapsulationKeyLen>();
  const auto hash = keccak::sha3_256({ek});
  // The hash check covers a corrupted embedded key as well as a corrupted hash. Neither is
  // secret-dependent in a way that matters: both are public parts of the key.
  if (CRYPTO_memcmp(hash.data(), key.dk_.data() + kDkHashOffset, 32) != 0)
    return std::unexpected(MlKemError{MlKemError::DecapsulationKeyHashMismatch{}});
  // decapsulate takes the hash from dk_ but re-encrypts with ek_, so the two copies must agree.
  std::memcpy(key.ek_.bytes_.data(), ek.data(), kEncapsulationKeyLen);
  key.ek_.hash_ = hash;
  return key;
}

std::expected<SharedSecret, MlKemError> DecapsulationKey::decapsulate(
    std::span<const std::uint8_t> ciphertext) const {
  // The length is public, so returning early on it reveals nothing about the key.
  if (ciphertext.size() != kCiphertextLen)
    return std::unexpected(bad_length("ciphertext", kCiphertextLen, ciphertext.size()));
  const std::span<const std::uint8_t, kCiphertextLen> c(ciphertext.data(), kCiphertextLen);
  const std::span<const std::uint8_t, 32> h(dk_.data() + kDkHashOffset, 32);
  const std::span<const std::uint8_t, 32> z(dk_.data() + kDkZOffset, 32);

  std::array<std::uint8_t, 32> m;
  pke_decrypt(m, std::span(dk_).first<kPolyVecBytes>(), c);
  auto g = keccak::sha3_512({m, h});  // K' || r'
  std::array<std::uint8_t, kSharedSecretLen> rejected;
  // Computed whether or not it will be needed, so that accepted and rejected ciphertexts take the
  // same work.
  keccak::shake256({z, c}, rejected);
  Ciphertext again;
  pke_encrypt(again, ek_.bytes_, m, std::span<const std::uint8_t, 32>(g.data() + 32, 32));

  // Implicit rejection: keep K' when the re-encryption matches, else J(z || c), chosen by mask.
  const std::uint8_t mask = equal_mask(c, again);
  SharedSecret out(kSharedSecretLen);
  auto k = out.mutable_bytes();
  // A mask of 0xff keeps the byte of g and a mask of 0 keeps the byte of rejected. Both are read
  // in either case.
  for (std::size_t i = 0; i < kSharedSecretLen; ++i)
    k[i] = static_cast<std::uint8_t>((g[i] & mask) | (rejected[i] & ~mask));
  wipe(m);
  wipe(g);
  wipe(rejected);
  wipe(again);
  return out;
}

// The key parameter has no name because none of its bytes go to the stream.
std::ostream& operator<<(std::ostream& os, const DecapsulationKey&) {
  return os << "<redacted>";
}

}  // namespace parlanx::crypto::mlkem
