/*
 * Takes a bearer token out of a request's query string and puts it into the authorization header.
 * The query is split into pairs, names are compared in percent-decoded form, and the target is
 * rebuilt from the original text of the pairs that stay. Reading, stripping and redacting share
 * the splitting and name decoding, so an encoded spelling such as "%74oken" counts as "token" in
 * all three. No state is kept between calls.
 */
#include "fabric/transport/query_token.h"

#include <cstdint>
#include <vector>

#include "net/http/message.h"

namespace parlanx::fabric::transport {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only "%" with two hex digits is decoded; every other byte, "+" included, stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound needs both digits inside the text: "%41" has size 3, so at i = 0 the test 2 < 3
    // holds and "A" comes out, while a trailing "%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Walks one code point at a time: the lead byte sets how many continuation bytes follow and gives
// the first bits of the code point.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else
      return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. For example C0 AF decodes to
    // 0x2F, which is below 0x80 and so must not take two bytes.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// An empty query gives one empty pair, and "a&&b" gives an empty pair in the middle. The views
// point into the caller's text.
std::vector<std::string_view> split_pairs(std::string_view query) {
  std::vector<std::string_view> out;
  for (;;) {
    auto amp = query.find('&');
    out.push_back(query.substr(0, amp));
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

std::string_view raw_name(std::string_view pair) {
  return pair.substr(0, pair.find('='));
}

bool names_token(std::string_view pair) {
  return percent_decode(raw_name(pair)) == kQueryTokenParam;
}

// Rebuilds `target` with each pair passed through `edit` (nullopt drops the pair).
template <class Edit>
std::string rewrite_query(std::string_view target, Edit edit) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out;
  bool first = true;
  for (auto pair : split_pairs(target.substr(q + 1))) {
    std::optional<std::string> kept = edit(pair);
    if (!kept) continue;
    if (!first) out += '&';
    out += *kept;
    first = false;
  }
  std::string path(target.substr(0, q));
  if (path.empty()) path = "/";
  return out.empty() ? path : path + "?" + out;
}

}  // namespace

std::optional<std::string> extract_query_token(std::string_view query) {
  for (auto pair : split_pairs(query)) {
    auto eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq));
    if (!valid_utf8(name)) return std::nullopt;
    // A bare "token" or an empty "token=" is passed over, so a later pair with a value can still
    // supply the token.
    if (name != kQueryTokenParam || eq == std::string_view::npos || eq + 1 == pair.size()) continue;
    std::string value = percent_decode(pair.substr(eq + 1));
    if (!valid_utf8(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string strip_query_token(std::string_view target) {
  return rewrite_query(target, [](std::string_view pair) -> std::optional<std::string> {
    if (names_token(pair)) return std::nullopt;
    return std::string(pair);
  });
}

std::string redact_query_token(std::string_view target) {
  return rewrite_query(target, [](std::string_view pair) -> std::optional<std::string> {
    if (!names_token(pair)) return std::string(pair);
    // The name keeps its original spelling, and a pair without "=" gains one.
    return std::string(raw_name(pair)) + "=<redacted>";
  });
}

void apply_query_token(net::ws::UpgradeRequest& request) {
  if (net::http::header(request.headers, "authorization")) return;
  auto q = request.target.find('?');
  if (q == std::string::npos) return;
  auto token = extract_query_token(std::string_view(request.target).substr(q + 1));
  if (!token) return;
  std::string value = "Bearer " + *token;
  // Checked before anything is changed, because decoding can bring in bytes such as a line break
  // from "%0A". The header and the target therefore change together or not at all.
  if (!net::ws::is_header_value(value)) return;
  net::ws::set_header(request.headers, "authorization", std::move(value));
  request.target = strip_query_token(request.target);
}

}  // namespace parlanx::fabric::transport
