/*
 * Decides which coordination pattern a text describes. infer_pattern_class looks for an explicit
 * class line first, and the first one that carries a word settles the answer. Without one it
 * counts keyword hits per pattern, and the single highest count wins; no hits or a tie give no
 * answer.
 */
#include "korvo_mas/engines/classification.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/text.h"

namespace parlanx::korvo_mas::engines {

namespace {

constexpr std::array<std::string_view, 5> kPreferencePhrases{"preference", "jacobi", "neighbor",
                                                             "quadratic", "shared score"};
constexpr std::array<std::string_view, 7> kCascadePhrases{
    "cascade", "inventory", "pipeline", "supply chain", "retailer", "factory", "order-up-to"};
constexpr std::array<std::string_view, 6> kResourcePhrases{"resource",  "extraction", "quota",
                                                           "renewable", "stock",      "lambda"};

// The three prefixes is_class_line accepts are all six bytes long, so one cut fits each of them.
constexpr std::size_t kClassPrefixLen = 6;

bool is_class_line(std::string_view line) {
  return line.size() >= kClassPrefixLen &&
         (line.starts_with("CLASS ") || line.starts_with("CLASS=") || line.starts_with("class "));
}

// The first non-empty piece of `rest` when split at every white-space character, "," and ";".
std::string_view first_piece(std::string_view rest) {
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t start = pos;
    while (pos < rest.size()) {
      if (rest[pos] == ',' || rest[pos] == ';') break;
      auto c = common::text::decode_utf8_char(rest.substr(pos));
      if (c.length > 0 && common::text::is_white_space(c.code_point)) break;
      // A decoded length of 0 still moves the scan by one byte, so the loop cannot stall on
      // malformed text.
      pos += c.length > 0 ? c.length : 1;
    }
    // Leading separators give empty pieces and are skipped: " , cascade; x" yields "cascade".
    if (pos > start) return rest.substr(start, pos - start);
    // Skip the one separator that ended the (empty) piece.
    auto c = common::text::decode_utf8_char(rest.substr(pos));
    pos += c.length > 0 ? c.length : 1;
  }
  return {};
}

}  // namespace

std::size_t count_keyword_hits(std::string_view lowered,
                               std::span<const std::string_view> phrases) {
  std::size_t hits = 0;
  // A phrase counts once however often it occurs, and also inside a longer word. Phrases must be
  // lower case to match the lowered text.
  for (std::string_view phrase : phrases)
    if (lowered.find(phrase) != std::string_view::npos) ++hits;
  return hits;
}

std::optional<CoordinationPattern> infer_pattern_class(std::string_view text) {
  for (std::string_view raw : common::text::split_lines(text)) {
    std::string_view line = common::text::trim(raw);
    if (!is_class_line(line)) continue;
    std::string_view word = first_piece(line.substr(kClassPrefixLen));
    // A bare "CLASS=" names nothing, so the search goes on with later lines.
    if (word.empty()) continue;
    if (auto pattern = parse_pattern_word(word)) return pattern;
    // An unknown word is still an answer: neither later lines nor the keywords are consulted.
    return CoordinationPattern::Unmapped;
  }

  const std::string lowered = common::text::to_ascii_lower(text);
  const std::array<std::pair<CoordinationPattern, std::size_t>, 3> counts{{
      {CoordinationPattern::Preference, count_keyword_hits(lowered, kPreferencePhrases)},
      {CoordinationPattern::Cascade, count_keyword_hits(lowered, kCascadePhrases)},
      {CoordinationPattern::Resource, count_keyword_hits(lowered, kResourcePhrases)},
  }};
  std::size_t best = 0;
  for (const auto& [pattern, count] : counts) best = std::max(best, count);
  if (best == 0) return std::nullopt;
  std::optional<CoordinationPattern> winner;
  for (const auto& [pattern, count] : counts) {
    if (count != best) continue;
    // A second pattern with the best count is a tie. "inventory quota" scores 1 for Cascade and 1
    // for Resource and gives nothing; "inventory pipeline quota" scores 2 to 1 and gives Cascade.
    if (winner) return std::nullopt;
    winner = pattern;
  }
  return winner;
}

}  // namespace parlanx::korvo_mas::engines
