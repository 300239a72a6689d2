#pragma once
// SnapshotCell: the current immutable snapshot of a routing table, swapped atomically by its
// writers, with a version that every swap advances.
//
// A reader that looks the table up many times in a row (a connection's receive loop, for each
// message of a burst) keeps a SnapshotCell::Reader: it holds the snapshot it last loaded and
// loads it again only when the version has moved, so that a lookup costs one atomic load
// instead of the lock and reference counts of a shared_ptr load and release. A lookup through
// the reader sees the snapshot that was current when it read the version, exactly as a fresh
// load would. The reader lets go of what it holds with release(): a reader that is about to
// wait releases first, so that it never keeps records a writer has removed alive.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace parlanx::fabric::datapath {

template <class T>
class SnapshotCell {
 public:
  explicit SnapshotCell(std::shared_ptr<const T> initial) : current_(std::move(initial)) {}
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;

  std::shared_ptr<const T> load() const { return current_.load(); }

  /// store publishes `next`; the version moves once it is in place, so that a reader that sees
  /// the new version loads `next` or a later snapshot.
  void store(std::shared_ptr<const T> next) {
    current_.store(std::move(next));
    version_.fetch_add(1, std::memory_order_release);
  }

  class Reader {
   public:
    /// get is the current snapshot of `cell`, valid until the next get or release.
    const T& get(const SnapshotCell& cell) {
      const std::uint64_t version = cell.version_.load(std::memory_order_acquire);
      if (held_ == nullptr || cell_ != &cell || version != version_) {
        held_ = cell.load();
        cell_ = &cell;
        version_ = version;
      }
      return *held_;
    }
    void release() { held_.reset(); }
    bool holds() const { return held_ != nullptr; }

   private:
    std::shared_ptr<const T> held_;
    const SnapshotCell* cell_ = nullptr;
    std::uint64_t version_ = 0;
  };

 private:
  std::atomic<std::shared_ptr<const T>> current_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace parlanx::fabric::datapath
