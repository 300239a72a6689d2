#pragma once
// sprintf's formatting: the verbs, flags, widths and precisions of the printf family that
// policies use (%v %s %d %f %e %g %x %X %o %b %q %t %%), with the output of a Go-style
// formatter, which is what policy authors expect of this built-in.
#include <string>

#include "policy/rego/value.h"

namespace parlanx::policy::rego {

std::string go_sprintf(const std::string& format, const Value::Array& args);

}  // namespace parlanx::policy::rego
