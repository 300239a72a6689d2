// The generated help and the usage errors of the command-line grammar.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/grammar.h"
#include "cli/grammar_internal.h"

namespace parlanx::cli {

namespace internal {

// The positional is tested first because its name is empty; it would otherwise come out with bare
// dashes in front of its placeholder.
std::string option_label(const OptionSpec& o) {
  if (o.arity == Arity::Positional) return "<" + std::string(o.value_name) + ">";
  std::string label = "--" + std::string(o.name);
  if (o.arity != Arity::Flag) label += " <" + std::string(o.value_name) + ">";
  return label;
}

}  // namespace internal

namespace {

using internal::option_label;

// The help word is not in the definition's subcommand table, since parse_args handles it itself,
// so its row text lives here and render_help adds the row by hand.
constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand";

// Only required options are spelled out, in table order; the rest stand behind "[OPTIONS]".
// Positionals come in a second pass so that they end the line wherever the table lists them.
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

// Each part starts with a blank so that it can be appended straight to the help text, and its
// brackets let append_wrapped keep it in one piece.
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
  // A continuation byte has the top bits 10, so masking with 0xC0 gives 0x80. A two-byte letter
  // therefore counts once, by its lead byte.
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
    // For a word opening with '[' the search for its end starts at the closing bracket, so the
    // blank inside "[default: 2]" does not split it. Without a closing bracket it is treated as a
    // plain word.
    end = std::min(text.find_first_of(" \n", end == std::string_view::npos ? i : end), text.size());
    std::string_view word = text.substr(i, end - i);
    if (!word.empty()) {
      // The 1 is the separating blank: at column 95 a word of 4 still fits in 100, a word of 5
      // wraps. A word that starts a line is never wrapped, so an overlong one runs past the limit
      // instead of leaving an empty line.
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
      // When another line feed follows, the indent is left out so that the empty line between
      // paragraphs carries no trailing blanks.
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
  // The widest label sets the column for all rows, which also keeps the subtraction in the padding
  // below from going under zero.
  for (const auto& r : rows) width = std::max(width, r.label.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (long_form) {
      out += "  " + r.label + "\n          ";
      append_wrapped(out, r.text, 10, 10);
      out += "\n";
      if (i + 1 < rows.size()) out += "\n";
    } else {
      // Two blanks before the label and two after the widest one: with width 10, a label of 4 gets
      // 8 blanks and its text starts at column 14.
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

}  // namespace

std::string render_help(const CliDefinition& def, const SubcommandSpec* sub, bool long_form) {
  std::string out;
  if (sub == nullptr) {
    append_wrapped(out, def.about, 0, 0);
    out += "\n\n" + usage_line(def, nullptr) + "\n\nCommands:\n";
    std::vector<HelpRow> rows;
    for (const auto& s : def.subcommands)
      rows.push_back({std::string(s.name), std::string(s.about)});
    rows.push_back({"help", std::string(kHelpCommandAbout)});
    // The program's help looks the same for -h and --help; long_form only affects a subcommand's
    // help.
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
  // This row is added by hand because match_subcommand recognises these two words itself, without
  // a table entry.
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

namespace internal {

ParseExit fail(const CliDefinition& def, const SubcommandSpec* sub, std::string_view message) {
  return ParseExit{2, ParseExit::Stream::Stderr, usage_error(def, sub, message)};
}

ParseExit help(const CliDefinition& def, const SubcommandSpec* sub, bool long_form) {
  return ParseExit{0, ParseExit::Stream::Stdout, render_help(def, sub, long_form)};
}

}  // namespace internal

}  // namespace parlanx::cli
