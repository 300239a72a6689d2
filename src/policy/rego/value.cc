/*
 * Builds, compares, prints and frees Rego values. The factories wrap a container together with its
 * nesting depth behind a shared pointer, which the accessors, lookups and depth queries then read.
 * A single ordering, compare, serves the equality operators and, through ValueLess, the placing
 * and finding of object keys and set members. Both text forms come from one recursive writer
 * steered by a flag. Freeing is the one operation with hidden state: a per-thread list turns what
 * would be nested destructor calls into a loop.
 */
#include "policy/rego/value.h"

#include <algorithm>

#include "common/json/value.h"

namespace parlanx::policy::rego {

namespace {

// Looks only at the direct members, since each composite already stores its own depth. An empty
// container gives 0.
std::uint32_t deepest(const Value::Array& a) {
  std::uint32_t d = 0;
  for (const auto& e : a) d = std::max(d, e.depth());
  return d;
}

std::uint32_t deepest(const Value::Set& s) {
  std::uint32_t d = 0;
  for (const auto& e : s) d = std::max(d, e.depth());
  return d;
}

std::uint32_t deepest(const Value::Object& o) {
  std::uint32_t d = 0;
  for (const auto& [k, e] : o) d = std::max({d, k.depth(), e.depth()});
  return d;
}

}  // namespace

namespace {

// While a thread frees a composite value, the composite members whose last owner has gone wait
// here, in the outermost free's own frame, instead of being freed inside their parent.
thread_local std::vector<Value>* t_pending = nullptr;

// Picks the kinds whose destruction can free further values. Strings and scalars hold none, so
// they can be destroyed in place.
bool composite(const Value& v) {
  return v.is_array() || v.is_object() || v.is_set();
}

// Hands `take` the members to free; the outermost call frees them, and what they hold, in a loop.
template <class Take>
void free_members(Take take) {
  // A free is already running further up this thread's stack, so the members join its list and
  // this destructor returns without going deeper.
  if (t_pending) {
    take(*t_pending);
    return;
  }
  // For [[[1]]], the outer array queues [[1]]; the loop frees that, whose destructor finds
  // t_pending set and queues [1], which the next round frees. The stack stays equally shallow at
  // any depth.
  std::vector<Value> pending;
  t_pending = &pending;
  take(pending);
  while (!pending.empty()) {
    // The value leaves the vector before it is destroyed, because its destructor may push onto
    // that same vector. If it has other owners, this merely drops one reference.
    Value last = std::move(pending.back());
    pending.pop_back();
  }
  // Must be cleared before `pending` goes out of scope, or the next free on this thread would push
  // into a dead vector.
  t_pending = nullptr;
}

}  // namespace

template <>
Value::Nested<Value::Array>::~Nested() {
  free_members([this](std::vector<Value>& out) {
    for (auto& e : members)
      if (composite(e)) out.push_back(std::move(e));
  });
}

// Keys are const while inside the map, so each node is extracted to let its key be moved out.
// Extracting by iterator compares no keys, so emptied ones never reach the ordering.
template <>
Value::Nested<Value::Object>::~Nested() {
  free_members([this](std::vector<Value>& out) {
    while (!members.empty()) {
      auto node = members.extract(members.begin());
      if (composite(node.key())) out.push_back(std::move(node.key()));
      if (composite(node.mapped())) out.push_back(std::move(node.mapped()));
    }
  });
}

template <>
Value::Nested<Value::Set>::~Nested() {
  free_members([this](std::vector<Value>& out) {
    while (!members.empty()) {
      auto node = members.extract(members.begin());
      if (composite(node.value())) out.push_back(std::move(node.value()));
    }
  });
}

Value Value::array(Array a) {
  Value v;
  // Measured before the move on the next line empties `a`. An empty array has depth 1; [1, [2]]
  // has members of depth 0 and 1, so it gets 2.
  std::uint32_t d = deepest(a) + 1;
  v.data_ = std::make_shared<const Nested<Array>>(std::move(a), d);
  return v;
}

Value Value::object(Object o) {
  Value v;
  std::uint32_t d = deepest(o) + 1;
  v.data_ = std::make_shared<const Nested<Object>>(std::move(o), d);
  return v;
}

Value Value::set(Set s) {
  Value v;
  std::uint32_t d = deepest(s) + 1;
  v.data_ = std::make_shared<const Nested<Set>>(std::move(s), d);
  return v;
}

// Throws std::bad_variant_access when the value is of another kind, so check the kind first. The
// reference lasts only while some Value still shares this array.
const Value::Array& Value::as_array() const {
  return std::get<ArrayPtr>(data_)->members;
}
const Value::Object& Value::as_object() const {
  return std::get<ObjectPtr>(data_)->members;
}
const Value::Set& Value::as_set() const {
  return std::get<SetPtr>(data_)->members;
}

std::uint32_t Value::depth() const {
  switch (kind()) {
    case Kind::Array:
      return std::get<ArrayPtr>(data_)->depth;
    case Kind::Object:
      return std::get<ObjectPtr>(data_)->depth;
    case Kind::Set:
      return std::get<SetPtr>(data_)->depth;
    default:
      return 0;
  }
}

// A non-object and an absent key both give nullptr. The pointer leads into the shared map, so it
// must not outlive the last Value that owns it.
const Value* Value::find(const Value& key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// Builds a temporary string Value, copying the text, because the map is searched by Value.
const Value* Value::find(std::string_view key) const {
  return find(Value(key));
}

std::string_view Value::type_name() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    case Kind::Set:
      return "set";
  }
  return "null";
}

