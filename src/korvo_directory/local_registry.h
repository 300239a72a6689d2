#pragma once
// The local adapter registry: every adapter listener on this host announces itself with one
// small JSON file in a shared directory, named "{name}-{pid}.json". The file is the listener's
// lease: it is removed when the listener stops, and any reader that finds the process gone
// removes it too. The directory listing is the registry; there is no index and no lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/read.h"
#include "korvo_a2a/locator.h"
#include "korvo_directory/error.h"
#include "korvo_directory/member_source.h"

namespace parlanx::korvo_directory {

/// One live listener.
struct LocalAdapterRecord {
  std::string name;
  std::string did;
  std::string kova_endpoint;  // empty when the listener is not on the fabric
  std::string a2a_url;        // empty when it serves no official A2A endpoint
  korvo_a2a::A2aBinding a2a_binding = korvo_a2a::A2aBinding::Grpc;
  std::uint32_t pid = 0;

  /// to_member_record copies name and DID; each address becomes present only when not empty,
  /// and the binding comes with the URL.
  MemberRecord to_member_record() const;

  friend bool operator==(const LocalAdapterRecord&, const LocalAdapterRecord&) = default;
};
const common::json::RecordSpec<LocalAdapterRecord>& json_spec(
    common::json::Tag<LocalAdapterRecord>);

/// The fixed name of the registry directory below the temporary directory.
inline constexpr std::string_view kLocalRegistryDirName = "parlanx-local";

/// local_registry_dir is $KORVO_TMP_DIR (whatever its value, empty included) or else the user's
/// private temporary directory, joined with "parlanx-local". It creates nothing.
std::filesystem::path local_registry_dir();

/// is_safe_agent_name: 1 to 64 ASCII letters, digits, '-' or '_', not starting with '-'.
bool is_safe_agent_name(std::string_view name);

/// pid_is_alive tells whether the process exists and has not ended; another user's process
/// counts as alive, a zombie as ended, pid 0 as not alive.
bool pid_is_alive(std::uint32_t pid);

/// serialize_local_record writes the record file's text: a pretty-printed object of the six
/// keys in declaration order, with no line end after the closing brace.
std::string serialize_local_record(const LocalAdapterRecord& record);

/// register_local_adapter validates `record` and writes it to `dir`/"{name}-{pid}.json"
/// (creating `dir`), replacing an earlier file of that name through a temporary file and a
/// rename, so readers never see half a record. Returns the file's path.
std::expected<std::filesystem::path, DirectoryError> register_local_adapter(
    const std::filesystem::path& dir, const LocalAdapterRecord& record);

/// remove_local_record deletes the record file; every failure is ignored.
void remove_local_record(const std::filesystem::path& path);

/// read_local_registry gives every live record of `dir`, sorted by name then pid. Files of
/// ended processes and records with an unsafe name or no DID are deleted on the way; files that
/// cannot be read, are not records or belong to another user are skipped and kept. A missing
/// directory reads as empty.
std::expected<std::vector<LocalAdapterRecord>, DirectoryError> read_local_registry(
    const std::filesystem::path& dir);

/// match_live_adapters gives the live records a query names: by exact DID when the query is a
/// DID (format_member_did), otherwise by name (member_name_matches).
std::expected<std::vector<LocalAdapterRecord>, DirectoryError> match_live_adapters(
    const std::filesystem::path& dir, std::string_view query);

/// find_live_adapter gives the one live record a query names; no match and several matches are
/// errors (the latter's text contains "ambiguous").
std::expected<LocalAdapterRecord, DirectoryError> find_live_adapter(
    const std::filesystem::path& dir, std::string_view query);

}  // namespace parlanx::korvo_directory
