/*
 * Reads free-form metadata from JSON, converts it back to generic JSON values and prints it.
 * Values nest, so reading, to_value and debug_text are all recursive: a list or map handles its
 * elements through the same functions that handle the outermost value. Reading tries the
 * alternatives one after another, while the two output paths branch on the type held by the
 * variant.
 */
#include "fabric/config/metadata.h"

#include <cmath>

#include "fabric/config/write.h"

namespace parlanx::common::json {
Result<void> Reader<fabric::config::MetadataMap>::read(Source& s,
                                                       fabric::config::MetadataMap& out) {
  // Fills the inner map directly, so the JSON object holds the entries themselves and has no
  // "inner" key.
  return detail::read_string_map(s, out.inner);
}
}  // namespace parlanx::common::json

namespace parlanx::fabric::config {

const json::UntaggedSpec<MetadataValue>& json_spec(json::Tag<MetadataValue>) {
  // The lambdas run only when a value is read, after this static is built, so a nested value can
  // come back to this function without re-entering its initialisation.
  static const auto spec =
      json::UntaggedSpec<MetadataValue>("MetadataValue")
          .alternative_with([](json::Source& s) -> json::Result<MetadataValue> {
            auto v = s.read_string("a string");
            if (!v) return std::unexpected(std::move(v.error()));
            return MetadataValue{std::move(*v)};
          })
          .alternative_with([](json::Source& s) -> json::Result<MetadataValue> {
            auto v = s.read_bool("a boolean");
            if (!v) return std::unexpected(std::move(v.error()));
            return MetadataValue{*v};
          })
          .alternative_with([](json::Source& s) -> json::Result<MetadataValue> {
            auto v = s.read_number("a number");
            if (!v) return std::unexpected(std::move(v.error()));
            // JSON has no notation for NaN or infinity, so a float holding one is refused here
            // rather than failing at writing. The f member is examined only for the Float kind.
            if (v->kind == json::Number::Kind::Float && !std::isfinite(v->f))
              return std::unexpected(json::custom_error("not a JSON number"));
            return MetadataValue{*v};
          })
          .alternative_with([](json::Source& s) -> json::Result<MetadataValue> {
            MetadataValue::List list;
            // Elements are metadata values themselves, so one unreadable element refuses the whole
            // list: [1, null] fails although 1 alone would be accepted.
            if (auto r = json::Reader<MetadataValue::List>::read(s, list); !r)
              return std::unexpected(std::move(r.error()));
            return MetadataValue{std::move(list)};
          })
          .alternative_with([](json::Source& s) -> json::Result<MetadataValue> {
            MetadataMap map;
            if (auto r = json::Reader<MetadataMap>::read(s, map); !r)
              return std::unexpected(std::move(r.error()));
            return MetadataValue{std::move(map)};
          });
  return spec;
}

json::Value to_value(const MetadataValue& v) {
  return std::visit(
      [](const auto& x) -> json::Value {
        using X = std::decay_t<decltype(x)>;
        // Only lists and maps need work of their own, as their elements must be converted one by
        // one; text, flags and numbers go straight into a json::Value. An empty list becomes an
        // empty array.
        if constexpr (std::is_same_v<X, MetadataValue::List>) {
          json::Value::Array out;
          out.reserve(x.size());
          for (const auto& e : x) out.push_back(to_value(e));
          return json::Value(std::move(out));
        } else if constexpr (std::is_same_v<X, MetadataMap>) {
          return to_value(x);
        } else {
          return json::Value(x);
        }
      },
      v.v);
}

json::Value to_value(const MetadataMap& m) {
  json::Value::Object out;
  out.reserve(m.inner.size());
  // std::map iterates in key order, so the entries are added sorted and not in the order they were
  // read: {"b": 1, "a": 2} gives a, then b.
  for (const auto& [k, v] : m.inner) out.push_back({k, to_value(v)});
  return json::Value(std::move(out));
}

// Each value is wrapped in the name of its kind, which keeps the text "1" and the number 1 apart
// in the output.
std::string debug_text(const MetadataValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          return debug::wrap("String", debug::quoted(x));
        } else if constexpr (std::is_same_v<X, bool>) {
          return debug::wrap("Bool", x ? "true" : "false");
        } else if constexpr (std::is_same_v<X, json::Number>) {
          // Goes through the JSON writer, so a number prints here just as it does in compact JSON.
          return debug::wrap("Number", json::write_compact(json::Value(x)));
        } else if constexpr (std::is_same_v<X, MetadataValue::List>) {
          std::string out = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ", ";
            out += debug_text(x[i]);
          }
          return debug::wrap("List", out + "]");
        } else {
          return debug::wrap("Map", debug_text(x));
        }
      },
      v.v);
}

// Builds the entries by hand in key order, then shows them under the member name inner, which the
// JSON form does not have.
std::string debug_text(const MetadataMap& m) {
  std::string entries = "{";
  bool first = true;
  for (const auto& [k, v] : m.inner) {
    if (!first) entries += ", ";
    first = false;
    entries += debug::quoted(k) + ": " + debug_text(v);
  }
  entries += "}";
  return debug::record("MetadataMap", {{"inner", entries}});
}

}  // namespace parlanx::fabric::config
