// The parser of the command line: matching the words against the grammar's table, converting
// option values, fallbacks and defaults, and the program's entry to it.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "cli/commands/output.h"
#include "cli/grammar.h"
#include "cli/grammar_internal.h"
#include "common/text.h"
#include "platform/env.h"

namespace parlanx::cli {
namespace {

using internal::fail;
using internal::help;
using internal::option_label;
using Usage = common::MessageError;

// ---- value conversion ----------------------------------------------------------------------

// Decimal digits with an optional leading '+', no larger than `max`.
std::expected<std::uint64_t, Usage> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Empty text has its own message; a lone '+' is reported as an invalid digit instead.
  if (text.empty()) return std::unexpected(Usage{"cannot parse integer from empty string"});
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected(Usage{"invalid digit found in string"});
  std::uint64_t value = 0;
  // Overflow is only noted here, so that the scan goes on and a bad character further along is
  // still reported as an invalid digit rather than as a number too large.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(Usage{"invalid digit found in string"});
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d > max without computing it, since the product itself could wrap. With
    // max 255 and value 25, digit 5 gives 250 / 10 = 25 and passes, while digit 6 gives 249 / 10 =
    // 24 and overflows.
    if (value > (max - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return std::unexpected(Usage{"number too large to fit in target type"});
  return value;
}

// Errors carry only the reason; add_value puts the offending text and the option's label around
// it.
std::expected<Value, Usage> convert(const OptionSpec& spec, std::string_view text) {
  switch (spec.type) {
    case ValueType::Text:
      return Value{std::string(text)};
    case ValueType::OfficialBinding: {
      auto binding = korvo_a2a::parse_cli_a2a_binding(text);
      if (!binding) return std::unexpected(Usage{binding.error().text()});
      return Value{*binding};
    }
    case ValueType::Pattern: {
      auto pattern = korvo_mas::parse_coordination_pattern(text);
      if (!pattern) return std::unexpected(Usage{pattern.error().text()});
      return Value{*pattern};
    }
    case ValueType::MachineWord:
    case ValueType::U64: {
      // Both number types are stored as 64 bits, so the limit for a machine word has to be
      // enforced here, where size_t may be narrower.
      std::uint64_t max = spec.type == ValueType::MachineWord
                              ? std::numeric_limits<std::size_t>::max()
                              : std::numeric_limits<std::uint64_t>::max();
      auto n = parse_unsigned(text, max);
      if (!n) return std::unexpected(n.error());
      return Value{*n};
    }
  }
  return std::unexpected(Usage{"unsupported value type"});
}

// ---- matching ------------------------------------------------------------------------------

const OptionSpec* find_option(const SubcommandSpec& sub, std::string_view name) {
  // Positionals are skipped because their empty name would otherwise match a word such as "--=x".
  for (const auto& o : sub.options)
    if (o.arity != Arity::Positional && o.name == name) return &o;
  return nullptr;
}

const OptionSpec* find_positional(const SubcommandSpec& sub) {
  for (const auto& o : sub.options)
    if (o.arity == Arity::Positional) return &o;
  return nullptr;
}

// A lone "-" is not an option word, so it can serve as a value or as the positional. "-5" is one,
// so it must be given as "--name=-5" or, for the positional, after "--".
bool is_option_word(std::string_view word) {
  return word.size() > 1 && word.starts_with('-');
}

// Converts one text for `spec` and appends its value(s) to the matches.
std::optional<std::string> add_value(const OptionSpec& spec, std::string_view text,
                                     Matches& matches) {
  if (!common::text::is_valid_utf8(text)) return std::string("invalid UTF-8 was detected");
  // The entry is created before conversion and may keep earlier pieces when a later one fails;
  // match_subcommand then drops the whole Matches by returning a usage error.
  auto& values = matches.values[std::string(spec.field)];
  auto add_one = [&](std::string_view piece) -> std::optional<std::string> {
    auto value = convert(spec, piece);
    if (!value)
      return "invalid value '" + std::string(piece) + "' for '" + option_label(spec) +
             "': " + value.error().text();
    values.push_back(*std::move(value));
    return std::nullopt;
  };
  if (spec.arity != Arity::Delimited) return add_one(text);
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    // At the last piece comma is npos, and the huge length left by the subtraction is cut by
    // substr to the end of the text. Empty pieces are converted too: "a,,b" gives three values,
    // and an empty text gives one.
    if (auto err = add_one(text.substr(start, comma - start))) return err;
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

std::variant<Matches, ParseExit> match_subcommand(const CliDefinition& def,
                                                  const SubcommandSpec& sub,
                                                  std::span<const std::string> words) {
  Matches matches;
  matches.subcommand = std::string(sub.name);
  // Holds the fields given on the command line, which serves both to refuse repeats and to decide
  // below which options need a fallback. The views point into the definition's table.
  std::set<std::string_view> seen;
  const OptionSpec* positional = find_positional(sub);
  bool only_positionals = false;

  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    // Only the first "--" is a separator; a second one is taken as a positional word.
    if (!only_positionals && word == "--") {
      only_positionals = true;
      continue;
    }
    // Help wins over whatever follows it and over missing required options, but an error in an
    // earlier word has already returned.
    if (!only_positionals && (word == "-h" || word == "--help"))
      return help(def, &sub, word == "--help");
    if (!only_positionals && word.starts_with("--")) {
      std::string_view body = word.substr(2);
      // Splits at the first '=', so "--name=a=b" has the value "a=b". Without one, eq is npos and
      // the name is the whole body.
      std::size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      const OptionSpec* spec = find_option(sub, name);
      if (spec == nullptr)
        return fail(def, &sub, "unexpected argument '--" + std::string(name) + "' found");
      bool repeatable = spec->arity == Arity::Repeated || spec->arity == Arity::Delimited;
      if (!repeatable && seen.contains(spec->field))
        return fail(def, &sub,
                    "the argument '" + option_label(*spec) + "' cannot be used multiple times");
      seen.insert(spec->field);
      if (spec->arity == Arity::Flag) {
        // Even "--flag=" with nothing after it is refused, since the '=' alone counts as a value.
        if (eq != std::string_view::npos)
          return fail(def, &sub,
                      "unexpected value '" + std::string(body.substr(eq + 1)) + "' for '" +
                          option_label(*spec) + "' found; no more were expected");
        matches.values[std::string(spec->field)].push_back(Value{true});
        continue;
      }
      std::string_view text;
      if (eq != std::string_view::npos) {
        text = body.substr(eq + 1);
      } else if (i + 1 < words.size() && !is_option_word(words[i + 1])) {
        text = words[++i];
      } else {
        return fail(def, &sub,
                    "a value is required for '" + option_label(*spec) + "' but none was supplied");
      }
      if (auto err = add_value(*spec, text, matches)) return fail(def, &sub, *err);
      continue;
    }
    if (!only_positionals && is_option_word(word))
      return fail(def, &sub, "unexpected argument '" + std::string(word) + "' found");
    // The positional takes a single word; a second one, or a word for a subcommand without a
    // positional, is an error.
    if (positional == nullptr || seen.contains(positional->field))
      return fail(def, &sub, "unexpected argument '" + std::string(word) + "' found");
    seen.insert(positional->field);
    if (auto err = add_value(*positional, word, matches)) return fail(def, &sub, *err);
  }

  // Fallbacks and defaults for what the command line did not give, then required options.
  std::vector<std::string> missing;
  // The order of precedence is command line, environment, default. An option with none of these
  // that is not required leaves no entry in the matches.
  for (const auto& o : sub.options) {
    if (seen.contains(o.field)) continue;
    // An absent flag is recorded as false, so every flag has a value; this comes before the
    // fallbacks, which flags therefore do not use.
    if (o.arity == Arity::Flag) {
      matches.values[std::string(o.field)].push_back(Value{false});
      continue;
    }
    std::optional<std::string_view> fallback;
    if (!o.env.empty())
      if (auto it = def.env_values.find(o.env); it != def.env_values.end()) fallback = it->second;
    if (!fallback) fallback = o.default_value;
    if (fallback) {
      // Fallback text goes through the same conversion as typed text, so it is split at commas for
      // a delimited option and a bad value is a usage error.
      if (auto err = add_value(o, *fallback, matches)) return fail(def, &sub, *err);
    } else if (o.required) {
      // Missing options are collected rather than reported at once, so that one message can name
      // them all.
      missing.push_back(option_label(o));
    }
  }
  if (missing.size() == 1)
    return fail(def, &sub, "the following required argument was not provided: " + missing[0]);
  if (!missing.empty()) {
    std::string message = "the following required arguments were not provided:";
    for (const auto& m : missing) message += "\n  " + m;
    return fail(def, &sub, message);
  }
  return matches;
}

// "/usr/bin/parlanx" gives "parlanx"; an empty path or one ending in '/' falls back to the fixed
// name.
std::string program_name_of(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string("parlanx") : std::string(name);
}

}  // namespace

// The pointer refers into this definition's vector and is valid only while that is alive and
// unchanged.
const SubcommandSpec* CliDefinition::find(std::string_view name) const {
  for (const auto& s : subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

ParseResult parse_args(const CliDefinition& definition, std::span<const std::string> argv) {
  // Works on a copy so that help and errors can show the name the program was called by. The
  // subcommand pointers found below point into this copy and must not outlive the call.
  CliDefinition def = definition;
  if (!argv.empty()) def.program_name = program_name_of(argv[0]);
  // With no subcommand the short help is shown, but as an error: on standard error with status 2.
  if (argv.size() < 2)
    return ParseExit{2, ParseExit::Stream::Stderr, render_help(def, nullptr, false)};

  std::string_view first = argv[1];
  if (first == "-h" || first == "--help") return help(def, nullptr, first == "--help");
  if (first == "help") {
    if (argv.size() == 2) return help(def, nullptr, true);
    // The name is checked before any extra words, so an unknown subcommand is the error reported
    // first.
    const SubcommandSpec* target = def.find(argv[2]);
    if (target == nullptr) return fail(def, nullptr, "unrecognized subcommand '" + argv[2] + "'");
    if (argv.size() > 3) return fail(def, nullptr, "unexpected argument '" + argv[3] + "' found");
    return help(def, target, true);
  }
  if (is_option_word(first))
    return fail(def, nullptr, "unexpected argument '" + std::string(first) + "' found");
  const SubcommandSpec* sub = def.find(first);
  if (sub == nullptr)
    return fail(def, nullptr, "unrecognized subcommand '" + std::string(first) + "'");

  // The size check above guarantees two words, the program path and the subcommand, which are
  // dropped here.
  auto matched = match_subcommand(def, *sub, argv.subspan(2));
  if (auto* exit = std::get_if<ParseExit>(&matched)) return *std::move(exit);
  auto command = command_from_matches(std::get<Matches>(matched));
  if (!command) {
    // Formatted against a freshly built definition, as the parser formats its own errors.
    CliDefinition fresh = internal::bare_definition(def.program_name);
    return fail(fresh, fresh.find(first), command.error().text());
  }
  return *std::move(command);
}

ParseResult parse_args(std::span<const std::string> argv, const EnvLookup& env) {
  return parse_args(build_cli_command(env), argv);
}

Command parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto result = parse_args(
      build_cli_command([](std::string_view name) { return platform::get_env(name); }), args);
  if (auto* command = std::get_if<Command>(&result)) return *std::move(command);
  const auto& exit = std::get<ParseExit>(result);
  std::FILE* stream = exit.stream == ParseExit::Stream::Stdout ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  // Flushing first pushes buffered text out, so that a failed write can show before stdout_failure
  // is asked.
  std::fflush(stream);
  // Help that could not be written is no success.
  if (exit.status == 0) {
    // Lost help ends with status 1, apart from the 2 of usage errors.
    if (auto unwritten = stdout_failure()) {
      const std::string line = "error: " + *unwritten + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::exit(1);
    }
  }
  std::exit(exit.status);
}

}  // namespace parlanx::cli
