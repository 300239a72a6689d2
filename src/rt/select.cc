/*
 * Draws a uniform index, lock-free, from a generator seeded once per thread.
 */
#include "rt/select.h"

#include <random>

namespace parlanx::rt::detail {

std::size_t select_start(std::size_t num_branches) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  // Bounds are inclusive: 3 branches give 0 to 2, and 0 would wrap.
  return std::uniform_int_distribution<std::size_t>(0, num_branches - 1)(gen);
}

}  // namespace parlanx::rt::detail
