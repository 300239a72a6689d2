#pragma once
// Releaser: the shared body of the RAII guards (MutexGuard, ReadGuard, WriteGuard,
// SemaphorePermit): move-only, it gives back what it holds once, when destroyed or reset().
#include <utility>

namespace parlanx::rt::detail {

class Releaser {
 public:
  Releaser(Releaser&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), release_(o.release_) {}
  Releaser& operator=(Releaser&& o) noexcept {
    if (this != &o) {
      reset();
      owner_ = std::exchange(o.owner_, nullptr);
      release_ = o.release_;
    }
    return *this;
  }
  ~Releaser() { reset(); }

  /// reset gives back what is held, if anything; later calls do nothing.
  void reset() {
    if (void* owner = std::exchange(owner_, nullptr)) release_(owner);
  }
  bool holds() const { return owner_ != nullptr; }

 protected:
  Releaser(void* owner, void (*release)(void*)) : owner_(owner), release_(release) {}

 private:
  void* owner_;
  void (*release_)(void*);
};

}  // namespace parlanx::rt::detail
