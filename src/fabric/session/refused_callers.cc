/*
 * Decides under one mutex whether a refused caller is due to be reported, storing the time of its
 * last report; make_room runs with that lock already held.
 */
#include "fabric/session/refused_callers.h"

#include <algorithm>

namespace parlanx::fabric::session {

bool RefusedCallers::first_report(const std::string& caller, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  if (auto it = reported_.find(caller); it != reported_.end()) {
    // A repeat does not move the stored time, so a caller that keeps trying is still reported
    // again after the expiry.
    if (now - it->second < expiry_) return false;
    it->second = now;
    return true;
  }
  // Nothing is stored at capacity 0; make_room would otherwise look for the oldest entry of an
  // empty map.
  if (capacity_ == 0) return true;
  if (reported_.size() >= capacity_) make_room(now);
  reported_.emplace(caller, now);
  return true;
}

std::size_t RefusedCallers::size() const {
  std::lock_guard lock(mu_);
  return reported_.size();
}

void RefusedCallers::make_room(rt::TimePoint now) {
  std::erase_if(reported_, [&](const auto& entry) { return now - entry.second >= expiry_; });
  if (reported_.size() < capacity_) return;
  auto oldest = std::min_element(reported_.begin(), reported_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  reported_.erase(oldest);
}

}  // namespace parlanx::fabric::session
