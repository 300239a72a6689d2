/*
 * Reads typed values out of a Source by following field and variant tables that were built
 * beforehand in read.h. The core types work on a void* to the object being filled, and the stored
 * callbacks know its real type, so this logic is compiled once for all records. Control passes
 * from a core's read to the Source, which calls back with map, sequence or enum access, and from
 * there to the reader of each field. Where a choice depends on members not yet seen, values are
 * first buffered as Value and then read again through a ValueSource. The first error ends the
 * read, except among untagged alternatives.
 */
#include "common/json/read.h"

namespace parlanx::common::json {

// ---- scalars ----

Result<void> Reader<std::string>::read(Source& s, std::string& out) {
  // The target is assigned only after a successful read, so a failure leaves it as it was.
  auto r = s.read_string("a string");
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

Result<void> Reader<bool>::read(Source& s, bool& out) {
  auto r = s.read_bool("a boolean");
  if (!r) return std::unexpected(std::move(r.error()));
  out = *r;
  return {};
}

Result<void> Reader<Value>::read(Source& s, Value& out) {
  auto r = s.read_value();
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

namespace detail {

// Accepts only the Unsigned kind up to max, so a source must deliver non-negative integers as
// Unsigned. For a u8 field, 300 and -1 give "invalid value", since the type is right but the range
// is not, while 1.5 gives "invalid type".
Result<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view expected) {
  auto n = s.read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u <= max) return n->u;
      break;
    case Number::Kind::Signed:
      break;
    case Number::Kind::Float:
      return std::unexpected(s.fix(invalid_type(describe_number(*n), expected)));
  }
  return std::unexpected(s.fix(invalid_value(describe_number(*n), expected)));
}

Result<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  auto n = s.read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      // The cast is sound because max is the upper limit of a signed type and so not negative. For
      // i8, 127 passes and 200 leaves the switch for the range error below.
      if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
      break;
    case Number::Kind::Signed:
      if (n->i >= min && n->i <= max) return n->i;
      break;
    case Number::Kind::Float:
      return std::unexpected(s.fix(invalid_type(describe_number(*n), expected)));
  }
  return std::unexpected(s.fix(invalid_value(describe_number(*n), expected)));
}

// Integers are accepted too. Above 2^53 the conversion may round: 9007199254740993 becomes
// 9007199254740992.
Result<double> read_float(Source& s, std::string_view expected) {
  auto n = s.read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      return static_cast<double>(n->u);
    case Number::Kind::Signed:
      return static_cast<double>(n->i);
    case Number::Kind::Float:
      return n->f;
  }
  return 0.0;
}

namespace {

// The views point into the variants' own strings, so the result must not outlive the table.
std::vector<std::string_view> names_of(const std::vector<VariantCore>& variants) {
  std::vector<std::string_view> out;
  for (const auto& v : variants) out.push_back(v.name);
  return out;
}

// Returns a pointer into the table, or null when no name matches; if a name was declared twice,
// the first entry wins.
const VariantCore* find_variant(const std::vector<VariantCore>& variants, std::string_view name) {
  for (const auto& v : variants)
    if (v.name == name) return &v;
  return nullptr;
}

JsonError index_out_of_range(std::uint64_t index, std::size_t count) {
  return invalid_value("integer `" + std::to_string(index) + "`",
                       "variant index 0 <= i < " + std::to_string(count));
}

// read_variant_id reads a tag: a string naming a variant, or in buffered content also an
// unsigned integer giving its position.
Result<const VariantCore*> read_variant_id(Source& s, const std::vector<VariantCore>& variants) {
  // Outside buffered content a number is not taken as a position and goes on to read_string, which
  // expects a string there.
  if (s.buffered() && s.peek() == Peek::Number) {
    auto n = s.read_number("variant identifier");
    if (!n) return std::unexpected(std::move(n.error()));
    if (n->kind != Number::Kind::Unsigned)
      return std::unexpected(invalid_type(describe_number(*n), "variant identifier"));
    // Positions count from 0 in declaration order, so with three variants 2 is the last valid one
    // and 3 fails. Reordering the declarations therefore changes what an index means.
    if (n->u >= variants.size()) return std::unexpected(index_out_of_range(n->u, variants.size()));
    return &variants[n->u];
  }
  auto name = s.read_string("variant identifier");
  if (!name) return std::unexpected(std::move(name.error()));
  const VariantCore* v = find_variant(variants, *name);
  if (!v) return std::unexpected(unknown_variant(*name, names_of(variants)));
  return v;
}

}  // namespace

