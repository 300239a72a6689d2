/*
 * Looks up metadata and turns status codes, grpc-message text and grpc-timeout values into their
 * wire or display form and back. The functions keep no state and don't call one another. Input
 * outside the expected range is answered with a fallback value or nullopt, so callers need no
 * exception handling for a malformed timeout or an unknown code.
 */
#include "net/grpc/status.h"

#include <array>

#include "common/text.h"

namespace parlanx::net::grpc {

// The result points into `md`, so it is valid only while that entry stays unchanged. The
// comparison is exact, so `name` must be given in lower case.
std::optional<std::string_view> metadata_get(const Metadata& md, std::string_view name) {
  for (const auto& [k, v] : md) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view code_name(Code code) {
  // Indexed by the numeric value of Code, so the order must follow the enum, 0 to 16.
  static constexpr std::array<std::string_view, 17> kNames = {"OK",
                                                              "CANCELLED",
                                                              "UNKNOWN",
                                                              "INVALID_ARGUMENT",
                                                              "DEADLINE_EXCEEDED",
                                                              "NOT_FOUND",
                                                              "ALREADY_EXISTS",
                                                              "PERMISSION_DENIED",
                                                              "RESOURCE_EXHAUSTED",
                                                              "FAILED_PRECONDITION",
                                                              "ABORTED",
                                                              "OUT_OF_RANGE",
                                                              "UNIMPLEMENTED",
                                                              "INTERNAL",
                                                              "UNAVAILABLE",
                                                              "DATA_LOSS",
                                                              "UNAUTHENTICATED"};
  auto i = static_cast<std::size_t>(code);
  // A number cast to Code that lies past 16 has no entry and reads as UNKNOWN.
  return i < kNames.size() ? kNames[i] : std::string_view("UNKNOWN");
}

std::string percent_encode(std::string_view message) {
  return common::text::percent_encoded(message, common::text::PercentKeep::Printable);
}

std::string percent_decode(std::string_view wire) {
  return common::text::percent_decoded(wire);
}

// Tries units from finest to coarsest and takes the first whose rounded-up count fits 8 digits.
// One second is 1000000000n, too long, so it goes out as "1000000u".
std::string encode_timeout(std::chrono::nanoseconds timeout) {
  // A deadline already passed is sent as "0n", since the format has no sign.
  if (timeout.count() < 0) timeout = std::chrono::nanoseconds(0);
  constexpr std::int64_t kMax = 99'999'999;
  struct Unit {
    std::int64_t ns;
    char c;
  };
  static constexpr Unit kUnits[] = {{1, 'n'},
                                    {1'000, 'u'},
                                    {1'000'000, 'm'},
                                    {1'000'000'000, 'S'},
                                    {60'000'000'000, 'M'},
                                    {3'600'000'000'000, 'H'}};
  std::int64_t ns = timeout.count();
  for (const auto& u : kUnits) {
    // Round up so the peer never sees a shorter deadline than ours.
    std::int64_t v = ns / u.ns + (ns % u.ns != 0 ? 1 : 0);
    if (v <= kMax) return std::to_string(v) + u.c;
  }
  return std::to_string(kMax) + "H";
}

std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value) {
  // One digit and a unit at least, eight digits and a unit at most, which keeps n at or below
  // 99999999.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Case matters: "5M" is five minutes, "5m" five milliseconds.
  switch (value.back()) {
    case 'H':
      return duration_cast<nanoseconds>(hours(n));
    case 'M':
      return duration_cast<nanoseconds>(minutes(n));
    case 'S':
      return duration_cast<nanoseconds>(seconds(n));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(n));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(n));
    case 'n':
      return nanoseconds(n);
    default:
      return std::nullopt;
  }
}

// Even a 200 gives Unknown, because the default covers whatever isn't listed.
Code code_from_http_status(int http_status) {
  switch (http_status) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    default:
      return Code::Unknown;
  }
}

}  // namespace parlanx::net::grpc
