#include "rt/detail/strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace parlanx::rt::detail {

namespace asio = boost::asio;

namespace {
using Plain = asio::io_context::executor_type;
}  // namespace

asio::any_io_executor make_strand_over(const asio::any_io_executor& ex) {
  if (const auto* plain = ex.target<Plain>()) return asio::make_strand(*plain);
  if (const auto* strand = ex.target<asio::strand<Plain>>()) return asio::make_strand(*strand);
  return asio::make_strand(ex);
}

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<Plain>>() || ex.target<asio::strand<asio::any_io_executor>>())
    return ex;
  return make_strand_over(ex);
}

}  // namespace parlanx::rt::detail
