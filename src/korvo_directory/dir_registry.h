#pragma once
// Publishing an adapter to the directory: its A2A agent card wrapped in a UVRA directory
// record, written to a private temporary file and pushed with `qdxctl push`.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "korvo_directory/error.h"

namespace parlanx::korvo_directory {

/// format_record_time writes a time as RFC 3339 UTC: seconds, then a fraction only when it is
/// not zero (no trailing zeros), then "Z"; an empty text past the year 9999.
std::string format_record_time(std::chrono::system_clock::time_point time);

/// build_directory_record wraps `card` (any JSON value, copied unchanged) in a directory record
/// stamped with `now`; `did`, when given, is the record's only author.
nlohmann::json build_directory_record(const nlohmann::json& card,
                                      const std::optional<std::string>& did,
                                      std::chrono::system_clock::time_point now);
/// The same, stamped with the system clock's current time.
nlohmann::json build_directory_record(const nlohmann::json& card,
                                      const std::optional<std::string>& did);

/// publish_directory_record pushes the record to the directory `server` and gives the content
/// identifier the client printed. The temporary file lives only while the client runs.
std::expected<std::string, DirectoryPublishError> publish_directory_record(
    const nlohmann::json& record, std::string_view server,
    const std::optional<std::string>& github_token);

}  // namespace parlanx::korvo_directory
