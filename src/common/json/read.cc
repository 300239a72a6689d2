#include "common/json/read.h"

namespace parlanx::common::json {

// ---- scalars ----

Result<void> Reader<std::string>::read(Source& s, std::string& out) {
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

std::vector<std::string_view> names_of(const std::vector<VariantCore>& variants) {
  std::vector<std::string_view> out;
  for (const auto& v : variants) out.push_back(v.name);
  return out;
}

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
  if (s.buffered() && s.peek() == Peek::Number) {
    auto n = s.read_number("variant identifier");
    if (!n) return std::unexpected(std::move(n.error()));
    if (n->kind != Number::Kind::Unsigned)
      return std::unexpected(invalid_type(describe_number(*n), "variant identifier"));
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

Result<void> RecordCore::read(Source& s, void* obj) const {
  bool has_flatten = false;
  std::size_t num_values = 0;
  for (const auto& f : fields) {
    if (f.flatten)
      has_flatten = true;
    else
      ++num_values;
  }

  auto find_field = [&](std::string_view key) -> int {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      if (f.flatten) continue;
      if (f.name == key) return static_cast<int>(i);
      for (const auto& a : f.aliases)
        if (a == key) return static_cast<int>(i);
    }
    return -1;
  };

  auto read_object = [&](MapAccess& map) -> Result<void> {
    std::vector<bool> seen(fields.size(), false);
    Value::Object pending;  // members kept for the flattened parts, in document order
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      int idx = find_field(**key);
      if (idx < 0) {
        if (deny_unknown) {
          std::vector<std::string_view> names;
          for (const auto& f : fields) {
            if (f.flatten) continue;
            names.push_back(f.name);
            for (const auto& a : f.aliases) names.push_back(a);
          }
          return std::unexpected(unknown_field(**key, names));
        }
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
      const auto& field = fields[static_cast<std::size_t>(idx)];
      if (seen[static_cast<std::size_t>(idx)]) return std::unexpected(duplicate_field(field.name));
      seen[static_cast<std::size_t>(idx)] = true;
      auto src = map.value();
      if (!src) return std::unexpected(std::move(src.error()));
      if (auto r = field.read(**src, obj); !r) return r;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      if (f.flatten) {
        // The flattened record takes the members that name its fields, in document order.
        Value::Object taken;
        for (auto& m : pending) {
          if (f.accepts(m.key)) taken.push_back(m);
        }
        Value content(std::move(taken));
        ValueSource cs(content, Flavor::Buffered);
        if (auto r = f.read(cs, obj); !r) return r;
        continue;
      }
      if (!seen[i] && f.presence == Presence::Required)
        return std::unexpected(missing_field(f.name));
    }
    if (finish) return finish(obj);
    return {};
  };

  auto read_array = [&](SeqAccess& seq) -> Result<void> {
    std::size_t position = 0;
    for (const auto& f : fields) {
      auto e = seq.next_element();
      if (!e) return std::unexpected(std::move(e.error()));
      if (!*e) {
        if (f.presence == Presence::Defaulted) {
          ++position;
          continue;
        }
        std::string expectation = length_expectation
                                      ? *length_expectation
                                      : name + " with " + std::to_string(num_values) +
                                            (num_values == 1 ? " element" : " elements");
        return std::unexpected(invalid_length(position, expectation));
      }
      if (auto r = f.read(**e, obj); !r) return r;
      ++position;
    }
    if (finish) return finish(obj);
    return {};
  };

  if (has_flatten) return s.read_map(name, read_object);
  return s.read_struct(name, read_object, read_array);
}

// ---- internally tagged enumerations ----

Result<void> TaggedCore::read(Source& s, void* obj) const {
  // A null where the tagged object should be is reported as a unit value.
  if (s.peek() == Peek::Null) {
    if (auto r = s.read_unit("unit"); !r) return r;
    return std::unexpected(s.fix(invalid_type("unit value", expecting)));
  }
  const VariantCore* variant = nullptr;
  Value content;
  auto read_object = [&](MapAccess& map) -> Result<void> {
    Value::Object members;
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == tag) {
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
      members.push_back(Member{std::move(**key), std::move(*v)});
    }
    if (!variant) return std::unexpected(missing_field(tag));
    content = Value(std::move(members));
    return {};
  };
  auto read_array = [&](SeqAccess& seq) -> Result<void> {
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
    if (!(*v)->unit) return std::unexpected(invalid_type("unit variant", "newtype variant"));
    return (*v)->read(nullptr, obj);
  }
  return s.read_enum([&](EnumAccess& access) -> Result<void> {
    const VariantCore* v = find_variant(variants, access.name());
    if (!v) return std::unexpected(unknown_variant(access.name(), names_of(variants)));
    if (v->unit) {
      if (access.has_value()) {
        auto src = access.value();
        if (!src) return std::unexpected(std::move(src.error()));
        if (auto r = (*src)->read_unit("unit"); !r) return r;
      }
      return v->read(nullptr, obj);
    }
    if (!access.has_value())
      return std::unexpected(invalid_type("unit variant", "newtype variant"));
    auto src = access.value();
    if (!src) return std::unexpected(std::move(src.error()));
    return v->read(*src, obj);
  });
}

// ---- untagged alternatives ----

Result<void> UntaggedCore::read(Source& s, void* obj) const {
  auto v = s.read_value();
  if (!v) return std::unexpected(std::move(v.error()));
  for (const auto& alt : alternatives) {
    ValueSource vs(*v, Flavor::Buffered);
    if (alt(vs, obj)) return {};
  }
  return std::unexpected(custom_error("data did not match any variant of untagged enum " + name));
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  return from_text<Value>(text);
}

}  // namespace parlanx::common::json
