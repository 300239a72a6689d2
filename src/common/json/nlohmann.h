#pragma once
// Reading records from values parsed by nlohmann-json. Include only where such a value is at
// hand; record definitions need read.h alone.
#include <nlohmann/json_fwd.hpp>

#include "common/json/read.h"

namespace parlanx::common::json {

/// to_value converts a parsed document. Its objects hold one member per key in ascending key
/// order, which is the order a parsed document is read in.
Value to_value(const nlohmann::json& j);

/// to_nlohmann converts back (objects keep the last of repeated keys).
nlohmann::json to_nlohmann(const Value& v);

/// from_json_value reads a T from a parsed document: no position in errors, members visited
/// in ascending key order, and surplus array elements fail with
/// "invalid length {n}, expected fewer elements in array".
template <Readable T>
Result<T> from_json_value(const nlohmann::json& j) {
  return from_value<T>(to_value(j), Flavor::Parsed);
}

}  // namespace parlanx::common::json
