// The `handoff` command: capture a context packet from a source agent (or read a saved one),
// optionally save it, and inject it into a destination agent.
#include "cli/commands/handoff.h"

#include <cstdio>
#include <string>

#include "adapters/context_packet.h"
#include "cli/commands/agent_spec.h"
#include "common/text.h"
#include "platform/fs.h"

namespace parlanx::cli {

namespace {

namespace a2a_task = korvo_a2a::task;
using adapters::ContextPacket;

constexpr std::string_view kHandoffSummaryPrompt =
    "Summarize this session for handoff: current goal, key decisions, files changed, what "
    "remains.";
constexpr std::string_view kHandoffAckRequest =
    "\nAcknowledge you have received the handoff context.";

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

CommandResult fail(std::string text) {
  return std::unexpected(common::MessageError{std::move(text)});
}

// A packet holding one summary: as message and as artifact.
ContextPacket summary_packet(const std::string& source, const std::string& summary) {
  auto packet = ContextPacket::make(source);
  packet.conversation.push_back({"assistant", summary});
  packet.artifacts.push_back({"session_summary.md", summary, "text/markdown"});
  return packet;
}

// Sends one prompt to a remote agent as a live task and gives its answer.
std::expected<std::string, common::MessageError> request_handoff_summary(
    rt::Runtime& runtime, a2a_task::LiveA2aTaskAdapter& task_adapter, std::string_view prompt) {
  a2a_task::LiveA2aTask task;
  task.task_id = "handoff-" + adapters::random_uuid_v4();
  task.body = std::string(prompt);
  task.label = task.task_id;
  task.epoch = 0;
  task.pattern = korvo_mas::CoordinationPattern::Development;
  if (auto r = task_adapter.run_task(runtime, std::move(task)); !r)
    return std::unexpected(r.error());
  auto log = task_adapter.task_log();
  if (!log) return std::unexpected(log.error());
  if (log->empty())
    return std::unexpected(common::MessageError{"handoff dispatch produced no response"});
  return log->back().reply;
}

CommandResult inject_handoff_context(rt::Runtime& runtime, ResolvedAgent& destination,
                                     const ContextPacket& packet) {
  if (auto* local = std::get_if<ResolvedAgent::Local>(&destination.kind)) {
    if (auto r = local->adapter->inject(packet); !r) return fail(r.error().text());
    return {};
  }
  if (auto* self = std::get_if<ResolvedAgent::SelfAgent>(&destination.kind)) {
    return fail("cannot A2A-inject into self (" + self->name +
                "); destination must be another peer");
  }
  auto& remote = std::get<ResolvedAgent::Remote>(destination.kind);
  std::string prompt = "You are continuing a coding session from " + packet.source_agent + ".\n\n";
  for (const auto& m : packet.conversation) prompt += "[" + m.role + "]: " + m.content + "\n";
  for (const auto& a : packet.artifacts) prompt += "\n## " + a.name + "\n" + a.content + "\n";
  prompt += kHandoffAckRequest;
  if (auto r = request_handoff_summary(runtime, *remote.task_adapter, prompt); !r)
    return fail(r.error().message);
  return {};
}

}  // namespace

CommandResult run_handoff_command(rt::Runtime& runtime, const std::string& from,
                                  const std::string& to, const std::optional<std::string>& save,
                                  const std::string& kova_endpoint) {
  auto source = resolve_agent_spec(from, kova_endpoint);
  if (!source) return fail(source.error().message);
  print("Source '" + source->name() + "' connected.\n");

  ContextPacket packet;
  if (auto* local = std::get_if<ResolvedAgent::Local>(&source->kind)) {
    auto snap = local->adapter->snapshot();
    if (!snap) return fail(snap.error().text());
    packet = std::move(*snap);
  } else if (auto* self = std::get_if<ResolvedAgent::SelfAgent>(&source->kind)) {
    packet = summary_packet(
        self->name, self->name + " finished a coding turn and is handing off as an A2A client.");
  } else {
    auto& remote = std::get<ResolvedAgent::Remote>(source->kind);
    auto summary = request_handoff_summary(runtime, *remote.task_adapter, kHandoffSummaryPrompt);
    if (!summary) return fail(summary.error().message);
    packet = summary_packet(remote.name, *summary);
  }
  print("Captured context (LLM session summary, not a full export): " +
        std::to_string(packet.conversation.size()) + " messages, " +
        std::to_string(packet.code_context.files.size()) + " files, " +
        std::to_string(packet.artifacts.size()) + " artifacts.\n");

  if (save) {
    if (auto w = platform::write_file(*save, packet.to_json()); !w) return fail(w.error().text());
    print("Context saved to " + *save + ".\n");
  }

  auto destination = resolve_agent_spec(to, kova_endpoint);
  if (!destination) return fail(destination.error().message);
  print("Destination '" + destination->name() + "' connected.\n");
  if (auto r = inject_handoff_context(runtime, *destination, packet); !r) return r;
  print("Context successfully handed off to '" + destination->name() + "'.\n");
  return {};
}

CommandResult run_handoff_from_file(rt::Runtime& runtime, const std::string& from_file,
                                    const std::string& to, const std::string& kova_endpoint) {
  auto text = platform::read_file(from_file);
  if (!text) return fail(text.error().text());
  if (!common::text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto packet = ContextPacket::from_json(*text);
  if (!packet) return fail(packet.error().text());
  print("Loaded context from '" + from_file + "': " + std::to_string(packet->conversation.size()) +
        " messages.\n");

  auto destination = resolve_agent_spec(to, kova_endpoint);
  if (!destination) return fail(destination.error().message);
  if (auto r = inject_handoff_context(runtime, *destination, *packet); !r) return r;
  print("Context injected into '" + destination->name() + "'.\n");
  return {};
}

}  // namespace parlanx::cli
