/*
 * Turns a configured policy source into a compiled form and evaluates it against one request's
 * claims to give a yes or no. compile_policy fills an Impl once, and PolicyCheck::allows reads it
 * through a pointer to const for each decision. The two languages take the claims by different
 * routes: CEL gets them as a value converted through nlohmann::json, Rego as compact JSON text.
 * Evaluation errors are logged and not returned, so the caller of allows sees them only as a
 * refusal.
 */
#include "fabric/auth/policy.h"

#include <cmath>

#include "common/json/document.h"
#include "common/json/value.h"
#include "log/log.h"
#include "policy/cel/program.h"
#include "policy/rego/engine.h"

namespace parlanx::fabric::auth {

namespace cel = policy::cel;
namespace rego = policy::rego;

namespace {

constexpr std::string_view kPolicyTarget = "kova_auth::jwt_middleware";

// Declared ahead because the map and value overloads call each other to walk nested claims.
nlohmann::json to_nlohmann(const config::MetadataValue& v);

nlohmann::json to_nlohmann(const config::MetadataMap& m) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : m.inner) out[k] = to_nlohmann(v);
  return out;
}

nlohmann::json to_nlohmann(const config::MetadataValue& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using X = std::decay_t<decltype(x)>;
        // The number keeps its kind, so an unsigned 5 stays an integer and does not become 5.0 in
        // the policy's view.
        if constexpr (std::is_same_v<X, common::json::Number>) {
          switch (x.kind) {
            case common::json::Number::Kind::Unsigned:
              return x.u;
            case common::json::Number::Kind::Signed:
              return x.i;
            case common::json::Number::Kind::Float:
              return x.f;
          }
          return nullptr;
        } else if constexpr (std::is_same_v<X, config::MetadataValue::List>) {
          nlohmann::json out = nlohmann::json::array();
          for (const auto& e : x) out.push_back(to_nlohmann(e));
          return out;
        } else if constexpr (std::is_same_v<X, config::MetadataMap>) {
          return to_nlohmann(x);
        } else {
          // The remaining alternatives rely on the library's own conversion to json, so a new
          // alternative without one fails to compile here.
          return x;
        }
      },
      v.v);
}

// JSON has no form for infinities and NaN: a claims map holding one cannot be an input document.
bool finite(const config::MetadataValue& v);
bool finite(const config::MetadataMap& m) {
  for (const auto& [k, v] : m.inner) {
    if (!finite(v)) return false;
  }
  return true;
}
// Lists and maps are searched to any depth: {"a": [1, NaN]} goes from map to list to number and
// gives false at the NaN.
bool finite(const config::MetadataValue& v) {
  if (const auto* n = std::get_if<common::json::Number>(&v.v)) {
    return n->kind != common::json::Number::Kind::Float || std::isfinite(n->f);
  }
  if (const auto* l = std::get_if<config::MetadataValue::List>(&v.v)) {
    for (const auto& e : *l) {
      if (!finite(e)) return false;
    }
  }
  if (const auto* m = std::get_if<config::MetadataMap>(&v.v)) return finite(*m);
  return true;
}

}  // namespace

// compile_policy engages exactly one of the two members. kind() tests rego while allows tests cel,
// so both rely on this.
struct CompiledPolicy::Impl {
  std::optional<rego::Engine> rego;
  std::shared_ptr<const cel::Program> cel;
};

CompiledPolicy::Kind CompiledPolicy::kind() const {
  if (!impl_) return Kind::None;
  return impl_->rego ? Kind::Rego : Kind::Cel;
}

