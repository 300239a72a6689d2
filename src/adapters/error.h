#pragma once
// AdapterError: the one error type of the coding-agent adapters. The I/O and serialization cases
// keep the platform or JSON-reader error they wrap; a subprocess failure that comes from the
// system keeps that failure too.
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/error.h"
#include "platform/error.h"

namespace parlanx::adapters {

struct AdapterError {
  /// The agent's program failed, or a child could not be driven: "subprocess error: {}". The
  /// carried text is `message`; with a `cause`, it is `message`, ": " and the cause's text, or the
  /// cause's text alone when `message` is empty.
  struct Subprocess {
    std::string message;
    std::optional<platform::PlatformError> cause;
  };
  /// The agent answered outside its protocol: "protocol error: {}".
  struct Protocol {
    std::string message;
  };
  /// A read, write or start failed at the system: "i/o error: {}".
  struct Io {
    platform::PlatformError cause;
  };
  /// A record could not be read or written: "serialization error: {}".
  struct Serialization {
    common::json::JsonError cause;
  };

  std::variant<Subprocess, Protocol, Io, Serialization> kind;

  static AdapterError subprocess(std::string message) {
    return {Subprocess{std::move(message), {}}};
  }
  /// subprocess_failed is a Subprocess error that a system failure caused: "{message}: {cause}".
  static AdapterError subprocess_failed(std::string message, platform::PlatformError cause) {
    return {Subprocess{std::move(message), std::move(cause)}};
  }
  static AdapterError protocol(std::string message) { return {Protocol{std::move(message)}}; }
  static AdapterError io(platform::PlatformError cause) { return {Io{std::move(cause)}}; }
  static AdapterError serialization(common::json::JsonError cause) {
    return {Serialization{std::move(cause)}};
  }

  /// text is the display text: the variant's prefix and the carried text.
  std::string text() const;
  /// message is the carried text alone.
  std::string message() const;
  /// cause_chain is the wrapped platform or reader error, when the case keeps one.
  std::vector<std::string> cause_chain() const;

  bool is_subprocess() const { return std::holds_alternative<Subprocess>(kind); }
  bool is_protocol() const { return std::holds_alternative<Protocol>(kind); }
  bool is_io() const { return std::holds_alternative<Io>(kind); }
  bool is_serialization() const { return std::holds_alternative<Serialization>(kind); }
};

template <class T>
using AdapterResult = std::expected<T, AdapterError>;

}  // namespace parlanx::adapters
