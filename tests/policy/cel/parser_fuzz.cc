// Fuzz harness (libFuzzer form) for the CEL compiler: any text must compile or give a
// compile error with a position inside the text, never crash. What compiles and has no
// comprehension (whose nesting can make evaluation exponential) is also evaluated over a
// small claims map, where it must give a value or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/cel/ast.h"
#include "policy/cel/program.h"

namespace {

namespace cel = parlanx::policy::cel;

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_comprehension(const cel::ast::Expr& e) {
  if (e.kind == cel::ast::Expr::Kind::Comprehension) return true;
  if (e.target && has_comprehension(*e.target)) return true;
  for (const auto& a : e.args) {
    if (has_comprehension(*a)) return true;
  }
  return false;
}

const cel::Activation& claims() {
  static const cel::Activation vars = [] {
    cel::Activation a;
    std::vector<cel::MapValue::Entry> entries;
    entries.emplace_back(cel::Value::string("sub"), cel::Value::string("alice"));
    entries.emplace_back(cel::Value::string("roles"),
                         cel::Value::list({cel::Value::string("reader")}));
    entries.emplace_back(cel::Value::string("level"), cel::Value::int64(3));
    a.set("claims", cel::Value::map(*cel::MapValue::make(std::move(entries))));
    a.set("x", cel::Value::dbl(1.5));
    return a;
  }();
  return vars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = cel::ast::parse(text);
  for (const bool checked : {true, false}) {
    auto program = cel::compile(text, {.variables = {"claims", "x"}, .check = checked});
    // A parse failure fails compilation the same way; what parses compiles when unchecked.
    if (!tree)
      check(!program && std::holds_alternative<cel::CelError::Syntax>(program.error().kind));
    if (tree && !checked) check(program.has_value());
    if (!program) {
      const auto& e = program.error();
      const auto* s = std::get_if<cel::CelError::Syntax>(&e.kind);
      const auto* c = std::get_if<cel::CelError::Check>(&e.kind);
      check(s != nullptr || c != nullptr);
      const cel::SourcePosition at = s ? s->position : c->position;
      check(at.line >= 1 && at.column >= 1 && at.line <= size + 1 && !e.text().empty());
      continue;
    }
    if (has_comprehension(**tree)) continue;
    auto value = (*program)->evaluate(claims());
    check(value.has_value() ? !value->is_error() : !value.error().text().empty());
    if (value) (void)value->debug_string();
  }
  return 0;
}
