#pragma once
// The errors of the directory component: DirectoryError for the local adapter registry, the
// directory search and member resolution, DirectoryPublishError for publishing a record. A case
// that a system failure caused keeps that failure as its cause.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace parlanx::korvo_directory {

struct DirectoryError {
  /// "unsafe agent name '{name}'"
  struct UnsafeName {
    std::string name;
  };
  /// "local adapter record needs a DID and kova_endpoint or a2a_url"
  struct IncompleteRecord {};
  /// "create local adapter registry {dir}: {cause}"
  struct CreateRegistry {
    std::string dir;
    platform::PlatformError cause;
  };
  /// "serialize local adapter record: {detail}" (the JSON writer's text)
  struct SerializeRecord {
    std::string detail;
  };
  /// "write local adapter lease {path}: {cause}"
  struct WriteLease {
    std::string path;
    platform::PlatformError cause;
  };
  /// "read local adapter registry {dir}: {cause}"
  struct ReadRegistry {
    std::string dir;
    platform::PlatformError cause;
  };
  /// "no live parlanx adapter matching '{query}'. Address the agent by DID ..."
  struct NoLiveMatch {
    std::string query;
  };
  /// "ambiguous: {count} live adapters match '{query}'. Two agents can share a URL; ..."
  struct Ambiguous {
    std::size_t count = 0;
    std::string query;
  };
  /// "qdxctl not found in PATH"
  struct ClientNotFound {};
  /// "qdxctl search failed: {cause}": the search could not start.
  struct SearchFailed {
    platform::PlatformError cause;
  };
  /// The search exited unsuccessfully; the text is its standard error as it was written.
  struct SearchExit {
    std::string stderr_text;
  };
  /// "no live adapter named '{target}'. Use the DID from `list --local` ..."
  struct NoLiveAdapterNamed {
    std::string target;
  };
  /// "DID {did} was not found locally or in the Quelldex. ..."
  struct DidNotFound {
    std::string did;
  };

  using Kind = std::variant<UnsafeName, IncompleteRecord, CreateRegistry, SerializeRecord,
                            WriteLease, ReadRegistry, NoLiveMatch, Ambiguous, ClientNotFound,
                            SearchFailed, SearchExit, NoLiveAdapterNamed, DidNotFound>;
  Kind kind;

  template <class T>
  DirectoryError(T k)  // NOLINT: converting, so `return std::unexpected(DirectoryError::X{})`
      requires std::is_constructible_v<Kind, T> : kind(std::move(k)) {}
  // Copies, moves and destruction are compiled once, in error.cc: inline, every file that
  // handles a DirectoryError would instantiate them across all of Kind's cases.
  DirectoryError(const DirectoryError&);
  DirectoryError(DirectoryError&&) noexcept;
  DirectoryError& operator=(const DirectoryError&);
  DirectoryError& operator=(DirectoryError&&) noexcept;
  ~DirectoryError();

  /// is_ambiguous: several live adapters match, which no later source of records settles.
  bool is_ambiguous() const { return std::holds_alternative<Ambiguous>(kind); }
  /// text is the display text of the case.
  std::string text() const;
  /// cause_chain is the system failure a case keeps, if any.
  std::vector<std::string> cause_chain() const;
};

template <class T>
using DirectoryResult = std::expected<T, DirectoryError>;

/// Why a publication to the directory failed. Callers skip publication on NotFound and fail on
/// the others.
struct DirectoryPublishError {
  /// The client program does not exist.
  struct NotFound {};
  /// Writing the temporary file, starting the client or the push itself failed. The carried
  /// text is `message`; with a `cause`, `message`, ": " and the cause's text, or the cause's text
  /// alone when `message` is empty.
  struct Failed {
    std::string message;
    std::optional<platform::PlatformError> cause;
  };
  /// The record could not be written as JSON.
  struct Serialization {
    std::string message;
  };

  std::variant<NotFound, Failed, Serialization> kind;

  /// text is "qdxctl not found in PATH. {hint}", "qdxctl publish failed: {}" or
  /// "UVRA serialization failed: {}".
  std::string text() const;
  /// cause_chain is the system failure a Failed case keeps, if any.
  std::vector<std::string> cause_chain() const;
  bool is_not_found() const { return std::holds_alternative<NotFound>(kind); }
};

}  // namespace parlanx::korvo_directory
