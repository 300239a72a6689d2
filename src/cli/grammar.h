#pragma once
// The command-line grammar of `parlanx`: a table of subcommands and options, a small parser of
// our own over it with generated help, and the conversion of the matches into a `Command`.
//
// parse_args is pure (argv and a sampled environment in, a Command or a ParseExit out) so that
// every rule is testable without a process; parse_cli wraps it for main(): it prints and exits.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.h"
#include "common/error.h"

namespace parlanx::cli {

/// How an option's text is converted into its value.
enum class ValueType { Text, OfficialBinding, Pattern, MachineWord, U64 };

/// How often and in which form an option occurs.
enum class Arity {
  Flag,        // no value; at most once
  Single,      // one value; at most once
  Repeated,    // one value per occurrence, any number of occurrences
  Delimited,   // like Repeated, each value split at every comma
  Positional,  // the first free word of the subcommand
};

struct OptionSpec {
  std::string_view name;        // long name without "--" (empty for the positional)
  std::string_view value_name;  // placeholder in help, empty for a flag
  std::string_view field;       // identifier of the Command field it fills
  Arity arity = Arity::Single;
  ValueType type = ValueType::Text;
  bool required = false;
  std::optional<std::string_view> default_value;
  std::string_view env;  // environment fallback, empty for none
  std::string_view help;
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view about;       // one line: the Commands list and -h
  std::string_view long_about;  // --help and the help subcommand; empty: `about`
  std::vector<OptionSpec> options;
};

struct CliDefinition {
  std::string program_name = "parlanx";
  std::string_view about;
  std::vector<SubcommandSpec> subcommands;
  /// The values of the fallback variables, sampled when the definition was built.
  std::map<std::string, std::string, std::less<>> env_values;

  const SubcommandSpec* find(std::string_view name) const;
};

/// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

/// build_cli_command gives the whole definition: program name, about text and the five
/// subcommands, with the fallback variables read from `env` now.
CliDefinition build_cli_command(const EnvLookup& env);

/// define_subcommand_arguments adds register, list, handoff, delegate and coordinate, each with
/// its options in help order.
CliDefinition define_subcommand_arguments(CliDefinition definition);

/// A converted value of one occurrence (or of a fallback).
using Value = std::variant<bool, std::string, std::uint64_t, korvo_a2a::A2aBinding,
                           korvo_mas::CoordinationPattern>;

/// What the parser matched: the subcommand and, by field identifier, the values in order.
struct Matches {
  std::string subcommand;
  std::map<std::string, std::vector<Value>, std::less<>> values;
};

/// command_from_matches turns matches into a Command, checking that every field is there:
/// "the following required argument was not provided: {field}", "a subcommand is required but
/// one was not provided", "the subcommand '{}' wasn't recognized".
std::expected<Command, common::MessageError> command_from_matches(const Matches& matches);

/// A help request or a usage error: what to print, where, and the exit status.
struct ParseExit {
  enum class Stream { Stdout, Stderr };
  int status = 0;
  Stream stream = Stream::Stdout;
  std::string text;
  friend bool operator==(const ParseExit&, const ParseExit&) = default;
};

using ParseResult = std::variant<Command, ParseExit>;

/// parse_args matches `argv` (argv[0] is the program path) against `definition`.
ParseResult parse_args(const CliDefinition& definition, std::span<const std::string> argv);
/// parse_args builds the definition from `env` and parses.
ParseResult parse_args(std::span<const std::string> argv, const EnvLookup& env);

/// render_help gives the generated help of the program (`sub` null) or of one subcommand;
/// `long_form` is --help (long descriptions, one option per paragraph), else -h.
std::string render_help(const CliDefinition& definition, const SubcommandSpec* sub, bool long_form);

/// parse_cli parses the process's arguments against the process environment. It returns only a
/// Command; help requests and usage errors are printed and end the process (status 0 or 2).
Command parse_cli(int argc, char** argv);

}  // namespace parlanx::cli
