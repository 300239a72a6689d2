/*
 * Drives the command line from argument list to typed command, or to the text, stream and status
 * the program exits with. The tests build the grammar from an environment lookup, parse a list of
 * arguments and compare the whole result: a Command for valid input, a ParseExit for help and
 * errors. Others check the wording and layout of the generated help, and feed hand-made matches to
 * the last conversion step. The environment comes from a map, so the variables of the real process
 * play no part here.
 */
#include "cli/grammar.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace parlanx::cli {
namespace {

using korvo_a2a::A2aBinding;
using korvo_mas::CoordinationPattern;
using Env = std::map<std::string, std::string>;
using Stream = ParseExit::Stream;

// The returned function holds its own copy of the map, so it can be made from a temporary such as
// `lookup({})`. A variable with an empty value is reported as set; only a missing one gives
// nullopt.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Puts a program path in front, as a real argument list has one. Usage lines show only its last
// part, `parlanx`.
ParseResult parse(std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "/usr/local/bin/parlanx");
  return parse_args(args, lookup(env));
}

// The full text of a usage error: message, usage line and closing hint, each separated by an empty
// line. Tests compare against all of it, so a change in this layout is made here once.
std::string usage_error(std::string_view message, std::string_view usage) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(usage) +
         "\n\nFor more information, try '--help'.\n";
}

// What a register command holds when only the tool is given; the caller still has to fill in
// `tool`. The endpoint is left as the struct has it, because unlike `delegate`, `handoff` and
// `coordinate` this command gets no default address.
cmd::Register register_defaults() {
  cmd::Register r;
  r.dir_server = PARLANX_DEFAULT_DIR_SERVER;
  r.a2a_binding = A2aBinding::Grpc;
  return r;
}

// Matches the arguments `coordinate --goal g`; the cases change only the fields they set on top of
// that.
cmd::Coordinate coordinate_defaults() {
  cmd::Coordinate c;
  c.goal = "g";
  c.kova_endpoint = "127.0.0.1:47357";
  return c;
}

