// The refresh-token manager over a token endpoint that rotates refresh tokens and detects their
// reuse: the schedule of renewals for short- and long-lived tokens, and stored tokens shared
// with other processes.
#include "fabric/auth/refresh_token.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auth_test_util.h"
#include "common/error.h"
#include "common/json/document.h"
#include "crypto/encoding/base64.h"
#include "fabric/auth/client_provider.h"
#include "fabric/auth/token_cache.h"
#include "fabric/config/auth/persist.h"
#include "fake_idp.h"
#include "log/capture.h"
#include "net_test_util.h"

namespace parlanx::fabric::auth {
namespace {

using net::testing::IoThread;
using net::testing::TempDir;
using testing::wait_until;
using testing::write_in_place;
using namespace std::chrono_literals;

// RotatingEndpoint serves discovery and a token endpoint that answers each refresh token with a
// new one ("rt-1", "rt-2", ...) and access token ("at-1", ...). Like a provider with reuse
// detection, a refresh token that comes back after its rotation revokes the whole grant.
class RotatingEndpoint {
 public:
  // access_token makes the access token of the n-th rotation ("at-<n>" when not given).
  RotatingEndpoint(testing::FakeIdp& idp, std::uint64_t expires_in,
                   std::function<std::string(int)> access_token = nullptr) {
    if (!access_token) access_token = [](int n) { return "at-" + std::to_string(n); };
    idp.serve_discovery(R"({"keys":[]})",
                        nlohmann::json{{"token_endpoint", idp.base() + "/token"}}.dump());
    idp.answer_with("/token", [this, expires_in, access_token = std::move(access_token)](
                                  const net::http::Request& req) {
      std::lock_guard lock(mutex_);
      const std::string sent = refresh_token_of(req.body);
      sent_.push_back(sent);
      if (spent_.contains(sent)) revoked_ = true;
      if (revoked_ || sent != current_) {
        return std::pair{400, std::string(R"({"error":"invalid_grant"})")};
      }
      spent_.insert(sent);
      current_ = "rt-" + std::to_string(++rotations_);
      return std::pair{200, nlohmann::json{{"access_token", access_token(rotations_)},
                                           {"refresh_token", current_},
                                           {"expires_in", expires_in}}
                                .dump()};
    });
  }
  bool revoked() const {
    std::lock_guard lock(mutex_);
    return revoked_;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  /// rotate exchanges the current refresh token as another client of the grant would.
  std::string rotate() {
    std::lock_guard lock(mutex_);
    spent_.insert(current_);
    current_ = "rt-" + std::to_string(++rotations_);
    return current_;
  }

 private:
  static std::string refresh_token_of(const std::string& form) {
    const std::string key = "refresh_token=";
    auto at = form.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return form.substr(at, form.find('&', at) - at);
  }
  mutable std::mutex mutex_;
  std::string current_ = "rt-0";
  std::set<std::string> spent_;
  std::vector<std::string> sent_;
  int rotations_ = 0;
  bool revoked_ = false;
};

class RefreshManagerTest : public ::testing::Test {
 protected:
  RefreshTokenSettings settings() {
    RefreshTokenSettings s;
    s.refresh_token = "rt-0";
    s.issuer = idp_.base();
    s.client_id = "cli";
    return s;
  }
  // Token times run on the virtual clock, the requests' time limits on the real one.
  RefreshTokenManager make(RefreshTokenSettings s, rt::Clock& clock) {
    auto m = RefreshTokenManager::make(std::move(s), clock, &rt::system_clock());
    EXPECT_TRUE(m.has_value());
    return *std::move(m);
  }
  std::string grant(const RefreshTokenManager& m) {
    auto r = io_.run(m.refresh_token_grant());
    return r ? "ok" : common::error_chain(r.error());
  }
  std::string credentials(const std::string& refresh_token) {
    return "client_id: cli\nissuer: " + idp_.base() + "\nrefresh_token: " + refresh_token + "\n";
  }
  std::string stored_refresh_token(const std::filesystem::path& file) {
    auto stored = config::auth::parse_stored_credentials(net::testing::read_file(file));
    return stored && stored->refresh_token ? *stored->refresh_token : "(none)";
  }

