#pragma once
// Reading JSON documents (input and data) into Rego values, numbers kept exactly as written.
#include <string_view>

#include "policy/rego/error.h"
#include "policy/rego/value.h"

namespace parlanx::policy::rego {

/// kMaxJsonDepth bounds the nesting of arrays and objects in a document.
inline constexpr int kMaxJsonDepth = 512;

/// parse_json reads one JSON document; a repeated object key keeps its last value. Errors are
/// `InputError`.
RegoResult<Value> parse_json(std::string_view text);

}  // namespace parlanx::policy::rego
