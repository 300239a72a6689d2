/*
 * Decides when a run halts and reads votes and numbers out of free-text replies. HaltMonitor takes
 * decisions from two sides, the Stop votes in majority_stop and the metric history in observe;
 * both write halt_, and the first reason set stays. Votes pile up until clear_votes is called, so
 * the caller has to clear them between rounds. The parsers keep no state of their own and return
 * nothing when a reply holds no usable answer.
 */
#include "korvo_mas/engines/halt_monitor.h"

#include <locale.h>
#include <stdlib.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace parlanx::korvo_mas::engines {

std::string_view halt_reason_name(std::optional<HaltReason> reason) {
  if (!reason) return "max-rounds";
  switch (*reason) {
    case HaltReason::MajorityStop:
      return "majority-stop";
    case HaltReason::Plateau:
      return "plateau";
    case HaltReason::PaperHorizon:
      return "paper-horizon";
    case HaltReason::Unmapped:
      return "unmapped";
    case HaltReason::NoSolution:
      return "no-solution";
  }
  return "max-rounds";
}

HaltMonitor::HaltMonitor(std::vector<std::string> agents, std::uint64_t horizon,
                         bool lower_is_better, std::uint32_t patience)
    : agents_(std::move(agents)),
      horizon_(std::max<std::uint64_t>(horizon, 1)),
      patience_(std::max<std::uint32_t>(patience, 1)),
      lower_is_better_(lower_is_better) {}

void HaltMonitor::record_vote(std::string_view name, VoteDecision vote) {
  if (std::find(agents_.begin(), agents_.end(), name) == agents_.end()) return;
  votes_.insert_or_assign(std::string(name), vote);
}

std::optional<HaltReason> HaltMonitor::majority_stop() {
  if (halt_) return halt_;
  const auto stops =
      static_cast<std::uint64_t>(std::count_if(votes_.begin(), votes_.end(), [](const auto& entry) {
        return entry.second == VoteDecision::Stop;
      }));
  // A strict majority of all agents, not of those who voted.
  const std::uint64_t n = std::max<std::uint64_t>(agents_.size(), 1);
  // With 4 agents, 2 Stop votes give 4 > 4, which is false, so 3 are needed. Agents that did not
  // vote thus weigh against stopping.
  if (stops * 2 > n) halt_ = HaltReason::MajorityStop;
  return halt_;
}

Observation HaltMonitor::observe(double metric) {
  // The first metric has nothing to compare with, so it is reported as an improvement with delta 0
  // and only sets the baseline.
  Observation out{0.0, true};
  if (previous_) {
    const double p = *previous_;
    out.delta = metric - p;
    // The comparison is with the previous metric, not the best so far. When lower is better, 5, 3,
    // 4, 3 leaves stagnant_ at 0, because the last step improves on 4. Changes within 1e-9 count
    // as no improvement, and so does a NaN, for which both comparisons are false.
    out.improved = lower_is_better_ ? metric < p - 1e-9 : metric > p + 1e-9;
    stagnant_ = out.improved ? 0 : stagnant_ + 1;
  } else {
    stagnant_ = 0;
  }
  previous_ = metric;
  ++observed_;
  // The horizon is tested first, so it gives the reason when both limits are met by the same
  // observation. With patience 3, four equal metrics take stagnant_ through 0, 1, 2 and 3, and the
  // fourth halts with NoSolution if the horizon is above 4.
  if (!halt_) {
    if (observed_ >= horizon_)
      halt_ = HaltReason::PaperHorizon;
    else if (stagnant_ >= patience_)
      halt_ = HaltReason::NoSolution;
  }
  return out;
}

