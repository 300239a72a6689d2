// The refresh-token manager against a scripted provider (oauth2-mock-server) for every reply it
// must classify, and against a real one (oidc-provider, which rotates refresh tokens and revokes
// the whole grant when a rotated one comes back) across connections, restarts and a crash.
#include <signal.h>
#include <unistd.h>
#include <functional>

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "common/error.h"
#include "crypto/encoding/base64.h"
#include "fabric/auth/client_auth.h"
#include "fabric/auth/client_provider.h"
#include "fabric/auth/refresh_token.h"
#include "fabric/auth/token_cache.h"
#include "fabric/config/auth/persist.h"
#include "idp_peer.h"
#include "log/capture.h"
#include "support/process.h"

namespace parlanx::fabric::auth {
namespace {

using net::testing::IoThread;
using net::testing::TempDir;
using testing::MockProvider;
using testing::RealProvider;
using testing::wait_until;
using testing::write_in_place;
using namespace std::chrono_literals;
using json = nlohmann::json;

// An access token in JWT form with the given claims (its signature is never looked at here).
std::string jwt_with(const json& claims) {
  return crypto::encoding::base64url::encode(std::string(R"({"alg":"RS256","typ":"JWT"})")) + "." +
         crypto::encoding::base64url::encode(claims.dump()) + ".c2ln";
}

std::string read(const std::filesystem::path& p) {
  return net::testing::read_file(p);
}

// The persister calls a test sees, and a persister that fails.
struct Persisted {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
  bool fail = false;
  config::auth::RotationPersister persister() {
    return std::make_shared<const std::function<void(std::string, std::string)>>(
        [this](std::string access, std::string refresh) {
          std::lock_guard lock(mutex);
          if (fail) throw std::runtime_error("disk on fire");
          calls.emplace_back(std::move(access), std::move(refresh));
        });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTokenManager manager(const std::string& issuer, Persisted* persisted = nullptr,
                              std::optional<std::string> secret = std::nullopt) {
    RefreshTokenSettings s;
    s.refresh_token = "rt-0";
    s.issuer = issuer;
    s.client_id = "cli";
    s.client_secret = std::move(secret);
    if (persisted) s.persister = persisted->persister();
    return *RefreshTokenManager::make(std::move(s), clock_, real_);
  }
  std::string grant(const RefreshTokenManager& m) {
    auto r = io_.run(m.refresh_token_grant());
    return r ? "ok" : common::error_chain(r.error());
  }
  void parked(std::size_t n = 1) {
    ASSERT_TRUE(wait_until([&] { return clock_.num_sleepers() == n; }));
  }
  // seconds from now on the monotonic clock until the cached token's refresh.
  std::int64_t refresh_in(const RefreshTokenManager& m) {
    return std::chrono::duration_cast<std::chrono::seconds>(m.cached_token()->refresh_at -
                                                            clock_.now())
        .count();
  }

  TempDir dir_;
  IoThread io_;
  rt::VirtualClock clock_;
  rt::Clock* real_ = &rt::system_clock();
};

TEST_F(RefreshTest, ErrorRepliesAreClassified) {
  MockProvider idp;
  auto m = manager(idp.issuer());
  const struct {
    const char* name;
    json answer;
    std::string result;
  } kCases[] = {
      {"invalid_grant with 200",
       {{"status", 200}, {"body", R"({"error":"invalid_grant"})"}},
       "refresh token revoked or expired"},
      {"invalid_grant with 400",
       {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}},
       "refresh token revoked or expired"},
      {"code only",
       {{"status", 400}, {"body", R"({"error":"bad_thing"})"}},
       "Token endpoint error: status 400, body: bad_thing: no description"},
      {"with description",
       {{"status", 400}, {"body", R"({"error":"bad","error_description":"why"})"}},
       "Token endpoint error: status 400, body: bad: why"},
      {"description not text",
       {{"status", 400}, {"body", R"({"error":"bad","error_description":5})"}},
       "Token endpoint error: status 400, body: bad: no description"},
      {"invalid_client",
       {{"status", 401}, {"body", R"({"error":"invalid_client"})"}},
       "Token endpoint error: status 401, body: invalid_client: no description"},
      {"an error page",
       {{"status", 503}, {"body", "<html>down</html>"}, {"content_type", "text/html"}},
       "Token endpoint error: status 503, body: <html>down</html>"},
      // A redirect is not followed.
      {"redirect",
       {{"status", 307}, {"headers", {{"location", "http://127.0.0.1:1/token"}}}},
       "Token endpoint error: status 307, body: "},
      // The body is decoded by its charset; malformed bytes become U+FFFD.
      {"latin-1",
       {{"status", 500},
        {"body", "Y2Fm6Q=="},
        {"encoding", "base64"},
        {"content_type", "text/plain; charset=ISO-8859-1"}},
       "Token endpoint error: status 500, body: caf\xc3\xa9"},
      {"bad utf-8",
       {{"status", 500}, {"body", "YYBi"}, {"encoding", "base64"}, {"content_type", "text/plain"}},
       "Token endpoint error: status 500, body: a\xef\xbf\xbd"
       "b"},
      {"utf-16 by its mark",
       {{"status", 500}, {"body", "//5oAGkA"}, {"encoding", "base64"}},
       "Token endpoint error: status 500, body: hi"},
      {"not json", {{"status", 200}, {"body", "not json"}}, "no token available"},
      {"error not text", {{"status", 200}, {"body", R"({"error":5,"access_token":"a"})"}}, "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    idp.script(io_, {{"token", {c.answer}}});
    EXPECT_EQ(grant(m), c.result);
  }
  // The token endpoint was discovered once for all of these grants.
  EXPECT_EQ(idp.count(io_, "/.well-known/openid-configuration"), 1u);
  EXPECT_EQ(m.current_refresh_token(), "rt-0");
}

TEST_F(RefreshTest, TheRequestAndTheLifetimeOfTheTokenItGets) {
  MockProvider idp;
  Persisted persisted;
  auto m = manager(idp.issuer(), &persisted);
  idp.script(io_, {{"token", {{{"body", R"({"access_token":"a1"})"}}}}});
  ASSERT_EQ(grant(m), "ok");
  auto seen = idp.requests(io_);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["body"], "grant_type=refresh_token&refresh_token=rt-0&client_id=cli");
  EXPECT_EQ(seen[1]["authorization"], nullptr);
  EXPECT_EQ(seen[1]["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(*m.get_token(), "a1");
  EXPECT_EQ(m.cached_token()->exp, unix_seconds(clock_) + 3600);
  EXPECT_EQ(refresh_in(m), 2400);
  EXPECT_EQ(m.current_refresh_token(), "rt-0");  // nothing rotated, nothing written
  EXPECT_EQ(persisted.size(), 0u);

  const struct {
    const char* expires_in;
    std::int64_t refresh_in;
  } kLifetimes[] = {{"30", 25},       {"60", 50},         {"90", 61},   {"93", 62},    {"0", 61},
                    {"3600.0", 2400}, {"\"3600\"", 2400}, {"-5", 2400}, {"7200", 4800}};
  for (const auto& l : kLifetimes) {
    SCOPED_TRACE(l.expires_in);
    idp.script(
        io_,
        {{"token",
          {{{"body", std::string(R"({"access_token":"a","expires_in":)") + l.expires_in + "}"}}}}});
    ASSERT_EQ(grant(m), "ok");
    EXPECT_EQ(refresh_in(m), l.refresh_in);
  }
  // The token is handed out up to its expiry second, and not in it.
  idp.script(io_, {{"token", {{{"body", R"({"access_token":"a","expires_in":100})"}}}}});
  ASSERT_EQ(grant(m), "ok");
  clock_.advance(99s);
  EXPECT_TRUE(m.get_token().has_value());
  clock_.advance(1s);
  EXPECT_FALSE(m.get_token().has_value());

  // A configured client secret authenticates the grant with HTTP Basic.
  idp.reset(io_);
  auto with_secret = manager(idp.issuer(), nullptr, "s3cret");
  ASSERT_EQ(grant(with_secret), "ok");
  seen = idp.requests(io_);
  EXPECT_EQ(seen[1]["authorization"],
            "Basic " + crypto::encoding::base64::encode(std::string("cli:s3cret")));
  EXPECT_EQ(seen[1]["body"], "grant_type=refresh_token&refresh_token=rt-0&client_id=cli");
}

TEST_F(RefreshTest, ARotatedRefreshTokenIsTakenAndPersistedBeforeAnythingElse) {
  log::ScopedCapture capture;
  MockProvider idp;
  Persisted persisted;
  auto m = manager(idp.issuer(), &persisted);
  idp.script(io_, {{"token",
                    {{{"body", R"({"access_token":"a1","refresh_token":"rt-1"})"}},
                     {{"body", R"({"access_token":"a2","refresh_token":"rt-1"})"}},
                     // A reply that rotates but gives no access token: the grant fails, the
                     // new refresh token is still taken and written.
                     {{"body", R"({"refresh_token":"rt-2"})"}},
                     {{"body", R"({"access_token":"a3","refresh_token":""})"}}}}});
  ASSERT_EQ(grant(m), "ok");
  EXPECT_EQ(m.current_refresh_token(), "rt-1");
  ASSERT_EQ(grant(m), "ok");  // the same token again still counts as a rotation
  EXPECT_EQ(grant(m), "no token available");
  EXPECT_EQ(m.current_refresh_token(), "rt-2");
  ASSERT_EQ(grant(m), "ok");
  EXPECT_EQ(m.current_refresh_token(), "");
  EXPECT_EQ(persisted.calls, (std::vector<std::pair<std::string, std::string>>{
                                 {"a1", "rt-1"}, {"a2", "rt-1"}, {"a2", "rt-2"}, {"a3", ""}}));
  auto bodies = idp.requests(io_);
  EXPECT_EQ(bodies[2]["body"], "grant_type=refresh_token&refresh_token=rt-1&client_id=cli");
  EXPECT_EQ(bodies[4]["body"], "grant_type=refresh_token&refresh_token=rt-2&client_id=cli");

  // A persister that fails is logged; the grant stands and the token is served.
  persisted.fail = true;
  idp.script(io_, {{"token", {{{"body", R"({"access_token":"a4","refresh_token":"rt-3"})"}}}}});
  ASSERT_EQ(grant(m), "ok");
  EXPECT_EQ(*m.get_token(), "a4");
  EXPECT_EQ(capture.count(log::Level::Error,
                          "failed to persist rotated refresh token; the copy on disk is now stale"),
            1u);
  EXPECT_EQ(capture.find("failed to persist rotated refresh token; the copy on disk is now stale")
                ->field("error"),
            "disk on fire");
}

TEST_F(RefreshTest, TokenFilesAreReadUnderTheirLockAndRewrittenExactly) {
  MockProvider idp;
  const auto rt = dir_.path() / "rt.txt";
  const auto at = dir_.path() / "at";
  write_in_place(rt, "rt-0\n");
  config::oidc::Config c;
  c.issuer_url = idp.issuer();
  c.client_id = "cli";
  c.refresh_token_file = rt.string();
  c.access_token_file = at.string();
  auto p = build_oidc_token_provider(c, clock_, real_);
  ASSERT_TRUE(p.has_value());
  const auto& m = *p->refresh_token();

  idp.script(io_, {{"token", {{{"body", R"({"access_token":"a1","refresh_token":"rt-1"})"}}}}});
  ASSERT_EQ(grant(m), "ok");
  EXPECT_EQ(read(rt), "rt-1");  // exactly the token's bytes
  EXPECT_EQ(read(at), "a1");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "rt.txt.lock"));

