#include "rt/span.h"

#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlanx::rt {

namespace asio = boost::asio;
namespace execution = boost::asio::execution;

namespace {

// SpanExecutor: an executor that runs each function on `inner` with the span entered. Its
// properties are the inner executor's, so that it stands wherever an any_io_executor does.
// Over another SpanExecutor (an operation inside a task's span), the span is entered over the
// outer one, as a child is inside its parent; otherwise it alone is (log::Span::Resumed).
class SpanExecutor {
 public:
  SpanExecutor(asio::any_io_executor inner, std::shared_ptr<const log::Span> span, bool nested)
      : inner_(std::move(inner)), span_(std::move(span)), nested_(nested) {}

  template <class F>
  void execute(F&& f) const {
    if (nested_) {
      inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
        const log::Span::Entered entered(*span);
        std::move(f)();
      });
      return;
    }
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      const log::Span::Resumed resumed(*span);
      std::move(f)();
    });
  }

  asio::execution_context& query(execution::context_t) const noexcept {
    return asio::query(inner_, execution::context);
  }
  SpanExecutor require(execution::blocking_t::never_t p) const {
    return {asio::require(inner_, p), span_, nested_};
  }
  template <class Property>
  requires(std::is_same_v<Property, execution::blocking_t::possibly_t> ||
           std::is_same_v<Property, execution::outstanding_work_t::tracked_t> ||
           std::is_same_v<Property, execution::outstanding_work_t::untracked_t> ||
           std::is_same_v<Property, execution::relationship_t::fork_t> ||
           std::is_same_v<Property, execution::relationship_t::continuation_t>) SpanExecutor
      prefer(Property p)
  const { return {asio::prefer(inner_, p), span_, nested_}; }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<const log::Span> span_;
  bool nested_;
};

}  // namespace

asio::any_io_executor span_executor(asio::any_io_executor inner,
                                    std::shared_ptr<const log::Span> span) {
  const bool nested = inner.target<SpanExecutor>() != nullptr;
  return asio::any_io_executor(SpanExecutor(std::move(inner), std::move(span), nested));
}

namespace detail {

bool in_span_executor(const asio::any_io_executor& ex) {
  return ex.target<SpanExecutor>() != nullptr;
}

asio::awaitable<void> resume_apart(asio::any_io_executor ex) {
  co_await asio::post(std::move(ex), asio::use_awaitable);
}

}  // namespace detail

}  // namespace parlanx::rt
