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

/// ScopedEnv sets and unsets variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace parlanx::korvo_identity::testing
