// What a finished agent child left (exit code, standard output, standard error) becomes the
// reply or an error; on the way the session id the agent reports is recorded.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "adapters/profile_adapter.h"
#include "common/json/read.h"
#include "common/text.h"

namespace parlanx::adapters {

namespace {

using common::json::Value;

std::string strip_suffix_lines(std::string_view out, std::string_view marker) {
  auto lines = common::text::split_lines(out);
  while (!lines.empty()) {
    auto t = common::text::trim(lines.back());
    if (!t.empty() && !t.starts_with(marker)) break;
    lines.pop_back();
  }
  std::string reply;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) reply += '\n';
    reply += lines[i];
  }
  return reply;
}

std::string strip_after_first_line(std::string_view out, std::string_view marker) {
  std::size_t start = 0;
  while (start < out.size()) {
    auto lf = out.find('\n', start);
    auto end = lf == std::string_view::npos ? out.size() : lf;
    auto line = out.substr(start, end - start);
    if (line.ends_with('\r') && lf != std::string_view::npos) line.remove_suffix(1);
    if (common::text::trim(line) == marker) {
      if (lf == std::string_view::npos) break;  // the marker is the last line, without line end
      return std::string(common::text::trim(out.substr(lf + 1)));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::string(common::text::trim(out));
}

// The reply the profile's result rule takes from standard output.
AdapterResult<std::string> extract_reply(const profile::ResultSpec& result,
                                         const std::string& stdout_text) {
  switch (result.kind) {
    case profile::ResultKind::Stdout:
      return std::string(common::text::trim(stdout_text));
    case profile::ResultKind::JsonField: {
      if (!result.field)
        return std::unexpected(AdapterError::protocol("json_field result missing field"));
      auto value = common::json::parse(stdout_text);
      if (!value) {
        return std::unexpected(
            AdapterError::protocol("unexpected json output: " + value.error().text()));
      }
      const auto* member = value->find(*result.field);
      const bool is_string = member && member->kind() == Value::Kind::String;
      const auto* is_error = value->find("is_error");
      if (is_error && is_error->kind() == Value::Kind::Bool && is_error->as_bool()) {
        return std::unexpected(
            AdapterError::subprocess(is_string ? member->as_string() : "cli reported an error"));
      }
      return is_string ? member->as_string() : std::string();
    }
    case profile::ResultKind::StripSuffix:
      return strip_suffix_lines(stdout_text, result.prefix ? std::string_view(*result.prefix)
                                                           : profile::kDefaultStripSuffixPrefix);
    case profile::ResultKind::StripAfterFirstLine:
      return strip_after_first_line(stdout_text, result.line ? std::string_view(*result.line)
                                                             : profile::kDefaultSeparatorLine);
  }
  return std::string(common::text::trim(stdout_text));
}

}  // namespace

std::string without_sgr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                                   text[end] == ';' || text[end] == ':'))
        ++end;
      if (end < text.size() && text[end] == 'm') {
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string stderr_tail(std::string_view text) {
  struct Line {
    std::size_t start;
    std::string_view text;
  };
  std::vector<Line> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto lf = text.find('\n', at);
    auto end = lf == std::string_view::npos ? text.size() : lf;
    lines.push_back({at, text.substr(at, end - at)});
    at = end + 1;
  }
  // A Rust program's error ends with its backtrace when RUST_BACKTRACE is set: the line that
  // says what failed stands above it.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (common::text::trim(lines[i].text) == "Stack backtrace:") {
      text = text.substr(0, lines[i].start);
      lines.resize(i);
      break;
    }
  }
  std::size_t from = 0;
  std::size_t kept = 0;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (common::text::trim(lines[i].text).empty()) continue;
    if (kept == kStderrTailLines) {
      from = lines[i].start + lines[i].text.size() + 1;
      break;
    }
    ++kept;
  }
  if (text.size() - from > kStderrTailBytes) {
    from = text.size() - kStderrTailBytes;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  }
  return std::string(text.substr(from));
}

std::string exit_status_text(std::uint32_t exit_code) {
  if (exit_code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", exit_code);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(exit_code);
}

AdapterResult<std::string> ProfileAdapter::handle_output(std::uint32_t exit_code,
                                                         const std::string& stdout_text,
                                                         const std::string& stderr_text,
                                                         std::string_view session_key,
                                                         bool used_session_id) {
  // A program that may print a notice before it gives up is judged by its exit code alone,
  // after the busy marker has been looked for; any other fails only when it printed nothing.
  const bool exit_decides = profile_.fail_on_nonzero_exit;
  if (exit_code != 0 && stdout_text.empty() && !exit_decides)
    return std::unexpected(exit_failure(exit_code, stdout_text, stderr_text));

  if (profile_.session) {
    const auto& session = *profile_.session;
    if (used_session_id && session.retry_stderr_contains) {
      const auto& marker = *session.retry_stderr_contains;
      if (stderr_text.find(marker) != std::string::npos ||
          stdout_text.find(marker) != std::string::npos) {
        return std::unexpected(AdapterError::subprocess(marker));
      }
    }
    if (auto value = common::json::parse(stdout_text)) {
      const auto* id = value->find(session.json_field);
      if (id && id->kind() == Value::Kind::String) record_session(session_key, id->as_string());
    }
  }

  auto reply = extract_reply(profile_.result, stdout_text);
  if (exit_code == 0 || !exit_decides) return reply;
  // The program's own account of its failure (a JSON result that says it is one) says most.
  if (!reply && reply.error().is_subprocess()) return reply;
  return std::unexpected(exit_failure(exit_code, stdout_text, stderr_text));
}

AdapterError ProfileAdapter::exit_failure(std::uint32_t exit_code, std::string_view stdout_text,
                                          std::string_view stderr_text) const {
  // What says why is the end of its standard error, or of its standard output when it wrote
  // nothing else; colours are dropped, their text kept.
  std::string cause = stderr_tail(without_sgr(stderr_text));
  if (common::text::trim(cause).empty() && !stdout_text.empty())
    cause = stderr_tail(without_sgr(stdout_text));
  return AdapterError::subprocess(profile_.bin + " exited with " + exit_status_text(exit_code) +
                                  ": " + cause);
}

}  // namespace parlanx::adapters
