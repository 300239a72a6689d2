// The command table of `parlanx`: its subcommands and their options in help order, and the
// conversion of what the parser matched into a Command.
#include "cli/grammar.h"

#include "cli/grammar_internal.h"

#ifndef PARLANX_DEFAULT_DIR_SERVER
// A build may define this macro itself. Both `register` and `list` take their --dir-server default
// from it, so the two cannot drift apart.
#define PARLANX_DEFAULT_DIR_SERVER "directory.invalid:443"
#endif

namespace parlanx::cli {
namespace {

constexpr std::string_view kAbout =
    "Interconnect CLI coding agents (Claude Code, Copilot, Codex, …) via A2A (KOVARPC, gRPC, "
    "JSON-RPC, or HTTP+JSON) with autonomous coordination.";
// The default for handoff, delegate and coordinate. `register` leaves it out, because there the
// option being absent means that no endpoint was asked for.
constexpr std::string_view kDefaultKovaEndpoint = "127.0.0.1:47357";

// ---- conversion into Command ---------------------------------------------------------------

class FieldReader {
 public:
  // Only a reference is kept, so the Matches must outlive the reader. Use one reader per command:
  // read the fields first, then call finish, which reports what was missing.
  explicit FieldReader(const Matches& m) : m_(m) {}

  // When a field holds several values the last one counts: {"a", "b"} gives "b". A value of
  // another type than T gives nullopt just like an absent one, so T must fit the ValueType in the
  // option table.
  template <class T>
  std::optional<T> optional(std::string_view field) const {
    auto it = m_.values.find(field);
    // An entry may exist with no values; back() on an empty list would be undefined, so both cases
    // end here.
    if (it == m_.values.end() || it->second.empty()) return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second.back())) return *v;
    return std::nullopt;
  }

  // A missing field does not stop the conversion: it is noted and a default-made T is returned.
  // That stand-alone value must not be acted on before finish has been asked.
  template <class T>
  T required(std::string_view field) {
    if (auto v = optional<T>(field)) return *std::move(v);
    // Only the first missing field is kept, so the order of the reads in command_from_matches
    // decides which one the message names.
    if (!missing_) missing_ = std::string(field);
    return T{};
  }

  // A flag without an entry is reported as missing, not read as false, so the matches must hold an
  // explicit false for a flag that was not given.
  bool flag(std::string_view field) { return required<bool>(field); }

  // Keeps the values in order and skips those that are not strings. An absent field gives an empty
  // list and is not noted as missing.
  std::vector<std::string> list(std::string_view field) const {
    std::vector<std::string> out;
    auto it = m_.values.find(field);
    if (it == m_.values.end()) return out;
    for (const auto& v : it->second)
      if (const auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
    return out;
  }

  // Call this last, since it sees only the fields read so far. The message carries the field name,
  // such as "dir_server", not the option spelling "dir-server".
  std::expected<Command, common::MessageError> finish(Command command) const {
    if (missing_)
      return std::unexpected(
          common::MessageError{"the following required argument was not provided: " + *missing_});
    return command;
  }

 private:
  const Matches& m_;
  // Empty as long as each required read has found its value.
  std::optional<std::string> missing_;
};

// ---- the grammar's tables ------------------------------------------------------------------

OptionSpec flag(std::string_view name, std::string_view field, std::string_view help) {
  // No value name or type is set, as a flag takes no value; its result is read back through
  // FieldReader::flag.
  return OptionSpec{.name = name, .field = field, .arity = Arity::Flag, .help = help};
}

// The base for options with a value. The helpers below each take a spec by value and return the
// changed copy, so they can be nested in one expression, working from the inside out.
OptionSpec text(std::string_view name, std::string_view value_name, std::string_view field,
                std::string_view help) {
  return OptionSpec{.name = name, .value_name = value_name, .field = field, .help = help};
}

// Marks the option as one the user must give. Options with a default stay unmarked, although
// command_from_matches may still read them with required.
OptionSpec required_text(std::string_view name, std::string_view value_name, std::string_view field,
                         std::string_view help) {
  OptionSpec o = text(name, value_name, field, help);
  o.required = true;
  return o;
}

// The default is written as text even for typed options: "2" for quorum is later read as a number,
// so it must be valid for the option's ValueType.
OptionSpec with_default(OptionSpec o, std::string_view value) {
  o.default_value = value;
  return o;
}

// Only names the variable; build_cli_command does the lookup. One variable may serve several
// options, as KOVA_ENDPOINT does.
OptionSpec with_env(OptionSpec o, std::string_view env) {
  o.env = env;
  return o;
}

// The type must agree with the read in command_from_matches: OfficialBinding with A2aBinding,
// Pattern with CoordinationPattern, MachineWord and U64 with std::uint64_t. On a mismatch a
// required field is reported as missing and an optional one silently comes out empty.
OptionSpec of_type(OptionSpec o, ValueType type) {
  o.type = type;
  return o;
}

// Repeated and Delimited options are read back with FieldReader::list; a read with optional would
// give just the last value.
OptionSpec with_arity(OptionSpec o, Arity arity) {
  o.arity = arity;
  return o;
}

// The third argument of text and the second of flag are the field names that command_from_matches
// looks up. They are plain strings, so a misspelling compiles and shows only at run time.
// --a2a-binding has a default and so always reads as a value, even without --a2a-listen.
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

// No option is marked required: --dir-server has a default and --gh-token may stay absent, so a
// bare `list` can be converted.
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

// --from stays required even with --from-file, and command_from_matches reads it as required too.
// A change to one side needs the same change on the other.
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
  // The empty name fits a positional argument, which has no "--" spelling; the field "prompt"
  // alone links it to the Command.
  OptionSpec prompt = required_text("", "PROMPT", "prompt", "Prompt or task description to send");
  prompt.arity = Arity::Positional;
  // --a2a-binding has no default here, unlike in `register`: the command keeps it as an optional,
  // so "not given" stays distinct from an explicit "grpc". The KOVA address uses the field
  // "endpoint", not "kova_endpoint", though it shares the KOVA_ENDPOINT variable.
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

// --agents is neither required nor given a default, so leaving it out yields an empty list that
// the command's handler has to deal with. Quorum, max-rounds and pattern are read as required, and
// their defaults are what lets the user omit them.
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

}  // namespace

