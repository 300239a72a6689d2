/*
 * Moves data between a run's agents and its engines. Messages of a development run pass through
 * record_coordination_message, which keeps the log in submission order. The collectors walk the
 * agent list in order, and the three engine overloads share one template.
 */
#include "cli/commands/coordinate/run_helpers.h"

#include <limits>

namespace parlanx::cli::coordinate {

namespace eng = korvo_mas::engines;

eng::SubmitOutcome record_coordination_message(DevelopmentRun& run, eng::ConvergeMessage message) {
  // The id is copied before the message is moved into the engine, since the log entry needs it
  // afterwards.
  std::string id = message.message_id;
  auto outcome = eng::apply_coordination_message(run.engine, std::move(message));
  run.run_log.push_back(RunLogEntry{outcome, std::move(id)});
  return outcome;
}

std::vector<std::string> collect_agent_names(
    const std::vector<korvo_mas::CoordinationAgent>& agents) {
  std::vector<std::string> names;
  names.reserve(agents.size());
  for (const auto& agent : agents) names.push_back(agent.name);
  return names;
}

namespace {
// One body serves each engine type that engine_agent_value accepts. NaN fills the place of a
// missing value, so the result has exactly one entry per agent.
template <class Engine>
AgentValues values_of(const std::vector<korvo_mas::CoordinationAgent>& agents,
                      const Engine& engine) {
  AgentValues values;
  values.reserve(agents.size());
  for (const auto& agent : agents) {
    values.emplace_back(agent.name, eng::engine_agent_value(engine, agent.name)
                                        .value_or(std::numeric_limits<double>::quiet_NaN()));
  }
  return values;
}
}  // namespace

AgentValues collect_agent_values(const std::vector<korvo_mas::CoordinationAgent>& agents,
                                 const eng::PreferenceEngine& engine) {
  return values_of(agents, engine);
}
AgentValues collect_agent_values(const std::vector<korvo_mas::CoordinationAgent>& agents,
                                 const eng::CascadeEngine& engine) {
  return values_of(agents, engine);
}
AgentValues collect_agent_values(const std::vector<korvo_mas::CoordinationAgent>& agents,
                                 const eng::ResourceEngine& engine) {
  return values_of(agents, engine);
}

}  // namespace parlanx::cli::coordinate
