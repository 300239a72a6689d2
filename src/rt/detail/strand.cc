/*
 * Recognises and builds strands held as type-erased executors. A single probe tries three concrete
 * strand types, and the strand test, the running-in-this-thread query and HeldStrand all go
 * through it. The types that make_strand_over produces must stay among those three, or its own
 * strands would no longer be recognised.
 */
#include "rt/detail/strand.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "rt/strand.h"

namespace parlanx::rt::detail {

namespace asio = boost::asio;

namespace {
using Plain = asio::io_context::executor_type;

// on_strand calls `f` with the strand `ex` holds, as its own type; false when `ex` holds none of
// the strands rt or asio makes over an io_context.
template <class F>
bool on_strand(const asio::any_io_executor& ex, F&& f) {
  if (const auto* s = ex.target<asio::strand<Plain>>()) return f(*s);
  if (const auto* s = ex.target<asio::strand<asio::strand<Plain>>>()) return f(*s);
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return f(*s);
  return false;
}
}  // namespace

asio::any_io_executor make_strand_over(const asio::any_io_executor& ex) {
  if (const auto* plain = ex.target<Plain>()) return asio::make_strand(*plain);
  if (const auto* strand = ex.target<asio::strand<Plain>>()) return asio::make_strand(*strand);
  // A strand over a strand lands here too, giving a strand over any_io_executor, so nesting deeper
  // adds no new type to probe for.
  return asio::make_strand(ex);
}

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  if (rt::is_strand(ex)) return ex;
  return make_strand_over(ex);
}

}  // namespace parlanx::rt::detail

namespace parlanx::rt {

boost::asio::any_io_executor make_strand(const boost::asio::any_io_executor& ex) {
  return detail::make_strand_over(ex);
}

bool is_strand(const boost::asio::any_io_executor& ex) {
  return detail::on_strand(ex, [](const auto&) { return true; });
}

// False for an executor that is not a recognised strand, even on a thread running its context.
bool running_in_this_thread(const boost::asio::any_io_executor& strand) {
  return detail::on_strand(strand, [](const auto& s) { return s.running_in_this_thread(); });
}

HeldStrand::HeldStrand(boost::asio::any_io_executor ex)
    : ex_(std::move(ex)), running_([](const void*) { return false; }) {
  // Probes the member, not the moved-from parameter: strand_ points at the strand stored inside
  // ex_, so it is valid only while ex_ keeps that target.
  detail::on_strand(ex_, [this]<class S>(const S& s) {
    strand_ = &s;
    running_ = [](const void* p) { return static_cast<const S*>(p)->running_in_this_thread(); };
    return true;
  });
}

}  // namespace parlanx::rt