  // Another process rotated meanwhile and left a fresh access token: it is adopted, and no
  // request is made.
  const std::uint64_t now = unix_seconds(clock_);
  const std::string fresh = jwt_with({{"iat", now - 1000}, {"exp", now + 2000}});
  write_in_place(rt, "rt-other");
  write_in_place(at, fresh);
  const auto token_requests = idp.count(io_, "/token");
  ASSERT_EQ(grant(m), "ok");
  EXPECT_EQ(idp.count(io_, "/token"), token_requests);
  EXPECT_EQ(*m.get_token(), fresh);
  EXPECT_EQ(refresh_in(m), 1333);
  EXPECT_EQ(m.current_refresh_token(), "rt-other");

  // Past two thirds of its life (or not a JWT at all) the access token is not adopted: the
  // grant sends the refresh token the file holds.
  for (const std::string& stale : {jwt_with({{"iat", now - 3000}, {"exp", now + 1000}}),
                                   std::string("opaque-token"), jwt_with({{"exp", now + 1000}})}) {
    SCOPED_TRACE(stale);
    write_in_place(at, stale);
    const std::string on_file = read(rt);
    idp.reset(io_);
    ASSERT_EQ(grant(m), "ok");
    auto seen = idp.requests(io_);
    ASSERT_EQ(seen.size(), 1u);  // the token endpoint is known by now
    EXPECT_EQ(seen[0]["body"],
              "grant_type=refresh_token&refresh_token=" + on_file + "&client_id=cli");
  }

