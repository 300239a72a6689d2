/*
 * Turns a written agent name into a fabric name by cutting views out of the by-value `text`, which
 * stays alive until the name is built.
 */
#include "korvo_identity/agent_name.h"

#include <string_view>
#include <vector>

#include "common/text.h"

namespace parlanx::korvo_identity {

std::expected<fabric::proto::Name, InvalidArgumentError> parse_agent_name(std::string text) {
  const std::string_view trimmed = common::text::trim(text);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto slash = trimmed.find('/', start);
    // For the last piece `slash` is npos and substr clamps the huge count. "a/b/" gives "a", "b"
    // and "", so it fails the emptiness test.
    pieces.push_back(trimmed.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  bool ok = !trimmed.empty() && pieces.size() == 3;
  for (auto piece : pieces) ok = ok && !piece.empty();
  if (!ok)
    return std::unexpected(
        InvalidArgumentError{"expected \"org/namespace/agent\", got " + std::move(text)});
  return fabric::proto::Name::from_strings(pieces[0], pieces[1], pieces[2]);
}

}  // namespace parlanx::korvo_identity
