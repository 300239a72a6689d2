/*
 * Turns a target text, a DID or an adapter name, into a member record and a route for tasks.
 * resolve_member asks the registry of live adapters first and goes on to the directory only for a
 * DID. The directory is reached by running the external qdxctl client: one search prints record
 * identifiers, then a pull per identifier fetches JSON that member_from_directory_record reduces
 * to DID, name and addresses. override_target lays the caller's locator or binding over that
 * result before the route is chosen. Nothing is cached between calls.
 */
#include "korvo_directory/member_source.h"

#include <cstdio>

#include "common/json/document.h"
#include "common/json/nlohmann.h"
#include "common/json/read.h"
#include "common/text.h"
#include "korvo_directory/local_registry.h"
#include "platform/env.h"
#include "platform/process.h"

namespace parlanx::korvo_directory {

namespace text = common::text;
using korvo_a2a::A2aBinding;
using korvo_a2a::A2aLocator;

namespace {

constexpr std::string_view kKovaScheme = "kova://";
constexpr std::string_view kA2aModule = "integration/a2a";

// Problems with single records go to standard error, one line each (control characters of
// record ids and of the client's output escaped); they never fail a search.
void report(const std::string& line) {
  // The line end is appended after escaping, so it stays the one real line break even when the
  // client's error text spans several lines.
  std::string out = "[member_source] " + text::escape_controls(line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Fetches one record; a failure gives the text reported after the identifier.
std::expected<nlohmann::json, std::string> pull_record(const std::string& cid,
                                                       const DirectorySettings& settings) {
  // An identifier comes from the directory's answer; one that the client could read as an
  // option would change what it does, so it is never passed on.
  if (cid.starts_with('-')) return std::unexpected("record identifier begins with \"-\"");
  auto out = run_qdxctl({"pull", cid, "--server-addr", settings.server, "--output", "json"},
                        settings.github_token);
  if (!out) {
    if (out.error().is_program_not_found()) return std::unexpected("qdxctl not found in PATH");
    return std::unexpected("qdxctl pull failed: " + out.error().text());
  }
  // Here the client ran but exited with a failure. Its standard error becomes the reported text,
  // decoded lossily because a program's output need not be valid UTF-8.
  if (!out->status.success()) return std::unexpected(text::from_utf8_lossy(out->stderr_data));
  auto value = common::json::parse(out->stdout_data);
  if (!value) return std::unexpected("parse pulled record: " + value.error().text());
  return common::json::to_nlohmann(*value);
}

// Gives a pointer into `object`, valid only while that JSON value lives unchanged, or null when
// `object` is not an object or lacks the key. A key holding JSON null still gives a pointer, so
// callers check the type before they read the value.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The null and type checks must come first: get_ref throws when the value is not a string.
bool is_string_starting(const nlohmann::json* v, std::string_view prefix) {
  return v && v->is_string() && v->get_ref<const std::string&>().starts_with(prefix);
}

}  // namespace

platform::PlatformResult<platform::Output> run_qdxctl(
    std::vector<std::string> args, const std::optional<std::string>& github_token) {
  platform::Command cmd(qdxctl_program(), std::move(args));
  cmd.stdin_mode = platform::StdinMode::Null;
  // The token goes through the environment rather than `args`, because command lines can commonly
  // be read in a process listing. Both variables are set together, and without a token neither is
  // set here.
  if (github_token) {
    cmd.set_env("DIRECTORY_CLIENT_AUTH_MODE", "github");
    cmd.set_env("DIRECTORY_CLIENT_GITHUB_TOKEN", *github_token);
  }
  return platform::run(cmd);
}

// The environment is read on every call, so a changed setting takes effect with the next client
// run.
std::string qdxctl_program() {
  if (auto configured = platform::get_env_text("KORVO_QDXCTL_BINARY")) return *configured;
  return "qdxctl";
}

// Only a failure of the search itself is returned as an error. A record that cannot be pulled or
// used is reported and left out, so the result can hold fewer members than `settings.limit`, or
// none, and still be a success.
std::expected<std::vector<MemberRecord>, DirectoryError> search_directory(
    std::string_view option, std::string_view value, const DirectorySettings& settings) {
  auto out = run_qdxctl(
      {"search", std::string(option), std::string(value), "--limit", std::to_string(settings.limit),
       "--server-addr", settings.server, "--output", "jsonl"},
      settings.github_token);
  if (!out) {
    // A missing client gets its own case so that resolve_member can tell it from a client that was
    // found but could not be run.
    if (out.error().is_program_not_found())
      return std::unexpected(DirectoryError{DirectoryError::ClientNotFound{}});
    return std::unexpected(DirectoryError{DirectoryError::SearchFailed{out.error()}});
  }
  if (!out->status.success()) {
    return std::unexpected(
        DirectoryError{DirectoryError::SearchExit{text::from_utf8_lossy(out->stderr_data)}});
  }

  // Each line holding one JSON string is a record identifier; anything else is passed over.
  std::vector<std::string> cids;
  std::string listing = text::from_utf8_lossy(out->stdout_data);
  for (std::string_view line : text::split_lines(listing)) {
    line = text::trim(line);
    if (line.empty()) continue;
    auto cid = common::json::from_text<std::string>(line);
    if (cid) cids.push_back(*std::move(cid));
  }

  std::vector<MemberRecord> members;
  // Pulls run one after another, each in its own client process, so a search that lists 20
  // identifiers costs 21 runs. Members keep the order of the listing, and an identifier listed
  // twice is pulled twice.
  for (const auto& cid : cids) {
    auto record = pull_record(cid, settings);
    if (!record) {
      report("failed to pull " + cid + ": " + record.error());
      continue;
    }
    auto m = member_from_directory_record(*record);
    if (!m) {
      report(cid + ": no DID (authors) or integration/a2a card \u2014 skipped");
      continue;
    }
    members.push_back(*std::move(m));
  }
  return members;
}

std::expected<std::vector<MemberRecord>, DirectoryError> list_directory_adapters(
    std::string_view skill, const DirectorySettings& settings) {
  return search_directory("--skill", skill, settings);
}

// Needs a string as the first author, which becomes the DID, and a card in the A2A module; without
// either the record gives no member. A card with no usable interface still gives a member, only
// without addresses.
std::optional<MemberRecord> member_from_directory_record(const nlohmann::json& record) {
  const auto* authors = member(record, "authors");
  if (!authors || !authors->is_array() || authors->empty() || !(*authors)[0].is_string())
    return std::nullopt;
  const auto* modules = member(record, "modules");
  if (!modules || !modules->is_array()) return std::nullopt;
  const nlohmann::json* card = nullptr;
  for (const auto& module : *modules) {
    const auto* name = member(module, "name");
    if (!name || !name->is_string() || name->get_ref<const std::string&>() != kA2aModule) continue;
    // Only the first module of that name counts, even when it carries no card.
    const auto* data = member(module, "data");
    card = data ? member(*data, "card_data") : nullptr;
    if (!card) return std::nullopt;
    break;
  }
  if (!card) return std::nullopt;

  MemberRecord m;
  m.did = (*authors)[0].get<std::string>();
  const auto* name = member(*card, "name");
  // A missing or non-string name does not drop the record, since the DID is what identifies the
  // member.
  m.name = name && name->is_string() ? name->get<std::string>() : "(unnamed)";
  const auto* interfaces = member(*card, "supportedInterfaces");
  // `list` may refer to `none`, so `none` must be a named variable that lives as long as `list`.
  nlohmann::json none = nlohmann::json::array();
  const auto& list = interfaces && interfaces->is_array() ? *interfaces : none;
  m.kova_endpoint = card_kova_endpoint(list);
  if (auto loc = card_a2a_locator(list)) {
    m.a2a_url = std::move(loc->url);
    m.a2a_binding = loc->binding;
  }
  return m;
}

std::optional<std::string> card_kova_endpoint(const nlohmann::json& interfaces) {
  if (!interfaces.is_array()) return std::nullopt;
  for (const auto& iface : interfaces) {
    const auto* url = member(iface, "url");
    if (!is_string_starting(url, kKovaScheme)) continue;
    std::string_view rest = url->get_ref<const std::string&>();
    rest.remove_prefix(kKovaScheme.size());
    return std::string(rest.substr(0, rest.find('/')));
  }
  return std::nullopt;
}

// Gives the first interface that is not on the fabric and whose binding is usable. A named binding
// must parse and must not be Kova; otherwise the loop tries the next interface. With no binding
// named, gRPC is assumed, but only for an http or https URL: a bare "host:80" is passed over.
std::optional<CardLocator> card_a2a_locator(const nlohmann::json& interfaces) {
  if (!interfaces.is_array()) return std::nullopt;
  for (const auto& iface : interfaces) {
    const auto* url = member(iface, "url");
    if (!url || !url->is_string() || is_string_starting(url, kKovaScheme)) continue;
    const std::string& u = url->get_ref<const std::string&>();
    const auto* pb = member(iface, "protocolBinding");
    A2aBinding binding = A2aBinding::Grpc;
    if (pb && pb->is_string() && !pb->get_ref<const std::string&>().empty()) {
      auto parsed = korvo_a2a::parse_a2a_binding(pb->get_ref<const std::string&>());
      if (!parsed || *parsed == A2aBinding::Kova) continue;
      binding = *parsed;
    } else if (!u.starts_with("http://") && !u.starts_with("https://")) {
      continue;
    }
    return CardLocator{binding, u.find("://") != std::string::npos ? u : "http://" + u};
  }
  return std::nullopt;
}

// Trims the input and tells a DID from a name. "did:key:z6" is returned as it is and the doubled
// "did:did:key:z6" becomes "did:key:z6". "did:key" has no second colon and "did::x" has an empty
// method, so both give nothing and callers treat them as names.
std::optional<std::string> format_member_did(std::string_view input) {
  std::string_view t = text::trim(input);
  constexpr std::string_view kDoubled = "did:did:";
  if (t.size() > 7 && t.starts_with(kDoubled)) {
    // The bare doubled prefix has nothing behind it; without this check it would come out as
    // "did:".
    if (t.size() == kDoubled.size()) return std::nullopt;
    return "did:" + std::string(t.substr(kDoubled.size()));
  }
  if (t.starts_with("did:") && t.size() > 4 && t[4] != ':' &&
      t.find(':', 4) != std::string_view::npos)
    return std::string(t);
  return std::nullopt;
}

// For an adapter named "bob" the target may be "bob", "bob-a2a" or the latter behind the fixed
// path prefix. Only the target is trimmed, and case matters.
bool member_name_matches(std::string_view name, std::string_view target) {
  std::string_view t = text::trim(target);
  if (t == name) return true;
  std::string short_name = std::string(name) + "-a2a";
  return t == short_name || t == "vexmar/korvo/" + short_name;
}

std::expected<MemberRecord, DirectoryError> resolve_member(std::string_view target,
                                                           const std::filesystem::path& registry,
                                                           const DirectorySettings& settings) {
  // The registry comes first, so a target that names exactly one live adapter is resolved without
  // starting the client.
  auto local = find_live_adapter(registry, target);
  if (local) return local->to_member_record();
  // Several live adapters that match are final; any other registry failure lets the search go
  // on in the directory.
  if (local.error().is_ambiguous()) return std::unexpected(std::move(local.error()));
  // A name is looked up only among live adapters; the directory search needs a DID.
  auto did = format_member_did(target);
  if (!did) {
    return std::unexpected(DirectoryError{DirectoryError::NoLiveAdapterNamed{std::string(target)}});
  }
  auto found = search_directory("--author", *did, settings);
  // Without a directory client the DID is simply unknown here: that is what the user learns.
  if (!found && std::holds_alternative<DirectoryError::ClientNotFound>(found.error().kind))
    return std::unexpected(DirectoryError{DirectoryError::DidUnknownWithoutDirectory{*did}});
  if (!found) return std::unexpected(std::move(found.error()));
  // The search result is not taken on faith: the DID must be equal. When several records carry it,
  // the first in listing order wins.
  for (auto& m : *found)
    if (m.did == *did) return std::move(m);
  return std::unexpected(DirectoryError{DirectoryError::DidNotFound{*did}});
}

A2aLocator make_member_locator(A2aBinding binding, std::string_view address) {
  if (binding == A2aBinding::Kova)
    return A2aLocator{korvo_a2a::format_kova_locator(address), binding};
  return A2aLocator{korvo_a2a::format_http_locator(address), binding};
}

namespace {
std::optional<A2aLocator> url_locator(const MemberRecord& m) {
  if (!m.a2a_url) return std::nullopt;
  std::string_view url = text::trim(*m.a2a_url);
  A2aBinding binding = m.a2a_binding.value_or(A2aBinding::Grpc);
  // A URL stored with the Kova binding gives no URL locator, which lets member_primary_locator
  // fall back to the fabric endpoint.
  if (url.empty() || binding == A2aBinding::Kova) return std::nullopt;
  return make_member_locator(binding, url);
}
std::optional<A2aLocator> kova_locator(const MemberRecord& m) {
  if (!m.kova_endpoint) return std::nullopt;
  std::string_view endpoint = text::trim(*m.kova_endpoint);
  if (endpoint.empty()) return std::nullopt;
  return make_member_locator(A2aBinding::Kova, endpoint);
}
}  // namespace

// The URL wins over the fabric endpoint when a member has both, the reverse of the order in
// member_locators.
std::optional<A2aLocator> member_primary_locator(const MemberRecord& member) {
  if (auto url = url_locator(member)) return url;
  return kova_locator(member);
}

// A fabric locator must clear the URL, because member_primary_locator would otherwise still prefer
// it. A URL locator can leave the fabric endpoint in place, since the URL wins anyway.
void set_member_locator(MemberRecord& member, const A2aLocator& locator) {
  if (locator.binding == A2aBinding::Kova) {
    member.kova_endpoint = locator.kova_node_endpoint();
    member.a2a_url.reset();
    member.a2a_binding.reset();
  } else {
    member.a2a_url = locator.text;
    member.a2a_binding = locator.binding;
  }
}

// Takes the outcome of the lookup, failure included, and applies the override. When both a locator
// and a binding are given, the locator decides and the binding is ignored.
std::expected<ResolvedTarget, DirectoryError> override_target(
    std::string_view target, std::expected<MemberRecord, DirectoryError> resolved,
    const LocatorOverride& override, std::string_view own_node) {
  MemberRecord member;
  if (resolved) {
    member = std::move(*resolved);
    if (override.locator) {
      set_member_locator(member, *override.locator);
    } else if (override.binding) {
      // Only the binding changes and the addresses stay. Choosing Kova for a member with both
      // addresses thus moves the route from its URL to its fabric endpoint.
      member.a2a_binding = override.binding;
    }
  } else {
    // A failed lookup can be made good only when the target is a DID and the caller supplies a
    // locator. This covers an ambiguous match too, as the explicit address settles which adapter
    // is meant. The DID then also serves as the name; in other cases the lookup's own error is
    // returned.
    auto did = override.locator ? format_member_did(target) : std::nullopt;
    if (!did) return std::unexpected(std::move(resolved.error()));
    member.name = *did;
    member.did = *did;
    set_member_locator(member, *override.locator);
  }
  auto locator = member_primary_locator(member);
  // A member without a usable address is routed over the fabric through `own_node`, under the
  // fabric name made from its own name. The route is built before `member` is moved into the
  // result because it reads the name.
  korvo_a2a::TaskRoute route =
      locator ? korvo_a2a::route_to(*locator, member.name)
              : korvo_a2a::TaskRoute(korvo_a2a::FabricRoute{
                    std::string(own_node), korvo_a2a::agent_fabric_name(member.name)});
  return ResolvedTarget{std::move(member), std::move(route)};
}

// The lookup runs even when the override carries a locator, so a known member keeps its recorded
// name and DID.
std::expected<ResolvedTarget, DirectoryError> resolve_target(std::string_view target,
                                                             const std::filesystem::path& registry,
                                                             const DirectorySettings& settings,
                                                             const LocatorOverride& override,
                                                             std::string_view own_node) {
  return override_target(target, resolve_member(target, registry, settings), override, own_node);
}

// Lists the usable addresses with the fabric endpoint first, so the front element is not the
// primary locator when a URL is usable too. A member with no usable address gives an empty list.
std::vector<A2aLocator> member_locators(const MemberRecord& member) {
  std::vector<A2aLocator> out;
  if (auto k = kova_locator(member)) out.push_back(*std::move(k));
  if (auto u = url_locator(member)) out.push_back(*std::move(u));
  return out;
}

}  // namespace parlanx::korvo_directory