  // Without a readable refresh-token file nothing is sent.
  std::filesystem::remove(rt);
  idp.reset(io_);
  EXPECT_EQ(grant(m), "no token available");
  EXPECT_EQ(idp.requests(io_).size(), 0u);
}

TEST_F(RefreshTest, StartUpAndTheBackgroundSchedule) {
  log::ScopedCapture capture;
  MockProvider idp;
  RefreshTokenSettings s;
  s.refresh_token = "rt-0";
  s.issuer = idp.issuer();
  s.client_id = "cli";
  const std::uint64_t now = unix_seconds(clock_);
  s.initial_access_token = jwt_with({{"exp", now + 10800}});
  auto m = *RefreshTokenManager::make(s, clock_, real_);
  ASSERT_TRUE(io_.run(m.initialize()).has_value());
  EXPECT_EQ(idp.requests(io_).size(), 0u);  // seeded, nothing fetched
  auto seeded = capture.find("seeded token cache from initial access token");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->field("exp"), std::to_string(now + 10800));
  EXPECT_EQ(refresh_in(m), 7200);

  parked();
  clock_.advance(7199s);
  parked();
  EXPECT_EQ(idp.count(io_, "/token"), 0u);
  idp.script(io_, {{"token",
                    {{{"body", R"({"access_token":"a1","expires_in":3600})"}},
                     {{"status", 503}, {"body", "down"}},
                     {{"body", R"({"access_token":"a2","expires_in":3600})"}},
                     {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}}}});
  clock_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return m.get_token() == std::string("a1"); }));
  parked();
  EXPECT_EQ(refresh_in(m), 2400);

  // A failed refresh is retried 30 s later.
  clock_.advance(2400s);
  ASSERT_TRUE(wait_until([&] {
    return capture.count(log::Level::Warn, "background token refresh failed; retrying in 30s") == 1;
  }));
  EXPECT_EQ(capture.find("background token refresh failed; retrying in 30s")->field("error"),
            "Token endpoint error: status 503, body: down");
  parked();
  clock_.advance(29s);
  parked();
  EXPECT_EQ(idp.count(io_, "/token"), 2u);
  clock_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return m.get_token() == std::string("a2"); }));

  // A revoked refresh token ends the loop for good.
  parked();
  clock_.advance(2400s);
  ASSERT_TRUE(wait_until([&] { return !m.loop_running(); }));
  EXPECT_EQ(capture.count(log::Level::Error, "refresh token revoked; re-run `kovactl login`"), 1u);
  // The loop has ended and nothing else waits on the clock: no later hour asks again.
  EXPECT_EQ(clock_.num_sleepers(), 0u);
  clock_.advance(3600s);
  EXPECT_EQ(idp.count(io_, "/token"), 4u);
}