namespace {

constexpr std::string_view kVoteStop = "VOTE STOP";
constexpr std::string_view kVoteContinue = "VOTE CONTINUE";

double read_out_of_range(const std::string& token) {
  // The locale is created once and kept for the life of the process. strtod_l with it reads '.' as
  // the decimal point whatever locale the program has set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(token.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<VoteDecision> parse_vote(std::string_view reply) {
  for (std::string_view raw : common::text::split_lines(reply)) {
    std::string_view trimmed = common::text::trim(raw);
    if (trimmed.empty()) continue;
    const std::string line = common::text::to_ascii_upper(trimmed);
    // The two-word forms match as prefixes, so "Vote stop, we agree" counts. The single words
    // below must fill the whole line, so that a sentence beginning with "Stop" is not taken for a
    // vote.
    if (line.starts_with(kVoteStop)) return VoteDecision::Stop;
    if (line.starts_with(kVoteContinue)) return VoteDecision::Continue;
    if (line == "CONTINUE") return VoteDecision::Continue;
    if (line == "STOP") return VoteDecision::Stop;
  }
  return std::nullopt;
}

std::optional<double> parse_decimal(std::string_view token) {
  bool negative = false;
  // The sign is taken off here because from_chars does not accept a leading '+'; it is put back on
  // the final value, so "-inf" works too.
  if (!token.empty() && (token.front() == '+' || token.front() == '-')) {
    negative = token.front() == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return std::nullopt;
  const std::string lowered = common::text::to_ascii_lower(token);
  double value = 0.0;
  if (lowered == "inf" || lowered == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (lowered == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // The grammar is checked here, so that from_chars sees only digits, one point and an
    // exponent: no second sign, no hexadecimal, no "nan(...)".
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i, ++digits;
    if (i < token.size() && token[i] == '.') {
      ++i;
      while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i, ++digits;
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, a lone "." does not.
    if (digits == 0) return std::nullopt;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
      ++i;
      if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
      std::size_t exponent_digits = 0;
      while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i, ++exponent_digits;
      if (exponent_digits == 0) return std::nullopt;
    }
    if (i != token.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value,
                                     std::chars_format::general);
    if (end != token.data() + token.size()) return std::nullopt;
    // from_chars leaves value untouched in this case, so without the second reading "1e999" would
    // come out as 0.
    if (ec == std::errc::result_out_of_range) {
      // A well-formed number beyond the range of a double: strtod in the "C" locale rounds it
      // to infinity or to zero as the usual reading does.
      value = read_out_of_range(std::string(token));
    } else if (ec != std::errc{}) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

std::optional<double> parse_announced_value(std::string_view reply) {
  // The longer prefix must stand before "ANNOUNCE ", which it also begins with. The other way
  // round, "ANNOUNCE value=3" would leave "value=3", which is no number.
  static constexpr std::string_view kPrefixes[] = {"ANNOUNCE value=", "ANNOUNCE ",
                                                   "COMMIT proposal="};
  for (std::string_view raw : common::text::split_lines(reply)) {
    std::string_view line = common::text::trim(raw);
    std::optional<std::string_view> rest;
    for (std::string_view prefix : kPrefixes) {
      if (line.starts_with(prefix)) {
        rest = line.substr(prefix.size());
        break;
      }
    }
    // The announcement is expected first: any other line ends the scan.
    if (!rest) return std::nullopt;
    std::string_view token = *rest;
    // The token ends at the first comma or Unicode white space, so "ANNOUNCE 2.5, final" yields
    // "2.5". Bytes that do not decode advance the scan by one, which keeps the loop moving.
    for (std::size_t pos = 0; pos < rest->size();) {
      if ((*rest)[pos] == ',') {
        token = rest->substr(0, pos);
        break;
      }
      auto c = common::text::decode_utf8_char(rest->substr(pos));
      if (c.length > 0 && common::text::is_white_space(c.code_point)) {
        token = rest->substr(0, pos);
        break;
      }
      pos += c.length > 0 ? c.length : 1;
    }
    auto value = parse_decimal(token);
    // A token that is malformed, infinite or NaN does not end the search: "ANNOUNCE nan" followed
    // by "ANNOUNCE 4" gives 4.
    if (value && std::isfinite(*value)) return value;
  }
  return std::nullopt;
}

}  // namespace parlanx::korvo_mas::engines
