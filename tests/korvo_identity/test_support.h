#pragma once
// Shared helpers of the identity tests: fixed keys, an environment that restores itself, and a
// reader for an expected value's error text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/ed25519/ed25519.h"
#include "korvo_identity/error.h"
#include "support/scoped_env.h"

namespace parlanx::korvo_identity::testing {

/// key_from_byte is the Ed25519 key whose 32-byte seed is `b` repeated.
inline crypto::ed25519::SigningKey key_from_byte(std::uint8_t b) {
  std::vector<std::uint8_t> seed(crypto::ed25519::kSeedLen, b);
  return *crypto::ed25519::SigningKey::from_seed(seed);
}

/// error_text is the display text of a failed result, or "<ok>" when it succeeded.
template <class T>
std::string error_text(const IdentityResult<T>& r) {
  return r ? std::string("<ok>") : r.error().text();
}

using test_support::ScopedEnv;

}  // namespace parlanx::korvo_identity::testing