TEST_F(RefreshTest, InitialTokensThatAreSpentOrAboutToExpire) {
  log::ScopedCapture capture;
  MockProvider idp;
  const std::uint64_t now = unix_seconds(clock_);
  auto with_initial = [&](std::string token) {
    RefreshTokenSettings s;
    s.refresh_token = "rt-0";
    s.issuer = idp.issuer();
    s.client_id = "cli";
    s.initial_access_token = std::move(token);
    return *RefreshTokenManager::make(s, clock_, real_);
  };
  // Expiring in 30 s: still seeded, refreshed while 5 s of it are left.
  auto soon = with_initial(jwt_with({{"exp", now + 30}}));
  ASSERT_TRUE(io_.run(soon.initialize()).has_value());
  EXPECT_EQ(refresh_in(soon), 25);
  io_.run(soon.stop());

  // Expiring now, or unreadable: a grant, and its failure fails the start-up.
  for (const std::string& spent :
       {jwt_with({{"exp", now}}), std::string("a.b"), jwt_with({{"exp", -1}})}) {
    SCOPED_TRACE(spent);
    capture.clear();
    idp.script(io_, {{"token", {{{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}}}});
    auto m = with_initial(spent);
    auto r = io_.run(m.initialize());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<AuthError::RefreshTokenRevoked>());
    EXPECT_EQ(
        capture.count(log::Level::Debug, "initial access token is expired; fetching a new one"),
        1u);
    auto failed = capture.find("failed to obtain initial OIDC token; re-run `kovactl login`");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("error"), "refresh token revoked or expired");
    EXPECT_FALSE(m.loop_running());
  }

  // Through the connection set-up: the failure is the set-up's "auth error".
  config::ClientConfig c;
  config::oidc::Config oidc;
  oidc.issuer_url = idp.issuer();
  oidc.client_id = "cli";
  oidc.refresh_token = "rt-set-up";
  c.auth = oidc;
  idp.script(io_, {{"token", {{{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}}}});
  auto set_up = io_.run(setup_client_auth(c, clock_));
  ASSERT_FALSE(set_up.has_value());
  EXPECT_EQ(common::error_chain(set_up.error()),
            "auth error\nCaused by:\n  -> refresh token revoked or expired");
}

