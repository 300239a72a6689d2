/*
 * Builds version 4 and version 7 UUIDs as 16 raw bytes and prints them as text. The new_ functions
 * draw random bytes, and for version 7 the clock, while the _from functions take them from the
 * caller. Each builder stamps version and variant last, because the stamp overwrites six of the
 * bits already copied in.
 */
#include "crypto/uuid/uuid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace parlanx::crypto::uuid {
namespace {

void fill_random(std::span<std::uint8_t> out) {
  // The system generator only fails when it cannot be seeded at all; an identifier made from
  // anything else could collide, so there is nothing sound to fall back on.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

void set_version_and_variant(Uuid& u, unsigned version) {
  // The low four bits survive: 0xab becomes 0x7b for version 7.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | (version << 4));
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kUuidTextLen);
  for (std::size_t i = 0; i < kUuidLen; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

Uuid new_v4() {
  Uuid u;
  fill_random(u.bytes);
  set_version_and_variant(u, 4);
  return u;
}

Uuid v4_from(std::span<const std::uint8_t, 16> random) {
  Uuid u;
  std::copy(random.begin(), random.end(), u.bytes.begin());
  set_version_and_variant(u, 4);
  return u;
}

Uuid v7_from(std::uint64_t unix_ms, std::span<const std::uint8_t, 10> random) {
  Uuid u;
  // The most significant byte goes first, so comparing bytes compares times. Bits above the 48th
  // are dropped.
  for (std::size_t i = 0; i < 6; ++i)
    u.bytes[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  for (std::size_t i = 0; i < 10; ++i) u.bytes[6 + i] = random[i];
  set_version_and_variant(u, 7);
  return u;
}

Uuid new_v7() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::array<std::uint8_t, 10> random;
  fill_random(random);
  // A clock set before 1970 counts as 0, since the cast would wrap it to a huge time.
  return v7_from(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), random);
}

}  // namespace parlanx::crypto::uuid