  TempDir dir_;
  IoThread io_;
  rt::VirtualClock clock_;
  testing::FakeIdp idp_{io_};
};

TEST_F(RefreshManagerTest, TheTokenInHandNeverExpiresBeforeItsSuccessorIsAskedFor) {
  const struct {
    std::uint64_t lifetime;
    std::int64_t cycle;  // seconds from one renewal to the next
  } kCases[] = {{30, 25}, {90, 61}, {3600, 2400}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lifetime);
    RotatingEndpoint endpoint(idp_, c.lifetime);
    auto m = make(settings(), clock_);
    ASSERT_TRUE(io_.run(m.initialize()).has_value());
    for (int n = 1; n <= 4; ++n) {
      ASSERT_TRUE(wait_until([&] { return clock_.num_sleepers() == 1; }));  // the loop waits
      const auto due = m.cached_token()->refresh_at - clock_.now();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(due).count(), c.cycle);
      // The token is still served in the last second before its renewal...
      clock_.advance(due - 1s);
      EXPECT_EQ(m.get_token().value_or("expired"), "at-" + std::to_string(n));
      // ...and its successor as soon as the renewal is done.
      clock_.advance(1s);
      ASSERT_TRUE(wait_until([&] { return m.get_token() == "at-" + std::to_string(n + 1); }));
    }
    io_.run(m.stop());
  }
}

// Another process rotated the token through the stored-credentials file: the next grant starts
// from the file, under its lock, and never sends the token this process loaded.
TEST_F(RefreshManagerTest, AGrantStartsFromTheStoredCredentialsFileAsAnotherProcessLeftIt) {
  testing::ScopedHome home(dir_.path().string());
  RotatingEndpoint endpoint(idp_, 3600);
  const auto file = dir_.path() / ".kovactl" / "credentials.yaml";
  std::filesystem::create_directories(file.parent_path());
  write_in_place(file, credentials("rt-0"));
  config::oidc::Config c;
  c.issuer_url = idp_.base();
  c.client_id = "cli";
  auto p = build_oidc_token_provider(c, clock_, &rt::system_clock());
  ASSERT_TRUE(p.has_value()) << common::error_chain(p.error());
  const auto& m = *p->refresh_token();

  ASSERT_EQ(grant(m), "ok");
  EXPECT_EQ(stored_refresh_token(file), "rt-1");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / ".kovactl" / "credentials.yaml.lock"));
  write_in_place(file, credentials(endpoint.rotate()));  // the other process: rt-1 -> rt-2
  ASSERT_EQ(grant(m), "ok");
  EXPECT_EQ(endpoint.sent(), (std::vector<std::string>{"rt-0", "rt-2"}));
  EXPECT_FALSE(endpoint.revoked());
  EXPECT_EQ(stored_refresh_token(file), "rt-3");
  EXPECT_EQ(m.current_refresh_token(), "rt-3");

  // A file that no longer serves this provider sends nothing.
  log::ScopedCapture capture;
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } kUnusable[] = {
      {"another issuer", "client_id: cli\nissuer: https://other.example\nrefresh_token: rt-3\n",
       "it names another issuer"},
      {"no refresh token", "client_id: cli\nissuer: " + idp_.base() + "\nrefresh_token: null\n",
       "it holds no refresh token"},
      {"not a record", "refresh_token: [rt-3\n", "not a credentials record"},
  };
  for (const auto& u : kUnusable) {
    SCOPED_TRACE(u.name);
    capture.clear();
    write_in_place(file, u.text);
    EXPECT_EQ(grant(m), "no token available");
    auto logged =
        capture.find("failed to read credentials file " + file.string() + ": " + u.reason);
    EXPECT_TRUE(logged && logged->level == log::Level::Error);
  }
  std::filesystem::remove(file);
  EXPECT_EQ(grant(m), "no token available");
  EXPECT_EQ(endpoint.sent().size(), 2u);
}

// Two managers, as two processes would have, over one credentials file, refreshing at the same
// time: each grant waits for the other's lock and starts from what it wrote.
TEST_F(RefreshManagerTest, TwoManagersOverOneCredentialsFileRefreshInTurn) {
  RotatingEndpoint endpoint(idp_, 3600);
  const auto file = dir_.path() / "credentials.yaml";
  write_in_place(file, credentials("rt-0"));
  auto stored = config::auth::parse_stored_credentials(credentials("rt-0"));
  ASSERT_TRUE(stored.has_value());
  auto manager = [&] {
    auto s = settings();
    s.persister = config::auth::make_credentials_persister({*stored, file});
    s.reloader = std::make_shared<const CredentialsFileReloader>(file, idp_.base());
    // The lock is waited for in real time: both grants run at once.
    return make(std::move(s), rt::system_clock());
  };
  const auto a = manager();
  const auto b = manager();
  for (int round = 0; round < 5; ++round) {
    auto first = boost::asio::co_spawn(io_.io(), a.refresh_token_grant(), boost::asio::use_future);
    auto second = boost::asio::co_spawn(io_.io(), b.refresh_token_grant(), boost::asio::use_future);
    for (auto* f : {&first, &second}) {
      ASSERT_EQ(f->wait_for(20s), std::future_status::ready);
      auto r = f->get();
      EXPECT_TRUE(r.has_value()) << common::error_chain(r.error());
    }
  }
  EXPECT_FALSE(endpoint.revoked());
  const auto sent = endpoint.sent();
  ASSERT_EQ(sent.size(), 10u);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], "rt-" + std::to_string(i));
  EXPECT_EQ(stored_refresh_token(file), "rt-10");
}

