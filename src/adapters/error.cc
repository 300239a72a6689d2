#include "adapters/error.h"

#include "common/json/error.h"
#include "platform/error.h"

namespace parlanx::adapters {

AdapterError AdapterError::io(const platform::PlatformError& e) {
  return io(e.text());
}

AdapterError AdapterError::serialization(const common::json::JsonError& e) {
  return serialization(e.text());
}

const std::string& AdapterError::message() const {
  return std::visit([](const auto& k) -> const std::string& { return k.message; }, kind);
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

}  // namespace parlanx::adapters
