#pragma once
// PendingResponseTable: the calls of one client session waiting for replies, each under its
// rpc-id with a bounded reply queue. The session's response dispatcher delivers into it, a call
// registers and removes its own entry, and the end of the session ends every queue.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fabric/rpc/lib.h"
#include "fabric/rpc/session_wrapper.h"
#include "rt/channel.h"

namespace parlanx::fabric::rpc {

/// The replies a call's queue holds before the call is taken to have stopped reading.
inline constexpr std::size_t kCallQueueCapacity = 1024;

/// PendingResponseTable: rpc-id → the waiting call's reply queue.
class PendingResponseTable {
 public:
  struct Registration {
    rt::Receiver<ReceivedMessage> responses;
    std::shared_ptr<std::atomic<bool>> overflowed;
  };
  /// register_pending_response replaces an entry under the same id (its queue ends). Once the
  /// table is cleared or failed, the queue it hands out is already closed.
  Registration register_pending_response(const std::string& id);
  void remove_pending_response(const std::string& id);
  /// deliver_pending_response moves `message` into the queue of the entry under `id`: false
  /// when no open entry holds `id`, `message` left as it was. A full queue drops the entry and
  /// marks the call overflowed (`message` too is left as it was).
  bool deliver_pending_response(std::string_view id, ReceivedMessage&& message);
  /// clear_pending_responses ends every queue: the session is over.
  void clear_pending_responses();
  /// fail_pending_responses ends every queue with `error`, which failure() then reports.
  void fail_pending_responses(RpcError error);
  std::optional<RpcError> failure() const;
  std::size_t size() const;

 private:
  struct Entry {
    rt::Sender<ReceivedMessage> tx;
    std::shared_ptr<std::atomic<bool>> overflowed;
  };
  // Looked up by a view of the id where it lies in the reply's metadata, with no copy of it.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, IdHash, std::equal_to<>> entries_;
  bool closed_ = false;
  std::optional<RpcError> failure_;
};

}  // namespace parlanx::fabric::rpc
