#pragma once
// The re-reading of stored tokens before a refresh-token grant, under an exclusive lock on a
// companion lock file, so that processes sharing the tokens refresh one after another, each
// starting from what the previous one wrote: a refresh-token file (and optionally an
// access-token file), or the per-user stored-credentials file.
#include <chrono>
#include <filesystem>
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

struct StoredTokens {
  std::string refresh_token;                // never empty for token files
  std::optional<std::string> access_token;  // absent when none is stored or it does not read
};

struct ReloadedTokens {
  std::string refresh_token;
  std::optional<std::string> access_token;
  TokenFileLock lock;
};

/// TokenReloader re-reads stored tokens under the lock. The lock file is the path of the file
/// that holds the refresh token with ".lock" appended; it is created empty when missing and
/// never removed.
class TokenReloader {
 public:
  explicit TokenReloader(std::string lock_file) : lock_file_(std::move(lock_file)) {}
  virtual ~TokenReloader() = default;
  TokenReloader(const TokenReloader&) = delete;
  TokenReloader& operator=(const TokenReloader&) = delete;

  const std::string& lock_file() const { return lock_file_; }

  /// reload takes the lock without blocking the calling thread: it retries the lock on `clock`
  /// until `max_wait` has passed (then WARN "timed out waiting for the token-file lock" and
  /// nothing). It then reads the tokens (nothing, and the lock released, when that fails).
  boost::asio::awaitable<std::optional<ReloadedTokens>> reload(
      rt::Clock& clock, rt::Duration max_wait = kTokenFileLockWait) const;

 protected:
  /// read_tokens runs with the lock held; it logs its own failures.
  virtual std::optional<StoredTokens> read_tokens() const = 0;

 private:
  std::string lock_file_;
};

/// TokenFileReloader reads the refresh-token file with read_token_file, and the access-token
/// file when one is configured (a path that is not UTF-8, or a file that does not read, leaves
/// the access token out).
class TokenFileReloader final : public TokenReloader {
 public:
  TokenFileReloader(std::string refresh_token_file, std::optional<std::string> access_token_file);

 private:
  std::optional<StoredTokens> read_tokens() const override;
  std::string refresh_token_file_;
  std::optional<std::string> access_token_file_;
};

/// CredentialsFileReloader reads the stored-credentials file: its refresh token (which must be
/// present) and access token, when the file still names `issuer`. A file that does not read,
/// does not parse, names another issuer or holds no refresh token gives nothing, logged at
/// ERROR as "failed to read credentials file {path}: {reason}" (no token ever in the text).
class CredentialsFileReloader final : public TokenReloader {
 public:
  CredentialsFileReloader(std::filesystem::path credentials_file, std::string issuer);

 private:
  std::optional<StoredTokens> read_tokens() const override;
  std::filesystem::path credentials_file_;
  std::string issuer_;
};

}  // namespace parlanx::fabric::auth
