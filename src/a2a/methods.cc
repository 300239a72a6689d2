/*
 * Looks up a method by scanning kMethods; unknown names yield nullopt.
 */
#include "a2a/methods.h"

namespace parlanx::a2a {

std::optional<A2aMethod> find_method(std::string_view name) {
  for (const auto& info : kMethods)
    if (info.name == name) return info.method;
  return std::nullopt;
}

}  // namespace parlanx::a2a
