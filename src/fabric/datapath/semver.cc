/*
 * Turns version text into a SemVer or into the text of the first fault met. The parser first cuts
 * the text into core, pre-release and build views without copying, then has the core split at its
 * dots and each piece checked by one of two helpers, for numbers and for dotted identifiers.
 * Nothing partial gets out: a fault in any piece ends the parse with that helper's message.
 */
#include "fabric/datapath/semver.h"

#include <limits>

namespace parlanx::fabric::datapath {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Rejects the empty string and a leading zero before reading digits, so "0" passes while "00" and
// "07" do not.
std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (s.empty()) return std::unexpected("empty " + std::string(what) + " version number");
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c))
      return std::unexpected("unexpected character " + std::string(1, c) + " in " +
                             std::string(what) + " version number");
    // Tested before the multiplication, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 just fits, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10)
      return std::unexpected(std::string("value of ") + std::string(what) +
                             " version number exceeds u64::MAX");
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// An empty `s` still yields one empty segment, so "1.2.3-" and "1.2.3+" fail here, as do doubled
// or trailing dots.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s,
                                                                 bool numeric_rule,
                                                                 std::string_view what) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c))
        return std::unexpected("unexpected character " + std::string(1, c) + " in " +
                               std::string(what));
      all_digits = all_digits && is_digit(c);
    }
    // With the rule on, "01" is refused but "0" and "0a" pass; build metadata turns it off and
    // keeps "01" as written.
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0')
      return std::unexpected("invalid leading zero in " + std::string(what) + " identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // The build part must come off first because it may hold hyphens: "1.2.3+a-b" has build "a-b"
  // and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first hyphen separates, so "1.2.3-rc-1" gives the pre-release "rc-1".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  SemVer v;
  std::string_view parts[3];
  std::size_t n = 0, start = 0;
  for (;;) {
    std::size_t dot = core.find('.', start);
    if (n == 3) return std::unexpected("unexpected character '.' after patch version number");
    parts[n++] = core.substr(start, dot == std::string_view::npos ? core.npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n < 3) return std::unexpected("unexpected end of input while parsing version number");
  auto major = number(parts[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = number(parts[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(parts[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = identifiers(pre, true, "pre-release");
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = identifiers(build, false, "build metadata");
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

}  // namespace parlanx::fabric::datapath
