#include "fabric/auth/token_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/text.h"
#include "fabric/config/auth/persist.h"
#include "log/log.h"

namespace asio = boost::asio;

namespace parlanx::fabric::auth {

namespace {
constexpr std::string_view kTokenFilesTarget = "kova_auth::refresh_token";
constexpr rt::Duration kFirstPoll = std::chrono::milliseconds(10);
constexpr rt::Duration kMaxPoll = std::chrono::milliseconds(250);
}  // namespace

TokenFileReloader::TokenFileReloader(std::string refresh_token_file,
                                     std::optional<std::string> access_token_file)
    : lock_file_(refresh_token_file + ".lock"),
      refresh_token_file_(std::move(refresh_token_file)),
      access_token_file_(std::move(access_token_file)) {}

asio::awaitable<std::optional<ReloadedTokens>> TokenFileReloader::reload(
    rt::Clock& clock, rt::Duration max_wait) const {
  if (!common::text::is_valid_utf8(refresh_token_file_)) co_return std::nullopt;
  platform::UniqueFd fd(::open(lock_file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) co_return std::nullopt;
  // flock belongs to the open file: another process, or another reload in this process,
  // holding it makes this one wait. The wait polls, so no thread of the runtime is held.
  const auto deadline = clock.now() + max_wait;
  rt::Duration poll = kFirstPoll;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) co_return std::nullopt;
    if (clock.now() >= deadline) {
      log::warn(kTokenFilesTarget, "timed out waiting for the token-file lock",
                {{"file", lock_file_}});
      co_return std::nullopt;
    }
    co_await clock.sleep_for(std::min(poll, deadline - clock.now()));
    poll = std::min(poll * 2, kMaxPoll);
  }
  auto refresh = config::auth::read_token_file(refresh_token_file_);
  if (!refresh) co_return std::nullopt;  // closing the file releases the lock
  std::optional<std::string> access;
  if (access_token_file_ && common::text::is_valid_utf8(*access_token_file_)) {
    if (auto a = config::auth::read_token_file(*access_token_file_)) access = *std::move(a);
  }
  co_return ReloadedTokens{*std::move(refresh), std::move(access), TokenFileLock(std::move(fd))};
}

}  // namespace parlanx::fabric::auth
