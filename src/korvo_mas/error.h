#pragma once
// DispatchError: why an agent's dispatch gave no reply. Each case keeps what it wraps, and the
// display text is that cause's own text: the text a run prints is the same whatever the agent.
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>

#include "adapters/error.h"
#include "common/error.h"

namespace parlanx::korvo_mas {

/// DeliveryCause holds the error of the layer that reached a remote agent, a layer above this
/// one whose error type is not named here: it shows as that error's text(), and the layer that
/// made it gets it back by its type.
class DeliveryCause {
 public:
  template <class E>
  explicit DeliveryCause(E error)
      : error_(std::make_shared<const E>(std::move(error))),
        type_(&typeid(E)),
        text_([](const void* e) { return static_cast<const E*>(e)->text(); }) {}

  /// get gives the error when it is an E, else null.
  template <class E>
  const E* get() const {
    return *type_ == typeid(E) ? static_cast<const E*>(error_.get()) : nullptr;
  }
  std::string text() const { return text_(error_.get()); }

 private:
  std::shared_ptr<const void> error_;  // never null
  const std::type_info* type_;
  std::string (*text_)(const void*);
};

struct DispatchError {
  /// The dispatch refused the message before any agent saw it (or had no better cause to give).
  struct Message {
    common::MessageError cause;
  };
  /// The local agent's adapter failed.
  struct Adapter {
    adapters::AdapterError cause;
  };
  /// Reaching the remote agent failed, or what it answered could not be read.
  struct Delivery {
    DeliveryCause cause;
  };

  std::variant<Message, Adapter, Delivery> kind;

  DispatchError(Message m) : kind(std::move(m)) {}
  DispatchError(Adapter a) : kind(std::move(a)) {}
  DispatchError(Delivery d) : kind(std::move(d)) {}
  /// A message error is a Message case.
  DispatchError(common::MessageError e) : kind(Message{std::move(e)}) {}

  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind);
  }

  /// The display text: the text of the cause.
  std::string text() const;
};

}  // namespace parlanx::korvo_mas