// ---- records ----

bool RecordCore::accepts(std::string_view key) const {
  // A flattened field is never matched by its own name, which is only a placeholder; its nested
  // record is asked instead, and that may in turn ask records flattened into it.
  for (const auto& f : fields) {
    if (f.flatten) {
      if (f.accepts(key)) return true;
      continue;
    }
    if (f.name == key) return true;
    for (const auto& a : f.aliases)
      if (a == key) return true;
  }
  return false;
}

namespace {

// field_index is the position of the field (not a flattened one) that `key` names by its name
// or an alias, or -1.
int field_index(const RecordCore& record, std::string_view key) {
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const auto& f = record.fields[i];
    // Keys of a flattened record are not resolved here; the caller sees -1 and keeps the member
    // for finish_object.
    if (f.flatten) continue;
    if (f.name == key) return static_cast<int>(i);
    for (const auto& a : f.aliases)
      if (a == key) return static_cast<int>(i);
  }
  return -1;
}

bool has_flattened(const RecordCore& record) {
  for (const auto& f : record.fields)
    if (f.flatten) return true;
  return false;
}

// unknown_record_field is the error for a key that names no field: it lists every name and
// alias the record knows.
JsonError unknown_record_field(const RecordCore& record, std::string_view key) {
  // Holds views into the record's strings, which is enough because the message is built before
  // returning.
  std::vector<std::string_view> names;
  for (const auto& f : record.fields) {
    if (f.flatten) continue;
    names.push_back(f.name);
    for (const auto& a : f.aliases) names.push_back(a);
  }
  return unknown_field(key, names);
}

// finish_object reads the flattened fields from the members kept for them, refuses a missing
// required field, and runs the record's own check.
Result<void> finish_object(const RecordCore& record, const std::vector<bool>& seen,
                           const Value::Object& pending, void* obj) {
  // Walking the fields in declaration order decides which error is reported: with a and b both
  // absent, the one declared first is named.
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const auto& f = record.fields[i];
    if (f.flatten) {
      // The flattened record takes the members that name its fields, in document order.
      Value::Object taken;
      // Members are copied and stay in pending, so two flattened records that share a key both
      // receive it.
      for (auto& m : pending) {
        if (f.accepts(m.key)) taken.push_back(m);
      }
      Value content(std::move(taken));
      ValueSource cs(content, Flavor::Buffered);
      if (auto r = f.read(cs, obj); !r) return r;
      continue;
    }
    // Absent Optional and Defaulted fields pass silently and keep whatever the object already
    // held.
    if (!seen[i] && f.presence == Presence::Required) return std::unexpected(missing_field(f.name));
  }
  // Runs last so that the check sees every field, flattened ones included, already in place.
  if (record.finish) return record.finish(obj);
  return {};
}

