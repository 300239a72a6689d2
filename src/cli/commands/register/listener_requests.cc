/*
 * Gathers the small steps a listener needs around its requests: turning a bind result into a
 * register error, splitting and matching name lists, picking text out of message parts, writing
 * the local record and waiting for a second stop. The functions share no state. The two coroutines
 * suspend rather than block the thread that awaits them.
 */
#include "cli/commands/register/listener_requests.h"

#include "a2a/proto/a2a.pb.h"
#include "cli/commands/register/tls_material.h"
#include "common/text.h"
#include "platform/interrupt_async.h"

namespace parlanx::cli {

std::expected<boost::asio::ip::tcp::acceptor, RegisterError> bind_a2a_grpc_error(
    std::expected<boost::asio::ip::tcp::acceptor, std::error_code> bind_result,
    const boost::asio::ip::tcp::endpoint& address) {
  if (bind_result) return std::move(*bind_result);
  return std::unexpected(
      RegisterError::Bind{"A2A gRPC", socket_address_text(address), bind_result.error()});
}

std::vector<std::string> split_comma_list(std::string_view value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    // For the last piece comma is npos, and substr clamps the oversized count to the end. Blank
    // pieces are dropped, so "a, ,b," gives "a" and "b".
    const auto piece = common::text::trim(value.substr(start, comma - start));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

bool list_contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
}

// The views point into the messages, so the parts must outlive the result and stay unchanged.
std::vector<std::string_view> collect_text_parts(
    const google::protobuf::RepeatedPtrField<lf::a2a::v1::Part>& parts) {
  std::vector<std::string_view> texts;
  for (const auto& part : parts) {
    if (part.has_text()) texts.emplace_back(part.text());
  }
  return texts;
}

std::optional<std::string> find_listed_peer(std::vector<std::string> peers,
                                            std::string_view candidate) {
  for (auto& peer : peers) {
    if (peer == candidate) return std::move(peer);
  }
  return std::nullopt;
}

boost::asio::awaitable<korvo_directory::LocalRecordGuard> write_local_record(
    rt::Runtime& runtime, korvo_directory::LocalAdapterRecord record) {
  // Registration touches the file system, so it runs on the blocking pool; the resulting guard
  // passes to the caller.
  auto writing = runtime.run_blocking([record = std::move(record)] {
    return korvo_directory::LocalRecordGuard::from_registration(
        korvo_directory::register_local_adapter(korvo_directory::local_registry_dir(), record));
  });
  co_return co_await std::move(writing);
}

std::string seconds_text(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: 1050 ms gives "1050", then "050", then "05", hence
    // "1.05 s". The remainder is not zero here, so trimming stops at a digit.
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + " s";
}

boost::asio::awaitable<void> second_stop(std::optional<rt::CancellationToken> stop_now,
                                         bool by_interrupt) {
  if (!stop_now && by_interrupt) {
    auto interrupted = platform::async_wait_for_interrupt();
    auto signal = co_await std::move(interrupted);
    // A failed wait is not taken as a stop; it falls through to the token below.
    if (signal) co_return;
  }
  if (!stop_now) stop_now.emplace();  // never cancelled: only the grace ends the drain
  auto stopped = stop_now->cancelled();
  co_await boost::asio::awaitable<rt::Cancelled>(std::move(stopped));
}

}  // namespace parlanx::cli
