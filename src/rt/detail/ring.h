#pragma once
// Ring: the FIFO storage of a channel. Items sit in one array used as a ring, which doubles when
// it is full, so that once it has grown to a channel's working depth a send and a receive
// allocate nothing, however large an item is. The array never grows past the power of two that
// holds a bound's items. One larger than kKeepBytes (and kKeepSlots) is given back when the ring
// empties after kQuietDrains fills in a row that used at most a quarter of it, so that a burst
// does not pin its memory for the channel's life while a queue that keeps refilling keeps its
// array (growing it again moves every item). An owner whose queue may take one burst and then
// stay empty for good (a channel) gives the array back sooner, at the pace of a GiveBackPace;
// when such a ring fills its first array again, it grows at once to the array it gave back, so
// that a queue that keeps taking bursts moves a few items per burst, not every item at each
// doubling.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace parlanx::rt::detail {

/// The array a ring starts with (fewer slots under a smaller bound).
inline constexpr std::size_t kRingFirstSlots = 4;

template <class T>
class Ring {
 public:
  /// The largest array kept while empty: kKeepSlots slots, or more small ones up to kKeepBytes.
  static constexpr std::size_t kKeepSlots = 64;
  static constexpr std::size_t kKeepBytes = 64 * 1024;
  static constexpr std::size_t kKeep = std::max(kKeepSlots, kKeepBytes / sizeof(T));
  static constexpr std::size_t kQuietDrains = 16;

  static constexpr std::size_t kNoBound = std::size_t{1} << 62;

  /// A ring for at most `bound` items at once (any number when `bound` is beyond 2^62).
  explicit Ring(std::size_t bound = kNoBound)
      : max_cap_(bound >= kNoBound ? 0 : std::bit_ceil(std::max<std::size_t>(bound, 1))) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&& o) noexcept
      : max_cap_(o.max_cap_),
        slots_(std::exchange(o.slots_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)),
        peak_(std::exchange(o.peak_, 0)),
        quiet_(std::exchange(o.quiet_, 0)),
        regrow_(std::exchange(o.regrow_, 0)) {}
  Ring& operator=(Ring&& o) noexcept {
    Ring(std::move(o)).swap(*this);
    return *this;
  }
  ~Ring() { release(); }

  void swap(Ring& o) noexcept {
    std::swap(max_cap_, o.max_cap_);
    std::swap(slots_, o.slots_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
    std::swap(peak_, o.peak_);
    std::swap(quiet_, o.quiet_);
    std::swap(regrow_, o.regrow_);
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  /// capacity is the number of slots the array has now.
  std::size_t capacity() const { return cap_; }

  T& front() { return slots_[head_]; }

  /// emplace_back builds an item after the last one; on failure (an allocation or the item's
  /// constructor throws) the ring is as it was.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == cap_) grow();
    assert(size_ < cap_);  // never more than the bound
    T* slot = &slots_[wrap(head_ + size_)];
    ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
    if (++size_ > peak_) peak_ = size_;
    return *slot;
  }

  /// pop_back destroys the last item (there is one): it undoes an emplace_back.
  void pop_back() {
    slots_[wrap(head_ + size_ - 1)].~T();
    if (--size_ == 0) head_ = 0;
  }

  /// give_back frees the array of an empty ring; the next item allocates the first array again,
  /// and once that is full the ring grows straight to the array given back.
  void give_back() {
    assert(empty());
    const std::size_t had = cap_;
    release();
    regrow_ = had;
  }

  /// pop_front destroys the first item (there is one).
  void pop_front() {
    slots_[head_].~T();
    pop_front_destroyed();
  }

  /// pop_front_destroyed removes the first item, which its user has destroyed where it sat.
  void pop_front_destroyed() {
    head_ = wrap(head_ + 1);
    if (--size_ == 0) {
      head_ = 0;
      quiet_ = peak_ <= cap_ / 4 ? quiet_ + 1 : 0;
      peak_ = 0;
      if (cap_ > kKeep && quiet_ >= kQuietDrains) release();
    }
  }

 private:
  // Capacities are powers of two, so an index wraps with a mask.
  std::size_t wrap(std::size_t i) const { return i & (cap_ - 1); }

  void grow() {
    std::size_t cap = cap_ == 0 ? kRingFirstSlots : std::max(cap_ * 2, regrow_);
    if (max_cap_ != 0) cap = std::min(cap, max_cap_);
    T* slots = std::allocator<T>().allocate(cap);
    std::size_t moved = 0;
    try {
      for (; moved < size_; ++moved)
        ::new (static_cast<void*>(&slots[moved]))
            T(std::move_if_noexcept(slots_[wrap(head_ + moved)]));
    } catch (...) {
      for (std::size_t i = 0; i < moved; ++i) slots[i].~T();
      std::allocator<T>().deallocate(slots, cap);
      throw;
    }
    const std::size_t n = size_;
    const std::size_t regrow = regrow_;
    release();
    slots_ = slots;
    cap_ = cap;
    size_ = n;
    if (cap < regrow) regrow_ = regrow;  // still to reach (from the first array)
  }

  // release destroys every item and frees the array.
  void release() {
    for (std::size_t i = 0; i < size_; ++i) slots_[wrap(head_ + i)].~T();
    if (slots_) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = nullptr;
    cap_ = 0;
    head_ = 0;
    size_ = 0;
    quiet_ = 0;
    regrow_ = 0;
  }

  std::size_t max_cap_ = 0;  // 0: no bound
  T* slots_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t peak_ = 0;    // the most items held since the ring was last empty
  std::size_t quiet_ = 0;   // fills in a row that used at most a quarter of the array
  std::size_t regrow_ = 0;  // the slots of the array give_back freed (0: none since)
};

/// GiveBackPace tells the owner of a ring when to give back the array of a ring that has just
/// emptied, so that a queue that took a burst and then fell silent (a connection's outbound queue
/// after the acknowledgements of a client's subscriptions) does not hold the burst's array for
/// its life. An array of the first size or smaller always stays. The first time the ring empties
/// holding more, the array goes; after each give-back the ring must empty twice as many times as
/// before (holding more than the first size) until the next, so a queue that keeps refilling
/// grows again a few times early on and then ever more rarely (the gap stops growing at
/// 2^kMaxDoublings fills): never an allocation per batch.
class GiveBackPace {
 public:
  static constexpr unsigned kMaxDoublings = 16;

  /// due: the ring has just emptied holding `slots`; true when its array should go now.
  bool due(std::size_t slots) { return slots > kRingFirstSlots && due_holding_more(); }
  /// due_holding_more: what due says of an owner that has just emptied holding more than what
  /// always stays (for buffers other than a ring's array, which judge that themselves).
  bool due_holding_more() {
    if (++emptied_ < (std::size_t{1} << doublings_)) return false;
    emptied_ = 0;
    if (doublings_ < kMaxDoublings) ++doublings_;
    return true;
  }

 private:
  std::size_t emptied_ = 0;  // times emptied holding more than the first array, since the last
  unsigned doublings_ = 0;   // give-backs so far, up to kMaxDoublings
};

}  // namespace parlanx::rt::detail
