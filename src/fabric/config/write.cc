/*
 * Builds debug text in two stages: field values are first turned into strings, quoted or masked,
 * and then record and wrap join them exactly as given, without escaping.
 */
#include "fabric/config/write.h"

#include "common/text.h"

namespace parlanx::fabric::config::debug {

std::string quoted(std::string_view s) {
  // NUL as a control character and DEL as it is: the configuration's own debug form.
  static constexpr common::text::EscapeStyle kStyle{
      .quote = '"', .short_forms = common::text::kTabLineReturn, .del_is_control = false};
  return common::text::escaped(s, kStyle);
}

std::string masked(std::string_view secret) {
  return "\"" + std::string(secret.size(), '*') + "\"";
}

std::string optional_text(const std::optional<std::string>& s) {
  // An empty string gives Some(""), so it stays distinct from an absent one, None.
  return s ? "Some(" + quoted(*s) + ")" : "None";
}

std::string optional_masked(const std::optional<std::string>& s) {
  return s ? "Some(" + masked(*s) + ")" : "None";
}

std::string record(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  // Without this return, an empty list would print as "Name {  }".
  if (fields.size() == 0) return out;
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    // Written before each field except the first, so no comma trails the last.
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

std::string wrap(std::string_view name, std::string_view inner) {
  return std::string(name) + "(" + std::string(inner) + ")";
}

}  // namespace parlanx::fabric::config::debug