TEST_F(RefreshTest, ConnectionsOfOneSourceShareOneLoopThatEndsWithTheLast) {
  MockProvider idp;
  write_in_place(dir_.path() / "rt", "rt-0");
  config::oidc::Config oidc;
  oidc.issuer_url = idp.issuer();
  oidc.client_id = "cli";
  oidc.refresh_token_file = (dir_.path() / "rt").string();
  config::ClientConfig c;
  c.auth = oidc;
  std::optional<ClientAuth> first = *io_.run(setup_client_auth(c, clock_));
  std::optional<ClientAuth> second = *io_.run(setup_client_auth(c, clock_));
  EXPECT_EQ(idp.count(io_, "/token"), 1u);  // the second connection found the token there
  EXPECT_EQ(first->authorization(), second->authorization());
  parked(1);  // one loop
  first.reset();
  std::optional<ClientAuth> reconnected = *io_.run(setup_client_auth(c, clock_));
  parked(1);  // a reconnect starts no second loop
  clock_.advance(2400s);
  ASSERT_TRUE(wait_until([&] { return idp.count(io_, "/token") == 2; }));
  parked(1);
  second.reset();
  reconnected.reset();
  ASSERT_TRUE(wait_until([&] { return clock_.num_sleepers() == 0; }));  // the loop ended
}

// ---- against oidc-provider ----

// wall_sync moves the virtual clock's calendar time up to the real one, so that the provider's
// token times and ours agree.
void wall_sync(rt::VirtualClock& clock) {
  auto behind = std::chrono::system_clock::now() - clock.wall_now();
  if (behind > rt::Duration::zero())
    clock.advance(std::chrono::duration_cast<rt::Duration>(behind));
}

