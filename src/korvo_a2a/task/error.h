#pragma once
// LiveTaskError: why a live A2A task failed. A case that wraps the identity layer's, the
// fabric's or the A2A channel's error keeps it; the display texts are the runner's own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fabric/service/error.h"
#include "korvo_a2a/error.h"
#include "korvo_a2a/fabric/error.h"
#include "korvo_identity/error.h"

namespace parlanx::korvo_a2a::task {

struct LiveTaskError {
  /// The identity could not be read or the task text could not be proven: the identity error,
  /// passed on unchanged.
  struct Identity {
    korvo_identity::IdentityError cause;
  };
  /// "KOVA_TLS_CERT and KOVA_TLS_KEY must be set together"
  struct TlsPairIncomplete {};
  /// "no KOVA client certificate found; checked {}. Set KORVO_AGENT_ID or
  /// KOVA_TLS_CERT/KOVA_TLS_KEY explicitly", each candidate shown as "{cert} + {key}", the
  /// items joined by ", ".
  struct NoClientCertificate {
    std::vector<std::pair<std::string, std::string>> candidates;
  };
  /// "{what} not found at {path}": what is "KOVA client certificate", "KOVA client key" or
  /// "KOVA client CA".
  struct ClientFileMissing {
    std::string what;
    std::string path;
  };
  /// The client key file, or the folder of the default material, is refused (not this user's,
  /// or open to others): the check's text.
  struct ClientKeyRefused {
    korvo_a2a::fabric::KovaMaterialError cause;
  };
  /// "invalid KOVA name {text}: {cause} (expected organization/namespace/application)"
  struct InvalidKovaName {
    std::string text;
    std::string cause;
  };
  /// A fabric service, connection, app or subscription failed: the fabric's error, shown as
  /// the bindings layer shows it ("service error: {error with its causes}", ...).
  struct Fabric {
    std::variant<::parlanx::fabric::service::ServiceError, ::parlanx::fabric::service::BindingsError>
        cause;
  };
  /// "A2A connect {locator}: {cause}", the locator in its display form.
  struct Connect {
    std::string locator;
    A2aError cause;
  };
  /// "failed to send A2A task {task_id}: {cause}"
  struct Send {
    std::string task_id;
    A2aError cause;
  };
  /// "task {task_id} {state}: {reply}": the peer's task ended failed, rejected or canceled.
  struct TaskEnded {
    std::string task_id;
    std::string state;
    std::string reply;
  };
  /// "A2A reply to task {task_id} holds neither a task nor a message (an empty result)"
  struct EmptyResult {
    std::string task_id;
  };
  /// "AUTH_REQUIRED denied: exceeded {max_attempts} attempts"
  struct AuthRequiredExceeded {
    std::uint32_t max_attempts = 0;
  };
  /// "AUTH_REQUIRED denied by policy"
  struct AuthRequiredDenied {};
  /// "AUTH_REQUIRED denied: no harness escalate answer within {timeout}ms"
  struct NoEscalateAnswer {
    std::chrono::milliseconds timeout{0};
  };
  /// "AUTH_REQUIRED denied: escalate failed: {cause}": asking for the escalation answer failed.
  struct EscalateFailed {
    std::shared_ptr<const LiveTaskError> cause;  // never null
  };
  /// "AUTH_REQUIRED denied: escalate timed out after {timeout}ms"
  struct EscalateTimedOut {
    std::chrono::milliseconds timeout{0};
  };

  std::variant<Identity, TlsPairIncomplete, NoClientCertificate, ClientFileMissing,
               ClientKeyRefused, InvalidKovaName, Fabric, Connect, Send, TaskEnded, EmptyResult,
               AuthRequiredExceeded, AuthRequiredDenied, NoEscalateAnswer, EscalateFailed,
               EscalateTimedOut>
      kind;

  /// is_final: asking again the same way meets the same answer, whatever the text says: the
  /// node refused the client's credentials, or nobody answered the invitation to the remote
  /// agent (no listener serves that name, or its listener does not admit this caller).
  bool is_final() const;

  std::string text() const;
  /// cause_chain is the A2A error a Connect or Send case keeps, or the escalation failure an
  /// EscalateFailed case keeps, each with its own causes.
  std::vector<std::string> cause_chain() const;
};

}  // namespace parlanx::korvo_a2a::task
