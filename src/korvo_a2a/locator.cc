/*
 * Turns binding names and peer addresses into canonical values, and those back into display text.
 * parse_a2a_locator picks the binding from a scheme or from the caller's hint, then the remaining
 * text goes to format_kova_locator or format_http_locator, through A2aLocator::make or body_url.
 * Binding names and binding schemes match in any ASCII case, while the http and https tests are
 * exact. The string_view helpers return views into their argument, so callers copy what must
 * outlive it.
 */
#include "korvo_a2a/locator.h"

#include <array>

#include "common/text.h"

namespace parlanx::korvo_a2a {
namespace {

using common::text::eq_ignore_ascii_case;
using common::text::trim;

// A case-insensitive prefix: the first bytes match after ASCII folding and the byte after the
// prefix begins a character (is not a UTF-8 continuation byte).
bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size() || !eq_ignore_ascii_case(s.substr(0, prefix.size()), prefix))
    return false;
  // The size test comes first to keep the index in range. A next byte of 0xA9 masks to 0x80 and is
  // refused; 'h' (0x68) masks to 0x40 and passes.
  return s.size() == prefix.size() || (static_cast<unsigned char>(s[prefix.size()]) & 0xC0) != 0x80;
}

std::string_view drop_prefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view drop_kova_scheme(std::string_view s) {
  if (s.starts_with("kova://") || s.starts_with("KOVA://")) return s.substr(7);
  return s;
}

std::string_view before_slash(std::string_view s) {
  return s.substr(0, s.find('/'));
}

bool is_http_url(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

// The URL after a binding scheme: leading '/' removed, "http://" put in front unless present.
std::string body_url(std::string_view body) {
  while (body.starts_with('/')) body.remove_prefix(1);
  if (is_http_url(body)) return format_http_locator(body);
  return format_http_locator("http://" + std::string(body));
}

}  // namespace

std::string LocatorError::text() const {
  struct Visitor {
    std::string operator()(const UnknownBinding& e) const {
      return "unknown A2A binding '" + e.text + "' (expected kova, grpc, jsonrpc, or http+json)";
    }
    std::string operator()(const KovaBindingOption&) const {
      return "KOVA uses --kova-endpoint (locator is the local node), not --a2a-binding";
    }
    std::string operator()(const EmptyLocator&) const { return "A2A locator is empty"; }
    std::string operator()(const UnrecognizedLocator& e) const {
      return "unrecognized A2A locator '" + e.text +
             "' (expected kova://, grpc://, jsonrpc://, http+json://, or http(s)://)";
    }
  };
  // std::visit needs an overload for every alternative, so a new error kind does not compile until
  // Visitor handles it.
  return std::visit(Visitor{}, kind);
}

std::string_view binding_lower_name(A2aBinding binding) {
  switch (binding) {
    case A2aBinding::Kova:
      return "kova";
    case A2aBinding::Grpc:
      return "grpc";
    case A2aBinding::JsonRpc:
      return "jsonrpc";
    case A2aBinding::HttpJson:
      return "http+json";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "";
}

std::string_view binding_upper_name(A2aBinding binding) {
  switch (binding) {
    case A2aBinding::Kova:
      return "KOVA";
    case A2aBinding::Grpc:
      return "GRPC";
    case A2aBinding::JsonRpc:
      return "JSONRPC";
    case A2aBinding::HttpJson:
      return "HTTP+JSON";
  }
  return "";
}

std::string_view binding_json_name(A2aBinding binding) {
  return binding == A2aBinding::Kova ? "KOVARPC" : binding_upper_name(binding);
}

std::expected<A2aBinding, LocatorError> parse_a2a_binding(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, A2aBinding>, 8> kNames{{
      {"kova", A2aBinding::Kova},
      {"kovarpc", A2aBinding::Kova},
      {"grpc", A2aBinding::Grpc},
      {"jsonrpc", A2aBinding::JsonRpc},
      {"http+json", A2aBinding::HttpJson},
      {"http-json", A2aBinding::HttpJson},
      {"httpjson", A2aBinding::HttpJson},
      {"rest", A2aBinding::HttpJson},
  }};
  std::string_view word = trim(text);
  for (const auto& [name, binding] : kNames)
    if (eq_ignore_ascii_case(word, name)) return binding;
  // The error quotes the text before trimming, unlike the comparison, which uses the trimmed word.
  return std::unexpected(LocatorError{LocatorError::UnknownBinding{std::string(text)}});
}

std::expected<A2aBinding, LocatorError> parse_cli_a2a_binding(std::string_view text) {
  auto binding = parse_a2a_binding(text);
  if (binding && *binding == A2aBinding::Kova)
    return std::unexpected(LocatorError{LocatorError::KovaBindingOption{}});
  return binding;
}

std::string format_kova_locator(std::string_view address) {
  std::string_view node = drop_kova_scheme(trim(address));
  if (node.starts_with("https://"))
    node.remove_prefix(8);
  else if (node.starts_with("http://"))
    node.remove_prefix(7);
  return "kova://" + std::string(before_slash(node));
}

std::string format_http_locator(std::string_view address) {
  std::string_view url = trim(address);
  bool has_scheme = is_http_url(url);
  while (url.ends_with('/')) url.remove_suffix(1);
  return has_scheme ? std::string(url) : "http://" + std::string(url);
}

A2aLocator A2aLocator::make(A2aBinding binding, std::string_view text) {
  if (binding == A2aBinding::Kova) return A2aLocator{format_kova_locator(text), binding};
  return A2aLocator{format_http_locator(text), binding};
}

std::string A2aLocator::to_uri() const {
  if (binding == A2aBinding::Kova) return format_kova_locator(text);
  if (text.starts_with("https://")) return std::string(binding_upper_name(binding)) + " " + text;
  return std::string(binding_lower_name(binding)) + "://" +
         std::string(drop_prefix(text, "http://"));
}

std::string A2aLocator::kova_node_endpoint() const {
  // The binding is not checked, so the result is a node only for a Kova locator.
  return std::string(before_slash(drop_kova_scheme(text)));
}

std::expected<A2aLocator, LocatorError> parse_a2a_locator(std::string_view text,
                                                          std::optional<A2aBinding> hint) {
  static constexpr std::array<std::pair<std::string_view, A2aBinding>, 4> kSchemes{{
      {"grpc://", A2aBinding::Grpc},
      {"jsonrpc://", A2aBinding::JsonRpc},
      {"http+json://", A2aBinding::HttpJson},
      {"http-json://", A2aBinding::HttpJson},
  }};
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::unexpected(LocatorError{LocatorError::EmptyLocator{}});
  if (istarts_with(trimmed, "kova://"))
    return A2aLocator::make(A2aBinding::Kova, trimmed.substr(7));
  for (const auto& [scheme, binding] : kSchemes)
    if (istarts_with(trimmed, scheme))
      return A2aLocator{body_url(trimmed.substr(scheme.size())), binding};
  if (is_http_url(trimmed)) return A2aLocator::make(hint.value_or(A2aBinding::Grpc), trimmed);
  if (hint) return A2aLocator::make(*hint, trimmed);
  return std::unexpected(LocatorError{LocatorError::UnrecognizedLocator{std::string(text)}});
}

}  // namespace parlanx::korvo_a2a
