#pragma once
// Forwarding to the next peer: after a run, a reply line "NEXT <peer>" may make the listener
// send that peer a hand-off notice as one live A2A task. Off unless PARLANX_A2A_FORWARD is on;
// only peers of the allowed list that have a live local record with a DID are reached.
#include <optional>
#include <string>
#include <string_view>

#include "rt/runtime.h"

namespace parlanx::cli {

inline constexpr std::string_view kForwardEnv = "PARLANX_A2A_FORWARD";
inline constexpr std::string_view kForwardPeersEnv = "PARLANX_A2A_PEERS";
inline constexpr std::string_view kDefaultForwardPeers = "claude-code,copilot,codex,cursor-agent";

/// forward_to_next_peer gives the allowed peer a reply names, if forwarding is on, the run
/// replied (the text of a run that failed names no peer, whatever it says) and the prompt was
/// not itself a hand-off.
std::optional<std::string> forward_to_next_peer(std::string_view own_name, std::string_view prompt,
                                                std::string_view reply, bool run_failed);

/// build_forward_prompt builds the hand-off notice and sends it to `peer` as one live A2A task on
/// `runtime`. Blocking: never from a thread of the runtime. Returns none when it was dispatched,
/// else the failure text.
std::optional<std::string> build_forward_prompt(rt::Runtime& runtime, const std::string& own_name,
                                                const std::string& peer,
                                                const std::optional<std::string>& own_endpoint,
                                                std::string_view prompt, std::string_view reply);

/// prompt_section is the text after the first `marker`, leading line feeds skipped, cut before
/// `end` when given and found, trimmed; empty without the marker.
std::string prompt_section(std::string_view text, std::string_view marker,
                           std::optional<std::string_view> end);

}  // namespace parlanx::cli
