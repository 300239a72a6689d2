#pragma once
// The re-reading of a refresh-token file (and optionally an access-token file) under an
// exclusive lock on a companion lock file, so that processes sharing the token files refresh one
// after another, each starting from what the previous one wrote.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/unique_fd.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

/// How long a refresh waits for the token-file lock before it counts as a failed attempt.
inline constexpr std::chrono::seconds kTokenFileLockWait{30};

/// TokenFileLock holds the lock until it is released (destroyed), which closes the lock file.
class TokenFileLock {
 public:
  explicit TokenFileLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  TokenFileLock(TokenFileLock&&) noexcept = default;
  TokenFileLock& operator=(TokenFileLock&&) noexcept = default;

 private:
  platform::UniqueFd fd_;
};

struct ReloadedTokens {
  std::string refresh_token;                 // trimmed, never empty
  std::optional<std::string> access_token;   // absent when its file does not read
  TokenFileLock lock;
};

/// TokenFileReloader re-reads the token files under the lock. The lock file is the refresh-token
/// file's path with ".lock" appended; it is created empty when missing and never removed.
class TokenFileReloader {
 public:
  TokenFileReloader(std::string refresh_token_file, std::optional<std::string> access_token_file);

  const std::string& lock_file() const { return lock_file_; }

  /// reload takes the lock without blocking the calling thread: it retries the lock on `clock`
  /// until `max_wait` has passed (then WARN "timed out waiting for the token-file lock" and
  /// nothing). It then reads the refresh-token file with read_token_file (nothing, and the lock
  /// released, when that fails) and the access-token file when one is configured.
  boost::asio::awaitable<std::optional<ReloadedTokens>> reload(
      rt::Clock& clock, rt::Duration max_wait = kTokenFileLockWait) const;

 private:
  std::string lock_file_;
  std::string refresh_token_file_;
  std::optional<std::string> access_token_file_;
};

}  // namespace parlanx::fabric::auth