AuthResult<CompiledPolicy> compile_policy(const config::PolicySource& source) {
  auto impl = std::make_shared<CompiledPolicy::Impl>();
  switch (source.kind) {
    case config::PolicySource::Kind::Rego:
    case config::PolicySource::Kind::RegoFile: {
      rego::Engine engine;
      // For RegoFile, source.text holds the file's path and not the policy itself.
      auto added = source.kind == config::PolicySource::Kind::Rego
                       ? engine.add_policy(kRegoPolicyName, source.text)
                       : engine.add_policy_file(source.text);
      if (!added) return std::unexpected(AuthError::PolicyCompile{added.error().text()});
      impl->rego = std::move(engine);
      break;
    }
    case config::PolicySource::Kind::Cel: {
      // The variable declared here must have the same name as the one allows sets on its
      // activation.
      auto program = cel::compile(source.text, {.variables = {"claims"}});
      if (!program) return std::unexpected(AuthError::PolicyCompile{program.error().text()});
      impl->cel = *std::move(program);
      break;
    }
  }
  CompiledPolicy out;
  out.impl_ = std::move(impl);
  return out;
}

// An absent source gives a CompiledPolicy without an Impl, which allows treats as permission for
// every request, with or without claims.
AuthResult<CompiledPolicy> compile_policy(const std::optional<config::PolicySource>& source) {
  if (!source) return CompiledPolicy{};
  return compile_policy(*source);
}

bool PolicyCheck::allows(const config::MetadataMap* claims) const {
  const auto* impl = policy_.impl_.get();
  if (!impl) return true;
  if (!claims) {
    log::warn(kPolicyTarget,
              "PolicyCheck: no JWT claims in request \u2014 ValidateJwtLayer must wrap "
              "PolicyCheckLayer");
    return false;
  }
  // Starts as a refusal, and only a completed evaluation assigns it. A branch that fails just logs
  // and falls through, so such a request logs its error and then the denial warning.
  bool allowed = false;
  if (impl->cel) {
    auto value = cel::from_json(to_nlohmann(*claims));
    if (!value) {
      log::error(kPolicyTarget, "PolicyCheck: failed to add claims to CEL context",
                 {{"error", value.error()}});
    } else {
      cel::Activation activation;
      activation.set("claims", *std::move(value));
      auto result = impl->cel->evaluate(activation);
      if (!result) {
        log::error(kPolicyTarget, "PolicyCheck: CEL eval error",
                   {{"error", result.error().text()}});
      } else {
        // The type is tested before the value is read, so a result such as 1 or "true" denies.
        allowed = result->is_bool() && result->as_bool();
      }
    }
  } else {
    // Each decision sets the input of its own engine copy (cheap: the compiled policy is
    // shared), so concurrent requests never see each other's claims.
    rego::Engine engine = *impl->rego;
    // Tested before the claims are written as text, since a NaN or infinity has no JSON form to
    // hand to the engine.
    if (!finite(*claims)) {
      log::error(kPolicyTarget, "PolicyCheck: claim serialization failed",
                 {{"error", "a claim holds a number that JSON cannot represent"}});
    } else {
      common::json::Value::Object input;
      // Wraps the claims one level down: {"sub": "a"} becomes {"claims": {"sub": "a"}}, which a
      // policy reads as input.claims.sub.
      input.push_back({"claims", config::to_value(*claims)});
      const std::string text = common::json::write_compact(common::json::Value(std::move(input)));
      // The query runs only once the input is set, so the policy is never evaluated without this
      // request's claims.
      if (auto set = engine.set_input_json(text); !set) {
        log::error(kPolicyTarget, "PolicyCheck: set_input_json failed",
                   {{"error", set.error().text()}});
      } else if (auto allow = engine.eval_bool_query(kRegoAllowQuery); !allow) {
        log::error(kPolicyTarget,
                   "PolicyCheck: rego eval error \u2014 verify policy uses 'package kova.auth'",
                   {{"error", allow.error().text()}});
      } else {
        allowed = *allow;
      }
    }
  }
  if (!allowed) log::warn(kPolicyTarget, "PolicyCheck: policy denied request");
  return allowed;
}

}  // namespace parlanx::fabric::auth
