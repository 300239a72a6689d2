/*
 * Walks a Value tree through the Source interface. Each read checks the kind of the value it
 * stands on, and for a container it builds an access object on the stack and passes it to the
 * caller's callback, which pulls the children one by one. Children are sources of the same
 * flavour, so the flavour chosen at the root governs the whole walk. Sources and accesses only
 * borrow the tree, which must outlive them and stay unchanged while they are in use.
 */
#include "common/json/value_source.h"

#include <algorithm>

namespace parlanx::common::json {

namespace {

// The members in the order a flavour visits them.
std::vector<const Member*> visit_order(const Value::Object& members, Flavor flavor) {
  // The result points into `members` and is valid only as long as that vector is left alone.
  std::vector<const Member*> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(&m);
  if (flavor == Flavor::Buffered) return out;
  std::stable_sort(out.begin(), out.end(),
                   [](const Member* a, const Member* b) { return a->key < b->key; });
  // Of repeated keys, keep the last (stable sort keeps them in document order).
  std::vector<const Member*> unique;
  // Equal keys are neighbours after the sort, and an entry stays only if the next key differs:
  // b:1, a:2, b:3 sorts to a:2, b:1, b:3 and leaves a:2, b:3.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (i + 1 == out.size() || out[i + 1]->key != out[i]->key) unique.push_back(out[i]);
  return unique;
}

// Hands out elements through one child source that is aimed anew on each call, so a pointer from
// next_element must be used before the next call.
class ValueSeqAccess final : public SeqAccess {
 public:
  // A ValueSource needs a value to stand on, so an empty array gets a placeholder, which is never
  // handed out because next_element returns null first. child_ is declared before flavor_ and so
  // initialised first; it must take the parameter, not the member.
  ValueSeqAccess(const Value::Array& items, Flavor flavor)
      : items_(items), child_(items.empty() ? dummy() : items[0], flavor), flavor_(flavor) {}
  Result<Source*> next_element() override {
    if (next_ >= items_.size()) return nullptr;
    child_ = ValueSource(items_[next_++], flavor_);
    return &child_;
  }
  // Counts the elements handed out, whether or not the callback read them.
  std::size_t consumed() const { return next_; }

 private:
  static const Value& dummy() {
    static const Value v;
    return v;
  }
  const Value::Array& items_;
  ValueSource child_;
  Flavor flavor_;
  std::size_t next_ = 0;
};

// next_key only looks at the current member; value() is what moves on. Each key must therefore be
// followed by exactly one value() call, even when the value is unwanted, or next_key gives the
// same key again.
class ValueMapAccess final : public MapAccess {
 public:
  ValueMapAccess(const Value::Object& members, Flavor flavor)
      : order_(visit_order(members, flavor)), child_(dummy(), flavor), flavor_(flavor) {}
  Result<std::optional<std::string>> next_key() override {
    if (next_ >= order_.size()) return std::optional<std::string>();
    return std::optional<std::string>(order_[next_]->key);
  }
  Result<Source*> value() override {
    // There is no range check here: the call is valid only after next_key has returned a key.
    child_ = ValueSource(order_[next_++]->value, flavor_);
    return &child_;
  }

 private:
  static const Value& dummy() {
    static const Value v;
    return v;
  }
  std::vector<const Member*> order_;
  ValueSource child_;
  Flavor flavor_;
  std::size_t next_ = 0;
};

// Serves both spellings of an enum. A null value pointer marks a bare name; the child then stands
// on a shared null value, so value() still returns a usable source and has_value tells the two
// apart.
class ValueEnumAccess final : public EnumAccess {
 public:
  ValueEnumAccess(std::string name, const Value* value, Flavor flavor)
      : name_(std::move(name)), value_(value), child_(value ? *value : name_dummy(), flavor) {}
  const std::string& name() const override { return name_; }
  bool has_value() const override { return value_ != nullptr; }
  Result<Source*> value() override { return &child_; }

 private:
  static const Value& name_dummy() {
    static const Value v;
    return v;
  }
  std::string name_;
  const Value* value_;
  ValueSource child_;
};

}  // namespace

Value normalized(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Array: {
      Value::Array items;
      for (const auto& e : v.as_array()) items.push_back(normalized(e));
      return Value(std::move(items));
    }
    case Value::Kind::Object: {
      Value::Object members;
      for (const Member* m : visit_order(v.as_object(), Flavor::Parsed))
        members.push_back(Member{m->key, normalized(m->value)});
      return Value(std::move(members));
    }
    default:
      // Scalars are copied whole, so the plain text of a YAML scalar survives normalizing.
      return v;
  }
}