// read_record_object reads a record written as an object: each member into the field it names,
// once; unknown members refused, kept for the flattened fields, or skipped.
Result<void> read_record_object(const RecordCore& record, MapAccess& map, void* obj) {
  const bool has_flatten = has_flattened(record);
  // Has one flag per field, by declaration index. It catches repeated keys here and tells
  // finish_object which required fields never came.
  std::vector<bool> seen(record.fields.size(), false);
  Value::Object pending;  // members kept for the flattened parts, in document order
  for (;;) {
    auto key = map.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    int idx = field_index(record, **key);
    if (idx < 0) {
      if (record.deny_unknown) return std::unexpected(unknown_record_field(record, **key));
      // The value of an unknown key must still be consumed, by buffering or skipping, so that the
      // next next_key starts at the following member.
      auto src = map.value();
      if (!src) return std::unexpected(std::move(src.error()));
      if (has_flatten) {
        auto v = (*src)->read_value();
        if (!v) return std::unexpected(std::move(v.error()));
        pending.push_back(Member{std::move(**key), std::move(*v)});
      } else if (auto r = (*src)->skip(); !r) {
        return r;
      }
      continue;
    }
    const auto& field = record.fields[static_cast<std::size_t>(idx)];
    // Tested by field and not by key, before the second value is read: if b is an alias of a,
    // {"a":1,"b":2} fails with "duplicate field `a`".
    if (seen[static_cast<std::size_t>(idx)]) return std::unexpected(duplicate_field(field.name));
    seen[static_cast<std::size_t>(idx)] = true;
    auto src = map.value();
    if (!src) return std::unexpected(std::move(src.error()));
    if (auto r = field.read(**src, obj); !r) return r;
  }
  return finish_object(record, seen, pending, obj);
}

// read_record_array reads a record written as an array: its fields in order, a defaulted field
// allowed to be missing at the end.
Result<void> read_record_array(const RecordCore& record, SeqAccess& seq, void* obj) {
  // Counts the values for the error text only. RecordCore::read sends records with flattened parts
  // to read_map, so they do not arrive here.
  std::size_t num_values = 0;
  for (const auto& f : record.fields)
    if (!f.flatten) ++num_values;
  std::size_t position = 0;
  for (const auto& f : record.fields) {
    // Called once per field even after the array has ended, so next_element must keep reporting
    // the end when asked again.
    auto e = seq.next_element();
    if (!e) return std::unexpected(std::move(e.error()));
    if (!*e) {
      // Only Defaulted may be missing. With two required fields and the array [1], the second
      // lookup finds nothing at position 1 and fails with "invalid length 1, expected struct X
      // with 2 elements".
      if (f.presence == Presence::Defaulted) {
        ++position;
        continue;
      }
      std::string expectation = record.length_expectation
                                    ? *record.length_expectation
                                    : record.name + " with " + std::to_string(num_values) +
                                          (num_values == 1 ? " element" : " elements");
      return std::unexpected(invalid_length(position, expectation));
    }
    if (auto r = f.read(**e, obj); !r) return r;
    ++position;
  }
  // An array goes through the same final check as an object, so a record's own rules hold in both
  // shapes.
  if (record.finish) return record.finish(obj);
  return {};
}

}  // namespace

Result<void> RecordCore::read(Source& s, void* obj) const {
  auto read_object = [&](MapAccess& map) { return read_record_object(*this, map, obj); };
  auto read_array = [&](SeqAccess& seq) { return read_record_array(*this, seq, obj); };
  // read_map gets no array callback, which is what limits a record with flattened parts to the
  // object shape.
  if (has_flattened(*this)) return s.read_map(name, read_object);
  return s.read_struct(name, read_object, read_array);
}

// ---- internally tagged enumerations ----

