#pragma once
// Inference of a coordination pattern from free text: an agent's ASSEMBLY reply or the goal.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "korvo_mas/pattern.h"

namespace parlanx::korvo_mas::engines {

/// infer_pattern_class reads the first "CLASS " / "CLASS=" / "class " line that names a word
/// (an unknown word gives Unmapped); without one it counts the keyword phrases of each scalar
/// class in the ASCII-lower-cased text and returns the single class with the most hits, or
/// nothing when no phrase occurs or the best count is shared.
std::optional<CoordinationPattern> infer_pattern_class(std::string_view text);

/// count_keyword_hits counts the phrases that occur at least once in `lowered` (each phrase
/// counts once, substrings included).
std::size_t count_keyword_hits(std::string_view lowered, std::span<const std::string_view> phrases);

}  // namespace parlanx::korvo_mas::engines
