/*
 * Runs the scalar patterns through one shared epoch loop. The entry function builds the pattern's
 * instance, engine and halt monitor and passes them to the loop together with a function that
 * reads the pattern's metric. In an epoch each agent is asked in turn, its value goes into the
 * engine and its vote into the monitor; when the epoch closes, the metric goes to the monitor as
 * well. The engine's state and counters are copied into the report after the loop.
 */
#include "cli/commands/coordinate/converge_driver.h"

#include <algorithm>
#include <ostream>

#include "cli/commands/coordinate/run_helpers.h"
#include "cli/commands/output.h"
#include "korvo_mas/engines/cascade.h"
#include "korvo_mas/engines/halt_monitor.h"
#include "korvo_mas/engines/preference.h"
#include "korvo_mas/engines/resource.h"
#include "korvo_mas/engines/scalar_engine.h"

namespace parlanx::cli::coordinate {

namespace eng = korvo_mas::engines;

namespace {

// This limits only what the console shows; votes and values are parsed from the full reply.
constexpr std::size_t kConvergeReplyPreviewBytes = 120;

// The text is built anew for each agent and epoch, since the view, the name and the epoch number
// in it differ from call to call.
std::string converge_prompt(const std::string& goal, std::uint64_t epoch, const std::string& view,
                            const std::string& name) {
  const std::string k = std::to_string(epoch);
  return "phase=CONVERGE\nGoal: " + goal + "\nepoch=" + k + "\n" + view +
         "\nAnnounce the printed local value. Do not compute the next number.\n"
         "ANNOUNCE value=<f64> agent=" +
         name + " epoch=" + k + "\nThen VOTE CONTINUE or VOTE STOP.\n";
}

/// drive runs the epochs over a built engine; `metric` reads the pattern's metric from it.
template <class Engine, class Metric>
ConvergeRun drive(Console& console, const std::string& goal,
                  const std::vector<korvo_mas::CoordinationAgent>& agents, Engine& engine,
                  eng::HaltMonitor& monitor, std::uint64_t horizon,
                  korvo_mas::CoordinationPattern pattern, Metric metric) {
  auto& out = console.out;
  out << "Starting CONVERGE: " << agents.size()
      << " agents, pattern=" << korvo_mas::pattern_name(pattern) << ", horizon=" << horizon
      << "\nGoal: " << goal << "\n\n";
  out.flush();

  ConvergeRun run;
  // This refers into run.report: failed and unparsed announcements are counted here during the
  // loop, while the engine keeps the other four counts, which are copied over at the end.
  auto& counters = run.report.counters;
  for (std::uint64_t k = 0; k < horizon && !monitor.halt(); ++k) {
    out << "\u2500\u2500\u2500 CONVERGE epoch " << k << ": announce \u2500\u2500\u2500\n";
    out.flush();
    // Votes count for one epoch only; without this, STOP votes of an earlier epoch would enter the
    // majority check of this one.
    monitor.clear_votes();
    // Each submission overwrites this, so after the agent loop it holds the outcome of the last
    // one. It starts as Applied, which is not a closed epoch.
    eng::SubmitOutcome last{eng::SubmitOutcome::Applied{}};
    for (const auto& agent : agents) {
      const std::string view = engine.local_view(agent.name);
      // The value submitted when the call fails or the reply holds no number. If the engine's
      // local value is 2.5, a failing agent still announces 2.5; an agent without a local value
      // announces 0.
      const double fallback = engine.local_value(agent.name).value_or(0.0);
      double value = fallback;
      // Counted before the call is made, so failed calls are included; run_scalar compares this
      // total with the failures.
      ++run.announcement_calls;
      auto reply = korvo_mas::send_execute_prompt(agent, converge_prompt(goal, k, view, agent.name),
                                                  "converge", k);
      if (!reply) {
        out << "  [" << agent.name << "] announce failed: " << reply.error().text() << "\n";
        ++counters.failed_announcements;
      } else {
        out << "  [" << agent.name << "] "
            << printable_text(korvo_mas::preview_line(*reply, kConvergeReplyPreviewBytes)) << "\n";
        if (auto vote = eng::parse_vote(*reply)) monitor.record_vote(agent.name, *vote);
        if (auto announced = eng::parse_announced_value(*reply)) {
          value = *announced;
        } else {
          // Only replies that arrived but held no value land here, so one call raises either this
          // counter or the failure counter, never both.
          ++counters.unparsed_announcements;
        }
      }
      out.flush();
      const std::string id = "ann-" + agent.name + "-e" + std::to_string(k);
      // Submitted on every path, a failed call included, so one silent agent does not leave the
      // epoch without its announcement. The id, such as "ann-codex-e3", differs for each agent and
      // epoch.
      last = engine.submit(engine.announcement(agent.name, k, value, id));
    }
    if (auto closed = last.finalized()) {
      // The metric is read only once the epoch has closed, and the monitor gets one observation
      // for each closed epoch seen here.
      const double m = metric(engine);
      const auto seen = monitor.observe(m);
      out << "  finalized epoch " << closed->epoch << " metric=" << eng::format_fixed6(m)
          << " delta=" << eng::format_fixed6(seen.delta)
          << " improved=" << (seen.improved ? "true" : "false") << "\n";
      run.report.epochs.push_back(EpochRecord{closed->epoch, m, seen.delta, seen.improved});
    }
    // Checked after all agents have spoken and the closed epoch is recorded, so a stop by majority
    // keeps that epoch in the report.
    if (monitor.majority_stop()) break;
  }

  run.report.halt = std::string(eng::halt_reason_name(monitor.halt()));
  out << "CONVERGE halt: " << run.report.halt << "\n";
  // Read from the engine directly, so the report has a final metric even when no epoch closed.
  run.report.terminal_metric = metric(engine);
  run.report.agent_values = collect_agent_values(agents, engine);
  run.report.lower_is_better = monitor.lower_is_better();
  const auto& engine_counters = engine.counters();
  counters.applied = engine_counters.applied;
  counters.finalized = engine_counters.finalized;
  counters.rejected = engine_counters.rejected;
  counters.deferred = engine_counters.deferred;
  out << "Counters: applied=" << counters.applied << " finalized=" << counters.finalized
      << " rejected=" << counters.rejected << " deferred=" << counters.deferred << "\n";
  out.flush();
  return run;
}

std::uint64_t bounded_horizon(std::uint64_t instance_horizon, std::uint64_t max_rounds) {
  // An instance horizon of 12 with 5 rounds gives 5, and 20 rounds give 12; a zero on either side
  // is raised to 1 so that the horizon allows an epoch.
  return std::max<std::uint64_t>(1, std::min(instance_horizon, max_rounds));
}

}  // namespace

std::expected<ConvergeRun, CommandError> run_converge_pattern(
    Console& console, const std::string& goal,
    const std::vector<korvo_mas::CoordinationAgent>& agents, std::uint64_t max_rounds,
    korvo_mas::CoordinationPattern pattern) {
  using korvo_mas::CoordinationPattern;
  const auto names = collect_agent_names(agents);
  switch (pattern) {
    case CoordinationPattern::Preference: {
      auto instance =
          eng::PreferenceInstance::line(names, eng::kPreferenceLineSpan, eng::kPreferenceLineBeta);
      if (!instance)
        return std::unexpected(CommandError{CommandError::Coordination{instance.error()}});
      // No horizon is taken from the preference instance, so max_rounds alone sets the limit,
      // again with a minimum of 1.
      const std::uint64_t h = std::max<std::uint64_t>(1, max_rounds);
      eng::PreferenceEngine engine(std::move(*instance), 0);
      eng::HaltMonitor monitor(names, h, true, eng::kDefaultPatience);
      return drive(console, goal, agents, engine, monitor, h, pattern,
                   [](const eng::PreferenceEngine& e) { return e.distance_to_equilibrium(); });
    }
    case CoordinationPattern::Cascade: {
      auto instance = eng::CascadeInstance::standard(names);
      if (!instance)
        return std::unexpected(CommandError{CommandError::Coordination{instance.error()}});
      // The horizon has to be read before the next line moves the instance into the engine.
      const std::uint64_t h = bounded_horizon(instance->horizon(), max_rounds);
      eng::CascadeEngine engine(std::move(*instance), 0);
      eng::HaltMonitor monitor(names, h, true, eng::kDefaultPatience);
      return drive(console, goal, agents, engine, monitor, h, pattern,
                   [](const eng::CascadeEngine& e) { return e.total_cost(); });
    }
    case CoordinationPattern::Resource: {
      auto instance = eng::ResourceInstance::standard(names);
      if (!instance)
        return std::unexpected(CommandError{CommandError::Coordination{instance.error()}});
      const std::uint64_t h = bounded_horizon(instance->horizon, max_rounds);
      eng::ResourceEngine engine(std::move(*instance), 0);
      // The flag is false here and true for the other two patterns, because a larger stock is an
      // improvement while a smaller distance or cost is.
      eng::HaltMonitor monitor(names, h, false, eng::kDefaultPatience);
      return drive(console, goal, agents, engine, monitor, h, pattern,
                   [](const eng::ResourceEngine& e) { return e.stock(); });
    }
    // These two have no scalar engine and fall out of the switch to the error below, before the
    // driver has printed anything.
    case CoordinationPattern::Development:
    case CoordinationPattern::Unmapped:
      break;
  }
  return std::unexpected(CommandError{CommandError::NotConvergePattern{pattern}});
}

}  // namespace parlanx::cli::coordinate