Result<void> TaggedCore::read(Source& s, void* obj) const {
  // A null where the tagged object should be is reported as a unit value.
  if (s.peek() == Peek::Null) {
    // The null is consumed before the error is built, so fix sees the source standing after it.
    if (auto r = s.read_unit("unit"); !r) return r;
    return std::unexpected(s.fix(invalid_type("unit value", expecting)));
  }
  // Filled by whichever callback runs below. The tag may come last, as in {"x":1,"type":"a"}, and
  // until it is known there is no reader for x, so the other members wait in content.
  const VariantCore* variant = nullptr;
  Value content;
  auto read_object = [&](MapAccess& map) -> Result<void> {
    Value::Object members;
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == tag) {
        // A set variant means that the tag was already read, so a second one is refused even if it
        // names the same variant.
        if (variant) return std::unexpected(duplicate_field(tag));
        auto src = map.value();
        if (!src) return std::unexpected(std::move(src.error()));
        auto v = read_variant_id(**src, variants);
        if (!v) return std::unexpected(std::move(v.error()));
        variant = *v;
        continue;
      }
      auto src = map.value();
      if (!src) return std::unexpected(std::move(src.error()));
      auto v = (*src)->read_value();
      if (!v) return std::unexpected(std::move(v.error()));
      // The tag itself is not added, so a variant's record that refuses unknown fields does not
      // stumble over it.
      members.push_back(Member{std::move(**key), std::move(*v)});
    }
    if (!variant) return std::unexpected(missing_field(tag));
    content = Value(std::move(members));
    return {};
  };
  auto read_array = [&](SeqAccess& seq) -> Result<void> {
    // The tag must come first here: ["a", 1, 2] selects variant a and leaves [1, 2] as its
    // content. An empty array counts as a missing tag.
    auto first = seq.next_element();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return std::unexpected(missing_field(tag));
    auto v = read_variant_id(**first, variants);
    if (!v) return std::unexpected(std::move(v.error()));
    variant = *v;
    Value::Array rest;
    for (;;) {
      auto e = seq.next_element();
      if (!e) return std::unexpected(std::move(e.error()));
      if (!*e) break;
      auto item = (*e)->read_value();
      if (!item) return std::unexpected(std::move(item.error()));
      rest.push_back(std::move(*item));
    }
    content = Value(std::move(rest));
    return {};
  };
  if (auto r = s.read_struct(expecting, read_object, read_array); !r) return r;
  // The variant's record is read from the buffered members once the whole value is read; its
  // errors take their place from the enclosing read.
  if (variant->unit) return variant->read(nullptr, obj);
  ValueSource cs(content, Flavor::Buffered);
  return variant->read(&cs, obj);
}

// ---- enumerations by name ----

Result<void> EnumCore::read(Source& s, void* obj) const {
  if (accept_index && s.buffered() && s.peek() == Peek::Number) {
    auto v = read_variant_id(s, variants);
    if (!v) return std::unexpected(std::move(v.error()));
    // An index carries no data, so it can select only a unit variant.
    if (!(*v)->unit) return std::unexpected(invalid_type("unit variant", "newtype variant"));
    return (*v)->read(nullptr, obj);
  }
  return s.read_enum([&](EnumAccess& access) -> Result<void> {
    const VariantCore* v = find_variant(variants, access.name());
    if (!v) return std::unexpected(unknown_variant(access.name(), names_of(variants)));
    if (v->unit) {
      // Both "a" and {"a":null} select unit variant a; in the second form the value is read and
      // must be a unit.
      if (access.has_value()) {
        auto src = access.value();
        if (!src) return std::unexpected(std::move(src.error()));
        if (auto r = (*src)->read_unit("unit"); !r) return r;
      }
      return v->read(nullptr, obj);
    }
    // A bare name cannot supply the data that this variant needs.
    if (!access.has_value())
      return std::unexpected(invalid_type("unit variant", "newtype variant"));
    auto src = access.value();
    if (!src) return std::unexpected(std::move(src.error()));
    return v->read(*src, obj);
  });
}

// ---- untagged alternatives ----

Result<void> UntaggedCore::read(Source& s, void* obj) const {
  // The value is taken from the source once, so a failed alternative uses up no input and each new
  // ValueSource starts again from the same tree.
  auto v = s.read_value();
  if (!v) return std::unexpected(std::move(v.error()));
  for (const auto& alt : alternatives) {
    ValueSource vs(*v, Flavor::Buffered);
    // The first success wins and the errors of earlier attempts are dropped, so declaration order
    // matters: with double before an integer type, 3 is stored through the double alternative. The
    // alternatives built in read.h write to obj only on success, so a failed try leaves nothing
    // behind.
    if (alt(vs, obj)) return {};
  }
  return std::unexpected(custom_error("data did not match any variant of untagged enum " + name));
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  // Value's reader takes whatever comes next, and from_text adds the check that nothing but white
  // space follows.
  return from_text<Value>(text);
}

}  // namespace parlanx::common::json
