/*
 * Lists adapters on stdout, from the local registry or from a directory server, one line per
 * record. Both paths format their records through print_adapter_record_line. A failed lookup is
 * returned as a MessageError, while an empty result prints a notice and counts as success.
 */
#include "parlanx_cli/commands/list.h"

#include <cstdio>

#include "parlanx/local_registry.h"

namespace parlanx::cli {

namespace {

// Writes by length, since a string_view need not end in a null; the flush shows the text before
// any slow work that follows.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

CommandResult fail(std::string message) {
  return std::unexpected(common::MessageError{std::move(message)});
}

}  // namespace

// Two locators give the name, the did and both URIs, set apart by two spaces; the caller adds the
// newline.
std::string print_adapter_record_line(const adapters::MemberRecord& member) {
  std::string line = member.name + "  did=" + member.did;
  auto locators = adapters::member_locators(member);
  for (const auto& locator : locators) line += "  " + locator.to_uri();
  if (locators.empty()) line += kNoAddressMark;
  return line;
}

CommandResult run_list_command(bool local, const std::string& dir_server,
                               const std::optional<std::string>& gh_token) {
  if (local) {
    auto records = adapters::read_local_registry(adapters::local_registry_dir());
    if (!records) return fail("local discovery failed: " + records.error().text());
    if (records->empty()) {
      print(kNoLocalAdapters);
      return {};
    }
    std::string text(kLocalListHeader);
    for (const auto& record : *records)
      text += print_adapter_record_line(record.to_member_record()) + "\n";
    print(text);
    return {};
  }

  // The banner goes out before the search, so a user waiting on a slow directory sees what runs.
  print("Searching Quelldex (" + dir_server + ") for parlanx adapters...\n\n");
  adapters::DirectorySettings settings{dir_server, gh_token, kListDirectoryLimit};
  auto members = adapters::list_directory_adapters(adapters::kCoordinationSkill, settings);
  // The banner is already on stdout when this error is returned.
  if (!members) return fail("QDX search failed: " + members.error().text());
  if (members->empty()) {
    print(kNoDirectoryAdapters);
    return {};
  }
  for (const auto& member : *members) print(print_adapter_record_line(member) + "\n");
  return {};
}

}  // namespace parlanx::cli
