// Shared-secret tokens: construction rules, the token's shape and time window, tag decoding,
// claims, and identities exported and imported again.
#include "fabric/auth/shared_secret.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/json/document.h"
#include "crypto/encoding/base64.h"
#include "fabric/auth/token_cache.h"

namespace parlanx::fabric::auth {
namespace {

namespace b64 = crypto::encoding;
using namespace std::chrono_literals;

// The shortest secret that SharedSecret::make accepts: ConstructionRules shows 32 bytes passing
// and 31 failing.
const std::string kSecret(32, 's');

std::string error_of(const AuthResult<void>& r) {
  return r ? "ok" : std::string(r.error().name());
}

class SharedSecretTest : public ::testing::Test {
 protected:
  // Builds an instance on the fixture's virtual clock, so a test moves token times and the
  // verification window by advancing clock_, and now() equals the timestamp a new token carries.
  std::shared_ptr<SharedSecret> make(std::string id = "node", std::string secret = kSecret) {
    SharedSecretSettings s(std::move(id), std::move(secret));
    s.clock = &clock_;
    auto made = SharedSecret::make(std::move(s));
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return *made;
  }
  std::uint64_t now() const { return unix_seconds(clock_); }
  // sign makes a token of the given payload fields (everything before the tag) with `secret`.
  static std::string sign(const std::string& payload, const std::string& secret = kSecret) {
    unsigned char tag[32];
    unsigned int len = 0;
    // HMAC-SHA256 always yields 32 bytes, which fills `tag` exactly.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), tag, &len);
    // The colon before the tag is added after the HMAC is taken, so it is not covered. A payload
    // "id:T:n:" ends in an empty custom claims field and becomes "id:T:n::tag", which has the four
    // colons of a whole token.
    return payload + ":" + b64::base64url::encode(std::span<const std::uint8_t>(tag, 32));
  }

