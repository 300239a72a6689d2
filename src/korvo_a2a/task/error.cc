/*
 * Turns a live task failure into its display text, a verdict on whether repeating is pointless,
 * and a list of causes. All three work from the variant in kind. text() visits every case, while
 * is_final and cause_chain probe only the cases that matter to them and give false or an empty
 * list for the rest.
 */
#include "korvo_a2a/task/error.h"

#include <fmt/format.h>

#include "common/error.h"

namespace parlanx::korvo_a2a::task {

std::string LiveTaskError::text() const {
  // There is one overload for each alternative of kind, so a case added to the variant without its
  // text here does not compile.
  struct Visitor {
    std::string operator()(const Identity& e) const { return e.cause.text(); }
    std::string operator()(const TlsPairIncomplete&) const {
      return "KOVA_TLS_CERT and KOVA_TLS_KEY must be set together";
    }
    std::string operator()(const NoClientCertificate& e) const {
      std::string checked;
      for (const auto& [cert, key] : e.candidates) {
        // The separator goes in only once something is written: two candidates read "a.crt +
        // a.key, b.crt + b.key".
        if (!checked.empty()) checked += ", ";
        checked += cert + " + " + key;
      }
      return "no KOVA client certificate found; checked " + checked +
             ". Set KORVO_AGENT_ID or KOVA_TLS_CERT/KOVA_TLS_KEY explicitly";
    }
    std::string operator()(const ClientFileMissing& e) const {
      return e.what + " not found at " + e.path;
    }
    std::string operator()(const ClientKeyRefused& e) const { return e.cause.text(); }
    std::string operator()(const InvalidKovaName& e) const {
      return "invalid KOVA name " + e.text + ": " + e.cause +
             " (expected organization/namespace/application)";
    }
    std::string operator()(const Fabric& e) const {
      // A service error is first converted to a bindings error, so both kinds of cause are worded
      // by the same layer. The get below then has only one alternative left.
      if (const auto* service = std::get_if<parlanx::fabric::service::ServiceError>(&e.cause))
        return parlanx::fabric::service::BindingsError::from_service_error(*service).text();
      return std::get<parlanx::fabric::service::BindingsError>(e.cause).text();
    }
    std::string operator()(const Connect& e) const {
      return "A2A connect " + e.locator + ": " + e.cause.text();
    }
    std::string operator()(const Send& e) const {
      return "failed to send A2A task " + e.task_id + ": " + e.cause.text();
    }
    std::string operator()(const TaskEnded& e) const {
      return "task " + e.task_id + " " + e.state + ": " + e.reply;
    }
    std::string operator()(const EmptyResult& e) const {
      return "A2A reply to task " + e.task_id +
             " holds neither a task nor a message (an empty result)";
    }
    std::string operator()(const AuthRequiredExceeded& e) const {
      return fmt::format("AUTH_REQUIRED denied: exceeded {} attempts", e.max_attempts);
    }
    std::string operator()(const AuthRequiredDenied&) const {
      return "AUTH_REQUIRED denied by policy";
    }
    std::string operator()(const NoEscalateAnswer& e) const {
      // The number is the timeout the policy allows, not a measured wait; read_escalate_answer
      // reports it without waiting.
      return fmt::format("AUTH_REQUIRED denied: no harness escalate answer within {}ms",
                         e.timeout.count());
    }
    std::string operator()(const EscalateFailed& e) const {
      // The cause brings its own full text, so the prefix can appear twice: "AUTH_REQUIRED denied:
      // escalate failed: AUTH_REQUIRED denied: no harness escalate answer within 30000ms". The
      // pointer is dereferenced unchecked and must not be null.
      return "AUTH_REQUIRED denied: escalate failed: " + e.cause->text();
    }
    std::string operator()(const EscalateTimedOut& e) const {
      return fmt::format("AUTH_REQUIRED denied: escalate timed out after {}ms", e.timeout.count());
    }
  };
  return std::visit(Visitor{}, kind);
}

bool LiveTaskError::is_final() const {
  if (const auto* fabric = std::get_if<Fabric>(&kind)) {
    const auto* service = std::get_if<parlanx::fabric::service::ServiceError>(&fabric->cause);
    // A Fabric case that holds a BindingsError leaves service null and is not final.
    return service && service->refused_credentials();
  }
  if (const auto* send = std::get_if<Send>(&kind)) return send->cause.unanswered();
  // False means only that the failure is not known to be final: TlsPairIncomplete and
  // AuthRequiredDenied land here too.
  return false;
}

std::vector<std::string> LiveTaskError::cause_chain() const {
  if (const auto* e = std::get_if<Connect>(&kind)) return common::chain_of(e->cause);
  if (const auto* e = std::get_if<Send>(&kind)) return common::chain_of(e->cause);
  if (const auto* e = std::get_if<EscalateFailed>(&kind)) return common::chain_of(*e->cause);
  // Identity, ClientKeyRefused and Fabric also hold an error, but it shows in text() alone.
  return {};
}

}  // namespace parlanx::korvo_a2a::task
