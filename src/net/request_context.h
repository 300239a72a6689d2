#pragma once
// RequestContext: typed values that a server's layers attach to one request, for the layers
// after them and the service to read (verified claims, a policy decision, ...). Each value is
// keyed by its own type, so a layer defines a type for what it attaches and nobody reads it under
// another shape: no casts, no string keys.
#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace parlanx::net {

class RequestContext {
 public:
  RequestContext() = default;
  RequestContext(RequestContext&&) noexcept = default;
  RequestContext& operator=(RequestContext&&) noexcept = default;

  /// insert stores `value` as the context's T, replacing an earlier one, and returns it.
  template <class T>
  T& insert(T value) {
    static_assert(std::is_same_v<T, std::decay_t<T>>, "keyed by a plain value type");
    auto held = std::make_unique<Held<T>>(std::move(value));
    T& out = held->value;
    if (std::unique_ptr<Slot>* slot = find(typeid(T))) {
      *slot = std::move(held);
    } else {
      slots_.emplace_back(std::type_index(typeid(T)), std::move(held));
    }
    return out;
  }

  /// get is the context's T, or null when no layer attached one.
  template <class T>
  const T* get() const {
    const std::unique_ptr<Slot>* slot = find(typeid(T));
    return slot ? &static_cast<const Held<T>&>(**slot).value : nullptr;
  }
  template <class T>
  T* get() {
    std::unique_ptr<Slot>* slot = find(typeid(T));
    return slot ? &static_cast<Held<T>&>(**slot).value : nullptr;
  }
  template <class T>
  bool contains() const {
    return get<T>() != nullptr;
  }

 private:
  struct Slot {
    virtual ~Slot() = default;
  };
  template <class T>
  struct Held final : Slot {
    explicit Held(T v) : value(std::move(v)) {}
    T value;
  };

  std::unique_ptr<Slot>* find(const std::type_info& type) {
    for (auto& [key, slot] : slots_) {
      if (key == std::type_index(type)) return &slot;
    }
    return nullptr;
  }
  const std::unique_ptr<Slot>* find(const std::type_info& type) const {
    return const_cast<RequestContext*>(this)->find(type);
  }

  std::vector<std::pair<std::type_index, std::unique_ptr<Slot>>> slots_;
};

}  // namespace parlanx::net
