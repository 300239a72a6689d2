#pragma once
// Free-form configuration data: MetadataMap (string keys to MetadataValue) and MetadataValue
// (text, flag, number, list or nested map; no null).
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/json/read.h"
#include "fabric/config/write.h"

namespace parlanx::fabric::config {

struct MetadataValue;

/// MetadataMap: read from a JSON object whose members are the entries; a key given twice keeps
/// the later value.
struct MetadataMap {
  std::map<std::string, MetadataValue> inner;
  bool operator==(const MetadataMap& o) const;
};

/// MetadataValue: read by trying String, Bool, Number, List and Map in that order; a value that
/// none accepts (null, or a list or map holding one) fails with "data did not match any variant
/// of untagged enum MetadataValue".
struct MetadataValue {
  using List = std::vector<MetadataValue>;
  std::variant<std::string, bool, json::Number, List, MetadataMap> v;
  bool operator==(const MetadataValue&) const = default;
};

inline bool MetadataMap::operator==(const MetadataMap& o) const {
  return inner == o.inner;
}

const json::UntaggedSpec<MetadataValue>& json_spec(json::Tag<MetadataValue>);

/// to_value converts to a generic JSON value (the form written, and the input that an
/// authorisation policy gets for claims).
json::Value to_value(const MetadataValue& v);
json::Value to_value(const MetadataMap& m);

std::string debug_text(const MetadataValue& v);
std::string debug_text(const MetadataMap& m);

}  // namespace parlanx::fabric::config

namespace parlanx::common::json {
template <>
struct Reader<fabric::config::MetadataMap> {
  static Result<void> read(Source& s, fabric::config::MetadataMap& out);
};
}  // namespace parlanx::common::json
