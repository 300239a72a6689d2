/*
 * Decides whether an agent's reply hands its work on, and sends the hand-off. forward_to_next_peer
 * only picks a name from the reply and the environment, touching neither registry nor network.
 * build_forward_prompt then takes a peer name, resolves it against the local registry, cuts the
 * goal, source and test output out of the original prompt with prompt_section, and runs one live
 * task carrying them. In both functions an empty optional has its own meaning: no peer to forward
 * to in the first, a dispatched notice in the second.
 */
#include "cli/commands/register/forwarding.h"

#include "cli/commands/agent_spec.h"
#include "cli/commands/register/listener_requests.h"
#include "common/text.h"
#include "crypto/uuid/uuid.h"
#include "korvo_a2a/task/live_task.h"
#include "korvo_directory/local_registry.h"
#include "platform/env.h"

namespace parlanx::cli {

namespace text = common::text;

// The checks run from cheapest to most specific, and the registry isn't consulted here, so a
// returned name is allowed but not known to be live.
std::optional<std::string> forward_to_next_peer(std::string_view own_name, std::string_view prompt,
                                                std::string_view reply, bool run_failed) {
  if (run_failed) return std::nullopt;
  auto on = platform::get_env(kForwardEnv);
  if (!on || (*on != "1" && *on != "true" && *on != "TRUE")) return std::nullopt;
  const std::string_view p = text::trim_start(prompt);
  // A prompt that is itself a hand-off ends the chain here; otherwise two forwarding listeners
  // could keep answering each other's notices. The first three phrases count only at the start of
  // the prompt, the last one anywhere in it.
  if (p.starts_with("HANDOFF from ") || p.starts_with("You are continuing a coding session") ||
      p.starts_with("Summarize this session for handoff") ||
      p.find("Acknowledge you have received the handoff") != std::string_view::npos) {
    return std::nullopt;
  }
  // The whole reply is scanned, so a later NEXT line replaces an earlier one, and a line starting
  // with the word "done" cancels forwarding even after a NEXT. For "NEXT codex please" the word is
  // "NEXT", the rest "codex please" and the candidate "codex".
  std::optional<std::string> candidate;
  for (auto raw : text::split_lines(reply)) {
    const std::string_view line = text::trim(raw);
    std::size_t cut = 0;
    while (cut < line.size() && !text::is_white_space(static_cast<unsigned char>(line[cut]))) ++cut;
    const std::string_view word = line.substr(0, cut);
    // The min keeps substr in range: for a bare "NEXT" cut is 4, and starting at 5 would throw
    // std::out_of_range.
    const std::string_view rest = text::trim(line.substr(std::min(cut + 1, line.size())));
    if (text::eq_ignore_ascii_case(word, "done")) return std::nullopt;
    if (word.size() == 4 && text::eq_ignore_ascii_case(word, "next") && !rest.empty()) {
      auto words = text::split_whitespace(rest);
      if (!words.empty()) candidate = std::string(words.front());
    }
  }
  // An agent that names itself is not sent its own turn.
  if (!candidate || *candidate == own_name) return std::nullopt;
  auto peers_text = platform::get_env(kForwardPeersEnv);
  // A list that is unset or not valid UTF-8 falls back to the default peers.
  std::string peers = peers_text && text::is_valid_utf8(*peers_text)
                          ? *peers_text
                          : std::string(kDefaultForwardPeers);
  // The match is exact, including case, unlike the keywords above.
  return find_listed_peer(split_comma_list(peers), *candidate);
}

std::string prompt_section(std::string_view text_in, std::string_view marker,
                           std::optional<std::string_view> end) {
  // Only the first marker counts, and the end is searched for after it, so an earlier occurrence
  // of the end text cuts nothing. Without a later end the section runs to the end of the text.
  auto at = text_in.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text_in.substr(at + marker.size());
  while (rest.starts_with('\n')) rest.remove_prefix(1);
  if (end) {
    if (auto e = rest.find(*end); e != std::string_view::npos) rest = rest.substr(0, e);
  }
  return std::string(text::trim(rest));
}

std::optional<std::string> build_forward_prompt(rt::Runtime& runtime, const std::string& own_name,
                                                const std::string& peer,
                                                const std::optional<std::string>& own_endpoint,
                                                std::string_view prompt, std::string_view reply) {
  // Only a peer with a live local record and a DID: the notice is signed for that DID, and a
  // peer reached by name alone could be anyone who took the name.
  auto record = korvo_directory::find_live_adapter(korvo_directory::local_registry_dir(), peer);
  if (!record) {
    // An ambiguous name keeps the registry's own explanation; other lookup errors share the
    // message below.
    if (record.error().is_ambiguous()) return record.error().text();
    return "no live locator for '" + peer +
           "'; peer must appear in `list --local` (A2A locator or KOVA endpoint) so NEXT can be "
           "dispatched without a KOVA node";
  }
  if (record->did.empty()) {
    return "live adapter '" + peer + "' has no DID; NEXT is dispatched only to peers with a DID";
  }
  // The peer's recorded endpoint wins; the caller's own is only a fallback for a record that has
  // none.
  std::string endpoint =
      !record->kova_endpoint.empty() ? record->kova_endpoint : own_endpoint.value_or(std::string());
  if (record->a2a_url.empty() && endpoint.empty()) {
    return "live adapter '" + peer + "' has no A2A locator or KOVA endpoint";
  }
  // Only the first line of the goal is passed on: "GOAL: add tests" followed by further lines
  // gives "add tests".
  const std::string goal_section = prompt_section(prompt, "GOAL:", std::string_view("HARD RULE:"));
  const auto goal_lines = text::split_lines(goal_section);
  const std::string goal(goal_lines.empty() ? std::string_view() : text::trim(goal_lines[0]));
  const std::string source =
      prompt_section(prompt, "Current src/lib.rs:", std::string_view("Last cargo test:"));
  const std::string test = prompt_section(prompt, "Last cargo test:", std::nullopt);
  // The opening words "HANDOFF from " are what forward_to_next_peer looks for in a prompt, so
  // change both together or notices could be forwarded again.
  const std::string notice =
      "HANDOFF from " + own_name + " to " + peer +
      "\nDo not write Rust. Store this turn; your next coding hop arrives separately.\n\n"
      "## Last reply from " +
      own_name + "\n" + std::string(text::trim(reply)) + "\n\n## GOAL\n" + goal +
      "\n\n## src/lib.rs when they edited\n" + source + "\n\n## Last cargo test\n" + test + "\n";
  // The record's official A2A URL when it has one, else the fabric.
  const bool official =
      !record->a2a_url.empty() && record->a2a_binding != korvo_a2a::A2aBinding::Kova;
  korvo_a2a::task::LiveA2aTaskAdapter target(korvo_a2a::task::LiveTaskSettings{
      .local_agent = own_name,
      .remote_agent = record->name,
      .local_kova_name = caller_fabric_name(own_name),
      .route = official ? korvo_a2a::TaskRoute(korvo_a2a::OfficialRoute{
                              korvo_a2a::A2aLocator::make(record->a2a_binding, record->a2a_url)})
                        : korvo_a2a::TaskRoute(korvo_a2a::FabricRoute{
                              endpoint, korvo_a2a::agent_fabric_name(record->name)}),
      .remote_did = record->did});
  korvo_a2a::task::LiveA2aTask task;
  // A fresh UUID gives each notice its own task id, even when the same pair of agents hands off
  // repeatedly.
  task.task_id = "next-" + crypto::uuid::v4_string();
  task.body = notice;
  task.label = "parlanx-next-" + own_name + "-" + record->name;
  task.epoch = 0;
  task.pattern = korvo_mas::CoordinationPattern::Development;
  auto sent = target.run_task(runtime, std::move(task));
  if (!sent) return sent.error().text();
  return std::nullopt;
}

}  // namespace parlanx::cli