// advance_until moves the clock past the refresh time once the tasks have parked on it, and
// waits in real time for `done`. Should the refresh have failed, it moves again past the 30 s
// retry, a few times at most. The requests' time limits run on the same clock, and a request
// in flight looks parked too: the configs below give them a limit longer than all these steps.
bool advance_until(rt::VirtualClock& clock, const std::function<bool()>& done) {
  auto parked = [&] {
    for (int stable = 0; stable < 40; ++stable) {
      if (clock.num_sleepers() == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  std::chrono::seconds step = 2460s;  // past two thirds of the access token's life
  for (int round = 0; round < 4; ++round) {
    if (!wait_until(parked, std::chrono::seconds(20))) return done();
    clock.advance(step);
    if (wait_until(done, std::chrono::seconds(15))) return true;
    step = 31s;
  }
  return false;
}

// dump gives the captured log lines, for a failure's message.
std::string dump(const log::ScopedCapture& capture) {
  std::string out;
  for (const auto& e : capture.events()) {
    out += e.message;
    for (const auto& f : e.fields) out += " " + f.key + "=" + f.value;
    out += "\n";
  }
  return out;
}

// The tokens in the files `rt` and `at` of `dir`. The requests' time limit is a day, not the
// default 30 s: a step of the virtual clock past a slow answer on a loaded machine would time
// the request out after the provider has rotated the token, and the retry would send the spent
// one (the provider then revokes the whole grant, as it should).
config::ClientConfig token_file_config(const std::string& issuer,
                                       const std::filesystem::path& dir) {
  config::oidc::Config oidc;
  oidc.issuer_url = issuer;
  oidc.client_id = "cli";
  oidc.refresh_token_file = (dir / "rt").string();
  oidc.access_token_file = (dir / "at").string();
  oidc.timeout = config::Duration::seconds(24 * 3600);
  config::ClientConfig c;
  c.auth = oidc;
  return c;
}

// The helper processes of the tests below: this test binary, started again to run only one
// helper test, which finds its provider and directory in these variables.
constexpr const char* kHelperIssuer = "PARLANX_TEST_HELPER_ISSUER";
constexpr const char* kHelperDir = "PARLANX_TEST_HELPER_DIR";

// The longest a helper test runs.
constexpr std::chrono::minutes kHelperTime{2};

// spawn_helper starts the helper test `name` of RealProviderTest with our environment, whose
// variables `extra_env` sets or replaces.
std::unique_ptr<test_support::Process> spawn_helper(
    const std::string& name, std::vector<test_support::EnvChange> extra_env) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return std::make_unique<test_support::Process>(test_support::ProcessOptions{
      .argv = {self, "--gtest_filter=RealProviderTest." + name}, .env = std::move(extra_env)});
}

// run_rotating_process runs the crash test's rotating process to its end: its status (128 and
// the signal when killed, -1 when it ran past its time) and what it wrote.
test_support::RunResult run_rotating_process(const std::string& issuer,
                                             const std::filesystem::path& dir) {
  auto helper =
      spawn_helper("RotatingProcess", {{kHelperIssuer, issuer}, {kHelperDir, dir.string()}});
  test_support::RunResult ran;
  ran.status = helper->wait_exit(kHelperTime).value_or(-1);
  ran.output = helper->transcript();
  return ran;
}

// Two connections on the token files; the loop rotates once more; once the files hold that
// rotation the process is killed outright: no shutdown, no destructor.
TEST(RealProviderTest, RotatingProcess) {
  const char* issuer = std::getenv(kHelperIssuer);
  const char* dir = std::getenv(kHelperDir);
  if (!issuer || !dir) GTEST_SKIP() << "runs as the crash test's rotating process only";
  log::ScopedCapture capture;
  IoThread io;
  rt::VirtualClock clock;
  wall_sync(clock);
  const std::filesystem::path d(dir);
  const auto c = token_file_config(issuer, d);
  auto a = io.run(setup_client_auth(c, clock));
  auto b = io.run(setup_client_auth(c, clock));
  ASSERT_TRUE(a && b && a->authorization());
  ASSERT_EQ(a->authorization(), b->authorization());
  const std::string first = read(d / "rt");
  const std::string first_access = read(d / "at");
  // Past two thirds of the access token's life.
  ASSERT_TRUE(advance_until(clock, [&] {
    return read(d / "rt") != first && read(d / "at") != first_access;
  })) << dump(capture);
  ::kill(::getpid(), SIGKILL);
}

TEST(RealProviderTest, RotationsPersistAcrossACrashAndARotatedTokenIsNeverSentAgain) {
  log::ScopedCapture capture;
  RealProvider idp;
  TempDir dir;
  IoThread io;
  const std::string minted = idp.mint(io, "cli");
  ASSERT_EQ(minted.size(), 43u);
  write_in_place(dir.path() / "rt", minted + "\n");

  const auto rotating = run_rotating_process(idp.issuer(), dir.path());
  ASSERT_EQ(rotating.status, 128 + SIGKILL)
      << "the rotating process ended with " << rotating.status << ":\n"
      << rotating.output;

  // What the killed process left: two whole tokens, and no stray temporary file.
  const std::string persisted = read(dir.path() / "rt");
  EXPECT_EQ(persisted.size(), 43u);
  EXPECT_NE(persisted, minted);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"rt", "rt.lock", "at"}));

  // The restarted process goes on from the files: the provider accepts the persisted token,
  // so it was the current one, never a spent one. (Its access token is set aside so that the
  // start-up asks the provider.)
  std::filesystem::remove(dir.path() / "at");
  rt::VirtualClock clock;
  wall_sync(clock);
  const auto c = token_file_config(idp.issuer(), dir.path());
  auto restarted = io.run(setup_client_auth(c, clock));
  ASSERT_TRUE(restarted.has_value()) << common::error_chain(restarted.error());
  const auto access = restarted->authorization();
  ASSERT_TRUE(access.has_value());
  auto claims = testing::verify_with_jose(idp.issuer(), access->substr(7));
  EXPECT_EQ(claims["sub"], "user-1") << claims.dump();
  EXPECT_EQ(claims["aud"], "urn:parlanx:fabric");
  EXPECT_NE(read(dir.path() / "rt"), persisted);
  const auto before_loop = read(dir.path() / "rt");
  // The refresh is over once the new access token is served (after the files are written).
  ASSERT_TRUE(advance_until(clock, [&] { return restarted->authorization() != access; }))
      << dump(capture);
  EXPECT_NE(read(dir.path() / "rt"), before_loop);
  EXPECT_EQ(capture.count(log::Level::Error, "refresh token revoked; re-run `kovactl login`"), 0u);

  // The provider's reuse detection is armed: presenting the spent first token revokes the whole
  // grant, and the current token with it. Nothing above ever did that.
  RefreshTokenSettings spent;
  spent.refresh_token = minted;
  spent.issuer = idp.issuer();
  spent.client_id = "cli";
  auto replay = *RefreshTokenManager::make(spent, clock);
  auto replayed = io.run(replay.refresh_token_grant());
  ASSERT_FALSE(replayed.has_value());
  EXPECT_TRUE(replayed.error().is<AuthError::RefreshTokenRevoked>());
  EXPECT_TRUE(advance_until(clock, [&] {
    return capture.count(log::Level::Error, "refresh token revoked; re-run `kovactl login`") == 1;
  })) << dump(capture);
}

