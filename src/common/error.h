#pragma once
// Error conventions shared by every component.
//
// Each component has one error type: a struct holding a std::variant of named cases, with
//   std::string text() const;                       // the display text, the system's own words
// and, when a case wraps a lower error,
//   std::vector<std::string> causes() const;        // the wrapped errors' texts, outermost first
// Operations return std::expected<T, ThatError>. error_chain() renders the text with its causes
// for the places that print a whole chain.
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace parlanx::common {

/// render_chain joins `text` and `causes` as "text\nCaused by:\n  -> cause\n  -> cause".
/// With no causes it is `text` alone.
inline std::string render_chain(std::string_view text, const std::vector<std::string>& causes) {
  std::string out(text);
  if (causes.empty()) return out;
  out += "\nCaused by:";
  for (const auto& c : causes) {
    out += "\n  -> ";
    out += c;
  }
  return out;
}

template <class E>
concept HasText = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
};

template <class E>
concept HasCauses = requires(const E& e) {
  { e.causes() } -> std::convertible_to<std::vector<std::string>>;
};

/// error_chain renders an error with the chain of causes it wraps.
template <HasText E>
std::string error_chain(const E& e) {
  if constexpr (HasCauses<E>) {
    return render_chain(e.text(), e.causes());
  } else {
    return e.text();
  }
}

/// A plain message error, for the places whose errors are only texts (a handler's result, a
/// parser's value conversion).
struct MessageError {
  std::string message;
  std::string text() const { return message; }
};

}  // namespace parlanx::common