TEST(CliGrammar, ParsesCommands) {
  cmd::Register reg = register_defaults();
  reg.tool = "claude-code";
  // Copied after the tool is set, so this case differs from the plain one in the endpoint alone.
  cmd::Register reg_env = reg;
  reg_env.kova_endpoint = "10.1.1.1:1";
  cmd::Register reg_full = register_defaults();
  reg_full.tool = "generic-stdio";
  reg_full.command = "my-agent";
  // One entry per `--arg`. The `=` form lets a value begin with a dash, is cut only at the first
  // `=` so that `--x=1` stays whole, and keeps an empty value as an entry.
  reg_full.args = {"-v", "--x=1", ""};
  reg_full.dir_publish = true;
  reg_full.dir_server = "dir:443";
  reg_full.gh_token = "t";
  // This case also sets KOVA_ENDPOINT to `env:1`: the option on the command line wins over the
  // variable.
  reg_full.kova_endpoint = "cli:1";
  reg_full.a2a_listen = "127.0.0.1:0";
  // Given as `  JSONRPC `, so blanks around the name and its case are ignored.
  reg_full.a2a_binding = A2aBinding::JsonRpc;
  reg_full.verbose = true;

  cmd::Delegate del{
      .prompt = "fix it", .to = "did:key:z6", .agent_id = "avatar", .endpoint = "127.0.0.1:47357"};
  cmd::Delegate del_env = del;
  del_env.agent_id = "me";
  del_env.endpoint = "";  // an empty variable counts as set
  cmd::Delegate del_url = del;
  // Comes after `--`, which ends the options; what follows is taken as the prompt even though it
  // starts with dashes.
  del_url.prompt = "--not-an-option";
  del_url.a2a_url = "http://h:1";
  // Given as `rest`, another accepted name for this binding.
  del_url.a2a_binding = A2aBinding::HttpJson;

  cmd::Handoff handoff{.from = "claude-code", .to = "codex", .kova_endpoint = "127.0.0.1:47357"};
  cmd::Handoff handoff_file = handoff;
  handoff_file.from_file = "/tmp/p.json";
  // The blanks survive, and `--save` is accepted together with `--from-file`. The grammar does not
  // rule on that combination; the choice between the two is made when the command is dispatched.
  handoff_file.save = " keep as given ";
  handoff_file.kova_endpoint = "cli:2";

  cmd::Coordinate coord = coordinate_defaults();
  cmd::Coordinate coord_full = coordinate_defaults();
  // Three uses of `--agents` add up. `claude-code, goose` is split at the comma with the blank
  // kept, `--agents=` adds one empty entry, and the last adds `kova:x@h:1`. Trimming and dropping
  // empty names is thus not done by the parser.
  coord_full.agents = {"claude-code", " goose", "", "kova:x@h:1"};
  // Given as `+3`; a leading plus sign is allowed.
  coord_full.quorum = 3;
  // Zero is a valid number to the grammar, which sets no lower limit.
  coord_full.max_rounds = 0;
  coord_full.output = "out.txt";
  coord_full.require_human = true;
  coord_full.kova_endpoint = "env:9";
  // Given as ` FishBanks`: the pattern has more than one accepted name, and blanks and case are
  // ignored.
  coord_full.pattern = CoordinationPattern::Resource;
  coord_full.assembly = true;
  coord_full.session = "s1";
  coord_full.report = "r.json";
  cmd::Coordinate coord_max = coordinate_defaults();
  // The largest 64-bit unsigned value, 2^64 - 1. The usage error tests try the number one above
  // it, which must be refused.
  coord_max.quorum = 18446744073709551615u;
  coord_max.max_rounds = 18446744073709551615u;

  const struct {
    std::string name;
    std::vector<std::string> args;
    Env env;
    Command want;
  } kCases[] = {
      {"register defaults", {"register", "--tool", "claude-code"}, {}, reg},
      {"register env endpoint",
       {"register", "--tool=claude-code"},
       {{"KOVA_ENDPOINT", "10.1.1.1:1"}},
       reg_env},
      {"register every option",
       {"register",
        "--tool",
        "generic-stdio",
        "--command",
        "my-agent",
        "--arg=-v",
        "--arg=--x=1",
        "--arg=",
        "--dir-publish",
        "--dir-server",
        "dir:443",
        "--gh-token",
        "t",
        "--kova-endpoint",
        "cli:1",
        "--a2a-listen",
        "127.0.0.1:0",
        "--a2a-binding",
        "  JSONRPC ",
        "--verbose"},
       {{"KOVA_ENDPOINT", "env:1"}},
       reg_full},
      {"list defaults", {"list"}, {}, cmd::List{.dir_server = PARLANX_DEFAULT_DIR_SERVER}},
      {"list local",
       {"list", "--local", "--gh-token=x", "--dir-server=d:1"},
       {},
       cmd::List{.local = true, .dir_server = "d:1", .gh_token = "x"}},
      {"handoff defaults", {"handoff", "--from", "claude-code", "--to", "codex"}, {}, handoff},
      {"handoff from file",
       {"handoff", "--from-file", "/tmp/p.json", "--to", "codex", "--from", "claude-code", "--save",
        " keep as given ", "--kova-endpoint", "cli:2"},
       {{"KOVA_ENDPOINT", "env:2"}},
       handoff_file},
      {"delegate defaults", {"delegate", "fix it", "--to", "did:key:z6"}, {}, del},
      {"delegate prompt last", {"delegate", "--to=did:key:z6", "fix it"}, {}, del},
      {"delegate env",
       {"delegate", "--to", "did:key:z6", "fix it"},
       {{"KORVO_AGENT_ID", "me"}, {"KOVA_ENDPOINT", ""}},
       del_env},
      {"delegate after --",
       {"delegate", "--to", "did:key:z6", "--a2a-url", "http://h:1", "--a2a-binding", "rest", "--",
        "--not-an-option"},
       {},
       del_url},
      {"coordinate defaults", {"coordinate", "--goal", "g"}, {}, coord},
      {"coordinate every option",
       {"coordinate", "--goal=g",  "--agents", "claude-code, goose", "--quorum=+3", "--max-rounds",
        "0",          "--output",  "out.txt",  "--require-human",    "--pattern",   " FishBanks",
        "--assembly", "--session", "s1",       "--report",           "r.json",      "--agents=",
        "--agents",   "kova:x@h:1"},
       {{"KOVA_ENDPOINT", "env:9"}},
       coord_full},
      {"coordinate largest numbers",
       {"coordinate", "--goal", "g", "--quorum", "18446744073709551615", "--max-rounds",
        "18446744073709551615"},
       {},
       coord_max},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.args, c.env);
    // Checked first so that a refused command line fails with the parser's own message; std::get
    // on the wrong alternative would throw instead.
    if (auto* exit = std::get_if<ParseExit>(&got)) FAIL() << exit->text;
    // Compares the kind of command as well as its fields, so a default that changes unnoticed
    // fails here too.
    EXPECT_EQ(std::get<Command>(got), c.want);
  }
}

