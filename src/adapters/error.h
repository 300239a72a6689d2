#pragma once
// AdapterError: the one error type of the coding-agent adapters.
#include <expected>
#include <string>
#include <variant>

namespace parlanx::common::json {
struct JsonError;
}
namespace parlanx::platform {
struct PlatformError;
}

namespace parlanx::adapters {

struct AdapterError {
  /// The agent's program failed, or a child could not be driven: "subprocess error: {}".
  struct Subprocess {
    std::string message;
  };
  /// The agent answered outside its protocol: "protocol error: {}".
  struct Protocol {
    std::string message;
  };
  /// A read, write or start failed at the system: "i/o error: {}".
  struct Io {
    std::string message;
  };
  /// A record could not be read or written: "serialization error: {}".
  struct Serialization {
    std::string message;
  };

  std::variant<Subprocess, Protocol, Io, Serialization> kind;

  static AdapterError subprocess(std::string message) { return {Subprocess{std::move(message)}}; }
  static AdapterError protocol(std::string message) { return {Protocol{std::move(message)}}; }
  static AdapterError io(std::string message) { return {Io{std::move(message)}}; }
  static AdapterError io(const platform::PlatformError& e);
  static AdapterError serialization(std::string message) {
    return {Serialization{std::move(message)}};
  }
  static AdapterError serialization(const common::json::JsonError& e);

  /// text is the display text: the variant's prefix and the carried message.
  std::string text() const;
  /// message is the carried message alone.
  const std::string& message() const;

  bool is_subprocess() const { return std::holds_alternative<Subprocess>(kind); }
  bool is_protocol() const { return std::holds_alternative<Protocol>(kind); }
  bool is_io() const { return std::holds_alternative<Io>(kind); }
  bool is_serialization() const { return std::holds_alternative<Serialization>(kind); }
};

template <class T>
using AdapterResult = std::expected<T, AdapterError>;

}  // namespace parlanx::adapters
