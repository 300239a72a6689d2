#pragma once
// Adapters as the directory describes them: searching the directory through its command-line
// client `qdxctl`, reading the fetched records, and resolving a target a user typed (a name or a
// DID) to one member, locally first and then in the directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "korvo_a2a/locator.h"
#include "korvo_a2a/route.h"
#include "korvo_directory/error.h"
#include "platform/process.h"

namespace parlanx::korvo_directory {

/// One adapter as the directory (or the local registry) describes it.
struct MemberRecord {
  std::string name;  // "(unnamed)" when the directory record gives none
  std::string did;
  std::optional<std::string> kova_endpoint;  // host:port of its fabric node; may be empty
  std::optional<std::string> a2a_url;
  std::optional<korvo_a2a::A2aBinding> a2a_binding;  // present with a2a_url

  friend bool operator==(const MemberRecord&, const MemberRecord&) = default;
};

/// What one directory search needs. The token is a secret: it reaches only the client's
/// environment, never a log or an error text.
struct DirectorySettings {
  std::string server;
  std::optional<std::string> github_token;
  std::uint32_t limit = 20;
};

/// The skill that `list` searches the directory for.
inline constexpr std::string_view kCoordinationSkill = "agent_orchestration/agent_coordination";

/// qdxctl_program is the directory client to run: $KORVO_QDXCTL_BINARY when it is set and valid
/// UTF-8 (unchanged, even when empty), else "qdxctl" from the PATH. Read anew on every call.
std::string qdxctl_program();

/// run_qdxctl runs the directory client once with `args`: no standard input, both outputs
/// captured, our environment plus DIRECTORY_CLIENT_AUTH_MODE=github and the token as
/// DIRECTORY_CLIENT_GITHUB_TOKEN when a token is given.
platform::PlatformResult<platform::Output> run_qdxctl(
    std::vector<std::string> args, const std::optional<std::string>& github_token);

/// search_directory runs `qdxctl search <option> <value>` and fetches every record it names
/// with `qdxctl pull`, in the order the search printed them. A record that cannot be fetched or
/// read is reported on standard error ("[member_source] ...") and left out; only a search that
/// cannot start or exits non-zero fails.
std::expected<std::vector<MemberRecord>, DirectoryError> search_directory(
    std::string_view option, std::string_view value, const DirectorySettings& settings);

/// list_directory_adapters searches by skill ("--skill").
std::expected<std::vector<MemberRecord>, DirectoryError> list_directory_adapters(
    std::string_view skill, const DirectorySettings& settings);

/// member_from_directory_record reads one fetched record: the DID from the first element of
/// `authors`, the card from the first "integration/a2a" module. nullopt when either is missing.
std::optional<MemberRecord> member_from_directory_record(const nlohmann::json& record);

/// card_kova_endpoint gives the node of the first "kova://" interface of a card's
/// `supportedInterfaces` (the text up to the first '/'); nullopt when there is none.
std::optional<std::string> card_kova_endpoint(const nlohmann::json& interfaces);

/// An official A2A address found in a card.
struct CardLocator {
  korvo_a2a::A2aBinding binding = korvo_a2a::A2aBinding::Grpc;
  std::string url;
  friend bool operator==(const CardLocator&, const CardLocator&) = default;
};

/// card_a2a_locator gives the first interface that names an official binding (or, without a
/// binding, an http(s) URL, read as gRPC); nullopt when none does.
std::optional<CardLocator> card_a2a_locator(const nlohmann::json& interfaces);

/// format_member_did recognises a DID in a target text (trimmed; a doubled "did:did:" prefix
/// is collapsed once); nullopt when the text is not a DID.
std::optional<std::string> format_member_did(std::string_view text);

/// member_name_matches tells whether `target` (trimmed) names the agent `name`: the name
/// itself, its fabric name "vexmar/korvo/{name}-a2a", or "{name}-a2a". Case-sensitive.
bool member_name_matches(std::string_view name, std::string_view target);

/// resolve_member finds the one adapter `target` names: a single live local adapter in the
/// registry directory `registry` first; an ambiguous local name is final; otherwise a DID target
/// is searched in the directory by author.
std::expected<MemberRecord, DirectoryError> resolve_member(std::string_view target,
                                                           const std::filesystem::path& registry,
                                                           const DirectorySettings& settings);

/// Where a caller says to reach a target instead of where its record says.
struct LocatorOverride {
  std::optional<korvo_a2a::A2aLocator> locator;
  /// The binding of the member's own A2A URL; used only without a locator.
  std::optional<korvo_a2a::A2aBinding> binding;
};

/// A target resolved for dialling: its member and the route a task takes to it.
struct ResolvedTarget {
  MemberRecord member;
  korvo_a2a::TaskRoute route;
};

/// resolve_target resolves `target` (resolve_member) and applies `override`
/// (override_target): the one call that says whom a task goes to and where.
std::expected<ResolvedTarget, DirectoryError> resolve_target(std::string_view target,
                                                             const std::filesystem::path& registry,
                                                             const DirectorySettings& settings,
                                                             const LocatorOverride& override,
                                                             std::string_view own_node);

/// override_target applies `override` to a resolution already made. A locator replaces the
/// member's address (set_member_locator); a binding alone rebinds its A2A URL. A locator says
/// where to reach a member, never who it is: an unresolved target goes on with it only when
/// the target is a DID (a member named by that DID); otherwise the resolution's error stays.
/// The route is the one the member's primary locator gives (korvo_a2a::route_to), or, for a
/// member with no address, the fabric through the caller's `own_node`.
std::expected<ResolvedTarget, DirectoryError> override_target(
    std::string_view target, std::expected<MemberRecord, DirectoryError> resolved,
    const LocatorOverride& override, std::string_view own_node);

/// set_member_locator gives `member` the address of `locator`: an official binding sets the A2A
/// URL and binding; the fabric binding sets the node endpoint and drops the A2A URL.
void set_member_locator(MemberRecord& member, const korvo_a2a::A2aLocator& locator);

/// member_primary_locator is the one locator a client dials: the official A2A URL when there is
/// one, else the fabric endpoint.
std::optional<korvo_a2a::A2aLocator> member_primary_locator(const MemberRecord& member);

/// member_locators lists the fabric locator first, then the A2A URL, for display.
std::vector<korvo_a2a::A2aLocator> member_locators(const MemberRecord& member);

/// make_member_locator builds the canonical locator of an address for a binding.
korvo_a2a::A2aLocator make_member_locator(korvo_a2a::A2aBinding binding, std::string_view address);

}  // namespace parlanx::korvo_directory
