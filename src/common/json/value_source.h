#pragma once
// ValueSource: reads from a Value tree, without positions.
//
// Two flavours differ where a parsed document and buffered content differ:
// - Parsed: a document parsed on its own (for example the `data` of a protocol line). Object
//   members are visited in ascending byte order of their keys and only the last of repeated
//   keys is seen; an array with elements left over after a record fails with
//   "invalid length {n}, expected fewer elements in array".
// - Buffered: content buffered by an enclosing read. Members keep document order and repeats;
//   left-over elements fail with "invalid length {n}, expected {k} elements in sequence".
#include "common/json/source.h"

namespace parlanx::common::json {

enum class Flavor { Parsed, Buffered };

class ValueSource final : public Source {
 public:
  ValueSource(const Value& value, Flavor flavor) : value_(&value), flavor_(flavor) {}

  bool buffered() const override { return flavor_ == Flavor::Buffered; }
  Peek peek() override;
  Result<std::string> read_string(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<Number> read_number(std::string_view expected) override;
  Result<void> read_unit(std::string_view expected) override;
  Result<bool> take_null() override;
  Result<Value> read_value() override;
  Result<void> skip() override { return {}; }
  Result<void> read_struct(std::string_view expected, MapFn map, SeqFn seq) override;
  Result<void> read_seq(std::string_view expected, SeqFn seq) override;
  Result<void> read_map(std::string_view expected, MapFn map) override;
  Result<void> read_enum(EnumFn fn) override;
  JsonError invalid_type(std::string_view expected) override;
  JsonError fix(JsonError e) override { return e; }

 private:
  Result<void> seq_of(SeqFn& seq);
  Result<void> map_of(MapFn& map);

  const Value* value_;
  Flavor flavor_;
};

/// normalized gives a copy of `v` whose objects hold their members in ascending key order,
/// the last of repeated keys kept: the form a parsed document has.
Value normalized(const Value& v);

}  // namespace parlanx::common::json
