/*
 * Runs an agent as a child process that answers one JSON line per request line. Each operation
 * wraps its arguments in an AdapterRequest, passes it to exchange() and turns the StdioResponse
 * into its own result. exchange() holds io_mutex_ for the whole round trip, so a slow answer
 * delays the other operations. A failed round trip keeps its own error, while an answer with ok
 * false becomes a Protocol error carrying the child's reason.
 */
#include "adapters/generic_stdio.h"

#include "adapters/profile_adapter.h"
#include "common/text.h"
#include "log/log.h"

namespace parlanx::adapters {

namespace json = common::json;

namespace {
constexpr std::string_view kStdioTarget = "parlanx::adapters::generic_stdio";
}

// Only "ok" has to be present, which makes {"ok":true} a complete answer to an inject.
const json::RecordSpec<StdioResponse>& json_spec(json::Tag<StdioResponse>) {
  static const auto spec = json::RecordSpec<StdioResponse>("struct Response")
                               .required("ok", &StdioResponse::ok)
                               .defaulted("data", &StdioResponse::data)
                               .optional_defaulted("error", &StdioResponse::error);
  return spec;
}

// The request must stay on one line, and it does: line feeds inside a prompt or packet are escaped
// by write_json_string. An Inject's context pointer is dereferenced unchecked and must not be
// null.
std::string AdapterRequest::to_line() const {
  std::string out = "{\"cmd\":";
  if (std::holds_alternative<Snapshot>(kind)) {
    out += "\"snapshot\"";
  } else if (const auto* inject = std::get_if<Inject>(&kind)) {
    out += "\"inject\",\"context\":";
    out += inject->context->to_json();
  } else {
    out += "\"execute\",\"prompt\":";
    write_json_string(out, std::get<Execute>(kind).prompt);
  }
  out += '}';
  return out;
}

// Trimming comes before parsing, so a position in an error counts from the first character that is
// not white space.
AdapterResult<StdioResponse> parse_response(std::string_view line) {
  auto r = json::from_text<StdioResponse>(common::text::trim(line));
  if (!r) return std::unexpected(AdapterError::serialization(r.error()));
  return std::move(*r);
}

// process_ is initialised from child_, which works because child_ is declared first in the class;
// keep that order.
GenericStdio::GenericStdio(std::string name, platform::LineChild child)
    : name_(std::move(name)), child_(std::move(child)), process_(child_.handle()) {}

AdapterResult<std::unique_ptr<GenericStdio>> GenericStdio::spawn(std::string name,
                                                                 std::string program,
                                                                 std::vector<std::string> args) {
  platform::Command cmd(std::move(program), std::move(args));
  // The human seed and the directory token never reach an agent; the rest of the environment
  // is inherited unchanged.
  for (auto var : kWithheldEnvVars) cmd.remove_env(std::string(var));
  auto child =
      platform::LineChild::spawn(std::move(cmd), {.stderr_mode = platform::StderrMode::Inherit});
  if (!child) return std::unexpected(AdapterError::io(child.error()));
  // Logged before the next line, which moves both name and child away.
  log::debug(kStdioTarget, "line-protocol agent started", {{"name", name}, {"pid", child->pid()}});
  return std::unique_ptr<GenericStdio>(new GenericStdio(std::move(name), std::move(*child)));
}

std::uint32_t GenericStdio::pid() const {
  return child_.pid();
}

// Takes no lock on purpose: exchange() holds io_mutex_ while it waits for an answer, so locking
// here would wait for the very call this should end.
void GenericStdio::terminate() {
  (void)process_.kill();
}

AdapterResult<StdioResponse> GenericStdio::exchange(const AdapterRequest& request) {
  std::lock_guard lock(io_mutex_);
  // The empty message makes the error text the cause's text alone.
  if (auto w = child_.write_line(request.to_line()); !w) {
    return std::unexpected(AdapterError::subprocess_failed({}, w.error()));
  }
  // An over-long line is skipped up to its line feed by the reader, so its tail never reaches
  // the next exchange.
  auto line = child_.read_line(kMaxResponseLineBytes);
  if (!line) {
    // A line over the limit is the child breaking the protocol, so it is reported as such; other
    // read failures stay Io errors.
    if (std::holds_alternative<platform::PlatformError::LineTooLong>(line.error().kind)) {
      return std::unexpected(AdapterError::protocol(
          "response line exceeds " + std::to_string(kMaxResponseLineBytes) + " bytes"));
    }
    return std::unexpected(AdapterError::io(line.error()));
  }
  // The read itself succeeded but gave no line: the child's output has ended.
  if (!*line) {
    return std::unexpected(AdapterError::protocol("subprocess closed stdout before answering"));
  }
  if (!common::text::is_valid_utf8(**line)) {
    return std::unexpected(AdapterError::io(platform::PlatformError::not_utf8()));
  }
  return parse_response(**line);
}

AdapterResult<ContextPacket> GenericStdio::snapshot() {
  auto r = exchange({AdapterRequest::Snapshot{}});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return std::unexpected(AdapterError::protocol(r->error.value_or("snapshot failed")));
  // An ok answer without data arrives here as null, which is no packet, and ends as a
  // Serialization error.
  auto packet = ContextPacket::from_value(r->data);
  if (!packet) return std::unexpected(AdapterError::serialization(packet.error()));
  return std::move(*packet);
}

// The request only borrows the packet; exchange() is finished with it before returning. Any data
// in the answer is ignored.
AdapterResult<void> GenericStdio::inject(const ContextPacket& packet) {
  auto r = exchange({AdapterRequest::Inject{&packet}});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return std::unexpected(AdapterError::protocol(r->error.value_or("inject failed")));
  return {};
}

AdapterResult<std::string> GenericStdio::execute(std::string_view prompt) {
  auto r = exchange({AdapterRequest::Execute{prompt}});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return std::unexpected(AdapterError::protocol(r->error.value_or("execute failed")));
  // A string reply is returned as its bare text, without JSON quotes. Anything else becomes
  // compact JSON, so an answer without data gives the text null.
  if (r->data.kind() == json::Value::Kind::String) return r->data.as_string();
  return json::write_compact(json::normalized(r->data));
}

// Calls with different keys reach the same child, and nothing in the request tells them apart.
AdapterResult<std::string> GenericStdio::execute_in_session(std::string_view,
                                                            std::string_view prompt) {
  return execute(prompt);
}

}  // namespace parlanx::adapters
