#pragma once
// run_on_stack: runs a function on a thread of its own whose stack has a chosen size, and
// waits for it, so that a test can show what code does with less stack than the test's own
// thread has.
//
//   test_support::run_on_stack(2 << 20, [&] { result = engine.eval_query(query); });
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace parlanx::test_support {

inline void run_on_stack(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          (*static_cast<std::function<void()>*>(arg))();
          return nullptr;
        },
        &fn);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0)
    throw std::runtime_error("run_on_stack: cannot start a thread: error " + std::to_string(rc));
  pthread_join(thread, nullptr);
}

}  // namespace parlanx::test_support
