#pragma once
// Strands that rt makes, held as any_io_executor.
#include <boost/asio/any_io_executor.hpp>

namespace parlanx::rt::detail {

/// make_strand_over makes a strand over `ex`. Its strand type is the concrete executor underneath
/// where that is a plain io_context executor or a strand over one: such a strand asks its inner
/// executor what it needs to know directly, where one over an any_io_executor asks through type
/// erasure and allocates for each handler it runs. What runs on it is serialized exactly as with
/// asio::make_strand(ex): a strand over `ex` itself, never over something that `ex` wraps.
boost::asio::any_io_executor make_strand_over(const boost::asio::any_io_executor& ex);

/// serial_executor is `ex` itself when it is a strand, otherwise make_strand_over(ex): an
/// executor on which what runs is serialized, and serialized with `ex`. A new strand over a
/// strand would serialize nothing more.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

}  // namespace parlanx::rt::detail
