#pragma once
// Boxed<T>: an optional value kept on the heap, with std::optional's face (test, `*`, `->`,
// emplace, reset, assignment of a value, of std::nullopt or of a std::optional<T>). A record
// field that is large, often present and moved or copied far more often than it is changed is
// boxed: moving the record moves a pointer instead of the value, and a copy shares the value
// until one of them changes it. Reading never copies; a change (through a non-const `*` or `->`,
// or emplace) first takes a value of its own when another box shares it, so that the others keep
// what they had. A copy compares equal to its original, and behaves as a deep copy would.
//
// Boxes that share a value may live on different threads: the count of holders is atomic, and
// the one holder left may change the value in place.
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace parlanx::fabric::proto {

template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor): as std::optional
  Boxed(T value) : p_(new Node(std::move(value))) {}  // NOLINT: as std::optional
  Boxed(const std::optional<T>& value)                // NOLINT(google-explicit-constructor)
      : p_(value ? new Node(*value) : nullptr) {}
  Boxed(std::optional<T>&& value)  // NOLINT(google-explicit-constructor)
      : p_(value ? new Node(std::move(*value)) : nullptr) {}
  Boxed(const Boxed& other) noexcept : p_(retain(other.p_)) {}
  Boxed(Boxed&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~Boxed() { release(p_); }

  Boxed& operator=(const Boxed& other) noexcept {
    Node* held = retain(other.p_);  // first: assigning a box to itself keeps its value
    release(std::exchange(p_, held));
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept {
    if (this != &other) release(std::exchange(p_, std::exchange(other.p_, nullptr)));
    return *this;
  }
  Boxed& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  Boxed& operator=(T value) {
    if (p_ && alone())
      p_->value = std::move(value);
    else
      release(std::exchange(p_, new Node(std::move(value))));
    return *this;
  }
  Boxed& operator=(const std::optional<T>& value) {
    if (value)
      *this = *value;
    else
      reset();
    return *this;
  }

  /// A copy of the value as a std::optional, for the code that keeps one.
  operator std::optional<T>() const {  // NOLINT(google-explicit-constructor)
    return p_ ? std::optional<T>(p_->value) : std::nullopt;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // The value; as with std::optional, there must be one. The non-const forms make it this
  // box's own first.
  T& operator*() { return own(); }
  const T& operator*() const noexcept { return p_->value; }
  T* operator->() { return &own(); }
  const T* operator->() const noexcept { return &p_->value; }

  template <class... Args>
  T& emplace(Args&&... args) {
    release(std::exchange(p_, new Node(std::forward<Args>(args)...)));
    return p_->value;
  }
  void reset() noexcept { release(std::exchange(p_, nullptr)); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (a.p_ == b.p_) return true;  // the same value, or both empty
    return a.p_ && b.p_ && a.p_->value == b.p_->value;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.p_; }
  /// shares: both boxes hold the one value (or both are empty).
  bool shares(const Boxed& other) const noexcept { return p_ == other.p_; }

 private:
  struct Node {
    template <class... Args>
    explicit Node(Args&&... args) : value(std::forward<Args>(args)...) {}
    std::atomic<std::uint32_t> holders{1};
    T value;
  };

  // alone: no other box holds the value. Seen with acquire, so that what the other holders did
  // with it before they let go happens before this one changes or frees it.
  bool alone() const noexcept { return p_->holders.load(std::memory_order_acquire) == 1; }

  T& own() {
    if (!alone()) release(std::exchange(p_, new Node(std::as_const(p_->value))));
    return p_->value;
  }

  static Node* retain(Node* n) noexcept {
    if (n) n->holders.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  // The last holder frees the value; a holder alone frees it without a write to the count.
  static void release(Node* n) noexcept {
    if (!n) return;
    if (n->holders.load(std::memory_order_acquire) == 1 ||
        n->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete n;
  }

  Node* p_ = nullptr;
};

}  // namespace parlanx::fabric::proto
