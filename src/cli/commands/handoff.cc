// The `handoff` command: capture a context packet from a source agent (or read a saved one),
// optionally save it, and inject it into a destination agent.
#include "cli/commands/handoff.h"

#include <cassert>
#include <cstdio>
#include <string>

#include "adapters/context_packet.h"
#include "adapters/profile_adapter.h"
#include "cli/commands/agent_spec.h"
#include "cli/commands/output.h"
#include "common/text.h"
#include "platform/fs.h"

namespace parlanx::cli {

namespace {

namespace a2a_task = korvo_a2a::task;
using adapters::ContextPacket;

// Sent to a remote source, whose reply becomes the one message of the packet.
constexpr std::string_view kHandoffSummaryPrompt =
    "Summarize this session for handoff: current goal, key decisions, files changed, what "
    "remains.";
// Closes the prompt for a remote destination. It asks for an answer because
// request_handoff_summary reports a task without a reply as a failure.
constexpr std::string_view kHandoffAckRequest =
    "\nAcknowledge you have received the handoff context.";

// Taking a CommandError by value lets callers pass a braced case such as
// `{CommandError::Io{...}}`, which the converting constructor wraps.
CommandResult handoff_failure(CommandError error) {
  return std::unexpected(std::move(error));
}

// A packet holding one summary: as message and as artifact.
ContextPacket summary_packet(const std::string& source, const std::string& summary) {
  auto packet = ContextPacket::make(source);
  // The role shows up again in a remote destination's prompt, as "[assistant]: " before the
  // summary.
  packet.conversation.push_back({"assistant", summary});
  packet.artifacts.push_back({"session_summary.md", summary, "text/markdown"});
  return packet;
}

// Sends one prompt to a remote agent as a live task and gives its answer.
std::expected<std::string, CommandError> request_handoff_summary(
    rt::Runtime& runtime, a2a_task::LiveA2aTaskAdapter& task_adapter, std::string_view prompt) {
  // Serves both ends of a hand-off: it asks a remote source for its summary, and it delivers the
  // context to a remote destination.
  a2a_task::LiveA2aTask task;
  task.task_id = "handoff-" + adapters::random_uuid_v4();
  task.body = std::string(prompt);
  task.label = task.task_id;
  task.epoch = 0;
  task.pattern = korvo_mas::CoordinationPattern::Development;
  if (auto r = task_adapter.run_task(runtime, std::move(task)); !r)
    return std::unexpected(CommandError{CommandError::Task{std::move(r.error())}});
  // The reply is not in run_task's result but in the adapter's log, so the log is read only after
  // the task has succeeded.
  auto log = task_adapter.task_log();
  if (!log) return std::unexpected(CommandError{CommandError::Task{std::move(log.error())}});
  // Without a reply there is no summary to pass on, or no sign that the destination took the
  // context, so an empty log is an error.
  if (log->empty()) return std::unexpected(CommandError{CommandError::NoHandoffResponse{}});
  // The last entry is taken, so replies logged earlier by the same adapter are not returned.
  return log->back().reply;
}

// A local agent's program and work folder are checked before it is said to be connected: a
// hand-off must not announce an agent that cannot run.
CommandResult check_local_agent(const ResolvedAgent& agent) {
  // `program` stays null for a remote or self agent, and also for a local adapter that is not a
  // ProfileAdapter; these pass without a check.
  const auto* local = std::get_if<ResolvedAgent::Local>(&agent.kind);
  const auto* program =
      local ? dynamic_cast<const adapters::ProfileAdapter*>(local->adapter.get()) : nullptr;
  if (!program) return {};
  if (auto r = program->check_runnable(); !r)
    return handoff_failure({CommandError::Adapter{std::move(r.error())}});
  return {};
}

// Delivers the packet in the way the destination's kind allows: a local adapter receives it as a
// structure, a remote agent receives it flattened into one prompt, and a self agent is refused.
CommandResult inject_handoff_context(rt::Runtime& runtime, ResolvedAgent& destination,
                                     const ContextPacket& packet) {
  if (auto* local = std::get_if<ResolvedAgent::Local>(&destination.kind)) {
    if (auto r = local->adapter->inject(packet); !r)
      return handoff_failure({CommandError::Adapter{r.error()}});
    return {};
  }
  if (auto* self = std::get_if<ResolvedAgent::SelfAgent>(&destination.kind)) {
    return handoff_failure({CommandError::InjectIntoSelf{self->name}});
  }
  // With the two cases above ruled out, the agent must be Remote; std::get throws on another
  // alternative, so a new kind needs its own branch before this line.
  auto& remote = std::get<ResolvedAgent::Remote>(destination.kind);
  // For a packet from "codex" with the single summary "Fix the parser", the prompt is "You are
  // continuing a coding session from codex.", a blank line, "[assistant]: Fix the parser", a blank
  // line and the request to acknowledge.
  std::string prompt = "You are continuing a coding session from " + packet.source_agent + ".\n\n";
  if (packet.code_context.project_root)
    prompt += "Work folder: " + *packet.code_context.project_root + "\n\n";
  for (const auto& m : packet.conversation) prompt += "[" + m.role + "]: " + m.content + "\n";
  // A snapshot's summary is both its message and an artifact: it is sent once.
  for (const auto* a : adapters::new_artifacts(packet))
    prompt += "\n## " + a->name + "\n" + a->content + "\n";
  prompt += kHandoffAckRequest;
  // The answer's text is dropped: that one came back is what counts as delivery.
  if (auto r = request_handoff_summary(runtime, *remote.task_adapter, prompt); !r)
    return handoff_failure(std::move(r.error()));
  return {};
}

}  // namespace

// The source is captured, and saved if asked, before the destination is even resolved. A wrong
// destination therefore still leaves the saved packet on disk, ready for run_handoff_from_file.
CommandResult run_handoff_command(rt::Runtime& runtime, const cmd::Handoff& parsed) {
  const std::string& kova_endpoint = parsed.kova_endpoint;
  auto source = resolve_agent_spec(parsed.from, kova_endpoint);
  if (!source) return handoff_failure(std::move(source.error()));
  if (auto r = check_local_agent(*source); !r) return r;
  print_stdout("Source '" + source->name() + "' connected.\n");

  ContextPacket packet;
  if (auto* local = std::get_if<ResolvedAgent::Local>(&source->kind)) {
    auto snap = local->adapter->snapshot();
    if (!snap) return handoff_failure({CommandError::Adapter{snap.error()}});
    packet = std::move(*snap);
  } else if (auto* self = std::get_if<ResolvedAgent::SelfAgent>(&source->kind)) {
    // A self source is not queried: a fixed sentence stands in for the summary.
    packet = summary_packet(
        self->name, self->name + " finished a coding turn and is handing off as an A2A client.");
  } else {
    auto& remote = std::get<ResolvedAgent::Remote>(source->kind);
    // Capturing from a remote source runs a full live task, so this step lasts until that agent
    // has answered or failed.
    auto summary = request_handoff_summary(runtime, *remote.task_adapter, kHandoffSummaryPrompt);
    if (!summary) return handoff_failure(std::move(summary.error()));
    packet = summary_packet(remote.name, *summary);
  }
  // A packet built by summary_packet is counted as 1 messages and 1 artifacts, although both hold
  // the same text.
  print_stdout("Captured context (LLM session summary, not a full export): " +
               std::to_string(packet.conversation.size()) + " messages, " +
               std::to_string(packet.code_context.files.size()) + " files, " +
               std::to_string(packet.artifacts.size()) + " artifacts.\n");

  // A failed save ends the command here, before the destination receives anything.
  if (parsed.save) {
    if (auto w = platform::write_file(*parsed.save, packet.to_json()); !w)
      return handoff_failure({CommandError::Io{w.error()}});
    print_stdout("Context saved to " + *parsed.save + ".\n");
  }

  auto destination = resolve_agent_spec(parsed.to, kova_endpoint);
  if (!destination) return handoff_failure(std::move(destination.error()));
  if (auto r = check_local_agent(*destination); !r) return r;
  print_stdout("Destination '" + destination->name() + "' connected.\n");
  if (auto r = inject_handoff_context(runtime, *destination, packet); !r) return r;
  print_stdout("Context successfully handed off to '" + destination->name() + "'.\n");
  return {};
}

CommandResult run_handoff_from_file(rt::Runtime& runtime, const cmd::Handoff& parsed) {
  // The assert vanishes in NDEBUG builds, so the caller has to make sure that `from_file` is set
  // before it is dereferenced.
  assert(parsed.from_file);
  auto text = platform::read_file(*parsed.from_file);
  if (!text) return handoff_failure({CommandError::Io{text.error()}});
  // Checked before parsing, so that wrong bytes are reported as a file error and not as a JSON
  // error.
  if (!common::text::is_valid_utf8(*text))
    return handoff_failure({CommandError::Io{platform::PlatformError::not_utf8()}});
  auto packet = ContextPacket::from_json(*text);
  if (!packet) return handoff_failure({CommandError::Packet{packet.error()}});
  print_stdout("Loaded context from '" + *parsed.from_file +
               "': " + std::to_string(packet->conversation.size()) + " messages.\n");

  auto destination = resolve_agent_spec(parsed.to, parsed.kova_endpoint);
  if (!destination) return handoff_failure(std::move(destination.error()));
  // The packet is already loaded and parsed here, so a broken file is reported before the
  // destination is resolved or checked.
  if (auto r = check_local_agent(*destination); !r) return r;
  if (auto r = inject_handoff_context(runtime, *destination, *packet); !r) return r;
  print_stdout("Context injected into '" + destination->name() + "'.\n");
  return {};
}

}  // namespace parlanx::cli
