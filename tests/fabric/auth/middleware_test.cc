// The server layers on their own: bearer-token extraction, ValidateJwt over a scripted verifier
// (its two attempts and their events), the policy's compilation and every way a decision can
// deny, and the chain of the two.
#include "fabric/auth/jwt_middleware.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/json/read.h"
#include "log/capture.h"
#include "net_test_util.h"

namespace parlanx::fabric::auth {
namespace {

namespace asio = boost::asio;
using net::testing::IoThread;
using net::testing::TempDir;

// Only events logged under exactly this target reach the expected lists, so an event logged under
// another target would be ignored rather than fail a comparison.
constexpr std::string_view kTarget = "kova_auth::jwt_middleware";
constexpr std::string_view kDenied = "PolicyCheck: policy denied request";

// Malformed JSON is recorded as a non-fatal failure and yields an empty map, so the caller carries
// on without dereferencing a missing result.
config::MetadataMap claims_of(std::string_view json) {
  auto m = common::json::from_text<config::MetadataMap>(json);
  EXPECT_TRUE(m.has_value());
  return m ? *m : config::MetadataMap{};
}

// A verifier whose two answers the test sets; it records the tokens it was asked about.
class ScriptedVerifier final : public ClaimsVerifier {
 public:
  // Until a test sets other answers, both attempts fail: the synchronous one reports that it would
  // block, the asynchronous one that the token is invalid.
  AuthResult<config::MetadataMap> sync = std::unexpected(AuthError::WouldBlockOn{});
  AuthResult<config::MetadataMap> async = std::unexpected(AuthError::TokenInvalid{});
  // Mutable because both overrides are const yet record their argument.
  mutable std::vector<std::string> asked;

  AuthResult<config::MetadataMap> try_get_claims(std::string_view token) const override {
    asked.emplace_back(token);
    return sync;
  }
  // The token is taken by value so that the coroutine frame owns it; a view could dangle if the
  // caller's string ended before the coroutine ran.
  asio::awaitable<AuthResult<config::MetadataMap>> get_claims(std::string token) const override {
    asked.push_back(token);
    co_return async;
  }
};

// The events of the middleware's target, as "LEVEL message".
std::vector<std::string> events(const log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == kTarget) out.push_back(std::string(log::level_name(e.level)) + " " + e.message);
  }
  return out;
}

TEST(BearerToken, Extraction) {
  const struct {
    std::optional<std::string> header;
    // An empty token and no token are different results: "Bearer " gives "" and still goes on to
    // the verifier, while nullopt means the header carries no usable bearer credentials.
    std::optional<std::string> token;
  } kCases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"Bearer    abc ", "abc "},  // leading blanks go, the trailing one stays
      {"Bearer \tabc", "abc"},
      {"Bearer ", ""},
      {"Bearer", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Basic dXNlcjpwdw==", std::nullopt},
      {"Bearer ab\x80", std::nullopt},
      {"Bearer a\nb", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // The scheme matches in any case, but a space must follow it directly: "Bearer \tabc" gives
  // "abc" because the tab comes after that space, while "Bearer\tabc" gives nothing. A byte
  // outside ASCII or a line break in the value rejects the whole header.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    EXPECT_EQ(bearer_token(c.header), c.token);
  }
}

class MiddlewareTest : public ::testing::Test {
 protected:
  // Builds a new layer for each call around the shared verifier, so answers set just before the
  // call apply. The layer is a local that outlives the coroutine, because run hands back the
  // finished result before the function returns.
  std::optional<config::MetadataMap> authenticate(std::optional<std::string> header) {
    ValidateJwt v(verifier_);
    return io_.run(v.authenticate(header));
  }
  // Shared ownership lets a test keep changing the answers after a layer has been built around the
  // verifier.
  std::shared_ptr<ScriptedVerifier> verifier_ = std::make_shared<ScriptedVerifier>();
  IoThread io_;
};

