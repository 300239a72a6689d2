#pragma once
// Engine: compiled Rego policies, a base document, an input document, and queries over them.
//
//   rego::Engine e;
//   if (auto r = e.add_policy("kova/auth.rego", text); !r) return r.error().text();
//   e.set_input_json(R"({"claims": {"sub": "alice"}})");
//   RegoResult<bool> allow = e.eval_bool_query("data.kova.auth.allow");
//
// Copying an engine shares the compiled policies (they never change once compiled) and copies
// the base and input documents, which share their contents; a copy is cheap and independent.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/rego/error.h"
#include "policy/rego/result.h"
#include "policy/rego/value.h"

namespace parlanx::policy::rego {

class Engine {
 public:
  Engine();

  /// add_policy reads `text` as the module `name` and compiles it together with the modules
  /// added before (a module of the same name is replaced). On any error the engine keeps the
  /// policies it had; the error's text gives the place: "name:line:column: code: message".
  RegoResult<void> add_policy(std::string_view name, std::string_view text);
  /// add_policies adds several modules at once, for modules that refer to each other's rules.
  struct Module {
    std::string name;
    std::string text;
  };
  RegoResult<void> add_policies(const std::vector<Module>& modules);
  /// add_policy_file adds the module read from the file at `path`, named by the path.
  RegoResult<void> add_policy_file(const std::string& path);

  /// set_data replaces the base document under `data`; it must be an object.
  RegoResult<void> set_data(Value data);
  RegoResult<void> set_data_json(std::string_view json);

  /// set_input_json replaces the input document with the JSON text; on error the engine has
  /// no input.
  RegoResult<void> set_input_json(std::string_view json);
  void set_input(Value input);
  void clear_input();

  /// With strict built-in errors (the default) a built-in that fails, such as one given an
  /// operand of the wrong type, stops the query with its error; otherwise the call is
  /// undefined and the query goes on.
  void set_strict_builtin_errors(bool strict) { strict_ = strict; }

  /// eval_query evaluates `query` and gives one row per solution (no rows: undefined).
  RegoResult<std::vector<QueryRow>> eval_query(std::string_view query) const;
  /// eval_bool_query requires exactly one solution whose single expression is a boolean, and
  /// gives it; anything else (undefined, several results, another value) is an error.
  RegoResult<bool> eval_bool_query(std::string_view query) const;

 private:
  struct Policy;
  std::shared_ptr<const Policy> policy_;
  Value data_;
  std::optional<Value> input_;
  bool strict_ = true;
};

}  // namespace parlanx::policy::rego
