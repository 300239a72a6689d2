/*
 * Runs the rounds in which agents write competing implementations and vote on them. A round
 * collects proposals, then votes, ranks the proposals by endorsement and submits them to the
 * engine in that order. If the open epoch closes, its artifact goes to confirmation; otherwise the
 * next round tries the same epoch again with new proposals and votes. When the rounds run out, the
 * best ranked proposal of the last round goes to confirmation instead.
 */
#include "cli/commands/coordinate/development_rounds.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include "cli/commands/coordinate/report.h"
#include "cli/commands/coordinate/run_helpers.h"
#include "common/text.h"
#include "korvo_mas/engines/converge.h"
#include "korvo_mas/engines/development.h"

namespace parlanx::cli::coordinate {

namespace eng = korvo_mas::engines;

namespace {

// These limits shorten only what other agents read in their prompts; the engine receives the full
// proposal texts.
constexpr std::size_t kPriorProposalBytes = 80;
constexpr std::size_t kReviewLineBytes = 100;
constexpr std::string_view kEllipsis = "\u2026";

constexpr std::string_view kCodeOnly =
    "Reply with ONLY source code \u2014 no markdown fences, no explanations.";

std::string proposal_prompt(std::uint64_t round, const std::string& goal,
                            const std::vector<Proposal>& prior) {
  std::string head = "Epoch " + std::to_string(round) + ". Goal: " + goal + "\n\n";
  // Nothing has been proposed yet for the first agent of a round, nor for the next one if that
  // agent failed, so the section on prior proposals is left out.
  if (prior.empty())
    return head + "Produce a complete, compilable implementation. " + std::string(kCodeOnly);
  return head + "You have seen these prior proposals from other agents:\n" +
         format_prior_proposals(prior) +
         "\n\nNow produce your own complete, compilable implementation. Aim to differentiate "
         "from or improve on the proposals above. " +
         std::string(kCodeOnly);
}

std::string review_prompt(std::uint64_t round, const std::string& goal,
                          const std::vector<Proposal>& proposals) {
  // The prompt insists on the bare agent name because endorsement_phase accepts a vote only if the
  // trimmed reply equals an author's name exactly.
  return "Epoch " + std::to_string(round) + ". Goal: " + goal +
         "\n\nReview these proposed implementations:\n" + format_review_lines(proposals) +
         "\n\nWhich agent produced the best implementation for the stated goal? Consider: "
         "correctness, idiomatic style, error handling, and API design.\nReply with ONLY the "
         "agent name (e.g. \"claude-code\"). No other words.";
}

eng::ConvergeMessage development_message(std::string_view author, std::string_view id_kind,
                                         std::uint64_t round, std::uint64_t epoch,
                                         std::uint8_t kind, std::string body) {
  eng::ConvergeMessage message;
  message.claim = eng::SenderClaim{eng::SenderClaim::Agent{std::string(author)}};
  // The id is made from the round, not the epoch. Rounds 0 and 1 may both work on epoch 0 when the
  // first does not finalize, and the round keeps the ids of the retry apart from the earlier ones.
  message.message_id = korvo_mas::format_message_id(id_kind, author, round);
  message.epoch = epoch;
  message.kind = kind;
  message.body = std::move(body);
  message.pattern = eng::pattern_code(korvo_mas::CoordinationPattern::Development);
  return message;
}

}  // namespace

std::string format_prior_proposals(const std::vector<Proposal>& proposals) {
  std::string out;
  for (const auto& [author, text] : proposals) {
    if (!out.empty()) out += '\n';
    out += "  [" + author + "]: ";
    out += common::text::truncate_to_boundary(text, kPriorProposalBytes);
    // The ellipsis is added to every entry, also when the proposal was shorter than the limit and
    // nothing was cut.
    out += kEllipsis;
  }
  return out;
}

std::string format_review_lines(const std::vector<Proposal>& proposals) {
  std::string out;
  bool first = true;
  for (const auto& [author, text] : proposals) {
    if (!first) out += '\n';
    first = false;
    std::string_view line;
    // The first line that is not blank after trimming stands for the whole proposal. A proposal of
    // blank lines only leaves `line` empty, and its author is still listed.
    for (auto candidate : common::text::split_lines(text)) {
      candidate = common::text::trim(candidate);
      if (!candidate.empty()) {
        line = candidate;
        break;
      }
    }
    out += "[" + author + "]: " + korvo_mas::cut_with_ellipsis(line, kReviewLineBytes);
  }
  return out;
}

// Orders by number of endorsements, highest first, and breaks ties by name in descending order, so
// the result does not depend on who answered first. With one vote for "a", two for "b" and one for
// "c" the order is b, c, a. The list is taken by value, so the caller's copy keeps its order.
std::vector<Proposal> rank_proposals(std::vector<Proposal> proposals,
                                     const std::vector<std::string>& endorsed) {
  std::map<std::string, std::uint64_t, std::less<>> tally;
  for (const auto& choice : endorsed) ++tally[choice];
  auto count = [&](const Proposal& p) {
    auto it = tally.find(p.first);
    // An author nobody endorsed counts as zero; using find keeps the lookup from adding entries to
    // the tally during the sort.
    return it == tally.end() ? std::uint64_t{0} : it->second;
  };
  std::stable_sort(proposals.begin(), proposals.end(), [&](const Proposal& a, const Proposal& b) {
    const auto ca = count(a);
    const auto cb = count(b);
    if (ca != cb) return ca > cb;
    return a.first > b.first;
  });
  return proposals;
}

namespace {

// proposal_phase asks every agent for an implementation and gives the proposals in the order
// they came; an agent that fails is reported and left out.
std::vector<Proposal> proposal_phase(std::ostream& out, const std::string& goal,
                                     const std::vector<korvo_mas::CoordinationAgent>& agents,
                                     std::uint64_t r) {
  out << "\u2500\u2500\u2500 Epoch " << r << ": proposal phase \u2500\u2500\u2500\n";
  out.flush();
  std::vector<Proposal> proposals;
  for (const auto& agent : agents) {
    // The prompt includes the proposals gathered so far in this round, so the calls must run one
    // after another, and later agents see more than earlier ones.
    auto reply =
        korvo_mas::send_execute_prompt(agent, proposal_prompt(r, goal, proposals), "prop", r);
    if (!reply) {
      out << "  [" << agent.name << "] proposal failed: " << reply.error().text() << "\n";
    } else {
      // The size is printed before the next line moves the reply into the list.
      out << "  [" << agent.name << "] proposed " << reply->size() << " bytes\n";
      proposals.emplace_back(agent.name, std::move(*reply));
    }
    out.flush();
  }
  return proposals;
}

// endorsement_phase asks every agent which proposal is best, records each vote in the run and
// gives the recognised choices.
std::vector<std::string> endorsement_phase(std::ostream& out, DevelopmentRun& run,
                                           const std::string& goal,
                                           const std::vector<korvo_mas::CoordinationAgent>& agents,
                                           const std::vector<Proposal>& proposals, std::uint64_t r,
                                           std::uint64_t open_epoch) {
  out << "\n\u2500\u2500\u2500 Epoch " << r << ": endorsement phase \u2500\u2500\u2500\n";
  out.flush();
  // Built once, so all agents judge the same list. Agents whose own proposal failed are asked as
  // well, and an agent may name itself.
  const std::string prompt = review_prompt(r, goal, proposals);
  std::vector<std::string> endorsed;
  for (const auto& agent : agents) {
    auto reply = korvo_mas::send_execute_prompt(agent, prompt, "vote", r);
    if (!reply) {
      out << "  [" << agent.name << "] vote failed: " << reply.error().text() << "\n";
      out.flush();
      // A failed call leaves no trace in the engine or in the ranking; it is not treated as an
      // unrecognised vote.
      continue;
    }
    std::string choice(common::text::trim(*reply));
    const bool recognised = std::any_of(proposals.begin(), proposals.end(),
                                        [&](const Proposal& p) { return p.first == choice; });
    // The choice is free text from an agent, so its control characters are escaped before they
    // reach the console.
    out << "  [" << agent.name << "] endorses '" << common::text::escape_controls(choice) << "'"
        << (recognised ? "" : " (unrecognised \u2014 skipped)") << "\n";
    out.flush();
    // The choice is copied here first, because building the vote message below moves it away.
    if (recognised) endorsed.push_back(choice);
    auto vote = development_message(agent.name, "vote", r, open_epoch, eng::kDevelopmentVoteKind,
                                    std::move(choice));
    // An unrecognised vote is still recorded, marked as such, but it is missing from the returned
    // list and so has no weight in the ranking.
    vote.recognised = recognised;
    record_coordination_message(run, std::move(vote));
  }
  return endorsed;
}

// record_proposals submits the round's proposals, best first, and reports whether the epoch
// closed.
void record_proposals(std::ostream& out, DevelopmentRun& run, const std::vector<Proposal>& ranked,
                      std::uint64_t r, std::uint64_t open_epoch) {
  std::optional<eng::EpochReport> closed;
  for (const auto& [author, text] : ranked) {
    auto outcome = record_coordination_message(
        run,
        development_message(author, "prop", r, open_epoch, eng::kDevelopmentProposalKind, text));
    // Keeps the first report of a closed epoch; the proposals ranked after it are still submitted,
    // and their outcomes do not replace it.
    if (!closed) closed = outcome.finalized();
  }
  if (closed) {
    out << "\n  \U0001F3C6 Finalized at epoch " << closed->epoch << " (" << closed->updated
        << " participants)\n";
  } else {
    out << "\n  (quorum not met \u2014 will retry next round)\n";
  }
  out.flush();
}

}  // namespace

CommandResult run_development_rounds(Console& console, const std::string& goal,
                                     const std::vector<korvo_mas::CoordinationAgent>& agents,
                                     std::uint64_t quorum, std::uint64_t max_rounds,
                                     const std::optional<std::string>& output, bool require_human) {
  // The quorum is capped at the number of agents, as more participants than that can never take
  // part: 3 agents with a quorum of 5 run with 3.
  const std::uint64_t q = std::min<std::uint64_t>(agents.size(), quorum);
  const auto names = collect_agent_names(agents);
  DevelopmentRun run{eng::DevelopmentEngine(std::set<std::string>(names.begin(), names.end()), q),
                     {}};
  auto& out = console.out;
  out << "Starting autonomous coordination: " << agents.size() << " agents, quorum=" << q
      << ", max_rounds=" << max_rounds << "\nGoal: " << goal << "\n\n";
  out.flush();

  // The best proposal of the last round, chosen when no round finalized an epoch.
  std::optional<std::string> best_of_last_round;
  for (std::uint64_t r = 0; r < max_rounds; ++r) {
    // Messages carry the engine's open epoch, which moves only when an epoch is finalized, so
    // a round after one that did not finalize can still close it.
    const std::uint64_t open_epoch = run.engine.epoch();
    const std::vector<Proposal> proposals = proposal_phase(out, goal, agents, r);
    // A round without a single proposal ends the command at once, even if rounds remain. Past this
    // point `ranked` has at least one entry, which the front() call below relies on.
    if (proposals.empty()) {
      return std::unexpected(CommandError{CommandError::NoProposals{r}});
    }
    // Only this round's votes count, in the engine as in the ranking below.
    run.engine.discard_votes();
    const std::vector<std::string> endorsed =
        endorsement_phase(out, run, goal, agents, proposals, r, open_epoch);

    // The votes are in the engine before any proposal, so the epoch closes on the tally of the
    // whole round; proposals go in best first, so when the round has more than the quorum the
    // ones that close the epoch are the most endorsed.
    auto ranked = rank_proposals(proposals, endorsed);
    record_proposals(out, run, ranked, r, open_epoch);
    // The artifact is looked up under the epoch number saved at the start of the round, since the
    // engine's own epoch has moved on once it finalized.
    if (run.engine.artifact(open_epoch))
      return confirm_artifact(console, run.engine, open_epoch, output, require_human);

    out << "\n";
    // True only in the last round, for example r = 2 with max_rounds = 3, so proposals of earlier
    // rounds are never the fallback.
    if (r + 1 >= max_rounds) {
      out << "Max rounds reached \u2014 force-finalizing best artifact.\n";
      best_of_last_round = ranked.front().second;
    }
    out.flush();
  }
  // Reached when no round closed its epoch. With max_rounds of 0 the loop body never runs, and the
  // optional is passed on empty.
  return confirm_artifact(console, best_of_last_round, run.engine.counters(), output,
                          require_human);
}

}  // namespace parlanx::cli::coordinate