// One process of the test below: HOME is the shared folder. It builds its provider from the
// stored credentials, waits until the other process has done the same (so both start from one
// refresh token), then refreshes a few times.
constexpr int kSharingGrants = 6;
TEST(RealProviderTest, CredentialsFileProcess) {
  const char* issuer = std::getenv(kHelperIssuer);
  const char* dir = std::getenv(kHelperDir);
  if (!issuer || !dir) GTEST_SKIP() << "runs as a process of the shared credentials test only";
  IoThread io;
  config::oidc::Config oidc;
  oidc.issuer_url = issuer;
  oidc.client_id = "cli";
  auto p = build_oidc_token_provider(oidc);
  ASSERT_TRUE(p.has_value()) << common::error_chain(p.error());
  const std::filesystem::path d(dir);
  write_in_place(d / ("ready-" + std::to_string(::getpid())), "");
  ASSERT_TRUE(wait_until([&] {
    int ready = 0;
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      ready += e.path().filename().string().rfind("ready-", 0) == 0;
    }
    return ready == 2;
  }));
  for (int i = 0; i < kSharingGrants; ++i) {
    auto r = io.run(p->refresh_token()->refresh_token_grant());
    ASSERT_TRUE(r.has_value()) << "grant " << i << ": " << common::error_chain(r.error());
  }
}

