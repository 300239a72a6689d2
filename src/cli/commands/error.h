#pragma once
// CommandError: why a command failed. The entry prints its text after "error: " and exits with
// status 1; the text is complete in itself (a context phrase, ": ", then the cause's text), and
// the wrapped error is kept as the cause.
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/error.h"
#include "cli/commands/register/error.h"
#include "common/error.h"
#include "common/json/error.h"
#include "korvo_a2a/locator.h"
#include "korvo_a2a/task/error.h"
#include "korvo_directory/error.h"
#include "korvo_mas/pattern.h"
#include "platform/error.h"

namespace parlanx::cli {

struct CommandError {
  // ---- a lower error passed on unchanged: its text, and its own causes ----
  /// An adapter failed (building it from a profile, a snapshot, an injection).
  struct Adapter {
    adapters::AdapterError cause;
  };
  /// Member resolution or the local registry failed.
  struct Directory {
    korvo_directory::DirectoryError cause;
  };
  /// The `--a2a-url` locator was refused.
  struct Locator {
    korvo_a2a::LocatorError cause;
  };
  /// A live A2A task failed.
  struct Task {
    korvo_a2a::task::LiveTaskError cause;
  };
  /// A file could not be read or written (a context packet, an artifact).
  struct Io {
    platform::PlatformError cause;
  };
  /// A saved context packet could not be read.
  struct Packet {
    common::json::JsonError cause;
  };
  /// A coordination engine refused its instance for these agents.
  struct Coordination {
    common::MessageError cause;
  };
  /// The register command could not load its adapter, serve its listeners or publish its record.
  struct Register {
    RegisterError cause;
  };

  // ---- a context phrase before a kept cause ----
  /// "failed to spawn {name}: {cause}"
  struct Spawn {
    std::string name;
    adapters::AdapterError cause;
  };
  /// "local discovery failed: {cause}"
  struct LocalDiscovery {
    korvo_directory::DirectoryError cause;
  };
  /// "QDX search failed: {cause}"
  struct DirectorySearch {
    korvo_directory::DirectoryError cause;
  };
  /// "{cause}. --a2a-url is a locator, not a name. Pass --to did:key:… (the DID stays valid when
  /// the URL changes)": a URL was given for a target that resolved to no member.
  struct LocatorWithoutMember {
    korvo_directory::DirectoryError cause;
  };
  /// "failed to read dispatches: {cause}"
  struct ReadDispatches {
    korvo_a2a::task::LiveTaskError cause;
  };
  /// "failed to write report to {path}: {cause}"
  struct WriteReport {
    std::string path;
    platform::PlatformError cause;
  };

  // ---- the commands' own ----
  /// "cannot A2A-inject into self ({name}); destination must be another peer"
  struct InjectIntoSelf {
    std::string name;
  };
  /// "handoff dispatch produced no response"
  struct NoHandoffResponse {};
  /// "unknown agent spec '{spec}'. Supported: ..."
  struct UnknownAgentSpec {
    std::string spec;
  };
  /// "duplicate agent name '{name}': each agent of a run must have its own name ..."
  struct DuplicateAgentName {
    std::string name;
  };
  /// "no agents specified — use --agents ..."
  struct NoAgents {};
  /// "every agent call failed ({failed} of {calls} announcements); CONVERGE ran on the engine's
  /// own values only"
  struct AllAnnouncementsFailed {
    std::uint64_t failed = 0;
    std::uint64_t calls = 0;
  };
  /// "ASSEMBLY inferred an unmapped class; CONVERGE will not start"
  struct UnmappedClass {};
  /// "CONVERGE runs only the preference, cascade and resource patterns, not {pattern}"
  struct NotConvergePattern {
    korvo_mas::CoordinationPattern pattern;
  };
  /// "all agents failed to propose at epoch {epoch}"
  struct NoProposals {
    std::uint64_t epoch = 0;
  };

  using Kind = std::variant<Adapter, Directory, Locator, Task, Io, Packet, Coordination, Register,
                            Spawn, LocalDiscovery, DirectorySearch, LocatorWithoutMember,
                            ReadDispatches, WriteReport, InjectIntoSelf, NoHandoffResponse,
                            UnknownAgentSpec, DuplicateAgentName, NoAgents, AllAnnouncementsFailed,
                            UnmappedClass, NotConvergePattern, NoProposals>;
  Kind kind;

  template <class T>
  CommandError(T k)  // NOLINT: converting, so `return std::unexpected(CommandError::X{})`
      requires std::is_constructible_v<Kind, T> : kind(std::move(k)) {}
  // Copies, moves and destruction are compiled once, in error.cc: inline, every file that
  // handles a CommandError would instantiate them across all of Kind's cases.
  CommandError(const CommandError&);
  CommandError(CommandError&&) noexcept;
  CommandError& operator=(const CommandError&);
  CommandError& operator=(CommandError&&) noexcept;
  ~CommandError();

  /// text is the display text, the message the entry prints.
  std::string text() const;
  /// cause_chain is the wrapped error of a context-phrase case with its causes, or the causes
  /// of an error passed on unchanged.
  std::vector<std::string> cause_chain() const;
};

template <class T>
using CommandResultOf = std::expected<T, CommandError>;

}  // namespace parlanx::cli
