#pragma once
// Moving values between a coordination run's agents and its engines: the agents' names, the
// per-agent values of a scalar engine, and the log of the messages a development run submits.
#include <string>
#include <utility>
#include <vector>

#include "korvo_mas/agents.h"
#include "korvo_mas/engines/cascade.h"
#include "korvo_mas/engines/converge.h"
#include "korvo_mas/engines/development.h"
#include "korvo_mas/engines/preference.h"
#include "korvo_mas/engines/resource.h"

namespace parlanx::cli::coordinate {

/// One submitted message: the engine's outcome and the message's identifier.
struct RunLogEntry {
  korvo_mas::engines::SubmitOutcome outcome;
  std::string message_id;
};

/// The state of one development run: its engine and the log of every message submitted to it.
struct DevelopmentRun {
  korvo_mas::engines::DevelopmentEngine engine;
  std::vector<RunLogEntry> run_log;
};

/// record_coordination_message submits `message` to the run's engine, appends the outcome with
/// the message's identifier to the run log and returns the same outcome.
korvo_mas::engines::SubmitOutcome record_coordination_message(
    DevelopmentRun& run, korvo_mas::engines::ConvergeMessage message);

/// collect_agent_names copies every agent's name, in order, duplicates kept.
std::vector<std::string> collect_agent_names(
    const std::vector<korvo_mas::CoordinationAgent>& agents);

using AgentValues = std::vector<std::pair<std::string, double>>;

/// collect_agent_values pairs every agent's name, in order, with the engine's value for the
/// first participant of that exact name, or NaN when the engine has none.
AgentValues collect_agent_values(const std::vector<korvo_mas::CoordinationAgent>& agents,
                                 const korvo_mas::engines::PreferenceEngine& engine);
AgentValues collect_agent_values(const std::vector<korvo_mas::CoordinationAgent>& agents,
                                 const korvo_mas::engines::CascadeEngine& engine);
AgentValues collect_agent_values(const std::vector<korvo_mas::CoordinationAgent>& agents,
                                 const korvo_mas::engines::ResourceEngine& engine);

}  // namespace parlanx::cli::coordinate
