/*
 * Turns an A2A error value into the forms callers read: a code, a display text, a sign that nobody
 * answered, the details and the causes. Each accessor only reads the variant `kind`, so they can
 * be called in any order. code, unanswered and details test for single alternatives and fall back
 * to a default, while text visits them all. A new alternative therefore needs its own text
 * overload to compile, but gets -32603 as its code without any change here.
 */
#include "korvo_a2a/error.h"

#include "common/error.h"

namespace parlanx::korvo_a2a {

std::string_view access_error_text(AccessError error) {
  switch (error) {
    case AccessError::Unsupported:
      return "operation not supported";
    case AccessError::NotAuthorized:
      return "not authorized";
    case AccessError::InvalidInput:
      return "invalid input";
    case AccessError::StorageFailure:
      return "storage failure";
  }
  // Reached only by a value outside the enumerators, which then reads as a refusal.
  return "not authorized";
}

int A2aError::code() const {
  if (const auto* p = std::get_if<Protocol>(&kind)) return p->code;
  // The locator is an argument the caller passed, hence invalid params; the other cases without a
  // code of their own fall through to kInternal.
  if (std::holds_alternative<KovaLocator>(kind)) return kInvalidParams;
  return kInternal;
}

std::string A2aError::text() const {
  struct Visitor {
    std::string operator()(const Protocol& e) const { return e.message; }
    std::string operator()(const KovaLocator&) const {
      return "KOVA locators use A2AChannelBuilder (local node + KOVA name), not "
             "A2AChannel::connect";
    }
    std::string operator()(const GrpcOverHttps&) const {
      return "https:// A2A gRPC needs origin TLS, which this client does not configure "
             "(A2A_TLS_CA is not used for gRPC); for loopback experiments use a plain http:// URL "
             "on 127.0.0.1";
    }
    std::string operator()(const GrpcEndpoint& e) const {
      return "gRPC endpoint error: " + e.cause.text();
    }
    std::string operator()(const GrpcConnect& e) const {
      return "gRPC connect error: " + e.cause.text();
    }
    std::string operator()(const HttpClient& e) const {
      return "failed to build HTTP client: " + e.cause.text();
    }
    // No prefix is added, unlike the endpoint, connect and client cases above.
    std::string operator()(const HttpRequest& e) const { return e.cause.text(); }
    std::string operator()(const Refused& e) const {
      return "KORVO auth error: " + std::string(access_error_text(e.refusal));
    }
  };
  return std::visit(Visitor{}, kind);
}

bool A2aError::unanswered() const {
  const auto* p = std::get_if<Protocol>(&kind);
  return p && p->unanswered;
}

std::optional<std::string> A2aError::details() const {
  if (const auto* p = std::get_if<Protocol>(&kind)) return p->details;
  return std::nullopt;
}

std::vector<std::string> A2aError::cause_chain() const {
  return std::visit(
      [](const auto& e) -> std::vector<std::string> {
        // Decided at compile time by whether the alternative has a member called `cause`. Refused
        // has only `refusal`, so its chain is empty; renaming `cause` in an alternative would
        // still compile here and quietly empty its chain.
        if constexpr (requires { e.cause; }) {
          return common::chain_of(e.cause);
        } else {
          return {};
        }
      },
      kind);
}

}  // namespace parlanx::korvo_a2a
