/*
 * Turns a CommandError into its display text and its list of causes, each by visiting the active
 * case in `kind`. TextOf has an overload for each case with wording of its own and a generic one
 * for cases that only carry a lower error; cause_chain makes the same split through kPassedOn. The
 * two must stay in step: a new pass-through case belongs in kPassedOn, and a new case without a
 * `cause` needs its own overload in TextOf.
 */
#include "cli/commands/error.h"

#include "common/text.h"

namespace parlanx::cli {

CommandError::CommandError(const CommandError&) = default;
CommandError::CommandError(CommandError&&) noexcept = default;
CommandError& CommandError::operator=(const CommandError&) = default;
CommandError& CommandError::operator=(CommandError&&) noexcept = default;
CommandError::~CommandError() = default;

namespace {

// The cases that pass a lower error on unchanged.
template <class K>
constexpr bool kPassedOn =
    std::is_same_v<K, CommandError::Adapter> || std::is_same_v<K, CommandError::Directory> ||
    std::is_same_v<K, CommandError::Locator> || std::is_same_v<K, CommandError::Task> ||
    std::is_same_v<K, CommandError::Io> || std::is_same_v<K, CommandError::Packet> ||
    std::is_same_v<K, CommandError::Coordination> || std::is_same_v<K, CommandError::Register>;

// An error type that offers no cause chain yields an empty list. The test is made at compile time,
// so such a type need not have a cause_chain() at all.
std::vector<std::string> causes_of(const auto& error) {
  if constexpr (common::HasCauseChain<std::decay_t<decltype(error)>>) {
    return error.cause_chain();
  } else {
    return {};
  }
}

// The display texts, one per case.
struct TextOf {
  std::string operator()(const CommandError::Spawn& e) const {
    return "failed to spawn " + e.name + ": " + e.cause.text();
  }
  std::string operator()(const CommandError::LocalDiscovery& e) const {
    return "local discovery failed: " + e.cause.text();
  }
  // The search error's text is escaped, so a control character in it is shown visibly and does not
  // act on the terminal.
  std::string operator()(const CommandError::DirectorySearch& e) const {
    return "QDX search failed: " + common::text::escape_controls(e.cause.text());
  }
  std::string operator()(const CommandError::LocatorWithoutMember& e) const {
    return e.cause.text() +
           ". --a2a-url is a locator, not a name. Pass --to did:key:\u2026 (the DID stays "
           "valid when the URL changes)";
  }
  std::string operator()(const CommandError::ReadDispatches& e) const {
    return "failed to read dispatches: " + e.cause.text();
  }
  std::string operator()(const CommandError::WriteReport& e) const {
    return "failed to write report to " + e.path + ": " + e.cause.text();
  }
  std::string operator()(const CommandError::InjectIntoSelf& e) const {
    return "cannot A2A-inject into self (" + e.name + "); destination must be another peer";
  }
  std::string operator()(const CommandError::NoHandoffResponse&) const {
    return "handoff dispatch produced no response";
  }
  std::string operator()(const CommandError::UnknownAgentSpec& e) const {
    return "unknown agent spec '" + e.spec +
           "'. Supported: a profile id (claude-code[:/path], \u2026), generic-stdio:<command>, "
           "kova:<agent-id>[@ <host:port>]";
  }
  std::string operator()(const CommandError::DuplicateAgentName& e) const {
    return "duplicate agent name '" + e.name +
           "': each agent of a run must have its own name (two agents of one profile need "
           "distinct specs)";
  }
  std::string operator()(const CommandError::NoAgents&) const {
    return "no agents specified \u2014 use --agents claude-code,cursor-agent,copilot,codex or "
           "--agents generic-stdio:<cmd>";
  }
  // With failed = 6 and calls = 6 this reads "every agent call failed (6 of 6 announcements);
  // ...".
  std::string operator()(const CommandError::AllAnnouncementsFailed& e) const {
    return "every agent call failed (" + std::to_string(e.failed) + " of " +
           std::to_string(e.calls) +
           " announcements); CONVERGE ran on the engine's own values only";
  }
  std::string operator()(const CommandError::UnmappedClass&) const {
    return "ASSEMBLY inferred an unmapped class; CONVERGE will not start";
  }
  std::string operator()(const CommandError::NotConvergePattern& e) const {
    return "CONVERGE runs only the preference, cascade and resource patterns, not " +
           std::string(korvo_mas::pattern_name(e.pattern));
  }
  std::string operator()(const CommandError::NoProposals& e) const {
    return "all agents failed to propose at epoch " + std::to_string(e.epoch);
  }
  // Overload resolution prefers the exact non-template overloads above, so only the kPassedOn
  // cases land here. A case with no `cause` and no overload of its own stops the build at this
  // line.
  std::string operator()(const auto& passed_on) const { return passed_on.cause.text(); }
};

}  // namespace

std::string CommandError::text() const {
  return std::visit(TextOf{}, kind);
}

std::vector<std::string> CommandError::cause_chain() const {
  return std::visit(
      [](const auto& e) -> std::vector<std::string> {
        using K = std::decay_t<decltype(e)>;
        // The text of a passed-on case already is its cause's text, so only what lies below that
        // cause is listed. If error A was caused by B, Task{A} gives B, while ReadDispatches{A}
        // gives A and then B.
        if constexpr (kPassedOn<K>) {
          return causes_of(e.cause);
        } else if constexpr (requires { e.cause; }) {
          // Here the text has a phrase of its own, so the wrapped error itself is the first link.
          return common::chain_of(e.cause);
        } else {
          // The command's own failures wrap nothing; the explicit return type lets this branch
          // agree with the others, as std::visit requires.
          return {};
        }
      },
      kind);
}

}  // namespace parlanx::cli