TEST(CliGrammar, AgentsSplitInCommandLineOrder) {
  // A list with a comma and a second use of the option must give one flat list, in the order
  // typed.
  auto got = parse({"coordinate", "--goal", "g", "--agents", "a,b", "--agents", "c"});
  ASSERT_TRUE(std::holds_alternative<Command>(got));
  EXPECT_EQ(std::get<cmd::Coordinate>(std::get<Command>(got)).agents,
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CliGrammar, UsageErrors) {
  // The usage line names what is required after `[OPTIONS]`. An error found once the subcommand is
  // known shows that subcommand's line; one found before that shows the top line.
  constexpr std::string_view kReg = "parlanx register [OPTIONS] --tool <TOOL>";
  constexpr std::string_view kHandoff = "parlanx handoff [OPTIONS] --from <FROM> --to <TO>";
  constexpr std::string_view kDelegate = "parlanx delegate [OPTIONS] --to <TO> <PROMPT>";
  constexpr std::string_view kCoord = "parlanx coordinate [OPTIONS] --goal <GOAL>";
  constexpr std::string_view kTop = "parlanx <COMMAND>";
  const std::string kBindingList = " (expected kova, grpc, jsonrpc, or http+json)";
  // Starts with a blank of its own, so for an empty pattern the expected message has two blanks in
  // a row before the bracket.
  const std::string kPatterns = " (development|preference|cascade|resource|unmapped)";
  // The form of a value decides which error appears. In `--quorum -3` the second word looks like
  // an option, so the value counts as missing; in `--quorum=-3` the text reaches the number
  // parser, which refuses the minus sign. Bad numbers fall into three groups: wrong digits (`3x`,
  // `+`, ` 1`), an empty text, and a value too large, such as 2^64. One missing argument is named
  // on the same line, while several are listed below each other.
  const struct {
    std::vector<std::string> args;
    std::string message;
    std::string_view usage;
  } kCases[] = {
      {{"--version"}, "unexpected argument '--version' found", kTop},
      {{"-V"}, "unexpected argument '-V' found", kTop},
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'", kTop},
      {{"help", "frobnicate"}, "unrecognized subcommand 'frobnicate'", kTop},
      {{"register"}, "the following required argument was not provided: --tool <TOOL>", kReg},
      {{"register", "--tool", "a", "--tool", "b"},
       "the argument '--tool <TOOL>' cannot be used multiple times",
       kReg},
      {{"register", "--tool", "a", "--verbose", "--verbose"},
       "the argument '--verbose' cannot be used multiple times",
       kReg},
      {{"register", "--tool", "a", "--verbose=yes"},
       "unexpected value 'yes' for '--verbose' found; no more were expected",
       kReg},
      {{"register", "--tool", "a", "--bogus"}, "unexpected argument '--bogus' found", kReg},
      {{"register", "--tool", "a", "-t"}, "unexpected argument '-t' found", kReg},
      {{"register", "--tool", "a", "stray"}, "unexpected argument 'stray' found", kReg},
      {{"register", "--tool"},
       "a value is required for '--tool <TOOL>' but none was supplied",
       kReg},
      {{"register", "--tool", "a", "--arg", "-x"},
       "a value is required for '--arg <ARG>' but none was supplied",
       kReg},
      {{"register", "--tool", "a", "--a2a-binding", "kova"},
       "invalid value 'kova' for '--a2a-binding <A2A_BINDING>': KOVA uses --kova-endpoint "
       "(locator is the local node), not --a2a-binding",
       kReg},
      {{"register", "--tool", "a", "--a2a-binding=soap"},
       "invalid value 'soap' for '--a2a-binding <A2A_BINDING>': unknown A2A binding 'soap'" +
           kBindingList,
       kReg},
      {{"register", "--tool", "a\xff"}, "invalid UTF-8 was detected", kReg},
      {{"handoff", "--from-file", "p.json", "--to", "codex"},
       "the following required argument was not provided: --from <FROM>",
       kHandoff},
      {{"handoff"},
       "the following required arguments were not provided:\n  --from <FROM>\n  --to <TO>",
       kHandoff},
      {{"delegate", "--to", "did:key:z6"},
       "the following required argument was not provided: <PROMPT>",
       kDelegate},
      {{"delegate", "a", "b", "--to", "x"}, "unexpected argument 'b' found", kDelegate},
      {{"delegate", "a", "--to", "x", "--a2a-binding", " JSON "},
       "invalid value ' JSON ' for '--a2a-binding <A2A_BINDING>': unknown A2A binding ' JSON '" +
           kBindingList,
       kDelegate},
      {{"coordinate"}, "the following required argument was not provided: --goal <GOAL>", kCoord},
      {{"coordinate", "--goal", "g", "--quorum", "-3"},
       "a value is required for '--quorum <QUORUM>' but none was supplied",
       kCoord},
      {{"coordinate", "--goal", "g", "--quorum=-3"},
       "invalid value '-3' for '--quorum <QUORUM>': invalid digit found in string",
       kCoord},
      {{"coordinate", "--goal", "g", "--quorum", "3x"},
       "invalid value '3x' for '--quorum <QUORUM>': invalid digit found in string",
       kCoord},
      {{"coordinate", "--goal", "g", "--quorum", "+"},
       "invalid value '+' for '--quorum <QUORUM>': invalid digit found in string",
       kCoord},
      {{"coordinate", "--goal", "g", "--quorum="},
       "invalid value '' for '--quorum <QUORUM>': cannot parse integer from empty string",
       kCoord},
      {{"coordinate", "--goal", "g", "--max-rounds", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--max-rounds <MAX_ROUNDS>': number too large "
       "to fit in target type",
       kCoord},
      {{"coordinate", "--goal", "g", "--max-rounds", " 1"},
       "invalid value ' 1' for '--max-rounds <MAX_ROUNDS>': invalid digit found in string",
       kCoord},
      {{"coordinate", "--goal", "g", "--pattern", "waterfall"},
       "invalid value 'waterfall' for '--pattern <PATTERN>': unknown pattern waterfall" + kPatterns,
       kCoord},
      {{"coordinate", "--goal", "g", "--pattern="},
       "invalid value '' for '--pattern <PATTERN>': unknown pattern " + kPatterns,
       kCoord},
      {{"coordinate", "--goal", "a", "--goal", "b"},
       "the argument '--goal <GOAL>' cannot be used multiple times",
       kCoord},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
    // Status, stream and text are compared together: each of these errors exits with 2 and writes
    // to standard error.
    EXPECT_EQ(std::get<ParseExit>(got),
              (ParseExit{2, Stream::Stderr, usage_error(c.message, c.usage)}));
  }
}

TEST(CliGrammar, Help) {
  // The expected texts come from render_help itself, so this test settles which help is shown, on
  // which stream and with which status. The wording is checked in HelpTexts.
  CliDefinition def = build_cli_command(lookup({}));
  const SubcommandSpec* handoff = def.find("handoff");
  const SubcommandSpec* coordinate = def.find("coordinate");
  // `-h` asks for the short help; `--help` and the `help` subcommand ask for the long one. Both go
  // to standard output with status 0, while an empty command line gets the short text on standard
  // error with status 2.
  const struct {
    std::vector<std::string> args;
    ParseExit want;
  } kCases[] = {
      // A bare invocation is answered with the help, as an error.
      {{}, {2, Stream::Stderr, render_help(def, nullptr, false)}},
      {{"-h"}, {0, Stream::Stdout, render_help(def, nullptr, false)}},
      {{"--help"}, {0, Stream::Stdout, render_help(def, nullptr, true)}},
      {{"help"}, {0, Stream::Stdout, render_help(def, nullptr, true)}},
      {{"help", "handoff"}, {0, Stream::Stdout, render_help(def, handoff, true)}},
      {{"handoff", "--help"}, {0, Stream::Stdout, render_help(def, handoff, true)}},
      {{"handoff", "-h"}, {0, Stream::Stdout, render_help(def, handoff, false)}},
      // Help wins over a missing required option, but not over an error before it.
      {{"coordinate", "--pattern", "dev", "-h"},
       {0, Stream::Stdout, render_help(def, coordinate, false)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
    EXPECT_EQ(std::get<ParseExit>(got), c.want);
  }
  // Arguments are read from left to right, so the unknown option is reported before `--help` is
  // reached.
  auto err = parse({"coordinate", "--bogus", "--help"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(err));
  EXPECT_EQ(std::get<ParseExit>(err).status, 2);
}

// The help with every run of white space made one blank, so that checks ignore wrapping.
std::string squash(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Only blanks and line breaks count as white space here; a tab would be copied as it is.
    bool blank = c == ' ' || c == '\n';
    // A blank is skipped when the output already ends in one: `a\n   b` becomes `a b`. At the very
    // start one blank is kept, so leading white space still shows in a starts_with check.
    if (!blank || out.empty() || out.back() != ' ') out += blank ? ' ' : c;
  }
  return out;
}

// Lines of generated help stay within 100 columns, where the words allow it.
void expect_wrapped(std::string_view help) {
  std::size_t start = 0;
  while (start < help.size()) {
    std::size_t end = help.find('\n', start);
    // The last line may lack a line break; it then runs to the end of the text.
    if (end == std::string_view::npos) end = help.size();
    std::string_view line = help.substr(start, end - start);
    std::size_t cols = 0;
    // Counts characters rather than bytes by leaving out UTF-8 continuation bytes, which have the
    // bit form 10xxxxxx. The `…` in the help takes three bytes but adds one column.
    for (char c : line) cols += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_LE(cols, 100u) << line;
    // Steps over the line break. After a last line without one, this lies past the end and stops
    // the loop.
    start = end + 1;
  }
}

TEST(CliGrammar, HelpTexts) {
  // An empty environment, so the help shows the built-in defaults rather than values from
  // variables.
  CliDefinition def = build_cli_command(lookup({}));
  // There is no argument list here to take the name from, so it is set by hand.
  def.program_name = "parlanx";
  std::string top = render_help(def, nullptr, false);
  EXPECT_TRUE(squash(top).starts_with(
      "Interconnect CLI coding agents (Claude Code, Copilot, Codex, …) via A2A (KOVARPC, gRPC, "
      "JSON-RPC, or HTTP+JSON) with autonomous coordination. Usage: parlanx <COMMAND> "))
      << top;
  // Compared without squashing, since the line breaks and the column where the descriptions start
  // are part of what is checked.
  EXPECT_NE(top.find("\n\nUsage: parlanx <COMMAND>\n\n"
                     "Commands:\n  register    Register and start a CLI tool adapter\n"
                     "  list        List available adapters (Quelldex or this machine)\n"
                     "  handoff     Hand off context from one CLI tool to another\n"
                     "  delegate    Delegate a single task to a remote parlanx adapter over "
                     "A2A/KOVA\n"
                     "  coordinate  Run autonomous multi-round coordination toward a programming "
                     "goal\n  help "),
            std::string::npos)
      << top;

  const SubcommandSpec* handoff = def.find("handoff");
  std::string handoff_short = render_help(def, handoff, false);
  std::string handoff_long = render_help(def, handoff, true);
  // The short help goes straight from the summary to the usage line. The long one ends the summary
  // with a full stop and adds the detailed text before the usage.
  EXPECT_TRUE(handoff_short.starts_with("Hand off context from one CLI tool to another\n\nUsage:"))
      << handoff_short;
  EXPECT_TRUE(handoff_long.starts_with(
      "Hand off context from one CLI tool to another.\n\n`--from` / `--to` accept the same specs"))
      << handoff_long;
  EXPECT_NE(handoff_long.find("not a true session export.\n\nUsage: parlanx handoff [OPTIONS] "
                              "--from <FROM> --to <TO>\n"),
            std::string::npos);
  // Squashed first, because where this description wraps depends on the column width and is not
  // the point of the check.
  EXPECT_NE(squash(handoff_short)
                .find("--kova-endpoint <KOVA_ENDPOINT> KOVA node endpoint used for "
                      "kova:<id> specs [env: KOVA_ENDPOINT] [default: 127.0.0.1:47357]"),
            std::string::npos)
      << handoff_short;

  // Options are listed in table order, with value names, defaults and fallbacks.
  std::string reg = render_help(def, def.find("register"), false);
  // Position of the label found before; each label must first appear after it, which proves the
  // order. Starting at 0 works because the help begins with the summary, not with an option.
  std::size_t last = 0;
  for (std::string_view label :
       {"--tool <TOOL>", "--command <COMMAND>", "--arg <ARG>", "--dir-publish",
        "--dir-server <DIR_SERVER>", "--gh-token <GH_TOKEN>", "--kova-endpoint <KOVA_ENDPOINT>",
        "--a2a-listen <A2A_LISTEN>", "--a2a-binding <A2A_BINDING>", "--verbose", "-h, --help"}) {
    SCOPED_TRACE(label);
    std::size_t at = reg.find(label);
    ASSERT_NE(at, std::string::npos) << reg;
    EXPECT_GT(at, last);
    last = at;
  }
  // The default server is joined to the brackets by the compiler, which works only while the macro
  // is a string literal.
  EXPECT_NE(squash(reg).find("[default: " PARLANX_DEFAULT_DIR_SERVER "]"), std::string::npos);
  EXPECT_NE(squash(reg).find("or http+json [default: grpc]"), std::string::npos);
  std::string del = render_help(def, def.find("delegate"), false);
  EXPECT_NE(del.find("Arguments:\n  <PROMPT>  Prompt or task description to send\n"),
            std::string::npos)
      << del;
  EXPECT_NE(squash(del).find("[env: KORVO_AGENT_ID] [default: avatar]"), std::string::npos);

  // The null pointer stands for the top-level help. It needs the cast because the elements of a
  // braced list in a range-for must share one type.
  for (const auto* sub : {static_cast<const SubcommandSpec*>(nullptr), def.find("register"),
                          def.find("handoff"), def.find("delegate"), def.find("coordinate")}) {
    SCOPED_TRACE(sub ? sub->name : "parlanx");
    expect_wrapped(render_help(def, sub, false));
    expect_wrapped(render_help(def, sub, true));
  }
}

TEST(CliGrammar, UsageShowsTheProgramFileName) {
  // Only the file name of the path belongs in the usage line, so a renamed program shows its new
  // name.
  std::vector<std::string> args{"./build/x/my-parlanx", "list", "--nope"};
  auto got = parse_args(args, lookup({}));
  ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
  EXPECT_NE(std::get<ParseExit>(got).text.find("\nUsage: my-parlanx list [OPTIONS]\n"),
            std::string::npos);
}

TEST(CliGrammar, EnvironmentIsSampledWhenTheDefinitionIsBuilt) {
  // The lookup is given to the builder only, and parse_args below receives no environment. The
  // endpoint can therefore come only from a value stored in the definition, which also means that
  // later changes to a variable do not reach it.
  CliDefinition def = build_cli_command(lookup({{"KOVA_ENDPOINT", "sampled:1"}}));
  std::vector<std::string> args{"parlanx", "handoff", "--from", "a", "--to", "b"};
  auto got = parse_args(def, args);
  ASSERT_TRUE(std::holds_alternative<Command>(got));
  EXPECT_EQ(std::get<cmd::Handoff>(std::get<Command>(got)).kova_endpoint, "sampled:1");
}

// The matches are made by hand, which leads the conversion into states that normal parsing would
// stop earlier or fill with defaults. It must answer with an error instead of assuming a value.
TEST(CliGrammar, ConversionChecksEveryField) {
  const struct {
    // Even a flag has to be present: the register case leaves out `dir_publish` and gets an error,
    // not false. A value of the wrong type counts as absent, so the quorum given as the text `2`
    // is reported as not provided.
    Matches matches;
    std::string error;
  } kCases[] = {
      {Matches{}, "a subcommand is required but one was not provided"},
      {Matches{.subcommand = "deploy"}, "the subcommand 'deploy' wasn't recognized"},
      {Matches{.subcommand = "list", .values = {{"local", {Value{false}}}}},
       "the following required argument was not provided: dir_server"},
      {Matches{.subcommand = "register",
               .values = {{"tool", {Value{std::string("t")}}},
                          {"dir_server", {Value{std::string("d")}}}}},
       "the following required argument was not provided: dir_publish"},
      {Matches{.subcommand = "coordinate",
               .values = {{"goal", {Value{std::string("g")}}},
                          {"quorum", {Value{std::string("2")}}}}},  // wrong type
       "the following required argument was not provided: quorum"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto got = command_from_matches(c.matches);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace parlanx::cli
