/*
 * Renders an AdapterError as text and lists its causes. Each method visits the variant with one
 * overload per case and no catch-all, so a new case does not compile until each visitor handles
 * it. text() only puts a prefix before message(), so the wording of a case is decided in one
 * place.
 */
#include "adapters/error.h"

#include "common/error.h"

namespace parlanx::adapters {

// For a Subprocess error, "start" with the cause "no such file" gives "start: no such file"; an
// empty message gives the cause alone, without a stray colon.
std::string AdapterError::message() const {
  struct Visitor {
    std::string operator()(const Subprocess& e) const {
      if (!e.cause) return e.message;
      if (e.message.empty()) return e.cause->text();
      return e.message + ": " + e.cause->text();
    }
    std::string operator()(const Protocol& e) const { return e.message; }
    std::string operator()(const Io& e) const { return e.cause.text(); }
    std::string operator()(const Serialization& e) const { return e.cause.text(); }
  };
  return std::visit(Visitor{}, kind);
}

std::string AdapterError::text() const {
  struct Prefix {
    const char* operator()(const Subprocess&) const { return "subprocess error: "; }
    const char* operator()(const Protocol&) const { return "protocol error: "; }
    const char* operator()(const Io&) const { return "i/o error: "; }
    const char* operator()(const Serialization&) const { return "serialization error: "; }
  };
  return std::visit(Prefix{}, kind) + message();
}

// Empty for a Protocol error and for a Subprocess error without a cause.
std::vector<std::string> AdapterError::cause_chain() const {
  struct Visitor {
    std::vector<std::string> operator()(const Subprocess& e) const {
      return e.cause ? common::chain_of(*e.cause) : std::vector<std::string>{};
    }
    std::vector<std::string> operator()(const Protocol&) const { return {}; }
    std::vector<std::string> operator()(const Io& e) const { return common::chain_of(e.cause); }
    std::vector<std::string> operator()(const Serialization& e) const {
      return common::chain_of(e.cause);
    }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace parlanx::adapters