Peek ValueSource::peek() {
  switch (value_->kind()) {
    case Value::Kind::Null:
      return Peek::Null;
    case Value::Kind::Bool:
      return Peek::Bool;
    case Value::Kind::Number:
      return Peek::Number;
    case Value::Kind::String:
      return Peek::String;
    case Value::Kind::Array:
      return Peek::Array;
    case Value::Kind::Object:
      return Peek::Object;
  }
  return Peek::Other;
}

JsonError ValueSource::invalid_type(std::string_view expected) {
  return json::invalid_type(describe(*value_), expected);
}

Result<std::string> ValueSource::read_string(std::string_view expected) {
  // The plain text comes before the kind check, because a YAML `42` is stored as a number and
  // would otherwise be refused where text is wanted.
  if (const std::string* plain = value_->plain_text()) return *plain;
  if (value_->kind() != Value::Kind::String) return std::unexpected(invalid_type(expected));
  return value_->as_string();
}

Result<bool> ValueSource::read_bool(std::string_view expected) {
  if (value_->kind() != Value::Kind::Bool) return std::unexpected(invalid_type(expected));
  return value_->as_bool();
}

Result<Number> ValueSource::read_number(std::string_view expected) {
  if (value_->kind() != Value::Kind::Number) return std::unexpected(invalid_type(expected));
  return value_->as_number();
}

Result<void> ValueSource::read_unit(std::string_view expected) {
  if (value_->kind() != Value::Kind::Null) return std::unexpected(invalid_type(expected));
  return {};
}

Result<bool> ValueSource::take_null() {
  // Nothing is consumed: the source stays on its value, so the question can be asked again.
  return value_->kind() == Value::Kind::Null;
}

Result<Value> ValueSource::read_value() {
  // The Buffered flavour returns the copy as stored, so a later read of it can still see document
  // order and repeated keys.
  return flavor_ == Flavor::Parsed ? normalized(*value_) : *value_;
}

Result<void> ValueSource::seq_of(SeqFn& seq) {
  const auto& items = value_->as_array();
  ValueSeqAccess access(items, flavor_);
  // An error from the callback goes first; left-over elements are checked only after it succeeds.
  if (auto r = seq(access); !r) return r;
  // The length reported is that of the whole array, not of the rest: with 3 elements and 2 taken,
  // both messages say 3.
  if (access.consumed() < items.size()) {
    if (flavor_ == Flavor::Parsed)
      return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
    return std::unexpected(invalid_length(items.size(), elements_in_sequence(access.consumed())));
  }
  return {};
}

Result<void> ValueSource::map_of(MapFn& map) {
  ValueMapAccess access(value_->as_object(), flavor_);
  // Unlike seq_of, this does not check for left-over members; a callback that stops early is no
  // error here.
  return map(access);
}

Result<void> ValueSource::read_struct(std::string_view expected, MapFn map, SeqFn seq) {
  // A record may be written as an array or as an object, and the form found picks the callback.
  if (value_->kind() == Value::Kind::Array) return seq_of(seq);
  if (value_->kind() == Value::Kind::Object) return map_of(map);
  return std::unexpected(invalid_type(expected));
}

Result<void> ValueSource::read_seq(std::string_view expected, SeqFn seq) {
  if (value_->kind() == Value::Kind::Array) return seq_of(seq);
  return std::unexpected(invalid_type(expected));
}

Result<void> ValueSource::read_map(std::string_view expected, MapFn map) {
  if (value_->kind() == Value::Kind::Object) return map_of(map);
  return std::unexpected(invalid_type(expected));
}

Result<void> ValueSource::read_enum(EnumFn fn) {
  // "a" names a variant without a value, {"a":1} names the same variant with the value 1.
  if (value_->kind() == Value::Kind::String) {
    ValueEnumAccess access(value_->as_string(), nullptr, flavor_);
    return fn(access);
  }
  if (value_->kind() == Value::Kind::Object) {
    const auto& members = value_->as_object();
    if (members.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    ValueEnumAccess access(members[0].key, &members[0].value, flavor_);
    return fn(access);
  }
  return std::unexpected(invalid_type("string or map"));
}

}  // namespace parlanx::common::json