  rt::VirtualClock clock_;
};

TEST_F(SharedSecretTest, ConstructionRules) {
  const struct {
    std::string id;
    std::size_t secret_len;
    const char* expected;
  } kCases[] = {
      {"node", 32, "ok"},
      {"", 32, "TokenMalformed"},
      {"a:b", 32, "TokenMalformed"},
      {"a b", 32, "TokenMalformed"},
      {"a\tb", 32, "TokenMalformed"},
      {"a\u3000b", 32, "TokenMalformed"},
      {"node", 31, "HmacKeyTooShort"},
      {"", 31, "TokenMalformed"},  // the id is checked first
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id + " / " + std::to_string(c.secret_len));
    auto made = SharedSecret::make(c.id, std::string(c.secret_len, 'x'));
    EXPECT_EQ(made ? "ok" : std::string(made.error().name()), c.expected);
  }
  auto a = make();
  auto b = make();
  // make appends "_" and eight alphanumeric characters to the configured id, so two instances
  // built from the same settings can still be told apart.
  ASSERT_EQ(a->get_id().size(), std::string("node_").size() + 8);
  EXPECT_EQ(a->get_id().substr(0, 5), "node_");
  for (char ch : a->get_id().substr(5)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
  EXPECT_NE(a->get_id(), b->get_id());
}

TEST_F(SharedSecretTest, TokensVerifyWithAnyHolderOfTheSecret) {
  auto maker = make("maker");
  auto other = make("other");
  auto token = maker->get_token();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(std::count(token->begin(), token->end(), ':'), 4);
  // The 63 is four colons, a nonce of 16 characters and a tag of 43 (32 bytes in unpadded
  // base64url).
  EXPECT_EQ(token->size(), maker->get_id().size() + std::to_string(now()).size() + 63 +
                               custom_claims_text(maker->signing_keys().public_key).size());
  EXPECT_EQ(error_of(other->try_verify(*token)), "ok");
  EXPECT_EQ(error_of(other->try_verify(*token)), "ok");  // nothing is recorded
  // Long enough to be accepted, so verification fails on the tag and not on the key length.
  auto stranger = make("stranger", std::string(40, 'z'));
  EXPECT_EQ(error_of(stranger->try_verify(*token)), "TokenInvalid");

  auto claims = other->try_get_claims(*token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["sub"], maker->get_id());
  EXPECT_EQ((*claims)["iat"], now());
  EXPECT_EQ((*claims)["exp"], now() + 3600);
  // The advertised key is in standard base64, unlike the tag, which uses the URL alphabet.
  EXPECT_EQ((*claims)["custom_claims"]["pubkey"],
            b64::base64::encode(maker->signing_keys().public_key));
}

// A token's tag is the HMAC of its own payload however much of the payload's beginning (the
// instance id and the time) repeats: ids whose beginning fills one block of the hash and two,
// tokens within one second and across seconds, a time step that changes the digits inside the
// first block, and a second thread beside the first.
TEST_F(SharedSecretTest, TokensOfLongIdsCarryTheTagOfTheirOwnPayload) {
  // With the nine-character suffix and the colon, 50 gives a prefix of 60 bytes, so the first
  // 64-byte SHA-256 block ends four digits into the time. 120 gives 130 bytes, which puts the
  // whole time past the second block.
  for (std::size_t id_len : {50u, 120u}) {
    SCOPED_TRACE(id_len);
    auto maker = make(std::string(id_len, 'i'));
    auto other = make("other");
    auto check = [&] {
      auto token = maker->get_token();
      ASSERT_TRUE(token.has_value());
      // Recomputes the tag independently from everything before the last colon, so a stale or
      // mixed-up prefix state in the maker would show as a different token.
      EXPECT_EQ(sign(token->substr(0, token->rfind(':'))), *token);
      EXPECT_EQ(error_of(other->try_verify(*token)), "ok");
    };
    // The zero steps repeat a second already used. With a ten-digit time, the step of 1000000
    // changes the fourth digit, the last one inside the first block for the shorter id, while a
    // step of 1 normally changes only later digits.
    for (auto step : {0s, 0s, 1s, 0s, 1000000s, 0s, 1s}) {
      SCOPED_TRACE(now());
      clock_.advance(step);
      check();
      check();
    }
    // Joined at once, so the two threads take turns and do not race; the check after it shows that
    // the first thread's tokens are still right once another thread has made some.
    std::thread([&] {
      for (int i = 0; i < 3; ++i) check();
    }).join();
    check();
  }
}

// nonce_of: the third field of a token.
std::string nonce_of(const std::string& token) {
  // For "id:100:abc:c:tag" the first colon is at 2 and the second at 6, so start is 7 and the
  // field runs up to the colon at 10: "abc".
  auto first = token.find(':');
  auto start = token.find(':', first + 1) + 1;
  return token.substr(start, token.find(':', start) - start);
}

TEST_F(SharedSecretTest, EveryTokenHasItsOwnNonceAcrossThreadsAndForks) {
  auto s = make();
  std::set<std::string> seen;
  // Several refills of a thread's nonces (a refill draws 256), and a second thread beside the
  // first.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(nonce_of(*s->get_token())).second);
  // The second thread only collects; its nonces go into `seen` after the join, so the set is
  // touched by one thread.
  std::vector<std::string> other;
  std::thread([&] {
    for (int i = 0; i < 100; ++i) other.push_back(nonce_of(*s->get_token()));
  }).join();
  for (const auto& n : other) EXPECT_TRUE(seen.insert(n).second);

  // A child made by fork does not hand out the nonces its parent goes on to use.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Starting from an empty batch, 1000 draws leave 24 of the fourth 256 unused. The child inherits
  // a copy of that memory, so it would repeat the parent's next nonces unless the fork is noticed.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string nonces;
    for (int i = 0; i < 4; ++i) nonces += nonce_of(*s->get_token());
    const bool written =
        write(fds[1], nonces.data(), nonces.size()) == static_cast<ssize_t>(nonces.size());
    // _exit ends the child without running exit handlers or the rest of the test, which would
    // otherwise report results a second time.
    _exit(written ? 0 : 1);
  }
  // The parent must drop its own write end, or read would block forever instead of seeing end of
  // file if the child died early.
  close(fds[1]);
  std::string from_child(64, '\0');
  std::size_t got = 0;
  // A read on a pipe may return fewer bytes than asked for, so this loops until all 64 (four
  // nonces of 16) have come; end of file or an error leaves `got` short and fails the check below.
  while (got < from_child.size()) {
    const ssize_t n = read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, from_child.size());
  // The parent draws its next four first, then the child's go into the same set, so a nonce that
  // both handed out fails the second insert.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(seen.insert(nonce_of(*s->get_token())).second);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(seen.insert(from_child.substr(static_cast<std::size_t>(i) * 16, 16)).second) << i;
}

TEST_F(SharedSecretTest, TimeWindowIsInclusive) {
  auto s = make();
  const std::uint64_t t = now();
  // A token is accepted up to 3600 seconds old and up to 5 seconds ahead of the verifier's clock;
  // one second past either edge is refused.
  const struct {
    std::uint64_t timestamp;
    const char* expected;
  } kCases[] = {
      {t - 3600, "ok"}, {t - 3601, "TokenInvalid"}, {t + 5, "ok"}, {t + 6, "TokenInvalid"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.timestamp);
    // Signed by hand because get_token can only stamp the current time. The tag is right in every
    // case, so the timestamp alone decides.
    EXPECT_EQ(error_of(s->try_verify(sign("id:" + std::to_string(c.timestamp) + ":nonce:"))),
              c.expected);
  }
}

TEST_F(SharedSecretTest, MalformedAndForgedTokens) {
  auto s = make();
  const std::string t = std::to_string(now());
  const std::string good = sign("id:" + t + ":n:");
  // The valid tag for this payload with empty custom claims, reused below so that each case spoils
  // one thing.
  const std::string mac = good.substr(good.rfind(':') + 1);
  // The error shows how far a token got: wrong field count, number or tag length is
  // TokenMalformed, a tag of 43 characters that does not decode is Base64DecodeError, and one that
  // decodes but does not match is TokenInvalid. The last of 43 characters carries four data bits
  // and two spare ones, which must be zero; "B" sets one of them.
  const struct {
    std::string token;
    const char* expected;
  } kCases[] = {
      {"no-colon-at-all", "TokenMalformed"},
      {"id:" + t + ":" + mac, "TokenMalformed"},           // three colons
      {sign("id:" + t + ":n:c:extra"), "TokenMalformed"},  // five colons
      {sign("id::n:"), "TokenMalformed"},                  // empty timestamp
      {sign("id:-5:n:"), "TokenMalformed"},
      {sign("id: " + t + ":n:"), "TokenMalformed"},
      {sign("id:18446744073709551616:n:"), "TokenMalformed"},  // 2^64
      {sign("id:+" + t + ":n:"), "ok"},                        // the tag covers the "+"
      {"id:" + t + ":n::" + mac.substr(1), "TokenMalformed"},  // 42 characters
      {"id:" + t + ":n::" + mac + "A", "TokenMalformed"},      // 44 characters
      {"id:" + t + ":n::" + mac.substr(0, 42) + "=", "Base64DecodeError"},
      {"id:" + t + ":n::" + mac.substr(0, 42) + "+", "Base64DecodeError"},
      {"id:" + t + ":n::" + mac.substr(0, 42) + "B", "Base64DecodeError"},  // low bits set
      {"id:" + t + ":n::" + std::string(43, 'A'), "TokenInvalid"},
      {"iX:" + t + ":n::" + mac, "TokenInvalid"},     // a changed payload byte
      {"id:" + t + ":n:e30:" + mac, "TokenInvalid"},  // changed custom claims
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(error_of(s->try_verify(c.token)), c.expected);
  }
}

TEST_F(SharedSecretTest, CustomClaimsDecoding) {
  auto s = make();
  const std::string t = std::to_string(now());
  auto claims = s->try_get_claims(sign("id:" + t + ":n:"));
  ASSERT_TRUE(claims.has_value());
  // An empty claims field reads as an empty object, not as an error.
  EXPECT_EQ((*claims)["custom_claims"], nlohmann::json::object());
  // Both bad fields carry a correct tag, so the errors come from decoding the claims: the first is
  // good base64url around text that is not JSON, the second is not base64url at all.
  auto not_json = s->try_get_claims(sign("id:" + t + ":n:" + b64::base64url::encode("nope")));
  EXPECT_EQ(not_json.error().name(), "JsonError");
  auto not_b64 = s->try_get_claims(sign("id:" + t + ":n:*"));
  EXPECT_EQ(not_b64.error().name(), "Base64DecodeError");
}

TEST_F(SharedSecretTest, ExportAndImport) {
  auto original = make("node");
  const ExportedIdentity exported = original->export_identity();
  EXPECT_EQ(exported.id, original->get_id());
  // The restored instance keeps the exported id as it is, without a new random suffix, and its
  // tokens verify with the original.
  auto restored = SharedSecret::from_exported_identity(*original, exported);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ((*restored)->get_id(), original->get_id());
  auto token = (*restored)->get_token();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(error_of(original->try_verify(*token)), "ok");
  EXPECT_EQ(token->substr(0, token->find(':')), original->get_id());

  // A stored credential is held to the configured secrets' minimum length, an empty one too.
  const struct {
    std::string credential;
    const char* expected;
  } kCases[] = {{"", "HmacKeyTooShort"},
                {std::string(31, 'c'), "HmacKeyTooShort"},
                {std::string(31, 'c') + "\xff", "TokenMalformed"},
                {std::string(32, 'c'), "ok"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.credential.size());
    ExportedIdentity id = exported;
    id.credential = crypto::ct::SecretBytes(std::string_view(c.credential));
    auto r = SharedSecret::from_exported_identity(*original, id);
    EXPECT_EQ(r ? "ok" : std::string(r.error().name()), c.expected);
  }
}

TEST_F(SharedSecretTest, InstalledKeysChangeTheAdvertisedKey) {
  auto s = make();
  ASSERT_TRUE(s->has_signing_keys());
  auto fresh = generate_signing_key_pair();
  ASSERT_TRUE(fresh.has_value());
  // Copied before the pair is moved into the instance.
  const auto pub = fresh->public_key;
  s->install_signing_keys(*std::move(fresh));
  auto claims = s->try_get_claims(*s->get_token());
  EXPECT_EQ((*claims)["custom_claims"]["pubkey"], b64::base64::encode(pub));
}

// Tokens made while another thread installs keys each verify and advertise one of the keys
// installed, never a mix or a text freed under them; the last installed is what follows.
TEST_F(SharedSecretTest, TokensMadeDuringKeyInstallsCarryAnInstalledKey) {
  auto s = make();
  // Starts with the key from construction, since tokens may be made before the first install
  // lands.
  std::set<std::string> advertised = {b64::base64::encode(s->signing_keys().public_key)};
  std::vector<SigningKeyPair> fresh;
  for (int i = 0; i < 8; ++i) {
    auto k = generate_signing_key_pair();
    ASSERT_TRUE(k.has_value());
    advertised.insert(b64::base64::encode(k->public_key));
    fresh.push_back(*std::move(k));
  }
  // Taken before the installer thread starts, because that thread moves the pairs out of `fresh`.
  const std::string last = b64::base64::encode(fresh.back().public_key);
  std::vector<std::string> tokens;
  std::thread installer([&] {
    for (auto& k : fresh) s->install_signing_keys(std::move(k));
  });
  for (int i = 0; i < 400; ++i) tokens.push_back(*s->get_token());
  installer.join();
  // After the join every install has finished, so this token must carry the last key; the 400
  // before it may carry any in the set.
  tokens.push_back(*s->get_token());
  for (const auto& t : tokens) {
    auto claims = s->try_get_claims(t);
    ASSERT_TRUE(claims.has_value());
    EXPECT_TRUE(advertised.contains((*claims)["custom_claims"]["pubkey"].get<std::string>()));
  }
  EXPECT_EQ((*s->try_get_claims(tokens.back()))["custom_claims"]["pubkey"], last);
}

}  // namespace
}  // namespace parlanx::fabric::auth
