#pragma once
// ExpiringMap: a bounded map whose entries carry an expiry. An entry counts as present while
// `now < expiry`. A full map first drops every expired entry, then, if still full, the entry
// that expires first, so the map never grows past its capacity and holds no dead weight it
// could shed. Not synchronised: the owner guards it with its own lock.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace parlanx::fabric::auth::detail {

template <class Value, class Instant>
class ExpiringMap {
 public:
  explicit ExpiringMap(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  /// find gives a copy of the value under `key` when its entry is present at `now`.
  std::optional<Value> find(const std::string& key, Instant now) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || !(now < it->second.expiry)) return std::nullopt;
    return it->second.value;
  }

  /// insert stores `value` under `key` until `expiry`, replacing an entry of the same key.
  void insert(const std::string& key, Value value, Instant expiry, Instant now) {
    erase(key);
    if (entries_.size() >= capacity_) evict(now);
    auto by = by_expiry_.emplace(expiry, key);
    entries_.emplace(key, Entry{std::move(value), expiry, by});
  }

  std::size_t size() const { return entries_.size(); }

 private:
  using ByExpiry = std::multimap<Instant, std::string>;
  struct Entry {
    Value value;
    Instant expiry;
    typename ByExpiry::iterator by_expiry;
  };

  void erase(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    by_expiry_.erase(it->second.by_expiry);
    entries_.erase(it);
  }

  void evict(Instant now) {
    while (!by_expiry_.empty() && !(now < by_expiry_.begin()->first)) {
      entries_.erase(by_expiry_.begin()->second);
      by_expiry_.erase(by_expiry_.begin());
    }
    if (entries_.size() >= capacity_) {
      entries_.erase(by_expiry_.begin()->second);
      by_expiry_.erase(by_expiry_.begin());
    }
  }

  std::size_t capacity_;
  std::unordered_map<std::string, Entry> entries_;
  ByExpiry by_expiry_;
};

}  // namespace parlanx::fabric::auth::detail
