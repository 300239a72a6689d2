#pragma once
// Error conventions shared by every component.
//
// Each component has one error type: a struct whose `kind` is a std::variant of named cases, with
//   std::string text() const;                      // the display text, the system's own words
// and, when a case wraps a lower error (it keeps that error, not only its text),
//   std::vector<std::string> cause_chain() const;  // the wrapped errors' texts, direct cause first
// A case that passes a lower error on unchanged shows that error's text and answers that error's
// own cause_chain(). Operations return std::expected<T, ThatError>. error_chain() is the one
// renderer of an error together with its causes, for the places where the system shows the
// chain; everywhere else an error is shown by its text().
#include <concepts>
#include <string>
#include <vector>

namespace parlanx::common {

template <class E>
concept HasText = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
};

template <class E>
concept HasCauseChain = requires(const E& e) {
  { e.cause_chain() } -> std::convertible_to<std::vector<std::string>>;
};

/// chain_of gives the text of `cause` followed by the texts of the errors it wraps in turn: what a
/// wrapping case answers as its cause_chain().
template <HasText E>
std::vector<std::string> chain_of(const E& cause) {
  std::vector<std::string> out{cause.text()};
  if constexpr (HasCauseChain<E>) {
    auto below = cause.cause_chain();
    out.insert(out.end(), std::make_move_iterator(below.begin()),
               std::make_move_iterator(below.end()));
  }
  return out;
}

/// error_chain renders an error with the chain of causes it wraps: its text, then, when it has
/// causes, "\nCaused by:" and one "\n  -> {cause}" line per cause, the direct cause first. No line
/// break follows the last line; an error without causes renders as its text alone.
template <HasText E>
std::string error_chain(const E& e) {
  std::string out = e.text();
  if constexpr (HasCauseChain<E>) {
    const auto causes = e.cause_chain();
    if (!causes.empty()) out += "\nCaused by:";
    for (const auto& cause : causes) {
      out += "\n  -> ";
      out += cause;
    }
  }
  return out;
}

/// A plain message error, for the places whose errors are only texts and wrap nothing (a
/// parser's value conversion, an engine's refusal).
struct MessageError {
  std::string message;
  std::string text() const { return message; }
};

}  // namespace parlanx::common
