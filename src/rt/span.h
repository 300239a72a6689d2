#pragma once
// in_span: an operation or a task run inside a log span, entered around each of its
// resumptions, whatever thread resumes it.
//
//   auto span = std::make_shared<const log::Span>(log::Level::Info, kTarget, "process_messages",
//                                                 log::Fields{{"app", name}});
//   scope.spawn(rt::in_span(span, pump(std::move(loop))), "process_messages");
//
// While the operation runs, its span is entered: its events carry the span's fields, spans it
// makes are the span's children, and the spans of whatever code resumed it are set aside
// (log::Span::Resumed). An operation in a span inside an operation or task in a span has both
// entered, outer first, as nested spans are. The span lives until the operation has ended. A
// disabled span (the filter turned it off when it was made) costs nothing: the operation runs as it
// is.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"
#include "rt/spawn.h"

namespace parlanx::rt {

/// span_executor is `inner` with `span` entered around each function it runs (alone, or over
/// the span of `inner` when that is a span_executor too); it queries and serializes as `inner`
/// does.
boost::asio::any_io_executor span_executor(boost::asio::any_io_executor inner,
                                           std::shared_ptr<const log::Span> span);

namespace detail {
/// in_span_executor tells whether `ex` is a span_executor.
bool in_span_executor(const boost::asio::any_io_executor& ex);
/// resume_apart resumes the caller from a handler of its own on `ex`: an operation that ends
/// may resume its caller inline, still inside the operation's span.
boost::asio::awaitable<void> resume_apart(boost::asio::any_io_executor ex);
/// held: `op`'s result in an optional, for run_on, which needs one it can default-construct.
template <class T>
boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

/// in_span runs `op` on the caller's executor inside `span` and resumes the caller with its
/// result outside the span (see run_on: the caller's cancellation reaches `op`).
template <class T>
boost::asio::awaitable<T> in_span(std::shared_ptr<const log::Span> span,
                                  boost::asio::awaitable<T> op) {
  if (!span || !span->enabled()) co_return co_await std::move(op);
  boost::asio::any_io_executor outer = co_await boost::asio::this_coro::executor;
  // A caller in a span of its own is resumed inside it whoever resumes it.
  const bool apart = !detail::in_span_executor(outer);
  auto ex = span_executor(outer, std::move(span));
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      auto running = run_on(std::move(ex), std::move(op));
      co_await std::move(running);
    } else {
      auto running = run_on(std::move(ex), detail::held(std::move(op)));
      result = co_await std::move(running);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (apart) {
    auto resuming = detail::resume_apart(std::move(outer));
    co_await std::move(resuming);
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace parlanx::rt
