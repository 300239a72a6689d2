/*
 * Converts whole documents between nlohmann-json and this library's own Value tree, so that the
 * record reader needs to know only Value. Both directions switch on the kind of the node and call
 * themselves for array elements and object members, building a separate tree and leaving the input
 * untouched. Recursion is as deep as the document is nested.
 */
#include "common/json/nlohmann.h"

#include "common/json/document.h"

namespace parlanx::common::json {

Value to_value(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value, which nlohmann-json uses to mark a failed parse without exceptions,
    // becomes null just like a real null.
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return Value(Number::from_unsigned(j.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_integer: {
      auto i = j.get<std::int64_t>();
      // A non-negative number is stored as Unsigned even if nlohmann-json holds it as signed, as
      // it does for a document built from the int 5. detail::read_unsigned refuses the Signed kind
      // outright, so without this step 5 could not be read into an unsigned field.
      if (i >= 0) return Value(Number::from_unsigned(static_cast<std::uint64_t>(i)));
      return Value(Number::from_signed(i));
    }
    case nlohmann::json::value_t::number_float:
      return Value(Number::from_float(j.get<double>()));
    case nlohmann::json::value_t::string:
      return Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: {
      Value::Array bytes;
      // Value is given no binary kind here, so bytes 1 and 255 become the array [1, 255].
      for (auto b : j.get_binary()) bytes.push_back(Value(Number::from_unsigned(b)));
      return Value(std::move(bytes));
    }
    case nlohmann::json::value_t::array: {
      Value::Array items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(to_value(e));
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Value::Object members;
      members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it)
        members.push_back(Member{it.key(), to_value(it.value())});
      return normalized(Value(std::move(members)));
    }
  }
  return Value();
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.as_bool();
    case Value::Kind::Number: {
      const auto& n = v.as_number();
      // Each return builds the json from a different C++ type, so unsigned, signed and floating
      // numbers keep their kind.
      if (n.kind == Number::Kind::Unsigned) return n.u;
      if (n.kind == Number::Kind::Signed) return n.i;
      return n.f;
    }
    case Value::Kind::String:
      return v.as_string();
    case Value::Kind::Array: {
      // Starting from array() makes an empty array come out as [] and not as null; object() below
      // does the same for {}.
      auto out = nlohmann::json::array();
      for (const auto& e : v.as_array()) out.push_back(to_nlohmann(e));
      return out;
    }
    case Value::Kind::Object: {
      auto out = nlohmann::json::object();
      // Assignment through operator[] overwrites an earlier member, so {"a":1,"a":2} becomes
      // {"a":2}.
      for (const auto& m : v.as_object()) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace parlanx::common::json
