#pragma once
// A2A locators and binding names: how a peer is addressed, either as a node of the KOVA fabric
// ("kova://host:port") or as the URL of one of the three official A2A bindings. Every function
// here is a pure text function.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace parlanx::korvo_a2a {

/// The binding of an A2A address. Kova is the fabric's own binding (spoken over KOVARPC); the
/// other three are the official A2A bindings.
enum class A2aBinding { Kova, Grpc, JsonRpc, HttpJson };

/// Why a binding name or a locator text was refused.
struct LocatorError {
  /// "unknown A2A binding '{text}' (expected kova, grpc, jsonrpc, or http+json)"
  struct UnknownBinding {
    std::string text;
  };
  /// "KOVA uses --kova-endpoint (locator is the local node), not --a2a-binding"
  struct KovaBindingOption {};
  /// "A2A locator is empty"
  struct EmptyLocator {};
  /// "unrecognized A2A locator '{text}' (expected kova://, grpc://, jsonrpc://, http+json://, or
  /// http(s)://)"
  struct UnrecognizedLocator {
    std::string text;
  };
  std::variant<UnknownBinding, KovaBindingOption, EmptyLocator, UnrecognizedLocator> kind;

  std::string text() const;
};

/// binding_lower_name gives "kova", "grpc", "jsonrpc" or "http+json".
std::string_view binding_lower_name(A2aBinding binding);
/// binding_upper_name gives "KOVA", "GRPC", "JSONRPC" or "HTTP+JSON".
std::string_view binding_upper_name(A2aBinding binding);
/// binding_json_name is the binding written as a JSON string in stored records: "KOVARPC",
/// "GRPC", "JSONRPC" or "HTTP+JSON".
std::string_view binding_json_name(A2aBinding binding);

/// parse_a2a_binding reads a binding name: trimmed of Unicode white space, compared without
/// regard to ASCII case. Fails with "unknown A2A binding '{}' (...)" quoting the text as passed.
std::expected<A2aBinding, LocatorError> parse_a2a_binding(std::string_view text);

/// parse_cli_a2a_binding is the value check of the `--a2a-binding` option: parse_a2a_binding,
/// refusing the fabric binding (its locator is the local node, given by --kova-endpoint).
std::expected<A2aBinding, LocatorError> parse_cli_a2a_binding(std::string_view text);

/// parse_official_a2a_binding is another name of parse_cli_a2a_binding.
inline std::expected<A2aBinding, LocatorError> parse_official_a2a_binding(std::string_view text) {
  return parse_cli_a2a_binding(text);
}

/// format_kova_locator gives "kova://" followed by the node of a fabric address: the text trimmed,
/// an exact "kova://" or "KOVA://" dropped, then "https://" or "http://", then cut before the first
/// '/'. It cannot fail.
std::string format_kova_locator(std::string_view address);

/// format_http_locator gives the canonical URL of an official-binding address: trimmed, trailing
/// '/' removed, "http://" put in front unless it begins with "http://" or "https://".
std::string format_http_locator(std::string_view address);

/// A locator: a canonical text and its binding. For Kova the text is "kova://" and a node
/// endpoint without '/'; for the official bindings an http(s) URL without a trailing '/'.
struct A2aLocator {
  std::string text;
  A2aBinding binding = A2aBinding::Grpc;

  /// make builds the canonical locator of `text` for a known binding.
  static A2aLocator make(A2aBinding binding, std::string_view text);

  /// to_uri is the display form: "kova://node" for the fabric; for an official binding,
  /// "GRPC https://..." when the URL is https, else "grpc://host:port/...".
  std::string to_uri() const;

  /// kova_node_endpoint is the text after an exact "kova://" or "KOVA://", up to its first '/'.
  std::string kova_node_endpoint() const;

  friend bool operator==(const A2aLocator&, const A2aLocator&) = default;
};

/// parse_a2a_locator reads a locator text. A binding scheme (any case) decides its binding; a
/// bare lower-case "http://" or "https://" URL takes `hint` (Grpc when absent); any other text
/// needs a hint. Fails with "A2A locator is empty" or "unrecognized A2A locator '{}' (...)".
std::expected<A2aLocator, LocatorError> parse_a2a_locator(std::string_view text,
                                                          std::optional<A2aBinding> hint);

}  // namespace parlanx::korvo_a2a
