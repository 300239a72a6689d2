#pragma once
// Small helpers of the adapter listeners of `register`: the bind error of the gRPC listener,
// comma lists from the environment, admission by list, the text parts of an A2A message and the
// choice of a forwarding peer, all pure functions of their arguments; and the local record both
// listeners write, off the io threads.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/awaitable.hpp>

#include "cli/commands/register/error.h"
#include "korvo_directory/local_registry.h"
#include "korvo_directory/record_guard.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace lf::a2a::v1 {
class Part;
}
namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}

namespace parlanx::cli {

/// bind_a2a_grpc_error passes a bound listener through, and turns a failure into
/// "bind A2A gRPC {address}: {system message}".
std::expected<boost::asio::ip::tcp::acceptor, RegisterError> bind_a2a_grpc_error(
    std::expected<boost::asio::ip::tcp::acceptor, std::error_code> bind_result,
    const boost::asio::ip::tcp::endpoint& address);

/// split_comma_list cuts at commas, trims Unicode white space and drops empty pieces; order and
/// duplicates are kept.
std::vector<std::string> split_comma_list(std::string_view value);

/// list_contains compares byte for byte.
bool list_contains(const std::vector<std::string>& list, std::string_view value);

/// collect_text_parts gives the texts of the text parts, in order, empty ones included.
std::vector<std::string_view> collect_text_parts(
    const google::protobuf::RepeatedPtrField<lf::a2a::v1::Part>& parts);

/// find_listed_peer is the first item equal to `candidate`, byte for byte.
std::optional<std::string> find_listed_peer(std::vector<std::string> peers,
                                            std::string_view candidate);

/// write_local_record registers `record` in the local registry on the runtime's blocking pool
/// (the write is synced to disk) and gives the guard that removes it again; a failure is
/// reported on standard error and gives an empty guard.
boost::asio::awaitable<korvo_directory::LocalRecordGuard> write_local_record(
    rt::Runtime& runtime, korvo_directory::LocalAdapterRecord record);

/// seconds_text: "10 s", "1.5 s".
std::string seconds_text(rt::Duration d);

// second_stop completes on the stop that ends a drain at once: `stop_now` when given, else the
// next Ctrl-C when Ctrl-C stopped the listener (`by_interrupt`), else never. A wait for Ctrl-C
// that cannot be set up never completes either: the grace still ends the drain.
boost::asio::awaitable<void> second_stop(std::optional<rt::CancellationToken> stop_now,
                                         bool by_interrupt);

}  // namespace parlanx::cli
