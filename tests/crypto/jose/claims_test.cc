/*
 * Runs validate_claims on hand-written claims JSON at an explicit time, so the real clock plays no
 * part. Each test starts from Validation::for_algorithm, adjusts the settings it is about and
 * feeds a table of cases to outcome(), which reduces a result to an error kind, or to nullopt for
 * acceptance. The tables fix boundaries as well as plain refusals: the 60 second leeway, absent
 * against wrongly typed claims, and optional against required ones.
 */
#include "crypto/jose/claims.h"

#include <gtest/gtest.h>

#include <string>

namespace parlanx::crypto::jose {
namespace {

using Kind = JoseError::Kind;
constexpr std::uint64_t kNow = 1'700'000'000;

// nullopt means the claims were accepted, so a table can state success and failure in one column.
// The error text is dropped; a check on the text has to call validate_claims directly.
std::optional<Kind> outcome(std::string_view claims, const Validation& v,
                            std::uint64_t now = kNow) {
  auto r = validate_claims(claims, v, now);
  if (r) return std::nullopt;
  return r.error().kind;
}

TEST(JoseClaims, ExpiryAndLeeway) {
  auto v = Validation::for_algorithm(Algorithm::HS256);
  // An exp that is null, a string, negative or a fraction counts as missing. Json is kept for text
  // that does not parse or is not an object.
  const struct {
    std::string claims;
    std::uint64_t now;
    std::optional<Kind> result;
  } kCases[] = {
      {R"({"exp":1000})", 1000, std::nullopt},
      {R"({"exp":1000})", 1060, std::nullopt},  // the last second of the leeway
      {R"({"exp":1000})", 1061, Kind::ExpiredSignature},
      {R"({"exp":0})", 0, std::nullopt},  // no wrap below zero
      {R"({"exp":18446744073709551615})", kNow, std::nullopt},
      {R"({})", kNow, Kind::MissingRequiredClaim},
      {R"({"exp":null})", kNow, Kind::MissingRequiredClaim},
      {R"({"exp":"1000"})", 0, Kind::MissingRequiredClaim},
      {R"({"exp":-5})", 0, Kind::MissingRequiredClaim},
      {R"({"exp":1.5})", 0, Kind::MissingRequiredClaim},
      // nbf is not checked by default, even far in the future.
      {R"({"exp":5000,"nbf":4000})", 1000, std::nullopt},
      {R"([1,2])", kNow, Kind::Json},
      {R"({"exp":)", kNow, Kind::Json},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.claims + " at " + std::to_string(c.now));
    EXPECT_EQ(outcome(c.claims, v, c.now), c.result);
  }
  EXPECT_EQ(validate_claims("{}", v, kNow).error().text(), "missing required claim: exp");

  // nbf gets the same leeway in the other direction: at 1000 an nbf up to 1060 is accepted, so
  // 1061 is one second too early.
  v.validate_nbf = true;
  EXPECT_EQ(outcome(R"({"exp":5000,"nbf":1061})", v, 1000), Kind::ImmatureSignature);
  EXPECT_EQ(outcome(R"({"exp":5000,"nbf":1060})", v, 1000), std::nullopt);
  // This margin shortens the accepted time after the leeway has extended it: 1000 + 60 - 100 = 960
  // is the last second that passes. validate_nbf is still on, and claims without nbf pass.
  v.reject_tokens_expiring_in_less_than = std::chrono::seconds(100);
  EXPECT_EQ(outcome(R"({"exp":1000})", v, 961), Kind::ExpiredSignature);
  EXPECT_EQ(outcome(R"({"exp":1000})", v, 960), std::nullopt);
}

TEST(JoseClaims, Audience) {
  auto none = Validation::for_algorithm(Algorithm::RS256);
  auto ab = none;
  ab.audiences = std::set<std::string>{"a", "b"};
  auto required = ab;
  // Expecting an audience does not demand the claim: an absent aud passes under ab and fails only
  // here, where it is also required.
  required.required_claims.insert("aud");
  auto unchecked = none;
  unchecked.validate_aud = false;
  const struct {
    std::string name, aud;  // the "aud" member, or empty for none
    const Validation* v;
    std::optional<Kind> result;
  } kCases[] = {
      // With no expected audience a token addressed to anyone is refused.
      {"none expected, string", R"("a")", &none, Kind::InvalidAudience},
      {"none expected, list", R"(["a"])", &none, Kind::InvalidAudience},
      {"none expected, empty list", "[]", &none, std::nullopt},
      {"none expected, absent", "", &none, std::nullopt},
      {"expected, list shares one", R"(["c","b"])", &ab, std::nullopt},
      {"expected, list shares none", R"(["c"])", &ab, Kind::InvalidAudience},
      {"expected, string", R"("a")", &ab, std::nullopt},
      {"expected, other string", R"("c")", &ab, Kind::InvalidAudience},
      {"expected, absent", "", &ab, std::nullopt},
      {"expected, not a string", "7", &ab, Kind::InvalidAudience},
      {"required, absent", "", &required, Kind::MissingRequiredClaim},
      {"not checked", R"("z")", &unchecked, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // exp equals kNow, which is not yet expired, so aud alone decides the outcome. A case with "a"
    // builds {"exp":1700000000,"aud":"a"}.
    std::string claims =
        R"({"exp":)" + std::to_string(kNow) + (c.aud.empty() ? "" : R"(,"aud":)" + c.aud) + "}";
    EXPECT_EQ(outcome(claims, *c.v), c.result);
  }
}

TEST(JoseClaims, IssuerAndSubject) {
  auto v = Validation::for_algorithm(Algorithm::ES256);
  v.issuers = std::set<std::string>{"https://issuer.example"};
  v.subject = "alice";
  auto iss_required = v;
  iss_required.required_claims.insert("iss");
  const struct {
    std::string name, extra;
    const Validation* v;
    std::optional<Kind> result;
  } kCases[] = {
      {"matching", R"("iss":"https://issuer.example","sub":"alice")", &v, std::nullopt},
      {"trailing slash differs", R"("iss":"https://issuer.example/")", &v, Kind::InvalidIssuer},
      {"list containing it", R"("iss":["x","https://issuer.example"])", &v, std::nullopt},
      {"list without it", R"("iss":["x"])", &v, Kind::InvalidIssuer},
      {"issuer not a string", R"("iss":3)", &v, Kind::InvalidIssuer},
      {"no issuer passes", "", &v, std::nullopt},
      {"no issuer, required", "", &iss_required, Kind::MissingRequiredClaim},
      {"other subject", R"("sub":"bob")", &v, Kind::InvalidSubject},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string claims =
        R"({"exp":)" + std::to_string(kNow) + (c.extra.empty() ? "" : "," + c.extra) + "}";
    EXPECT_EQ(outcome(claims, *c.v), c.result);
  }
}

}  // namespace
}  // namespace parlanx::crypto::jose
