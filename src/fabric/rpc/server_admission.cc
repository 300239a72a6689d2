// Admission: the seats that bound the sessions of one caller, and the book of one session's
// calls, which admits a call (or refuses it as a repeat or over the limits) and hands out the
// ticket whose end records the call as ended.
#include "fabric/rpc/server_state.h"

namespace parlanx::fabric::rpc::server_internal {

void CallBook::forget_old(rt::TimePoint now, const ServerOptions& o) {
  while (!ended.empty() &&
         (ended.front().first + o.replay_window < now || ended.size() > o.max_remembered_ids)) {
    // An ended call's entry is only ever let go here, with its place in this list.
    ids.erase(ids.find(*ended.front().second));
    ended.pop_front();
  }
}

std::optional<SessionSeat> SessionSeat::take(std::shared_ptr<RpcServer::Shared> shared,
                                             proto::Id128 caller) {
  std::lock_guard lock(shared->callers_mu);
  std::size_t& held = shared->sessions_by_caller[caller];
  if (held >= shared->options.max_sessions_per_caller) {
    if (held == 0) shared->sessions_by_caller.erase(caller);
    return std::nullopt;
  }
  ++held;
  return SessionSeat(std::move(shared), caller);
}

SessionSeat::~SessionSeat() {
  if (!shared_) return;
  std::lock_guard lock(shared_->callers_mu);
  auto it = shared_->sessions_by_caller.find(caller_);
  if (it != shared_->sessions_by_caller.end() && --it->second == 0)
    shared_->sessions_by_caller.erase(it);
}

proto::Name CallTicket::requester() const {
  std::lock_guard lock(book_->mu);
  return *book_->ids.find(*rpc_id_)->second.requester;
}

bool CallTicket::peer_gone() const {
  std::lock_guard lock(book_->mu);
  return book_->peer_gone;
}

CallTicket::~CallTicket() {
  if (!book_) return;
  const auto now = shared_->app->clock().now();
  // What the running call held goes once the lock is released.
  std::optional<proto::Name> requester;
  std::optional<rt::CancellationToken> cancel;
  std::lock_guard lock(book_->mu);
  // The entry stays while its call runs: its id is the ticket's.
  CallBook::Entry& e = book_->ids.find(*rpc_id_)->second;
  e.ended = now;
  requester.swap(e.requester);
  cancel.swap(e.cancel);
  book_->ended.emplace_back(now, rpc_id_);
  --book_->running;
  shared_->running_calls.fetch_sub(1);
  book_->forget_old(now, shared_->options);
}

Admission admit(CallBook& book, RpcServer::Shared& shared, std::string_view rpc_id,
                const proto::Name& requester, const rt::CancellationToken& cancel,
                const std::string*& key) {
  const auto now = shared.app->clock().now();
  std::lock_guard lock(book.mu);
  book.forget_old(now, shared.options);
  auto [it, inserted] = book.ids.try_emplace(std::string(rpc_id));
  if (!inserted) return Admission::Duplicate;
  if (book.running >= shared.options.max_calls_per_session) {
    book.ids.erase(it);
    return Admission::Busy;
  }
  if (shared.running_calls.fetch_add(1) >= shared.options.max_calls_total) {
    shared.running_calls.fetch_sub(1);
    book.ids.erase(it);
    return Admission::Busy;
  }
  ++book.running;
  it->second.requester.emplace(requester);
  it->second.cancel.emplace(cancel);
  key = &it->first;
  return Admission::Admitted;
}

bool cancel_call(CallBook& book, std::string_view rpc_id, const proto::Name& source) {
  std::lock_guard lock(book.mu);
  auto it = book.ids.find(std::string(rpc_id));
  if (it == book.ids.end() || it->second.ended || !(*it->second.requester == source)) return false;
  if (it->second.cancel) it->second.cancel->cancel();
  return true;
}

}  // namespace parlanx::fabric::rpc::server_internal
