#pragma once
// same_name: two optional names compared in line, for the paths that compare the names of
// every message (the writer's kept header, the header MAC's kept names).
#include <cstdint>
#include <optional>

#include "fabric/proto/messages.h"

namespace parlanx::fabric::proto {

static_assert(sizeof(EncodedName) == 3 * sizeof(std::uint64_t) + sizeof(std::optional<NameId>),
              "same_encoded compares every field of EncodedName");

/// same_encoded is EncodedName's ==, in line: the defaulted one is a call.
[[gnu::always_inline]] inline bool same_encoded(const EncodedName& a, const EncodedName& b) {
  return a.component_0 == b.component_0 && a.component_1 == b.component_1 &&
         a.component_2 == b.component_2 && a.name_id == b.name_id;
}

/// The same of two optional names.
[[gnu::always_inline]] inline bool same_encoded(const std::optional<EncodedName>& a,
                                                const std::optional<EncodedName>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return same_encoded(*a, *b);
}

/// same_name is Name's ==, in line: the string form first, whose box the copies of a header
/// share (equal boxes are equal without a look at the texts), then the encoded form.
[[gnu::always_inline]] inline bool same_name(const std::optional<Name>& a,
                                             const std::optional<Name>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->str_name == b->str_name && same_encoded(a->name, b->name);
}

}  // namespace parlanx::fabric::proto
