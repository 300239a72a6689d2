/*
 * Computes SHA-3 and SHAKE in two ways. The one-shot functions fetch an OpenSSL algorithm once and
 * pass their parts to digest, which fills the output or aborts. The Sponge template instead keeps
 * its own 25-lane state and runs keccak_f1600 on it: absorb XORs input in, the first squeeze pads
 * and switches phase, and later squeezes continue the stream. pos_ carries the place within the
 * block across calls, so input and output may be cut up freely; reset starts a new message.
 */
#include "crypto/keccak/keccak.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "crypto/ct/openssl.h"

namespace parlanx::crypto::keccak {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets of lane x + 5y (rho).
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Where lane (x, y) lands after pi: (y, 2x + 3y).
constexpr int pi_target(int i) {
  // Lane 1 (x=1, y=0) lands at 0 + 5 * 2 = 10, and lane 6 (x=1, y=1) at 1 + 5 * (5 % 5) = 1.
  const int x = i % 5, y = i / 5;
  return y + 5 * ((2 * x + 3 * y) % 5);
}

// The one-shot functions fetch their algorithm once; the pointer lives for the process.
const EVP_MD* fetch(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // SHA-3 is part of every OpenSSL 3 default provider
  return md;
}

// The parts are hashed back to back with no separator, so {"ab", "c"} and {"a", "bc"} give the
// same digest; callers that need them distinct must encode the lengths.
void digest(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> parts,
            std::span<std::uint8_t> out, bool xof) {
  const ct::MdCtx owned(EVP_MD_CTX_new());
  EVP_MD_CTX* ctx = owned.get();
  // Once `ok` is false the remaining library calls are skipped and control falls through to the
  // abort.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (const auto& p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
  } else {
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  }
  // Only allocation failure can get here; a hash that silently produced nothing would be worse.
  if (!ok) std::abort();
}

}  // namespace

void keccak_f1600(std::array<std::uint64_t, kStateLanes>& state) {
  std::uint64_t* s = state.data();
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
#pragma GCC unroll 5
    // Theta: (x + 4) % 5 is the column to the left without a negative index, so x = 0 uses columns
    // 4 and 1.
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
    // Theta's XOR, rho and pi in one pass. The result goes to `b` because writing into `s` would
    // overwrite lanes not yet read.
    for (int i = 0; i < 25; ++i) b[pi_target(i)] = std::rotl(s[i] ^ d[i % 5], kRho[i]);
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      // Chi reads three lanes of the same row from `b`, so lanes already written to `s` do not
      // disturb their neighbours.
      for (int x = 0; x < 5; ++x) s[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    s[0] ^= kRoundConstants[round];
  }
}

std::array<std::uint8_t, kSha3_256Len> sha3_256(
    std::initializer_list<std::span<const std::uint8_t>> parts) {
  // Initialisation of a static local is thread-safe, so concurrent first calls still fetch once.
  static const EVP_MD* md = fetch("SHA3-256");
  std::array<std::uint8_t, kSha3_256Len> out;
  digest(md, parts, out, false);
  return out;
}

std::array<std::uint8_t, kSha3_512Len> sha3_512(
    std::initializer_list<std::span<const std::uint8_t>> parts) {
  static const EVP_MD* md = fetch("SHA3-512");
  std::array<std::uint8_t, kSha3_512Len> out;
  digest(md, parts, out, false);
  return out;
}

void shake128(std::initializer_list<std::span<const std::uint8_t>> parts,
              std::span<std::uint8_t> out) {
  static const EVP_MD* md = fetch("SHAKE128");
  digest(md, parts, out, true);
}

void shake256(std::initializer_list<std::span<const std::uint8_t>> parts,
              std::span<std::uint8_t> out) {
  static const EVP_MD* md = fetch("SHAKE256");
  digest(md, parts, out, true);
}

// Lanes are little-endian: byte i of the block is byte i % 8 of lane i / 8.
template <std::size_t Rate>
Sponge<Rate>::~Sponge() {
  // OPENSSL_cleanse is not optimised away, as a plain memset on a dying object could be.
  OPENSSL_cleanse(state_.data(), sizeof(state_));
}

template <std::size_t Rate>
void Sponge<Rate>::reset() {
  // The wipe writes zeros, which is also the starting state of a fresh sponge.
  OPENSSL_cleanse(state_.data(), sizeof(state_));
  pos_ = 0;
  squeezing_ = false;
}

template <std::size_t Rate>
void Sponge<Rate>::absorb(std::span<const std::uint8_t> in) {
  assert(!squeezing_);
  std::size_t i = 0;
  // Whole lanes when aligned, single bytes otherwise.
  while (i < in.size()) {
    // From pos_ = 3, five single bytes reach position 8, and whole lanes follow while at least 8
    // bytes remain.
    if (pos_ % 8 == 0 && in.size() - i >= 8) {
      std::uint64_t lane = 0;
      for (int k = 7; k >= 0; --k) lane = (lane << 8) | in[i + k];
      state_[pos_ / 8] ^= lane;
      pos_ += 8;
      i += 8;
    } else {
      state_[pos_ / 8] ^= std::uint64_t{in[i]} << (8 * (pos_ % 8));
      ++pos_;
      ++i;
    }
    // Rate is a multiple of 8, so a whole lane cannot step past it. Permuting at once keeps pos_
    // below Rate, which finish_absorb needs to place its padding.
    if (pos_ == Rate) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
}

template <std::size_t Rate>
void Sponge<Rate>::finish_absorb() {
  // SHAKE domain separation 1111 then pad10*1.
  state_[pos_ / 8] ^= std::uint64_t{0x1f} << (8 * (pos_ % 8));
  // The closing bit goes into the block's last byte, for Rate 168 the top byte of lane 20. If pos_
  // is already 167, both XORs hit that byte and give 0x9f.
  state_[(Rate - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((Rate - 1) % 8));
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

template <std::size_t Rate>
void Sponge<Rate>::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) finish_absorb();
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The permutation waits until another byte is wanted, so a squeeze ending exactly on a block
    // boundary leaves pos_ at Rate.
    if (pos_ == Rate) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    out[i] = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

template <std::size_t Rate>
void Sponge<Rate>::squeeze_blocks(std::span<std::uint8_t> out) {
  assert(out.size() % Rate == 0);
  if (!squeezing_) finish_absorb();
  assert(pos_ == 0 || pos_ == Rate);
  for (std::size_t off = 0; off < out.size(); off += Rate) {
    // The first block after the padding is read with pos_ = 0 and needs no permutation; setting
    // pos_ to Rate below makes the next block, or a later squeeze, permute first.
    if (pos_ == Rate) keccak_f1600(state_);
    for (std::size_t lane = 0; lane < Rate / 8; ++lane) {
      const std::uint64_t v = state_[lane];
      for (int k = 0; k < 8; ++k) out[off + 8 * lane + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    pos_ = Rate;
  }
}

// The member definitions live here, so only these two rates can be linked from other sources.
template class Sponge<kShake128Rate>;
template class Sponge<kShake256Rate>;

}  // namespace parlanx::crypto::keccak
