#pragma once
// What the parts of the command-line grammar share: the command table (grammar.cc), the parser
// (parser.cc) and the generated help and usage texts (help.cc).
#include <string>
#include <string_view>

#include "cli/grammar.h"

namespace parlanx::cli::internal {

/// option_label is an option as help and usage errors name it: "--name <VALUE>", "--flag" or
/// "<VALUE>" for the positional.
std::string option_label(const OptionSpec& o);

/// fail is a usage error: status 2 and, on standard error, "error: {message}", the usage line
/// and the hint to try '--help'.
ParseExit fail(const CliDefinition& def, const SubcommandSpec* sub, std::string_view message);

/// help is a help request: status 0 and the help of the program (`sub` null) or of `sub` on
/// standard output.
ParseExit help(const CliDefinition& def, const SubcommandSpec* sub, bool long_form);

/// bare_definition is the program's definition named `program_name`, without fallback values.
CliDefinition bare_definition(std::string program_name);

}  // namespace parlanx::cli::internal
