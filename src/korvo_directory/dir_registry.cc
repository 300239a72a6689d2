/*
 * Wraps an agent card in a directory record and hands that record to the external client. Building
 * and publishing are separate: build_directory_record only assembles JSON, and
 * publish_directory_record serializes whatever JSON it is given without checking its shape.
 * Publishing goes from text to temporary file to run_qdxctl, and the first step that fails ends
 * the call with a DirectoryPublishError. No state is kept between calls.
 */
#include "korvo_directory/dir_registry.h"

#include <cstdio>

#include "common/json/document.h"
#include "common/text.h"
#include "korvo_directory/member_source.h"
#include "platform/fs.h"

namespace parlanx::korvo_directory {

namespace {

DirectoryPublishError failed(std::string message, std::optional<platform::PlatformError> cause) {
  return DirectoryPublishError{DirectoryPublishError::Failed{std::move(message), std::move(cause)}};
}

// A card that is no object, a missing key and a value of another type all give `fallback`; an
// empty string in the card is kept as it is.
std::string string_member_or(const nlohmann::json& card, const char* key, std::string fallback) {
  if (!card.is_object()) return fallback;
  auto it = card.find(key);
  if (it == card.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

}  // namespace

std::string format_record_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ns = floor<nanoseconds>(time);
  // floor rounds towards the past, so the time of day below is never negative. One second before
  // the epoch gives the day 1969-12-31 and 23:59:59, where truncation would give 1970-01-01 and
  // minus one second.
  auto day = floor<days>(ns);
  year_month_day ymd(day);
  if (ymd.year() > year(9999) || ymd.year() < year(0)) return "";
  hh_mm_ss<nanoseconds> hms(ns - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (auto frac = hms.subseconds().count(); frac != 0) {
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac));
    std::string digits = buf;
    // The nine padded digits keep the leading zeros: 5000 ns becomes "000005000", then "000005",
    // and ".000005" is appended. As `frac` is not zero here, a digit other than 0 is always found.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

nlohmann::json build_directory_record(const nlohmann::json& card,
                                      const std::optional<std::string>& did,
                                      std::chrono::system_clock::time_point now) {
  // Starting from array() makes a card without usable skills give [] and not null.
  nlohmann::json skills = nlohmann::json::array();
  if (card.is_object()) {
    auto it = card.find("skills");
    if (it != card.end() && it->is_array()) {
      for (const auto& skill : *it) {
        if (!skill.is_object()) continue;
        auto id = skill.find("id");
        // Skills without a string id are left out; the rest keep the card's order, duplicates
        // included, and the id becomes the record's "name".
        if (id != skill.end() && id->is_string()) skills.push_back({{"name", *id}});
      }
    }
  }
  nlohmann::json authors = nlohmann::json::array();
  if (did) authors.push_back(*did);
  nlohmann::json module = {
      {"data", {{"card_data", card}, {"card_schema_version", "v1.0.0"}}},
      {"name", "integration/a2a"},
  };
  // nlohmann::json keeps object members in ascending key order, which is the order written.
  return {
      {"authors", std::move(authors)},
      {"created_at", format_record_time(now)},
      {"description", string_member_or(card, "description", "")},
      {"modules", nlohmann::json::array({std::move(module)})},
      {"name", string_member_or(card, "name", "agent")},
      {"schema_version", "1.0.0"},
      {"skills", std::move(skills)},
      {"version", string_member_or(card, "version", "0.0.0")},
  };
}

nlohmann::json build_directory_record(const nlohmann::json& card,
                                      const std::optional<std::string>& did) {
  return build_directory_record(card, did, std::chrono::system_clock::now());
}

std::expected<std::string, DirectoryPublishError> publish_directory_record(
    const nlohmann::json& record, std::string_view server,
    const std::optional<std::string>& github_token) {
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8. That ends the call here, before anything is on
    // disk.
    text = record.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(DirectoryPublishError{DirectoryPublishError::Serialization{e.what()}});
  }

  // The record goes through a file in the user's private temporary directory, written under a
  // temporary name and renamed, so no other user can read, replace or redirect it.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  auto dir = platform::private_temp_dir();
  if (!dir) return std::unexpected(failed("write temp file", dir.error()));
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
  auto path = *dir / ("parlanx-uvra-" + std::to_string(ns < 0 ? 0 : ns) + ".json");
  if (auto w = platform::write_file_atomic(path, text); !w)
    return std::unexpected(failed("write temp file", w.error()));

  // The result is held in `out` and examined only after the file is removed, so every return below
  // leaves the removal behind it. A failed removal is ignored and does not change the outcome of
  // the push.
  auto out =
      run_qdxctl({"push", path.string(), "--server-addr", std::string(server), "--output", "raw"},
                 github_token);
  (void)platform::remove_file(path);

  if (!out) {
    if (out.error().is_program_not_found())
      return std::unexpected(DirectoryPublishError{DirectoryPublishError::NotFound{}});
    // With the empty message, text() shows the cause alone, without a stray ": " before it.
    return std::unexpected(failed({}, out.error()));
  }
  // Here the client did run, so its stderr is the explanation and there is no platform cause to
  // attach.
  if (!out->status.success())
    return std::unexpected(failed(common::text::from_utf8_lossy(out->stderr_data), std::nullopt));
  return std::string(common::text::trim(common::text::from_utf8_lossy(out->stdout_data)));
}

}  // namespace parlanx::korvo_directory
