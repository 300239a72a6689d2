/*
 * Waits for an exclusive flock on the lock file, then has the derived class read the stored tokens
 * while the lock is held. On success the open descriptor moves into the ReloadedTokens result, so
 * the lock lasts as long as the caller keeps that result: new tokens have to be written before it
 * is let go. A reload that fails returns nothing and closes the descriptor, which also gives up a
 * lock already taken.
 */
#include "fabric/auth/token_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/text.h"
#include "fabric/config/auth/persist.h"
#include "log/log.h"
#include "platform/fs.h"

namespace asio = boost::asio;

namespace parlanx::fabric::auth {

namespace {
constexpr std::string_view kTokenFilesTarget = "kova_auth::refresh_token";
constexpr rt::Duration kFirstPoll = std::chrono::milliseconds(10);
constexpr rt::Duration kMaxPoll = std::chrono::milliseconds(250);
}  // namespace

asio::awaitable<std::optional<ReloadedTokens>> TokenReloader::reload(rt::Clock& clock,
                                                                     rt::Duration max_wait) const {
  // Mode 0600 matters only when this call creates the file. O_CLOEXEC keeps a program started with
  // exec from inheriting the descriptor and, with it, the lock.
  platform::UniqueFd fd(::open(lock_file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) co_return std::nullopt;
  // flock belongs to the open file: another process, or another reload in this process,
  // holding it makes this one wait. The wait polls, so no thread of the runtime is held.
  const auto deadline = clock.now() + max_wait;
  rt::Duration poll = kFirstPoll;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    // EWOULDBLOCK means another holder and EINTR a signal; both go on to the deadline check and
    // the sleep, while any other error ends the reload.
    if (errno != EWOULDBLOCK && errno != EINTR) co_return std::nullopt;
    // Checked after an attempt, so a max_wait of zero still tries once.
    if (clock.now() >= deadline) {
      log::warn(kTokenFilesTarget, "timed out waiting for the token-file lock",
                {{"file", lock_file_}});
      co_return std::nullopt;
    }
    co_await clock.sleep_for(std::min(poll, deadline - clock.now()));
    // The sleeps run 10, 20, 40, 80, 160 and then 250 ms, each cut to the time left.
    poll = std::min(poll * 2, kMaxPoll);
  }
  auto tokens = read_tokens();
  if (!tokens) co_return std::nullopt;  // closing the file releases the lock
  co_return ReloadedTokens{std::move(tokens->refresh_token), std::move(tokens->access_token),
                           TokenFileLock(std::move(fd))};
}

// The base is initialised first and builds the lock path from the parameter, which is moved into
// the member only afterwards.
TokenFileReloader::TokenFileReloader(std::string refresh_token_file,
                                     std::optional<std::string> access_token_file)
    : TokenReloader(refresh_token_file + ".lock"),
      refresh_token_file_(std::move(refresh_token_file)),
      access_token_file_(std::move(access_token_file)) {}

std::optional<StoredTokens> TokenFileReloader::read_tokens() const {
  if (!common::text::is_valid_utf8(refresh_token_file_)) return std::nullopt;
  auto refresh = config::auth::read_token_file(refresh_token_file_);
  if (!refresh) return std::nullopt;
  std::optional<std::string> access;
  if (access_token_file_ && common::text::is_valid_utf8(*access_token_file_)) {
    // An access token that does not read is no failure: the refresh token alone is enough to go
    // on.
    if (auto a = config::auth::read_token_file(*access_token_file_)) access = *std::move(a);
  }
  return StoredTokens{*std::move(refresh), std::move(access)};
}

CredentialsFileReloader::CredentialsFileReloader(std::filesystem::path credentials_file,
                                                 std::string issuer)
    : TokenReloader(credentials_file.string() + ".lock"),
      credentials_file_(std::move(credentials_file)),
      issuer_(std::move(issuer)) {}

std::optional<StoredTokens> CredentialsFileReloader::read_tokens() const {
  auto failed = [&](const std::string& reason) -> std::optional<StoredTokens> {
    log::error(kTokenFilesTarget,
               "failed to read credentials file " + credentials_file_.string() + ": " + reason);
    return std::nullopt;
  };
  auto text = platform::read_file(credentials_file_);
  if (!text) return failed(text.error().text());
  // The parser's own texts may quote the file; the reason names the fault only.
  auto stored = config::auth::parse_stored_credentials(*text);
  if (!stored) return failed("not a credentials record");
  // A login to another provider since: its refresh token must not go to this one.
  if (stored->issuer != issuer_) return failed("it names another issuer");
  if (!stored->refresh_token) return failed("it holds no refresh token");
  return StoredTokens{*std::move(stored->refresh_token), std::move(stored->access_token)};
}

}  // namespace parlanx::fabric::auth
