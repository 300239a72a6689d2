#include "cli/commands/list.h"

#include <cstdio>

#include "cli/commands/output.h"
#include "common/text.h"
#include "korvo_directory/local_registry.h"

namespace parlanx::cli {

std::string print_adapter_record_line(const korvo_directory::MemberRecord& member) {
  std::string line = member.name + "  did=" + member.did;
  auto locators = korvo_directory::member_locators(member);
  for (const auto& locator : locators) line += "  " + locator.to_uri();
  if (locators.empty()) line += kNoAddressMark;
  // Names, DIDs and URLs come from records: a control character in one must not forge a line.
  return common::text::escape_controls(line);
}

CommandResult run_list_command(const cmd::List& parsed) {
  if (parsed.local) {
    auto records = korvo_directory::read_local_registry(korvo_directory::local_registry_dir());
    if (!records)
      return std::unexpected(CommandError{CommandError::LocalDiscovery{records.error()}});
    if (records->empty()) {
      print_stdout(kNoLocalAdapters);
      return {};
    }
    std::string text(kLocalListHeader);
    for (const auto& record : *records)
      text += print_adapter_record_line(record.to_member_record()) + "\n";
    print_stdout(text);
    return {};
  }

  // The banner goes out before the search, so a user waiting on a slow directory sees what runs.
  print_stdout("Searching Quelldex (" + parsed.dir_server + ") for parlanx adapters...\n\n");
  korvo_directory::DirectorySettings settings{parsed.dir_server, parsed.gh_token,
                                              kListDirectoryLimit};
  auto members =
      korvo_directory::list_directory_adapters(korvo_directory::kCoordinationSkill, settings);
  if (!members)
    return std::unexpected(CommandError{CommandError::DirectorySearch{members.error()}});
  if (members->empty()) {
    print_stdout(kNoDirectoryAdapters);
    return {};
  }
  for (const auto& member : *members) print_stdout(print_adapter_record_line(member) + "\n");
  return {};
}

}  // namespace parlanx::cli