// A rewrite that failed leaves a token this manager has already exchanged in the file: the
// next grant sends the newer one it holds, never the spent one back.
TEST_F(RefreshManagerTest, ATokenFileThatMissedARotationIsNotSentAgain) {
  log::ScopedCapture capture;
  RotatingEndpoint endpoint(idp_, 3600);
  const auto rt_file = dir_.path() / "rt";
  write_in_place(rt_file, "rt-0");
  auto s = settings();
  s.persister = std::make_shared<const std::function<void(std::string, std::string)>>(
      [](std::string, std::string) { throw std::runtime_error("disk full"); });
  s.reloader = std::make_shared<const TokenFileReloader>(rt_file.string(), std::nullopt);
  auto m = make(std::move(s), clock_);
  ASSERT_EQ(grant(m), "ok");
  ASSERT_EQ(grant(m), "ok");
  EXPECT_EQ(endpoint.sent(), (std::vector<std::string>{"rt-0", "rt-1"}));
  EXPECT_FALSE(endpoint.revoked());
  EXPECT_EQ(capture.count(log::Level::Error,
                          "failed to persist rotated refresh token; the copy on disk is now stale"),
            2u);
  // A token written there since is newer than any this manager has: it is taken.
  write_in_place(rt_file, endpoint.rotate());
  ASSERT_EQ(grant(m), "ok");
  EXPECT_EQ(endpoint.sent().back(), "rt-3");
  EXPECT_FALSE(endpoint.revoked());
}

// A provider whose clock runs ahead of ours stamps each access token later than we received it.
// When the refresh time comes, the token files hold the tokens this manager wrote itself: that
// is not another process's newer token, so the refresh goes out then, and is not put off.
TEST_F(RefreshManagerTest, OurOwnStoredTokenIsRenewedOnTimeWhateverTheProvidersClockSays) {
  constexpr std::uint64_t kLife = 3600;
  constexpr std::uint64_t kAhead = 5;  // seconds the provider's clock is ahead of ours
  auto jwt = [&](int n) {
    const auto iat = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    clock_.wall_now().time_since_epoch())
                                                    .count()) +
                     kAhead;
    const nlohmann::json claims{
        {"sub", "at-" + std::to_string(n)}, {"iat", iat}, {"exp", iat + kLife}};
    return crypto::encoding::base64url::encode(std::string(R"({"alg":"RS256","typ":"JWT"})")) +
           "." + crypto::encoding::base64url::encode(claims.dump()) + ".c2ln";
  };
  RotatingEndpoint endpoint(idp_, kLife, jwt);
  const auto rt_file = dir_.path() / "rt";
  const auto at_file = dir_.path() / "at";
  write_in_place(rt_file, "rt-0");
  auto s = settings();
  s.persister = config::auth::make_token_file_persister({rt_file.string(), at_file.string()});
  s.reloader = std::make_shared<const TokenFileReloader>(rt_file.string(), at_file.string());
  auto m = make(std::move(s), clock_);
  ASSERT_TRUE(io_.run(m.initialize()).has_value());
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(wait_until([&] { return clock_.num_sleepers() == 1; }));  // the loop waits
    const auto held = m.get_token();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(net::testing::read_file(at_file), *held);
    clock_.advance(m.cached_token()->refresh_at - clock_.now());
    ASSERT_TRUE(wait_until([&] { return m.get_token() != held; }))
        << "the refresh was put off for a token issued " << kAhead << " s ahead";
    EXPECT_EQ(endpoint.sent().size(), static_cast<std::size_t>(n + 1));
  }
  EXPECT_FALSE(endpoint.revoked());
  io_.run(m.stop());
}

}  // namespace
}  // namespace parlanx::fabric::auth
