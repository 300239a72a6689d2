// Levels, filter directives and the filter they build.
#include "log/log.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"

namespace parlanx::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Any value other than the five levels above prints as OFF.
  return "OFF";
}

namespace {

using common::text::trim;

// Matches the whole word in any ASCII case. "off" is accepted as a level too, so a directive can
// silence a single target.
std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}, {"off", kLevelOff},
  };
  for (const auto& [name, level] : kNames) {
    if (common::text::eq_ignore_ascii_case(s, name)) return level;
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == ':';
}

// A directive for `prefix` covers `target` when they are equal or when `prefix` ends where a
// `::` separator of `target` begins (or itself ends with `::`).
bool target_matches(std::string_view prefix, std::string_view target) {
  // `log` covers `log` and `log::filter` but not `logger`, where the rest does not begin with
  // `::`.
  if (!target.starts_with(prefix)) return false;
  if (target.size() == prefix.size() || prefix.ends_with("::")) return true;
  return target.substr(prefix.size()).starts_with("::");
}

}  // namespace

// Text without `=` is read as a level for all targets, never as a target name. `reason` may be
// null and is written only on failure.
std::optional<Directive> Directive::parse(std::string_view piece, std::string* reason) {
  auto fail = [&](std::string why) -> std::optional<Directive> {
    if (reason) *reason = std::move(why);
    return std::nullopt;
  };
  std::string_view text = trim(piece);
  // Splits at the first `=`, so `a=b=info` fails with the level text `b=info`.
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(text);
    if (!level) return fail(fmt::format("invalid level `{}`", text));
    return Directive{std::nullopt, *level};
  }
  std::string_view target = trim(text.substr(0, eq));
  std::string_view level_text = trim(text.substr(eq + 1));
  if (target.empty()) return fail("missing target");
  if (!std::all_of(target.begin(), target.end(), is_target_char)) {
    return fail(fmt::format("invalid target `{}`", target));
  }
  auto level = parse_level(level_text);
  if (!level) return fail(fmt::format("invalid level `{}`", level_text));
  return Directive{std::string(target), *level};
}

// Pieces apply from left to right. A bad piece is skipped with a notice, if `notices` is given,
// and the rest still count; blank pieces, as in `info,,log=debug`, are skipped silently.
Filter Filter::from_spec(std::string_view spec, std::vector<std::string>* notices) {
  Filter filter;
  while (true) {
    auto comma = spec.find(',');
    std::string_view piece = spec.substr(0, comma);
    if (!trim(piece).empty()) {
      std::string reason;
      if (auto d = Directive::parse(piece, &reason)) {
        filter.add(*std::move(d));
      } else if (notices) {
        notices->push_back(fmt::format("ignoring `{}`: {}", piece, reason));
      }
    }
    // This must precede `remove_prefix`: `npos + 1` wraps to 0, which would remove nothing and
    // loop forever.
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::from_env_value(const std::optional<std::string>& value,
                              std::vector<std::string>* notices) {
  Filter filter;
  if (value) filter = from_spec(*value, notices);
  // An unset value, a blank one and one with only bad pieces all end up here, so errors are still
  // shown.
  if (filter.empty()) filter.add(Directive{std::nullopt, Level::Error});
  return filter;
}

// Keeps at most one level per target and one catch-all, the latest added winning. Replacing a
// level in place leaves the sort order valid, since the target's length is unchanged.
void Filter::add(Directive d) {
  if (!d.target) {
    catch_all_ = d.level;
    return;
  }
  for (auto& [target, level] : targets_) {
    if (target == *d.target) {
      level = d.level;
      return;
    }
  }
  targets_.emplace_back(std::move(*d.target), d.level);
  // Longest first, so the first match found is the most specific one.
  std::stable_sort(targets_.begin(), targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& [prefix, max] : targets_) {
    // The most specific match decides alone, even when the catch-all is more generous: with
    // `debug,log=warn`, an Info event from `log::filter` is refused.
    if (target_matches(prefix, target)) return level <= max;
  }
  // Without a catch-all, a target that no directive covers is disabled.
  return catch_all_ && level <= *catch_all_;
}

// Gives an upper bound over all targets: `warn,log=trace` yields Trace, although most targets stop
// at Warn. An event within it still needs `enabled`.
Level Filter::max_level() const {
  Level max = catch_all_.value_or(kLevelOff);
  for (const auto& entry : targets_) max = std::max(max, entry.second);
  return max;
}

}  // namespace parlanx::log
