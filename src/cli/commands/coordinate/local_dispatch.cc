/*
 * Adapts a tool adapter on this machine to the dispatch interface of a coordination agent. The
 * returned closure passes each message to dispatch_to_local_adapter, which checks the payload,
 * runs it and builds the reply. The closure shares ownership of the adapter.
 */
#include "cli/commands/coordinate/local_dispatch.h"

#include <utility>

#include "common/text.h"

namespace parlanx::cli::coordinate {

namespace {
/// invalid_utf8_at gives the index of the first byte that does not start a well-formed UTF-8
/// sequence.
std::size_t invalid_utf8_at(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = common::text::decode_utf8_char(bytes.substr(i));
    // A zero length marks a malformed sequence; without the break, i would never advance. For the
    // bytes "ab", 0xFF, "c" the result is 2.
    if (c.length == 0) break;
    i += c.length;
  }
  return i;
}
}  // namespace

korvo_mas::DispatchResult dispatch_to_local_adapter(adapters::ToolAdapter& adapter,
                                                    korvo_mas::DispatchMessage message) {
  if (!common::text::is_valid_utf8(message.payload)) {
    return std::unexpected(common::MessageError{"invalid utf-8 sequence from index " +
                                                std::to_string(invalid_utf8_at(message.payload))});
  }
  auto answer = adapter.execute(message.payload);
  if (!answer) return std::unexpected(korvo_mas::DispatchError::Adapter{std::move(answer.error())});
  // The id can be moved out because the adapter has already finished with the payload.
  return korvo_mas::DispatchMessage{std::move(*answer), std::move(message.message_id),
                                    message.epoch};
}

std::shared_ptr<korvo_mas::Dispatch> local_dispatch(
    std::shared_ptr<adapters::ToolAdapter> adapter) {
  return std::make_shared<korvo_mas::Dispatch>(
      [adapter = std::move(adapter)](korvo_mas::DispatchMessage message) {
        return dispatch_to_local_adapter(*adapter, std::move(message));
      });
}

}  // namespace parlanx::cli::coordinate