TEST_F(MiddlewareTest, ValidateJwtTriesSynchronouslyThenAsynchronously) {
  const auto alice = claims_of(R"({"sub":"alice"})");
  const struct {
    const char* name;
    std::optional<std::string> header;
    // The two cases without a bearer token script valid claims for both attempts, so a refusal
    // there can only come from the header check and not from the verifier.
    AuthResult<config::MetadataMap> sync;
    AuthResult<config::MetadataMap> async;
    bool passes;
    std::vector<std::string> events;
  } kCases[] = {
      {"no header",
       std::nullopt,
       alice,
       alice,
       false,
       {"WARN ValidateJwt: no Authorization Bearer header found in request"}},
      {"another scheme",
       "Basic abc",
       alice,
       alice,
       false,
       {"WARN ValidateJwt: no Authorization Bearer header found in request"}},
      {"synchronous claims",
       "Bearer t",
       alice,
       std::unexpected(AuthError::TokenInvalid{}),
       true,
       {}},
      {"cold cache, then claims",
       "Bearer t",
       std::unexpected(AuthError::WouldBlockOn{}),
       alice,
       true,
       {"DEBUG ValidateJwt: JWKS cache cold, using async verification"}},
      {"refused twice",
       "Bearer t",
       std::unexpected(AuthError::TokenInvalid{}),
       std::unexpected(AuthError::TokenInvalid{}),
       false,
       {"WARN ValidateJwt: sync try_get_claims failed, trying async",
        "WARN ValidateJwt: async get_claims also failed"}},
      {"empty token",
       "Bearer ",
       std::unexpected(AuthError::TokenInvalid{}),
       std::unexpected(AuthError::TokenInvalid{}),
       false,
       {"WARN ValidateJwt: sync try_get_claims failed, trying async",
        "WARN ValidateJwt: async get_claims also failed"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    verifier_->sync = c.sync;
    verifier_->async = c.async;
    // A new capture for each case, opened before the call, keeps the events of earlier cases out
    // of the comparison.
    log::ScopedCapture capture;
    auto got = authenticate(c.header);
    EXPECT_EQ(got.has_value(), c.passes);
    if (got) {
      EXPECT_EQ(*got, alice);
    }
    EXPECT_EQ(events(capture), c.events);
  }
  // The table compares level and message only, so the structured error field of the first
  // failure's event is checked separately here.
  verifier_->sync = std::unexpected(AuthError::TokenInvalid{});
  log::ScopedCapture capture;
  authenticate("Bearer t");
  EXPECT_EQ(capture.find("ValidateJwt: sync try_get_claims failed, trying async")->field("error"),
            "token invalid");
}

class PolicyTest : public ::testing::Test {
 protected:
  // If compilation fails, the check is built on an empty policy, which allows requests; the
  // recorded expectation failure is then what marks the test as failed. The error text is only
  // evaluated when the expectation fails.
  static PolicyCheck compiled(config::PolicySource::Kind kind, std::string text) {
    auto p = compile_policy(config::PolicySource{kind, std::move(text)});
    EXPECT_TRUE(p.has_value()) << p.error().text();
    return PolicyCheck(p ? *p : CompiledPolicy{});
  }
  static PolicyCheck cel(std::string e) { return compiled(config::PolicySource::Kind::Cel, e); }
  static PolicyCheck rego(std::string t) { return compiled(config::PolicySource::Kind::Rego, t); }
  // nested is a claims map {"n": {"n": ... }} `depth` levels deep.
  static config::MetadataMap nested(int depth) {
    // Built from the inside out: the innermost map is {"leaf": true} and each turn wraps it once,
    // so nested(2) is {"n": {"n": {"leaf": true}}}.
    config::MetadataMap m;
    m.inner["leaf"] = config::MetadataValue{true};
    for (int i = 0; i < depth; ++i) {
      config::MetadataMap outer;
      // The map is moved into its wrapper and then assigned anew on the next line, so no level is
      // copied and the moved-from value is never read.
      outer.inner["n"] = config::MetadataValue{std::move(m)};
      m = std::move(outer);
    }
    return m;
  }
};

// The default makes allow false instead of undefined for other subjects. Without it, bob's request
// is still denied, but through an evaluation error, as the case without a default shows.
constexpr const char* kRegoWithDefault = R"(package kova.auth
default allow := false
allow if input.claims.sub == "alice"
)";

TEST_F(PolicyTest, EveryFailureDenies) {
  const auto alice = claims_of(R"({"sub":"alice","n":1})");
  const auto bob = claims_of(R"({"sub":"bob"})");
  // Built directly because JSON text has no way to write NaN, so claims_of could not produce it.
  config::MetadataMap not_finite;
  not_finite.inner["x"] = config::MetadataValue{common::json::Number::from_float(std::nan(""))};
  const std::string cel_error = "ERROR PolicyCheck: CEL eval error";
  const std::string rego_error =
      "ERROR PolicyCheck: rego eval error \u2014 verify policy uses 'package kova.auth'";
  const std::string denied = "WARN " + std::string(kDenied);
  const struct {
    const char* name;
    PolicyCheck check;
    std::optional<config::MetadataMap> claims;
    bool allowed;
    // A policy that evaluates to a refusal logs only the WARN. A failure in evaluating or in
    // preparing the claims logs its ERROR first and then the same WARN. Missing claims log a WARN
    // of their own and not the general one. A CEL result that is not a boolean counts as a plain
    // refusal, whereas a Rego allow that is not a boolean counts as an error.
    std::vector<std::string> events;
  } kCases[] = {
      {"no policy, no claims", PolicyCheck(CompiledPolicy{}), std::nullopt, true, {}},
      {"policy, no claims",
       cel("true"),
       std::nullopt,
       false,
       {"WARN PolicyCheck: no JWT claims in request \u2014 ValidateJwtLayer must wrap "
        "PolicyCheckLayer"}},
      {"CEL allows", cel("claims.sub == 'alice'"), alice, true, {}},
      {"CEL denies", cel("claims.sub == 'alice'"), bob, false, {denied}},
      {"CEL gives 1", cel("1"), alice, false, {denied}},
      {"CEL gives a text", cel("'true'"), alice, false, {denied}},
      {"CEL reads a missing claim",
       cel("claims.role == 'admin'"),
       alice,
       false,
       {cel_error, denied}},
      {"claims too deep for CEL",
       cel("true"),
       nested(150),
       false,
       {"ERROR PolicyCheck: failed to add claims to CEL context", denied}},
      {"Rego allows", rego(kRegoWithDefault), alice, true, {}},
      {"Rego denies", rego(kRegoWithDefault), bob, false, {denied}},
      {"Rego without a default",
       rego("package kova.auth\nallow if input.claims.sub == \"alice\"\n"),
       bob,
       false,
       {rego_error, denied}},
      {"Rego in another package",
       rego("package other\nallow := true\n"),
       alice,
       false,
       {rego_error, denied}},
      {"Rego allow not a boolean",
       rego("package kova.auth\nallow := \"yes\"\n"),
       alice,
       false,
       {rego_error, denied}},
      {"claims that JSON cannot hold",
       rego(kRegoWithDefault),
       not_finite,
       false,
       {"ERROR PolicyCheck: claim serialization failed", denied}},
      {"claims too deep for the Rego input",
       rego(kRegoWithDefault),
       nested(600),
       false,
       {"ERROR PolicyCheck: set_input_json failed", denied}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    // Absent claims are passed as a null pointer, which is not the same as an empty map.
    EXPECT_EQ(c.check.allows(c.claims ? &*c.claims : nullptr), c.allowed);
    EXPECT_EQ(events(capture), c.events);
  }
}

TEST_F(PolicyTest, DecisionsAreIndependent) {
  auto check = rego(kRegoWithDefault);
  const auto alice = claims_of(R"({"sub":"alice"})");
  const auto bob = claims_of(R"({"sub":"bob"})");
  EXPECT_TRUE(check.allows(&alice));
  EXPECT_FALSE(check.allows(&bob));
  // Repeating alice after bob shows that the input of one decision does not carry over into the
  // next.
  EXPECT_TRUE(check.allows(&alice));
  const PolicyCheck copy = check;  // copies share the compiled policy
  EXPECT_FALSE(copy.allows(&bob));
}

TEST_F(PolicyTest, CompileFailures) {
  TempDir dir;
  const struct {
    config::PolicySource::Kind kind;
    std::string text;
  } kCases[] = {
      {config::PolicySource::Kind::Cel, "claims.sub =="},
      {config::PolicySource::Kind::Rego, "package kova.auth\nallow if {"},
      {config::PolicySource::Kind::RegoFile, (dir.path() / "missing.rego").string()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto p = compile_policy(config::PolicySource{c.kind, c.text});
    // Fatal, because the lines below read the error, which exists only if compilation failed.
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().is<AuthError::PolicyCompile>());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix says rego for the CEL source as well.
    EXPECT_EQ(p.error().text().rfind("rego policy compilation failed: ", 0), 0u)
        << p.error().text();
  }
  net::testing::TempDir files;
  // The stream below is a temporary, so the file is flushed and closed at the end of that
  // statement, before compile_policy reads it.
  const auto path = files.path() / "auth.rego";
  { std::ofstream(path) << kRegoWithDefault; }
  auto from_file =
      compile_policy(config::PolicySource{config::PolicySource::Kind::RegoFile, path.string()});
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->kind(), CompiledPolicy::Kind::Rego);
  // An absent source is not an error: it compiles to the policy of kind None.
  EXPECT_EQ(compile_policy(std::optional<config::PolicySource>{})->kind(),
            CompiledPolicy::Kind::None);
}

TEST_F(MiddlewareTest, TheChainAnswers401Then403ThenPasses) {
  auto policy = compile_policy(
      config::PolicySource{config::PolicySource::Kind::Cel, "claims.sub == 'alice'"});
  ASSERT_TRUE(policy.has_value());
  ServerAuthLayers layers(verifier_, *policy);
  // The layers are built once and captured by reference; each later change to the shared
  // verifier's answers alters what the next call decides.
  auto decide = [&](std::optional<std::string> header) { return io_.run(layers.decide(header)); };
  // The asynchronous answer still has its failing default, so both attempts fail and the chain
  // stops with 401 before the policy is asked.
  verifier_->sync = std::unexpected(AuthError::TokenInvalid{});
  EXPECT_EQ(std::get<AuthRefuse>(decide("Bearer x")).status, 401);
  // The token now verifies, so the refusal comes from the policy and the status changes to 403.
  verifier_->sync = claims_of(R"({"sub":"bob"})");
  EXPECT_EQ(std::get<AuthRefuse>(decide("Bearer x")).status, 403);
  verifier_->sync = claims_of(R"({"sub":"alice"})");
  // std::get throws if the decision is a refusal, so reading the claims also asserts that the
  // request passed.
  auto pass = std::get<AuthPass>(decide("Bearer x"));
  EXPECT_EQ(pass.claims, claims_of(R"({"sub":"alice"})"));

  // Claims put there before are replaced by the verified ones.
  auto replaced =
      std::get<AuthPass>(io_.run(layers.decide("Bearer x", claims_of(R"({"sub":"eve"})"))));
  // The policy would refuse eve, so passing also shows that it judged the verified claims and not
  // those supplied beforehand.
  EXPECT_EQ(replaced.claims, claims_of(R"({"sub":"alice"})"));

  // The policy without ValidateJwt in front: every request is refused.
  ServerAuthLayers misordered(nullptr, *policy);
  // Opened after the earlier decisions, so the count of one below belongs to this single request.
  // With a null verifier no claims are produced, and the refusal is the policy's 403 rather than
  // 401, even though a bearer header is present.
  log::ScopedCapture capture;
  EXPECT_EQ(std::get<AuthRefuse>(io_.run(misordered.decide("Bearer x"))).status, 403);
  EXPECT_EQ(capture.count(log::Level::Warn,
                          "PolicyCheck: no JWT claims in request \u2014 ValidateJwtLayer must wrap "
                          "PolicyCheckLayer"),
            1u);
}

}  // namespace
}  // namespace parlanx::fabric::auth
