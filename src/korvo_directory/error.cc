/*
 * Gives the directory errors their user-facing wording and their list of underlying causes. Both
 * error types hold a variant `kind`: text() visits it to build one message, and cause_chain()
 * passes the stored cause, if there is one, to common::chain_of. Where a kind carries a cause,
 * text() already includes the cause's own text.
 */
#include "korvo_directory/error.h"

#include "common/error.h"

namespace parlanx::korvo_directory {

DirectoryError::DirectoryError(const DirectoryError&) = default;
// noexcept lets containers such as std::vector move these errors when they grow instead of copying
// them.
DirectoryError::DirectoryError(DirectoryError&&) noexcept = default;
DirectoryError& DirectoryError::operator=(const DirectoryError&) = default;
DirectoryError& DirectoryError::operator=(DirectoryError&&) noexcept = default;
DirectoryError::~DirectoryError() = default;

std::string DirectoryError::text() const {
  // std::visit needs an overload for each alternative of `kind`, so a new kind without wording
  // here does not compile.
  struct Visitor {
    std::string operator()(const UnsafeName& e) const {
      return "unsafe agent name '" + e.name + "'";
    }
    std::string operator()(const IncompleteRecord&) const {
      return "local adapter record needs a DID and kova_endpoint or a2a_url";
    }
    std::string operator()(const CreateRegistry& e) const {
      return "create local adapter registry " + e.dir + ": " + e.cause.text();
    }
    std::string operator()(const SerializeRecord& e) const {
      return "serialize local adapter record: " + e.detail;
    }
    std::string operator()(const WriteLease& e) const {
      return "write local adapter lease " + e.path + ": " + e.cause.text();
    }
    std::string operator()(const ReadRegistry& e) const {
      return "read local adapter registry " + e.dir + ": " + e.cause.text();
    }
    std::string operator()(const NoLiveMatch& e) const {
      return "no live parlanx adapter matching '" + e.query +
             "'. Address the agent by DID (`did:key:\u2026`) after `list --local`, or pass "
             "--a2a-url only as a locator override with --to <did>";
    }
    // With a count of 2 and the query "echo" this starts "ambiguous: 2 live adapters match
    // 'echo'".
    std::string operator()(const Ambiguous& e) const {
      return "ambiguous: " + std::to_string(e.count) + " live adapters match '" + e.query +
             "'. Two agents can share a URL; use the DID as the name";
    }
    std::string operator()(const ClientNotFound&) const { return "qdxctl not found in PATH"; }
    std::string operator()(const SearchFailed& e) const {
      return "qdxctl search failed: " + e.cause.text();
    }
    // The stored text is passed on without a prefix, unlike SearchFailed, so an empty
    // `stderr_text` gives an empty message.
    std::string operator()(const SearchExit& e) const { return e.stderr_text; }
    std::string operator()(const NoLiveAdapterNamed& e) const {
      return "no live adapter named '" + e.target +
             "'. Use the DID from `list --local` (`--to did:key:\u2026`) so a URL change still "
             "finds the same agent";
    }
    std::string operator()(const DidNotFound& e) const {
      return "DID " + e.did +
             " was not found locally or in the Quelldex. Re-register the adapter (new URL, same "
             "DID) or pass --a2a-url";
    }
    std::string operator()(const DidUnknownWithoutDirectory& e) const {
      return "DID " + e.did +
             " is not known here: no live local adapter has it, and no directory client "
             "(qdxctl) is installed to look it up. Start its listener on this machine, install "
             "qdxctl (or name it with KORVO_QDXCTL_BINARY), or pass --a2a-url";
    }
  };
  return std::visit(Visitor{}, kind);
}

std::string DirectoryPublishError::text() const {
  struct Visitor {
    std::string operator()(const NotFound&) const {
      return "qdxctl not found in PATH. Install the directory client and put `qdxctl` on PATH, or "
             "name its path with KORVO_QDXCTL_BINARY.";
    }
    std::string operator()(const Failed& e) const {
      std::string carried = e.message;
      // Message and cause are joined only when both exist: "write temp file" with the cause "disk
      // full" gives "write temp file: disk full", an empty message leaves just the cause, and no
      // cause leaves just the message.
      if (e.cause) carried = carried.empty() ? e.cause->text() : carried + ": " + e.cause->text();
      return "qdxctl publish failed: " + carried;
    }
    std::string operator()(const Serialization& e) const {
      return "UVRA serialization failed: " + e.message;
    }
  };
  return std::visit(Visitor{}, kind);
}

// Only a Failed that holds a cause has a chain. The null test must come first, since get_if gives
// null for the other kinds.
std::vector<std::string> DirectoryPublishError::cause_chain() const {
  const auto* failed = std::get_if<Failed>(&kind);
  if (failed == nullptr || !failed->cause) return {};
  return common::chain_of(*failed->cause);
}

std::vector<std::string> DirectoryError::cause_chain() const {
  return std::visit(
      [](const auto& e) -> std::vector<std::string> {
        // The test is made at compile time for each kind, by field name: a kind with a `cause`
        // member joins in without a change here, while one that keeps its reason under another
        // name, such as SerializeRecord's `detail`, gives an empty list. The lambda's explicit
        // return type is what allows the bare {} below.
        if constexpr (requires { e.cause; }) {
          return common::chain_of(e.cause);
        } else {
          return {};
        }
      },
      kind);
}

}  // namespace parlanx::korvo_directory
