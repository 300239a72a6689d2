#pragma once
// Reading YAML into a Value, so that records declared for JSON read YAML too:
//   auto v = json::parse_yaml(text);
//   if (v) auto creds = json::from_value<StoredCredentials>(*v, json::Flavor::Buffered);
// Mapping keys must be scalars and appear once ("duplicate field `{}`"); plain scalars are
// resolved to null, booleans, integers and floats as YAML 1.2 does, quoted ones stay strings.
// Errors carry " at line L column C" (both from 1).
#include <string_view>

#include "common/json/error.h"
#include "common/json/value.h"

namespace parlanx::common::json {

/// parse_yaml reads the first YAML document of `text`; an empty text is null.
Result<Value> parse_yaml(std::string_view text);

}  // namespace parlanx::common::json
