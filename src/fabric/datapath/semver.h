#pragma once
// A Semantic Versioning 2.0.0 version, as a link negotiation reads the peer's version text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace parlanx::fabric::datapath {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build identifiers
  bool operator==(const SemVer&) const = default;

  /// parse reads MAJOR.MINOR.PATCH[-pre][+build]; numbers are decimal without leading zeros.
  /// The error is a description of the fault.
  static std::expected<SemVer, std::string> parse(std::string_view text);
};

}  // namespace parlanx::fabric::datapath