TEST(RealProviderTest, ProcessesSharingTheCredentialsFileNeverReplayARotatedToken) {
  RealProvider idp;
  TempDir home;
  IoThread io;
  const std::string minted = idp.mint(io, "cli");
  const auto file = home.path() / ".kovactl" / "credentials.yaml";
  std::filesystem::create_directories(file.parent_path());
  write_in_place(file,
                 "client_id: cli\nissuer: " + idp.issuer() + "\nrefresh_token: " + minted + "\n");

  const std::vector<test_support::EnvChange> env{{"HOME", home.path().string()},
                                                 {kHelperIssuer, idp.issuer()},
                                                 {kHelperDir, home.path().string()}};
  auto first = spawn_helper("CredentialsFileProcess", env);
  auto second = spawn_helper("CredentialsFileProcess", env);
  for (auto* helper : {first.get(), second.get()}) {
    const auto status = helper->wait_exit(kHelperTime);
    EXPECT_EQ(status, 0) << "a process sharing the credentials file failed:\n"
                         << helper->transcript();
  }

  // The grant lives on: the token the file holds now is the current one...
  auto stored = config::auth::parse_stored_credentials(read(file));
  ASSERT_TRUE(stored && stored->refresh_token);
  EXPECT_NE(*stored->refresh_token, minted);
  EXPECT_EQ(stored->issuer, idp.issuer());
  rt::VirtualClock clock;
  wall_sync(clock);
  RefreshTokenSettings current;
  current.refresh_token = *stored->refresh_token;
  current.issuer = idp.issuer();
  current.client_id = "cli";
  auto after = *RefreshTokenManager::make(current, clock);
  auto refreshed = io.run(after.refresh_token_grant());
  EXPECT_TRUE(refreshed.has_value()) << common::error_chain(refreshed.error());
  // ...and reuse detection was armed all along: the spent first token revokes the grant.
  RefreshTokenSettings spent = current;
  spent.refresh_token = minted;
  auto replay = *RefreshTokenManager::make(spent, clock);
  auto replayed = io.run(replay.refresh_token_grant());
  ASSERT_FALSE(replayed.has_value());
  EXPECT_TRUE(replayed.error().is<AuthError::RefreshTokenRevoked>());
  auto revoked = io.run(after.refresh_token_grant());
  ASSERT_FALSE(revoked.has_value());
  EXPECT_TRUE(revoked.error().is<AuthError::RefreshTokenRevoked>());
}

TEST(RealProviderTest, AConfiguredClientSecretAuthenticatesTheRefreshGrant) {
  RealProvider idp;
  IoThread io;
  rt::VirtualClock clock;
  config::oidc::Config oidc;
  oidc.issuer_url = idp.issuer();
  oidc.client_id = "cli-secret";
  oidc.refresh_token = idp.mint(io, "cli-secret");
  config::ClientConfig c;
  c.auth = oidc;
  auto refused = io.run(setup_client_auth(c, clock));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      common::error_chain(refused.error())
          .rfind(
              "auth error\nCaused by:\n  -> Token endpoint error: status 401, body: invalid_client",
              0),
      0u)
      << common::error_chain(refused.error());

  oidc.refresh_token = idp.mint(io, "cli-secret");
  oidc.client_secret = RealProvider::kCliSecret;
  c.auth = oidc;
  auto accepted = io.run(setup_client_auth(c, clock));
  ASSERT_TRUE(accepted.has_value()) << common::error_chain(accepted.error());
  EXPECT_TRUE(accepted->authorization().has_value());
}

}  // namespace
}  // namespace parlanx::fabric::auth
