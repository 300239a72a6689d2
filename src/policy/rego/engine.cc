/*
 * Keeps a set of named policy texts, a data document and an optional input, and answers queries
 * against them. Adding modules recompiles the whole set from its text into a new policy object,
 * which replaces the current one only once every step has succeeded. A query is parsed, resolved
 * against the compiled policy, then evaluated with the data and input held at that moment.
 * Failures from parsing, compiling and evaluating are handed back to the caller as error values.
 */
#include "policy/rego/engine.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "policy/rego/compiler.h"
#include "policy/rego/eval.h"
#include "policy/rego/json.h"
#include "policy/rego/parser.h"

namespace parlanx::policy::rego {

// The source texts stay beside the compiled result because each later addition parses them all
// again.
struct Engine::Policy {
  std::vector<std::pair<std::string, std::string>> sources;  // name, text
  std::shared_ptr<const CompiledPolicy> compiled;
};

// Compiling an empty module list gives queries a rule tree to resolve against before any policy is
// added.
Engine::Engine() : data_(Value::object({})) {
  auto p = std::make_shared<Policy>();
  auto compiled = compile_policy({});
  p->compiled = *compiled;
  policy_ = std::move(p);
}

RegoResult<void> Engine::add_policy(std::string_view name, std::string_view text) {
  return add_policies({Module{std::string(name), std::string(text)}});
}

RegoResult<void> Engine::add_policies(const std::vector<Module>& modules) {
  auto next = std::make_shared<Policy>();
  // Work happens on a copy, so an early return on a parse or compile error leaves the current
  // policy in force.
  next->sources = policy_->sources;
  for (const auto& m : modules) {
    bool replaced = false;
    // A known name has its text replaced in place, keeping its position; if one batch repeats a
    // name, the later text wins.
    for (auto& [n, t] : next->sources) {
      if (n == m.name) {
        t = m.text;
        replaced = true;
      }
    }
    if (!replaced) next->sources.emplace_back(m.name, m.text);
  }
  // The tree of rules spans modules, so all of them are compiled together from their text.
  std::vector<ast::Module> parsed;
  for (const auto& [n, t] : next->sources) {
    // The third argument numbers modules from 1 in source order: the first is parsed while
    // `parsed` is empty, giving 0 + 1.
    auto m = parse_module(n, t, static_cast<std::uint32_t>(parsed.size() + 1));
    if (!m) return std::unexpected(m.error());
    parsed.push_back(std::move(*m));
  }
  auto compiled = compile_policy(std::move(parsed));
  if (!compiled) return std::unexpected(compiled.error());
  next->compiled = std::move(*compiled);
  policy_ = std::move(next);
  return {};
}

RegoResult<void> Engine::add_policy_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        RegoError{RegoError::Code::InputError,
                  "failed to read policy file " + path + ": " + std::strerror(errno),
                  {}});
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(
        RegoError{RegoError::Code::InputError, "failed to read policy file " + path, {}});
  }
  // The path serves as the module name, so loading the same path again replaces its earlier text.
  return add_policy(path, text.str());
}

RegoResult<void> Engine::set_data(Value data) {
  if (!data.is_object())
    return std::unexpected(RegoError{RegoError::Code::InputError, "data must be an object", {}});
  data_ = std::move(data);
  return {};
}

RegoResult<void> Engine::set_data_json(std::string_view json) {
  auto v = parse_json(json);
  if (!v) return std::unexpected(v.error());
  return set_data(std::move(*v));
}

RegoResult<void> Engine::set_input_json(std::string_view json) {
  // Clearing first means that malformed JSON leaves no input set, rather than the previous one.
  input_.reset();
  auto v = parse_json(json);
  if (!v) return std::unexpected(v.error());
  input_ = std::move(*v);
  return {};
}

void Engine::set_input(Value input) {
  input_ = std::move(input);
}

void Engine::clear_input() {
  input_.reset();
}

RegoResult<std::vector<QueryRow>> Engine::eval_query(std::string_view query) const {
  auto body = parse_query(query);
  if (!body) return std::unexpected(body.error());
  auto q = compile_query(*policy_->compiled, std::move(*body));
  if (!q) return std::unexpected(q.error());
  EvalOptions options;
  options.strict_builtin_errors = strict_;
  return evaluate(*policy_->compiled, *q, data_, input_, options);
}

RegoResult<bool> Engine::eval_bool_query(std::string_view query) const {
  auto rows = eval_query(query);
  if (!rows) return std::unexpected(rows.error());
  auto fail = [](std::string msg) {
    return std::unexpected(RegoError{RegoError::Code::EvalError, std::move(msg), {}});
  };
  // Exactly one row holding one boolean passes; a single `false` is a successful result, while
  // zero rows is an error.
  if (rows->empty()) return fail("query is undefined");
  if (rows->size() != 1) return fail("query produced " + std::to_string(rows->size()) + " results");
  const QueryRow& row = rows->front();
  if (row.expressions.size() != 1) return fail("query must have exactly one expression");
  const Value& v = row.expressions.front();
  if (!v.is_bool()) return fail("query result is " + std::string(v.type_name()) + ", not boolean");
  return v.as_bool();
}

}  // namespace parlanx::policy::rego
