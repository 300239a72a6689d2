#pragma once
// PendingAcks: the endpoints whose acknowledgement of one sent message is still missing. Most
// messages expect one endpoint, held in place without an allocation; a second endpoint moves
// them into a hash set, filled in the order they were added, so that every walk over them
// (retransmission to each endpoint, the list of missing acknowledgements) visits them in the
// order a hash set filled that way always gave.
#include <cstddef>
#include <optional>
#include <unordered_set>
#include <utility>

#include "fabric/proto/messages.h"
#include "fabric/session/types.h"

namespace parlanx::fabric::session {

class PendingAcks {
 public:
  void insert(const proto::EncodedName& e) {
    if (!many_.empty()) {
      many_.insert(e);
    } else if (!one_) {
      one_ = e;
    } else if (!(*one_ == e)) {
      many_.insert(*one_);
      many_.insert(e);
      one_.reset();
    }
  }
  void erase(const proto::EncodedName& e) {
    if (one_) {
      if (*one_ == e) one_.reset();
      return;
    }
    many_.erase(e);
  }
  bool contains(const proto::EncodedName& e) const { return one_ ? *one_ == e : many_.contains(e); }
  bool empty() const { return !one_ && many_.empty(); }
  std::size_t size() const { return one_ ? 1 : many_.size(); }
  /// for_each calls `f` with every endpoint, in the set's order.
  template <class F>
  void for_each(F&& f) const {
    if (one_) {
      f(*one_);
      return;
    }
    for (const auto& e : many_) f(e);
  }

 private:
  // Exactly one of the two holds the endpoints while there are any; once in `many_`, they stay
  // there, whatever is erased.
  std::optional<proto::EncodedName> one_;
  std::unordered_set<proto::EncodedName, EncodedNameHash> many_;
};

}  // namespace parlanx::fabric::session
