/*
 * Sends one prompt to an agent and shortens text for display. send_execute_prompt labels the
 * request, calls the agent's dispatch and decodes the reply; preview_line picks a line and leaves
 * the cutting to cut_with_ellipsis.
 */
#include "korvo_mas/agents.h"

#include <utility>

#include "common/text.h"

namespace parlanx::korvo_mas {

namespace {
constexpr std::string_view kEllipsis = "\u2026";
}  // namespace

std::string format_message_id(std::string_view kind, std::string_view agent, std::uint64_t epoch) {
  std::string id(kind);
  id += '-';
  id += agent;
  id += "-e";
  id += std::to_string(epoch);
  return id;
}

std::expected<std::string, DispatchError> send_execute_prompt(const CoordinationAgent& agent,
                                                              std::string_view prompt,
                                                              std::string_view kind,
                                                              std::uint64_t epoch) {
  DispatchMessage request{std::string(prompt), format_message_id(kind, agent.name, epoch), epoch};
  // The pointer must not be null and must hold a callable; the caller sees to both.
  auto reply = (*agent.dispatch)(std::move(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return common::text::from_utf8_lossy(reply->payload);
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The ellipsis comes on top of `limit`: "abcdefgh" with limit 5 becomes "abcde…", 8 bytes in
  // UTF-8.
  std::string out(common::text::truncate_to_boundary(text, limit));
  out += kEllipsis;
  return out;
}

std::string preview_line(std::string_view text, std::size_t limit) {
  std::string_view chosen = text;
  std::string_view rest = text;
  // Every line counts here, a final empty one included: only a non-blank line is chosen.
  for (;;) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A carriage return is dropped only as part of a CR LF pair; on a last line without LF it
    // stays.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!common::text::trim(line).empty()) {
      chosen = line;
      break;
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return cut_with_ellipsis(chosen, limit);
}

}  // namespace parlanx::korvo_mas