// The rank is the enumerator's position in Kind, so reordering Kind would change how mixed-kind
// members sort. Value::kind() also casts the variant index to Kind, so both lists must keep the
// same order.
int kind_order(Value::Kind k) {
  return static_cast<int>(k);
}

int compare(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return kind_order(a.kind()) < kind_order(b.kind()) ? -1 : 1;
  switch (a.kind()) {
    case Value::Kind::Null:
      return 0;
    case Value::Kind::Bool:
      return a.as_bool() == b.as_bool() ? 0 : (a.as_bool() ? 1 : -1);
    case Value::Kind::Number:
      return a.as_number().compare(b.as_number());
    case Value::Kind::String: {
      int c = a.as_string().compare(b.as_string());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Value::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      // Copies share one container, so the same address means equal contents and spares the walk.
      if (&x == &y) return 0;
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i)
        if (int c = compare(x[i], y[i]); c != 0) return c;
      // Reached when the shorter array is a prefix of the other: [1, 2] sorts before [1, 2, 0],
      // while [2] sorts after [1, 5] on its first element.
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
    case Value::Kind::Object: {
      // Key by key in order, each key before its value, then by size.
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (&x == &y) return 0;
      auto ix = x.begin(), iy = y.begin();
      for (; ix != x.end() && iy != y.end(); ++ix, ++iy) {
        if (int c = compare(ix->first, iy->first); c != 0) return c;
        // Size decides last: {"a": 2} sorts after {"a": 1, "b": 0} because 2 > 1 ends the
        // comparison here.
        if (int c = compare(ix->second, iy->second); c != 0) return c;
      }
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
    case Value::Kind::Set: {
      const auto& x = a.as_set();
      const auto& y = b.as_set();
      if (&x == &y) return 0;
      auto ix = x.begin(), iy = y.begin();
      for (; ix != x.end() && iy != y.end(); ++ix, ++iy)
        if (int c = compare(*ix, *iy); c != 0) return c;
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
  }
  return 0;
}

// Values that compare as 0 count as the same key, so a set keeps just one of them.
bool ValueLess::operator()(const Value& a, const Value& b) const {
  return compare(a, b) < 0;
}

namespace {

// Appends to `out`, so nested values share one buffer. `rego` selects the separators, the set
// brackets and the treatment of object keys.
void write(std::string& out, const Value& v, bool rego) {
  const char* comma = rego ? ", " : ",";
  const char* colon = rego ? ": " : ":";
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Number:
      out += v.as_number().to_string();
      return;
    case Value::Kind::String:
      common::json::append_string(out, v.as_string());
      return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += comma;
        first = false;
        write(out, e, rego);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += comma;
        first = false;
        if (k.is_string() || rego) {
          write(out, k, rego);
        } else {
          // JSON allows only string keys, so the key's own JSON text is written apart and then
          // added as a string: {true: null} becomes {"true":null}.
          std::string key;
          write(key, k, rego);
          common::json::append_string(out, key);
        }
        out += colon;
        write(out, e, rego);
      }
      out.push_back('}');
      return;
    }
    case Value::Kind::Set: {
      // Written as {}, an empty set would read as an empty object.
      if (rego && v.as_set().empty()) {
        out += "set()";
        return;
      }
      out.push_back(rego ? '{' : '[');
      bool first = true;
      for (const auto& e : v.as_set()) {
        if (!first) out += comma;
        first = false;
        write(out, e, rego);
      }
      out.push_back(rego ? '}' : ']');
      return;
    }
  }
}

}  // namespace

std::string Value::to_json() const {
  std::string out;
  write(out, *this, false);
  return out;
}

std::string Value::to_rego() const {
  std::string out;
  write(out, *this, true);
  return out;
}

}  // namespace parlanx::policy::rego
