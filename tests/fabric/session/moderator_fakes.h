#pragma once
// Helpers of the moderator's tests: a requester waiting on its acknowledgement channel, and
// participants scripted by hand (their control messages built as a participant builds them,
// with an MLS member of their own when the session uses MLS).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fabric/mls/mls_state.h"
#include "fabric/proto/builder.h"
#include "fabric/session/types.h"
#include "fakes.h"
#include "rt/clock.h"
#include "rt/oneshot.h"
#include "support/session_identity_fakes.h"

namespace parlanx::fabric::session::testing {

/// Requester: the application side of one request: its acknowledgement sender to hand over,
/// and what has arrived on it so far (run the context first).
class Requester {
 public:
  enum class Answer { None, Success, Failure, Closed };

  explicit Requester(boost::asio::io_context& ctx) : state_(std::make_shared<State>()) {
    auto [tx, rx] = rt::oneshot<AckResult>();
    ack.emplace(std::move(tx));
    auto st = state_;
    boost::asio::co_spawn(
        ctx,
        [st, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
          auto receiving = rx.recv();
          auto got = co_await std::move(receiving);
          st->done = true;
          st->value = std::move(got);
        },
        boost::asio::detached);
  }
  Answer answer() const {
    if (!state_->done) return Answer::None;
    if (!state_->value) return Answer::Closed;
    return *state_->value ? Answer::Success : Answer::Failure;
  }
  /// error_text: the failure's text, empty otherwise.
  std::string error_text() const {
    if (answer() != Answer::Failure) return {};
    return state_->value->error().text();
  }
  std::optional<AckSender> ack;

 private:
  struct State {
    bool done = false;
    std::optional<AckResult> value;
  };
  std::shared_ptr<State> state_;
};

/// control_from: a control message of a participant to the moderator, arrived on `conn`.
inline proto::Message control_from(const proto::Name& from, const proto::Name& to,
                                   proto::SessionMessageType type, std::uint32_t id,
                                   proto::CommandPayloadType payload,
                                   proto::SessionType session_type, std::uint32_t session_id,
                                   std::uint64_t conn = 5) {
  auto m = proto::MessageBuilder()
               .source(from)
               .destination(to)
               .incoming_conn(conn)
               .session_type(session_type)
               .session_message_type(type)
               .session_id(session_id)
               .message_id(id)
               .payload(proto::Content{proto::CommandPayload{std::move(payload)}})
               .build_publish();
  return *m;
}

}  // namespace parlanx::fabric::session::testing
