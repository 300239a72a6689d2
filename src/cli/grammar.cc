#include "cli/grammar.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "common/text.h"
#include "platform/env.h"

#ifndef PARLANX_DEFAULT_DIR_SERVER
#define PARLANX_DEFAULT_DIR_SERVER "directory.invalid:443"
#endif

namespace parlanx::cli {
namespace {

constexpr std::string_view kAbout =
    "Interconnect CLI coding agents (Claude Code, Copilot, Codex, …) via A2A (KOVARPC, gRPC, "
    "JSON-RPC, or HTTP+JSON) with autonomous coordination.";
constexpr std::string_view kDefaultKovaEndpoint = "127.0.0.1:47357";
constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand";

using Usage = common::MessageError;

// ---- value conversion ----------------------------------------------------------------------

// Decimal digits with an optional leading '+', no larger than `max`.
std::expected<std::uint64_t, Usage> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(Usage{"cannot parse integer from empty string"});
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected(Usage{"invalid digit found in string"});
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(Usage{"invalid digit found in string"});
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (max - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return std::unexpected(Usage{"number too large to fit in target type"});
  return value;
}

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

// ---- help and usage ------------------------------------------------------------------------

std::string option_label(const OptionSpec& o) {
  if (o.arity == Arity::Positional) return "<" + std::string(o.value_name) + ">";
  std::string label = "--" + std::string(o.name);
  if (o.arity != Arity::Flag) label += " <" + std::string(o.value_name) + ">";
  return label;
}

std::string usage_line(const CliDefinition& def, const SubcommandSpec* sub) {
  std::string line = "Usage: " + def.program_name;
  if (sub == nullptr) return line + " <COMMAND>";
  line += " " + std::string(sub->name) + " [OPTIONS]";
  for (const auto& o : sub->options)
    if (o.required && o.arity != Arity::Positional) line += " " + option_label(o);
  for (const auto& o : sub->options)
    if (o.arity == Arity::Positional) line += " " + option_label(o);
  return line;
}

std::string annotations(const OptionSpec& o) {
  std::string out;
  if (!o.env.empty()) out += " [env: " + std::string(o.env) + "]";
  if (o.default_value) out += " [default: " + std::string(*o.default_value) + "]";
  return out;
}

struct HelpRow {
  std::string label;
  std::string text;
};

constexpr std::size_t kHelpWidth = 100;

// Width in columns: one per character (UTF-8 continuation bytes do not count).
std::size_t columns(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Appends `text` with its words wrapped at kHelpWidth, the first line starting at column
// `column`, every further line indented by `indent` blanks; line feeds in `text` are kept.
void append_wrapped(std::string& out, std::string_view text, std::size_t column,
                    std::size_t indent) {
  bool line_start = true;
  for (std::size_t i = 0; i <= text.size();) {
    // A bracketed annotation ("[default: 2]") is kept on one line.
    std::size_t end = i < text.size() && text[i] == '[' ? text.find(']', i) : i;
    end = std::min(text.find_first_of(" \n", end == std::string_view::npos ? i : end), text.size());
    std::string_view word = text.substr(i, end - i);
    if (!word.empty()) {
      if (!line_start && column + 1 + columns(word) > kHelpWidth) {
        out += "\n" + std::string(indent, ' ');
        column = indent;
        line_start = true;
      }
      if (!line_start) {
        out += ' ';
        ++column;
      }
      out += word;
      column += columns(word);
      line_start = false;
    }
    if (end < text.size() && text[end] == '\n') {
      out += '\n';
      bool blank = end + 1 < text.size() && text[end + 1] == '\n';
      if (!blank) out += std::string(indent, ' ');
      column = blank ? 0 : indent;
      line_start = true;
    }
    i = end + 1;
  }
}

// Rows in two columns (-h) or each label above its indented text, rows apart (--help).
void render_rows(std::string& out, const std::vector<HelpRow>& rows, bool long_form) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.label.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (long_form) {
      out += "  " + r.label + "\n          ";
      append_wrapped(out, r.text, 10, 10);
      out += "\n";
      if (i + 1 < rows.size()) out += "\n";
    } else {
      std::size_t text_column = width + 4;
      out += "  " + r.label + std::string(width - r.label.size() + 2, ' ');
      append_wrapped(out, r.text, text_column, text_column);
      out += "\n";
    }
  }
}

std::string usage_error(const CliDefinition& def, const SubcommandSpec* sub,
                        std::string_view message) {
  return "error: " + std::string(message) + "\n\n" + usage_line(def, sub) +
         "\n\nFor more information, try '--help'.\n";
}

ParseExit fail(const CliDefinition& def, const SubcommandSpec* sub, std::string_view message) {
  return ParseExit{2, ParseExit::Stream::Stderr, usage_error(def, sub, message)};
}

ParseExit help(const CliDefinition& def, const SubcommandSpec* sub, bool long_form) {
  return ParseExit{0, ParseExit::Stream::Stdout, render_help(def, sub, long_form)};
}

// ---- matching ------------------------------------------------------------------------------

const OptionSpec* find_option(const SubcommandSpec& sub, std::string_view name) {
  for (const auto& o : sub.options)
    if (o.arity != Arity::Positional && o.name == name) return &o;
  return nullptr;
}

const OptionSpec* find_positional(const SubcommandSpec& sub) {
  for (const auto& o : sub.options)
    if (o.arity == Arity::Positional) return &o;
  return nullptr;
}

bool is_option_word(std::string_view word) {
  return word.size() > 1 && word.starts_with('-');
}

// Converts one text for `spec` and appends its value(s) to the matches.
std::optional<std::string> add_value(const OptionSpec& spec, std::string_view text,
                                     Matches& matches) {
  if (!common::text::is_valid_utf8(text)) return std::string("invalid UTF-8 was detected");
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
  std::set<std::string_view> seen;
  const OptionSpec* positional = find_positional(sub);
  bool only_positionals = false;

  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (!only_positionals && word == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && (word == "-h" || word == "--help"))
      return help(def, &sub, word == "--help");
    if (!only_positionals && word.starts_with("--")) {
      std::string_view body = word.substr(2);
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
    if (positional == nullptr || seen.contains(positional->field))
      return fail(def, &sub, "unexpected argument '" + std::string(word) + "' found");
    seen.insert(positional->field);
    if (auto err = add_value(*positional, word, matches)) return fail(def, &sub, *err);
  }

  // Fallbacks and defaults for what the command line did not give, then required options.
  std::vector<std::string> missing;
  for (const auto& o : sub.options) {
    if (seen.contains(o.field)) continue;
    if (o.arity == Arity::Flag) {
      matches.values[std::string(o.field)].push_back(Value{false});
      continue;
    }
    std::optional<std::string_view> fallback;
    if (!o.env.empty())
      if (auto it = def.env_values.find(o.env); it != def.env_values.end()) fallback = it->second;
    if (!fallback) fallback = o.default_value;
    if (fallback) {
      if (auto err = add_value(o, *fallback, matches)) return fail(def, &sub, *err);
    } else if (o.required) {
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

// ---- conversion into Command ---------------------------------------------------------------

class FieldReader {
 public:
  explicit FieldReader(const Matches& m) : m_(m) {}

  template <class T>
  std::optional<T> optional(std::string_view field) const {
    auto it = m_.values.find(field);
    if (it == m_.values.end() || it->second.empty()) return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second.back())) return *v;
    return std::nullopt;
  }

  template <class T>
  T required(std::string_view field) {
    if (auto v = optional<T>(field)) return *std::move(v);
    if (!missing_) missing_ = std::string(field);
    return T{};
  }

  bool flag(std::string_view field) { return required<bool>(field); }

  std::vector<std::string> list(std::string_view field) const {
    std::vector<std::string> out;
    auto it = m_.values.find(field);
    if (it == m_.values.end()) return out;
    for (const auto& v : it->second)
      if (const auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
    return out;
  }

  std::expected<Command, common::MessageError> finish(Command command) const {
    if (missing_)
      return std::unexpected(
          common::MessageError{"the following required argument was not provided: " + *missing_});
    return command;
  }

 private:
  const Matches& m_;
  std::optional<std::string> missing_;
};

// ---- the grammar's tables ------------------------------------------------------------------

OptionSpec flag(std::string_view name, std::string_view field, std::string_view help) {
  return OptionSpec{.name = name, .field = field, .arity = Arity::Flag, .help = help};
}

OptionSpec text(std::string_view name, std::string_view value_name, std::string_view field,
                std::string_view help) {
  return OptionSpec{.name = name, .value_name = value_name, .field = field, .help = help};
}

OptionSpec required_text(std::string_view name, std::string_view value_name, std::string_view field,
                         std::string_view help) {
  OptionSpec o = text(name, value_name, field, help);
  o.required = true;
  return o;
}

OptionSpec with_default(OptionSpec o, std::string_view value) {
  o.default_value = value;
  return o;
}

OptionSpec with_env(OptionSpec o, std::string_view env) {
  o.env = env;
  return o;
}

OptionSpec of_type(OptionSpec o, ValueType type) {
  o.type = type;
  return o;
}

OptionSpec with_arity(OptionSpec o, Arity arity) {
  o.arity = arity;
  return o;
}

SubcommandSpec register_command() {
  return SubcommandSpec{
      .name = "register",
      .about = "Register and start a CLI tool adapter",
      .options = {
          required_text("tool", "TOOL", "tool",
                        "Tool type: generic-stdio or a bundled profile id (claude-code, copilot, "
                        "codex, cursor-agent, goose, opencode)"),
          text("command", "COMMAND", "command", "Subprocess command (required for generic-stdio)"),
          with_arity(text("arg", "ARG", "args", "Extra arguments forwarded to the subprocess"),
                     Arity::Repeated),
          flag("dir-publish", "dir_publish",
               "Publish an UVRA record to the Quelldex after registering"),
          with_default(text("dir-server", "DIR_SERVER", "dir_server",
                            "Quelldex server address (used with --dir-publish)"),
                       PARLANX_DEFAULT_DIR_SERVER),
          text("gh-token", "GH_TOKEN", "gh_token",
               "GitHub token for QDX authentication (or set DIRECTORY_CLIENT_GITHUB_TOKEN)"),
          with_env(text("kova-endpoint", "KOVA_ENDPOINT", "kova_endpoint",
                        "Start a KOVA A2A listener so remote callers can reach this adapter. "
                        "Authenticates via DID/keys (KORVO_KOVA_AUTH=did, KOVA_HUMAN_SEED, "
                        "KOVA_MEMBER_DIDS) — shared secrets are not supported"),
                   "KOVA_ENDPOINT"),
          text("a2a-listen", "A2A_LISTEN", "a2a_listen",
               "Start an official A2A unicast listener (`host:port`). Loopback may be plaintext "
               "HTTP; any other bind requires A2A_TLS_CERT / A2A_TLS_KEY (TLS 1.3). Does not use "
               "KOVA_TLS_*. One binding per listen"),
          with_default(of_type(text("a2a-binding", "A2A_BINDING", "a2a_binding",
                                    "Official A2A binding for `--a2a-listen`: grpc, jsonrpc, or "
                                    "http+json"),
                               ValueType::OfficialBinding),
                       "grpc"),
          flag("verbose", "verbose",
               "Print the full text of every A2A request/response instead of a truncated "
               "one-line preview"),
      }};
}

SubcommandSpec list_command() {
  return SubcommandSpec{
      .name = "list",
      .about = "List available adapters (Quelldex or this machine)",
      .options = {
          flag("local", "local",
               "List listeners started by `register --kova-endpoint` / `--a2a-listen` on this "
               "host"),
          with_default(text("dir-server", "DIR_SERVER", "dir_server", "Quelldex server address"),
                       PARLANX_DEFAULT_DIR_SERVER),
          text("gh-token", "GH_TOKEN", "gh_token", "GitHub token for QDX authentication"),
      }};
}

SubcommandSpec handoff_command() {
  return SubcommandSpec{
      .name = "handoff",
      .about = "Hand off context from one CLI tool to another",
      .long_about =
          "Hand off context from one CLI tool to another.\n\n`--from` / `--to` accept the same "
          "specs as `coordinate` (`claude-code`, `copilot`, `codex`, `cursor-agent`, `goose`, "
          "`opencode`, `generic-stdio:<cmd>`, `kova:<id>`). A bare command still opens "
          "GenericStdio. The snapshot is an LLM session summary this cycle, not a true session "
          "export.",
      .options = {
          required_text("from", "FROM", "from",
                        "Source spec (native tool, generic-stdio:<cmd>, kova:<id>, or a command)"),
          required_text("to", "TO", "to", "Destination spec (same forms as --from)"),
          text("save", "SAVE", "save", "Save the captured ContextPacket to this path"),
          text("from-file", "FILE", "from_file",
               "Load a saved ContextPacket instead of snapshotting a live source"),
          with_env(with_default(text("kova-endpoint", "KOVA_ENDPOINT", "kova_endpoint",
                                     "KOVA node endpoint used for kova:<id> specs"),
                                kDefaultKovaEndpoint),
                   "KOVA_ENDPOINT"),
      }};
}

SubcommandSpec delegate_command() {
  OptionSpec prompt = required_text("", "PROMPT", "prompt", "Prompt or task description to send");
  prompt.arity = Arity::Positional;
  return SubcommandSpec{
      .name = "delegate",
      .about = "Delegate a single task to a remote parlanx adapter over A2A/KOVA",
      .options = {
          prompt,
          required_text("to", "TO", "to",
                        "Agent DID (`did:key:…`) or local alias from `list --local`. The DID is "
                        "the portable name; URLs are locators and can change"),
          with_env(with_default(text("agent-id", "AGENT_ID", "agent_id",
                                     "Your local agent ID (registered with the KOVA node)"),
                                "avatar"),
                   "KORVO_AGENT_ID"),
          with_env(with_default(text("endpoint", "ENDPOINT", "endpoint", "KOVA node endpoint"),
                                kDefaultKovaEndpoint),
                   "KOVA_ENDPOINT"),
          text("a2a-url", "A2A_URL", "a2a_url",
               "Locator override (`grpc://host:port`, `jsonrpc://host:port`, "
               "`http+json://host:port`, or a bare `http(s)://` URL). Does not identify the peer "
               "— pass `--to did:key:…` as the name"),
          of_type(text("a2a-binding", "A2A_BINDING", "a2a_binding",
                       "Binding for a bare `--a2a-url http://…` (ignored when the URL already has "
                       "a locator scheme). Default is grpc"),
                  ValueType::OfficialBinding),
      }};
}

SubcommandSpec coordinate_command() {
  return SubcommandSpec{
      .name = "coordinate",
      .about = "Run autonomous multi-round coordination toward a programming goal",
      .options = {
          required_text("goal", "GOAL", "goal",
                        "The goal to achieve, e.g. \"implement a JSON parser in Rust\""),
          with_arity(text("agents", "AGENTS", "agents",
                          "Comma-separated agent specs. Formats: claude-code, goose, opencode, "
                          "claude-code:/path, generic-stdio:<command>, kova:<agent-id>, "
                          "kova:<agent-id>@<host:port>"),
                     Arity::Delimited),
          with_default(of_type(text("quorum", "QUORUM", "quorum",
                                    "Minimum endorsements to select a winning artifact"),
                               ValueType::MachineWord),
                       "2"),
          with_default(of_type(text("max-rounds", "MAX_ROUNDS", "max_rounds",
                                    "Maximum coordination rounds before force-finalizing"),
                               ValueType::U64),
                       "5"),
          text("output", "OUTPUT", "output", "Write the winning artifact to this file"),
          flag("require-human", "require_human",
               "Require explicit human approval before accepting the result"),
          with_env(with_default(text("kova-endpoint", "KOVA_ENDPOINT", "kova_endpoint",
                                     "KOVA node endpoint used for kova:<agent-id> specs (env: "
                                     "KOVA_ENDPOINT). Authenticates via DID/keys "
                                     "(KORVO_KOVA_AUTH=did, KOVA_HUMAN_SEED, KOVA_MEMBER_DIDS) — "
                                     "shared secrets are not supported"),
                                kDefaultKovaEndpoint),
                   "KOVA_ENDPOINT"),
          with_default(of_type(text("pattern", "PATTERN", "pattern",
                                    "Coordination pattern. Each value is a CONVERGE class. "
                                    "`development` (default) is propose/vote for code. "
                                    "`preference`, `cascade`, and `resource` use the scalar "
                                    "paper driver"),
                               ValueType::Pattern),
                       "development"),
          flag("assembly", "assembly",
               "Run ASSEMBLY first and infer the CONVERGE class from agent replies"),
          text("session", "SESSION", "session",
               "Identifier for this coordination run. Scopes the coordinator's KOVA name so "
               "concurrent runs on one node do not collide, and keys the report. Generated when "
               "omitted"),
          text("report", "REPORT", "report",
               "Write a machine-readable run report to this path as JSON"),
      }};
}

std::string program_name_of(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string("parlanx") : std::string(name);
}

}  // namespace

const SubcommandSpec* CliDefinition::find(std::string_view name) const {
  for (const auto& s : subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

CliDefinition define_subcommand_arguments(CliDefinition definition) {
  definition.subcommands.push_back(register_command());
  definition.subcommands.push_back(list_command());
  definition.subcommands.push_back(handoff_command());
  definition.subcommands.push_back(delegate_command());
  definition.subcommands.push_back(coordinate_command());
  return definition;
}

CliDefinition build_cli_command(const EnvLookup& env) {
  CliDefinition definition;
  definition.about = kAbout;
  definition = define_subcommand_arguments(std::move(definition));
  for (const auto& sub : definition.subcommands)
    for (const auto& o : sub.options)
      if (!o.env.empty() && !definition.env_values.contains(o.env))
        if (auto value = env(o.env)) definition.env_values.emplace(std::string(o.env), *value);
  return definition;
}

std::string render_help(const CliDefinition& def, const SubcommandSpec* sub, bool long_form) {
  std::string out;
  if (sub == nullptr) {
    append_wrapped(out, def.about, 0, 0);
    out += "\n\n" + usage_line(def, nullptr) + "\n\nCommands:\n";
    std::vector<HelpRow> rows;
    for (const auto& s : def.subcommands)
      rows.push_back({std::string(s.name), std::string(s.about)});
    rows.push_back({"help", std::string(kHelpCommandAbout)});
    render_rows(out, rows, false);
    out += "\nOptions:\n";
    render_rows(out, {{"-h, --help", "Print help"}}, false);
    return out;
  }
  bool has_long_about = !sub->long_about.empty();
  append_wrapped(out, long_form && has_long_about ? sub->long_about : sub->about, 0, 0);
  out += "\n\n";
  out += usage_line(def, sub) + "\n\n";
  std::vector<HelpRow> arguments;
  std::vector<HelpRow> options;
  for (const auto& o : sub->options) {
    HelpRow row{option_label(o), std::string(o.help) + annotations(o)};
    if (o.arity == Arity::Positional) {
      arguments.push_back(std::move(row));
    } else {
      row.label = "    " + row.label;  // aligned below a short form, as "-h, " is
      options.push_back(std::move(row));
    }
  }
  options.push_back({"-h, --help", long_form ? "Print help (see a summary with '-h')"
                                             : "Print help (see more with '--help')"});
  if (!arguments.empty()) {
    out += "Arguments:\n";
    render_rows(out, arguments, long_form);
    out += "\n";
  }
  out += "Options:\n";
  render_rows(out, options, long_form);
  return out;
}

std::expected<Command, common::MessageError> command_from_matches(const Matches& matches) {
  using korvo_a2a::A2aBinding;
  using korvo_mas::CoordinationPattern;
  FieldReader f(matches);
  const std::string& name = matches.subcommand;
  if (name.empty())
    return std::unexpected(
        common::MessageError{"a subcommand is required but one was not provided"});
  if (name == "register") {
    cmd::Register c;
    c.tool = f.required<std::string>("tool");
    c.command = f.optional<std::string>("command");
    c.args = f.list("args");
    c.dir_publish = f.flag("dir_publish");
    c.dir_server = f.required<std::string>("dir_server");
    c.gh_token = f.optional<std::string>("gh_token");
    c.kova_endpoint = f.optional<std::string>("kova_endpoint");
    c.a2a_listen = f.optional<std::string>("a2a_listen");
    c.a2a_binding = f.required<A2aBinding>("a2a_binding");
    c.verbose = f.flag("verbose");
    return f.finish(std::move(c));
  }
  if (name == "list") {
    cmd::List c;
    c.local = f.flag("local");
    c.dir_server = f.required<std::string>("dir_server");
    c.gh_token = f.optional<std::string>("gh_token");
    return f.finish(std::move(c));
  }
  if (name == "handoff") {
    cmd::Handoff c;
    c.from = f.required<std::string>("from");
    c.to = f.required<std::string>("to");
    c.save = f.optional<std::string>("save");
    c.from_file = f.optional<std::string>("from_file");
    c.kova_endpoint = f.required<std::string>("kova_endpoint");
    return f.finish(std::move(c));
  }
  if (name == "delegate") {
    cmd::Delegate c;
    c.prompt = f.required<std::string>("prompt");
    c.to = f.required<std::string>("to");
    c.agent_id = f.required<std::string>("agent_id");
    c.endpoint = f.required<std::string>("endpoint");
    c.a2a_url = f.optional<std::string>("a2a_url");
    c.a2a_binding = f.optional<A2aBinding>("a2a_binding");
    return f.finish(std::move(c));
  }
  if (name == "coordinate") {
    cmd::Coordinate c;
    c.goal = f.required<std::string>("goal");
    c.agents = f.list("agents");
    c.quorum = static_cast<std::size_t>(f.required<std::uint64_t>("quorum"));
    c.max_rounds = f.required<std::uint64_t>("max_rounds");
    c.output = f.optional<std::string>("output");
    c.require_human = f.flag("require_human");
    c.kova_endpoint = f.required<std::string>("kova_endpoint");
    c.pattern = f.required<CoordinationPattern>("pattern");
    c.assembly = f.flag("assembly");
    c.session = f.optional<std::string>("session");
    c.report = f.optional<std::string>("report");
    return f.finish(std::move(c));
  }
  return std::unexpected(common::MessageError{"the subcommand '" + name + "' wasn't recognized"});
}

ParseResult parse_args(const CliDefinition& definition, std::span<const std::string> argv) {
  CliDefinition def = definition;
  if (!argv.empty()) def.program_name = program_name_of(argv[0]);
  if (argv.size() < 2)
    return ParseExit{2, ParseExit::Stream::Stderr, render_help(def, nullptr, false)};

  std::string_view first = argv[1];
  if (first == "-h" || first == "--help") return help(def, nullptr, first == "--help");
  if (first == "help") {
    if (argv.size() == 2) return help(def, nullptr, true);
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

  auto matched = match_subcommand(def, *sub, argv.subspan(2));
  if (auto* exit = std::get_if<ParseExit>(&matched)) return *std::move(exit);
  auto command = command_from_matches(std::get<Matches>(matched));
  if (!command) {
    // Formatted against a freshly built definition, as the parser formats its own errors.
    CliDefinition fresh = define_subcommand_arguments(
        CliDefinition{.program_name = def.program_name, .about = kAbout});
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
  std::fflush(stream);
  std::exit(exit.status);
}

}  // namespace parlanx::cli
