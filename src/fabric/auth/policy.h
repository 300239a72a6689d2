#pragma once
// The authorisation policy of a server: Rego (inline text or a file, queried as
// "data.kova.auth.allow" over the input {"claims": ...}) or CEL (an expression over the
// variable `claims` that must give the boolean true), compiled once at set-up and evaluated
// for every request over the claims of its token. Every failure denies; none fails open.
//
// Events go to the target kova_auth::jwt_middleware.
#include <memory>
#include <optional>

#include "fabric/auth/error.h"
#include "fabric/config/enums.h"
#include "fabric/config/metadata.h"

namespace parlanx::policy::cel {
class Program;
}
namespace parlanx::policy::rego {
class Engine;
}

namespace parlanx::fabric::auth {

/// The Rego module name of an inline policy, and the query every Rego policy answers.
inline constexpr std::string_view kRegoPolicyName = "kova/auth.rego";
inline constexpr std::string_view kRegoAllowQuery = "data.kova.auth.allow";

/// CompiledPolicy: none, a Rego engine holding the policy, or a CEL program. Copies share the
/// compiled form, which never changes.
class CompiledPolicy {
 public:
  enum class Kind { None, Rego, Cel };
  CompiledPolicy() = default;
  Kind kind() const;

  struct Impl;

 private:
  friend AuthResult<CompiledPolicy> compile_policy(const config::PolicySource& source);
  friend class PolicyCheck;
  std::shared_ptr<const Impl> impl_;
};

/// compile_policy compiles a policy source: Rego text as the module "kova/auth.rego", a Rego
/// file read by the engine (named by its path), or a CEL expression. Any failure (a file that
/// cannot be read included) is PolicyCompile with the compiler's message. Only parsing is
/// checked: a policy without `package kova.auth` or `allow` denies every request.
AuthResult<CompiledPolicy> compile_policy(const config::PolicySource& source);
/// compile_policy of an absent setting is no policy.
AuthResult<CompiledPolicy> compile_policy(const std::optional<config::PolicySource>& source);

/// PolicyCheck decides requests. Safe to use from any number of threads at once: every Rego
/// decision works on its own copy of the engine, every CEL decision on its own activation.
class PolicyCheck {
 public:
  explicit PolicyCheck(CompiledPolicy policy) : policy_(std::move(policy)) {}

  /// allows decides one request whose verified claims are `claims` (null: the request carries
  /// none, which without a policy is fine and with one is refused).
  bool allows(const config::MetadataMap* claims) const;
  bool has_policy() const { return policy_.kind() != CompiledPolicy::Kind::None; }

 private:
  CompiledPolicy policy_;
};

}  // namespace parlanx::fabric::auth