// Appends to the given definition and leaves its other members alone. The push order is the help
// order, and a second call on the same definition would add the subcommands twice.
CliDefinition define_subcommand_arguments(CliDefinition definition) {
  definition.subcommands.push_back(register_command());
  definition.subcommands.push_back(list_command());
  definition.subcommands.push_back(handoff_command());
  definition.subcommands.push_back(delegate_command());
  definition.subcommands.push_back(coordinate_command());
  return definition;
}

// Values are looked up once, while the definition is built; a later change of the environment is
// not seen. Passing the lookup in lets a caller supply its own values. The program name is not set
// here.
CliDefinition build_cli_command(const EnvLookup& env) {
  CliDefinition definition;
  definition.about = kAbout;
  definition = define_subcommand_arguments(std::move(definition));
  // KOVA_ENDPOINT is named by four subcommands: if it is set, the first match stores it and the
  // other three skip the lookup. An unset variable leaves no entry, so absence can be told from an
  // empty value.
  for (const auto& sub : definition.subcommands)
    for (const auto& o : sub.options)
      if (!o.env.empty() && !definition.env_values.contains(o.env))
        if (auto value = env(o.env)) definition.env_values.emplace(std::string(o.env), *value);
  return definition;
}

namespace internal {

// Builds the same table without reading the environment, so env_values stays as CliDefinition
// makes it and the result depends on the program name alone.
CliDefinition bare_definition(std::string program_name) {
  return define_subcommand_arguments(
      CliDefinition{.program_name = std::move(program_name), .about = kAbout});
}

}  // namespace internal

// Turns the matched fields into the Command variant for the chosen subcommand. Each branch fills
// one struct through the reader and ends in finish, which gives either the command or the first
// missing field. The compared names must equal those in the option tables.
std::expected<Command, common::MessageError> command_from_matches(const Matches& matches) {
  using korvo_a2a::A2aBinding;
  using korvo_mas::CoordinationPattern;
  FieldReader f(matches);
  const std::string& name = matches.subcommand;
  // An empty name means that no subcommand was given, which gets its own message instead of the
  // "wasn't recognized" one below.
  if (name.empty())
    return std::unexpected(
        common::MessageError{"a subcommand is required but one was not provided"});
  if (name == "register") {
    cmd::Register c;
    c.tool = f.required<std::string>("tool");
    // Optional for any tool at this stage: the help's rule that generic-stdio needs a command is
    // not tested here.
    c.command = f.optional<std::string>("command");
    c.args = f.list("args");
    c.dir_publish = f.flag("dir_publish");
    c.dir_server = f.required<std::string>("dir_server");
    c.gh_token = f.optional<std::string>("gh_token");
    // Stays empty when no value was matched, as the table gives this option no default.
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
    // Its presence alone makes dispatch pick the handler for saved packets.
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
    // Read as optional to match the table, which sets no default; with required, a plain
    // `delegate` would fail as incomplete.
    c.a2a_binding = f.optional<A2aBinding>("a2a_binding");
    return f.finish(std::move(c));
  }
  if (name == "coordinate") {
    cmd::Coordinate c;
    c.goal = f.required<std::string>("goal");
    c.agents = f.list("agents");
    // MachineWord values are read as 64 bits, like U64. The cast itself checks nothing, so where
    // std::size_t is narrower the value must already fit.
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
  // A subcommand added to the tables but not given a branch above would also end here.
  return std::unexpected(common::MessageError{"the subcommand '" + name + "' wasn't recognized"});
}

}  // namespace parlanx::cli
