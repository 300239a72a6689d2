/*
 * Turns policy text, a query or a single term into a syntax tree in two passes. The lexer first
 * cuts the whole text into tokens, noting the blanks and line breaks before each; a
 * recursive-descent parser then reads them, with one method per precedence level and the spacing
 * notes deciding where a term or a literal ends. Terms are built from the leaves up, and each
 * composite term records its height so that its size stays bounded. Both passes report errors by
 * throwing ParseFailure, which the entry points at the end catch and return as a RegoError with
 * line and column.
 */
#include "policy/rego/parser.h"

#include <string>
#include <utility>
#include <vector>

#include "common/text.h"

namespace parlanx::policy::rego {
namespace {

using ast::Body;
using ast::Expr;
using ast::ExprKind;
using ast::Pos;
using ast::Term;
using ast::TermKind;
using ast::TermPtr;

// ---------------------------------------------------------------------------------------------
// Tokens

enum class Tok : std::uint8_t {
  End,
  Ident,
  Number,
  String,
  LBrace,
  RBrace,
  LBrack,
  RBrack,
  LParen,
  RParen,
  Dot,
  Comma,
  Semicolon,
  Colon,
  Assign,
  Unify,
  Eq,
  Neq,
  Lt,
  Lte,
  Gt,
  Gte,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Pipe,
  Amp,
};

// The two flags carry layout that the grammar needs: `a[1]` is one reference while `a [1]` is two
// terms, and a line break may stand in for ";" between literals.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier, number literal, or the string's value
  Pos pos;
  bool space_before = false;    // any blank, comment or line break before it
  bool newline_before = false;  // a line break before it
};

// Thrown inside the parser only; parse_module and parse_query turn it into a RegoError.
struct ParseFailure {
  std::string message;
  Pos pos;
};

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Tells whether the last token can be the end of a term, so that a "." right after it is a
// reference and not the start of a fraction. False when there is no token yet.
bool ends_term(const std::vector<Token>& toks) {
  if (toks.empty()) return false;
  switch (toks.back().kind) {
    case Tok::Ident:
    case Tok::Number:
    case Tok::String:
    case Tok::RBrack:
    case Tok::RParen:
    case Tok::RBrace:
      return true;
    default:
      return false;
  }
}

// Works on a view of the source, which must stay alive until run() returns; the tokens hold their
// own copies of the text. An object serves for one run, since the position is not reset.
class Lexer {
 public:
  explicit Lexer(std::string_view src, std::uint32_t file_id = 0) : src_(src), file_id_(file_id) {}

  // Checks the encoding of the whole text first, then collects tokens until the end of input. The
  // result ends with an End token and so is not empty, which the parser's cur() and next() depend
  // on.
  std::vector<Token> run() {
    // Policy text is UTF-8 throughout; raw strings and comments included.
    for (std::size_t at = 0; at < src_.size();) {
      std::size_t n = common::text::decode_utf8_char(src_.substr(at)).length;
      // A length of zero marks a byte that does not decode. The position is moved up to it with
      // advance() so that the failure reports the right line and column; otherwise it would still
      // point at the start of the text.
      if (n == 0) {
        while (i_ < at) advance();
        fail("illegal utf-8 character");
      }
      at += n;
    }
    std::vector<Token> out;
    for (;;) {
      bool space = false, newline = false;
      skip_space(space, newline);
      Token t;
      t.pos = pos();
      t.space_before = space;
      t.newline_before = newline;
      if (i_ >= src_.size()) {
        // The token still has its default kind, End, and it carries the position and spacing found
        // at the end of the text.
        out.push_back(std::move(t));
        return out;
      }
      char c = src_[i_];
      if (is_ident_start(c)) {
        std::size_t start = i_;
        while (i_ < src_.size() && (is_ident_start(src_[i_]) || is_digit(src_[i_]))) advance();
        t.kind = Tok::Ident;
        // Keywords are plain identifiers here. The parser decides by context whether a word such
        // as `contains` is a keyword or a name.
        t.text = std::string(src_.substr(start, i_ - start));
      } else if (is_digit(c) || (c == '.' && i_ + 1 < src_.size() && is_digit(src_[i_ + 1]) &&
                                 (space || !ends_term(out)))) {
        // A leading "." starts a number only after a blank or after a token that cannot end a
        // term: `[.5]` and `a .5` hold the number .5, while `a.5` gives a Dot followed by the
        // number 5.
        t.kind = Tok::Number;
        t.text = number();
      } else if (c == '"') {
        t.kind = Tok::String;
        t.text = quoted_string();
      } else if (c == '`') {
        t.kind = Tok::String;
        t.text = raw_string();
      } else {
        t.kind = punctuation();
      }
      out.push_back(std::move(t));
    }
  }

 private:
  Pos pos() const { return Pos{line_, col_, file_id_}; }

  [[noreturn]] void fail(std::string msg) { throw ParseFailure{std::move(msg), pos()}; }

  // Moves one byte and keeps line and column in step, so text is consumed only through here. The
  // caller must have checked that a byte is left. In "é" (C3 A9) the first byte raises the column
  // and the second, whose top bits are 10, does not.
  void advance() {
    if (src_[i_] == '\n') {
      ++line_;
      col_ = 1;
    } else if ((static_cast<unsigned char>(src_[i_]) & 0xC0) != 0x80) {
      ++col_;  // columns count characters, not continuation bytes
    }
    ++i_;
  }

  // Sets the flags but does not clear them, so the caller passes both in as false. A comment
  // counts as a blank; the scan stops before its line break, which the next turn of the loop then
  // records as a newline.
  void skip_space(bool& space, bool& newline) {
    while (i_ < src_.size()) {
      char c = src_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (c == '\n') newline = true;
        space = true;
        advance();
      } else if (c == '#') {
        space = true;
        while (i_ < src_.size() && src_[i_] != '\n') advance();
      } else {
        return;
      }
    }
  }

  // Returns the literal as written, leaving its value to Number::parse, so no digits are lost
  // here. A "." belongs to the number only when a digit follows, and an exponent only when it has
  // at least one digit.
  std::string number() {
    std::size_t start = i_;
    while (i_ < src_.size() && is_digit(src_[i_])) advance();
    if (i_ < src_.size() && src_[i_] == '.' && i_ + 1 < src_.size() && is_digit(src_[i_ + 1])) {
      advance();
      while (i_ < src_.size() && is_digit(src_[i_])) advance();
    }
    if (i_ < src_.size() && (src_[i_] == 'e' || src_[i_] == 'E')) {
      std::size_t save = i_;
      advance();
      if (i_ < src_.size() && (src_[i_] == '+' || src_[i_] == '-')) advance();
      if (i_ < src_.size() && is_digit(src_[i_])) {
        while (i_ < src_.size() && is_digit(src_[i_])) advance();
      } else {
        i_ = save;
      }
    }
    // A number must not run into a name or another dot: `12ab`, `1.x`, `1.2.3` and `1e` all fail
    // here instead of splitting into several tokens.
    if (i_ < src_.size() && (is_ident_start(src_[i_]) || src_[i_] == '.')) fail("invalid number");
    return std::string(src_.substr(start, i_ - start));
  }

  // Reads exactly four hex digits in either case, so the result is at most 0xFFFF: "00e9" gives
  // 0xE9. It does not judge surrogates; the caller pairs them up.
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= src_.size()) fail("unterminated string");
      char c = src_[i_];
      int d = is_digit(c)              ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail("invalid escape in string");
      v = v * 16 + static_cast<unsigned>(d);
      advance();
    }
    return v;
  }

  // Starts on the opening quote and ends just past the closing one, returning the value with its
  // escapes resolved. A raw line break or another control character is refused and has to be
  // written as an escape.
  std::string quoted_string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (i_ >= src_.size() || src_[i_] == '\n') fail("unterminated string");
      char c = src_[i_];
      if (c == '"') {
        advance();
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        advance();
        continue;
      }
      advance();
      if (i_ >= src_.size()) fail("unterminated string");
      char e = src_[i_];
      advance();
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < src_.size() && src_[i_] == '\\' &&
              src_[i_ + 1] == 'u') {
            advance();
            advance();
            unsigned lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              common::text::append_utf8(out, 0xFFFD);
              cp = lo;
            }
          }
          // A surrogate left without its partner has no valid UTF-8 form, so it is replaced too.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          common::text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          fail("invalid escape in string");
      }
    }
    return out;
  }

  // Everything between the backquotes is kept as it stands, line breaks and backslashes included.
  // There is no escape, so the text cannot contain a backquote.
  std::string raw_string() {
    advance();
    std::size_t start = i_;
    while (i_ < src_.size() && src_[i_] != '`') advance();
    if (i_ >= src_.size()) fail("unterminated raw string");
    std::string out(src_.substr(start, i_ - start));
    advance();
    return out;
  }

  // Prefers the two-character form, so `:=` becomes one Assign and not Colon and Unify. A "!"
  // without "=" has no token and fails like an unknown character; negation is written with the
  // word `not`.
  Tok punctuation() {
    char c = src_[i_];
    char n = i_ + 1 < src_.size() ? src_[i_ + 1] : '\0';
    auto two = [&](Tok t) {
      advance();
      advance();
      return t;
    };
    auto one = [&](Tok t) {
      advance();
      return t;
    };
    switch (c) {
      case '{':
        return one(Tok::LBrace);
      case '}':
        return one(Tok::RBrace);
      case '[':
        return one(Tok::LBrack);
      case ']':
        return one(Tok::RBrack);
      case '(':
        return one(Tok::LParen);
      case ')':
        return one(Tok::RParen);
      case '.':
        return one(Tok::Dot);
      case ',':
        return one(Tok::Comma);
      case ';':
        return one(Tok::Semicolon);
      case ':':
        return n == '=' ? two(Tok::Assign) : one(Tok::Colon);
      case '=':
        return n == '=' ? two(Tok::Eq) : one(Tok::Unify);
      case '!':
        if (n == '=') return two(Tok::Neq);
        break;
      case '<':
        return n == '=' ? two(Tok::Lte) : one(Tok::Lt);
      case '>':
        return n == '=' ? two(Tok::Gte) : one(Tok::Gt);
      case '+':
        return one(Tok::Plus);
      case '-':
        return one(Tok::Minus);
      case '*':
        return one(Tok::Star);
      case '/':
        return one(Tok::Slash);
      case '%':
        return one(Tok::Percent);
      case '|':
        return one(Tok::Pipe);
      case '&':
        return one(Tok::Amp);
      default:
        break;
    }
    fail(std::string("unexpected character '") + c + "'");
  }

  std::string_view src_;
  std::size_t i_ = 0;
  std::uint32_t file_id_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t col_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Parser

bool is_keyword(std::string_view s) {
  static constexpr std::string_view kKeywords[] = {
      "package", "import", "as",  "default", "if",   "else",  "contains", "some",
      "every",   "in",     "not", "with",    "true", "false", "null"};
  for (auto k : kKeywords)
    if (s == k) return true;
  return false;
}

TermPtr make_term(TermKind kind, Pos pos) {
  auto t = std::make_shared<Term>();
  t->kind = kind;
  t->pos = pos;
  return t;
}

TermPtr make_var(std::string name, Pos pos) {
  auto t = make_term(TermKind::Var, pos);
  t->name = std::move(name);
  return t;
}

TermPtr make_scalar(Value v, Pos pos) {
  auto t = make_term(TermKind::Scalar, pos);
  t->value = std::move(v);
  return t;
}

// Builds the call an operator stands for, so `a + b` becomes plus(a, b), and marks it infix to
// tell it apart from a call written out. The height is not set here; Parser::call_term adds it
// through finish().
TermPtr make_call(std::string op, std::vector<TermPtr> args, Pos pos) {
  auto t = make_term(TermKind::Call, pos);
  t->op = make_var(std::move(op), pos);
  t->items = std::move(args);
  t->infix = true;
  return t;
}

// Reads the heights already stored in the expressions and does not walk down their terms, so the
// cost depends on the body's length only. An empty body gives 0.
std::uint32_t body_height(const Body& b) {
  std::uint32_t h = 0;
  for (const auto& e : b) h = std::max(h, e.height);
  return h;
}

// One more than the tallest part, whichever fields the kind of expression uses; unset ones are
// null and skipped. A new term field in Expr has to be added here, or terms in it would escape the
// height limit.
std::uint32_t expr_height(const Expr& e) {
  std::uint32_t h = 0;
  auto take = [&](const TermPtr& t) {
    if (t) h = std::max(h, t->height);
  };
  take(e.term);
  take(e.lhs);
  take(e.rhs);
  take(e.key);
  take(e.value);
  take(e.domain);
  for (const auto& d : e.decls) take(d);
  for (const auto& w : e.withs) {
    take(w.target);
    take(w.value);
  }
  if (e.body) h = std::max(h, body_height(*e.body));
  return h + 1;
}

// Recursive descent over the token list with a cursor that only moves forward. A failure leaves
// the depth count and flags as they are, so a Parser is dropped after it throws and not used
// again.
class Parser {
 public:
  Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  // Package first, then imports, then rules. An `import` after the first rule fails, because a
  // rule name cannot be a keyword.
  ast::Module module(std::string file) {
    ast::Module m;
    m.file = std::move(file);
    if (!is_kw("package")) fail("expected package declaration");
    m.package_pos = cur().pos;
    next();
    m.package = package_path();
    // Set before the first rule is read, since head_ref() adds it to the length of each rule's own
    // path.
    package_len_ = m.package.size();
    while (is_kw("import")) m.imports.push_back(import_decl());
    while (cur().kind != Tok::End) m.rules.push_back(rule());
    return m;
  }

  Body query() {
    Body b = literals(Tok::End);
    expect(Tok::End, "end of query");
    return b;
  }

  // Reads one term that must use up the whole input. The form `key, value in collection` is
  // accepted only inside parentheses here.
  TermPtr single_term() {
    TermPtr t = infix();
    expect(Tok::End, "end of term");
    return t;
  }

 private:
  // Depth guard for the recursive productions.
  struct Nest {
    // The limit counts productions and not brackets: each level of `[[[1]]]` passes through
    // infix(), term() and array() and so takes three steps. Without it deeply nested input could
    // exhaust the stack.
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxParseDepth) p_.fail("nesting too deep");
    }
    ~Nest() { --p_.depth_; }
    Parser& p_;
  };

  // Sets a term's height from its parts and refuses a term taller than kMaxTermHeight.
  TermPtr finish(TermPtr t) {
    std::uint32_t h = 0;
    for (const auto& i : t->items) h = std::max(h, i->height);
    if (t->head) h = std::max(h, t->head->height);
    if (t->key) h = std::max(h, t->key->height);
    if (t->body) h = std::max(h, body_height(*t->body));
    t->height = h + 1;
    check_height(t->height);
    return t;
  }

  void check_height(std::uint32_t h) const {
    if (h > kMaxTermHeight)
      fail("term nested more than " + std::to_string(kMaxTermHeight) + " levels deep");
  }

  TermPtr call_term(std::string op, std::vector<TermPtr> args, Pos pos) {
    return finish(make_call(std::move(op), std::move(args), pos));
  }

  const Token& cur() const { return toks_[i_]; }
  // Looking past the end gives the final End token, so callers need no bounds check.
  const Token& peek(std::size_t k = 1) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
  // Stays on the End token once it is reached, so cur() remains valid however often this is
  // called.
  void next() {
    if (i_ + 1 < toks_.size()) ++i_;
  }
  bool is(Tok k) const { return cur().kind == k; }
  bool is_kw(std::string_view kw) const { return cur().kind == Tok::Ident && cur().text == kw; }
  bool accept(Tok k) {
    if (!is(k)) return false;
    next();
    return true;
  }
  bool accept_kw(std::string_view kw) {
    if (!is_kw(kw)) return false;
    next();
    return true;
  }

  // The error carries the position of the current token, so a check that blames a token has to run
  // before next() moves past it.
  [[noreturn]] void fail(std::string msg) const { throw ParseFailure{std::move(msg), cur().pos}; }

  std::string describe(const Token& t) const {
    switch (t.kind) {
      case Tok::End:
        return "end of input";
      case Tok::Ident:
        return "'" + t.text + "'";
      case Tok::Number:
        return "number " + t.text;
      case Tok::String:
        return "string";
      default:
        return "'" + punct_text(t.kind) + "'";
    }
  }

  static std::string punct_text(Tok k) {
    switch (k) {
      case Tok::LBrace:
        return "{";
      case Tok::RBrace:
        return "}";
      case Tok::LBrack:
        return "[";
      case Tok::RBrack:
        return "]";
      case Tok::LParen:
        return "(";
      case Tok::RParen:
        return ")";
      case Tok::Dot:
        return ".";
      case Tok::Comma:
        return ",";
      case Tok::Semicolon:
        return ";";
      case Tok::Colon:
        return ":";
      case Tok::Assign:
        return ":=";
      case Tok::Unify:
        return "=";
      case Tok::Eq:
        return "==";
      case Tok::Neq:
        return "!=";
      case Tok::Lt:
        return "<";
      case Tok::Lte:
        return "<=";
      case Tok::Gt:
        return ">";
      case Tok::Gte:
        return ">=";
      case Tok::Plus:
        return "+";
      case Tok::Minus:
        return "-";
      case Tok::Star:
        return "*";
      case Tok::Slash:
        return "/";
      case Tok::Percent:
        return "%";
      case Tok::Pipe:
        return "|";
      case Tok::Amp:
        return "&";
      default:
        return "?";
    }
  }

  void expect(Tok k, std::string_view what) {
    if (!accept(k)) fail("unexpected " + describe(cur()) + ", expected " + std::string(what));
  }

  // Takes a name that must not be a keyword. Places where keywords are allowed, such as import
  // paths and names after a dot in a reference, test for Tok::Ident directly.
  std::string ident(std::string_view what) {
    if (!is(Tok::Ident) || is_keyword(cur().text))
      fail("unexpected " + describe(cur()) + ", expected " + std::string(what));
    std::string s = cur().text;
    next();
    return s;
  }

  [[noreturn]] void path_too_long() const {
    fail("rule path longer than " + std::to_string(kMaxRulePath) + " names");
  }

  // package a.b["c"]
  std::vector<std::string> package_path() {
    std::vector<std::string> path;
    path.push_back(ident("package name"));
    for (;;) {
      // Checked on each turn, including the one that ends the path, so the last element counts as
      // well.
      if (path.size() > kMaxRulePath) path_too_long();
      // A blank before "." or "[" ends the path, as it does in rule heads and terms.
      if (is(Tok::Dot) && !cur().space_before) {
        next();
        path.push_back(ident("package name"));
      } else if (is(Tok::LBrack) && !cur().space_before) {
        next();
        if (!is(Tok::String)) fail("package path elements must be strings");
        path.push_back(cur().text);
        next();
        expect(Tok::RBrack, "]");
      } else {
        return path;
      }
    }
  }

  // Path elements may be keywords, unlike package names; only the alias after `as` must be an
  // ordinary name.
  ast::Import import_decl() {
    ast::Import imp;
    imp.pos = cur().pos;
    next();
    if (!is(Tok::Ident)) fail("expected import path");
    imp.path.push_back(cur().text);
    next();
    for (;;) {
      if (is(Tok::Dot) && !cur().space_before) {
        next();
        if (!is(Tok::Ident)) fail("expected import path element");
        imp.path.push_back(cur().text);
        next();
      } else if (is(Tok::LBrack) && !cur().space_before) {
        next();
        if (!is(Tok::String)) fail("import path elements must be strings");
        imp.path.push_back(cur().text);
        next();
        expect(Tok::RBrack, "]");
      } else {
        break;
      }
    }
    if (accept_kw("as")) imp.alias = ident("import alias");
    return imp;
  }

  // ---- rules

  std::unique_ptr<ast::Rule> rule() {
    auto r = std::make_unique<ast::Rule>();
    r->pos = cur().pos;
    r->is_default = accept_kw("default");
    r->head = head_ref();
    if (is(Tok::LParen) && !cur().space_before) {
      next();
      r->kind = ast::RuleKind::Function;
      if (!is(Tok::RParen)) {
        for (;;) {
          r->args.push_back(infix());
          if (!accept(Tok::Comma)) break;
        }
      }
      expect(Tok::RParen, ")");
    }
    if (accept_kw("contains")) {
      if (r->kind == ast::RuleKind::Function) fail("functions cannot use contains");
      r->kind = ast::RuleKind::MultiValue;
      r->key = infix();
    }
    bool has_value = false;
    if (is(Tok::Assign) || is(Tok::Unify)) {
      if (r->kind == ast::RuleKind::MultiValue) fail("multi-value rules cannot have a value");
      next();
      // A whole value may be `key, value in collection`, hence the true; arguments and the
      // `contains` key do not allow it, so a comma ends them.
      r->value = infix(true);
      has_value = true;
    }
    if (r->is_default) {
      if (!has_value) fail("default rules must have a value");
      if (is_kw("if") || is(Tok::LBrace)) fail("default rules cannot have a body");
      // A default rule ends with its value, so it returns before the body and `else` branches are
      // looked at.
      return r;
    }
    bool has_body = false;
    if (accept_kw("if")) {
      r->body = rule_body();
      has_body = true;
    } else if (is(Tok::LBrace) && !has_value && r->kind != ast::RuleKind::MultiValue) {
      fail("`if` keyword is required before rule body");
    }
    if (!has_body && !has_value && r->kind != ast::RuleKind::MultiValue)
      fail("rule must have a value or a body");
    // The branches form a chain in source order: the first hangs from the rule, each further one
    // from the branch before it. `last` is a plain pointer to the tail, whose owner is the link
    // above it.
    ast::Rule* last = r.get();
    while (is_kw("else")) {
      if (r->kind == ast::RuleKind::MultiValue)
        fail("else keyword cannot be used on multi-value rules");
      if (r->head.size() > 1 && r->kind != ast::RuleKind::Function)
        fail("else keyword cannot be used on rules with variables in head");
      Pos pos = cur().pos;
      next();
      auto e = std::make_unique<ast::Rule>();
      e->pos = pos;
      e->kind = r->kind;
      if (is(Tok::Assign) || is(Tok::Unify)) {
        next();
        e->value = infix(true);
      }
      if (accept_kw("if")) e->body = rule_body();
      last->else_rule = std::move(e);
      last = last->else_rule.get();
    }
    return r;
  }

  // p, p.q.r, p[x], p[q].r
  std::vector<TermPtr> head_ref() {
    std::vector<TermPtr> ref;
    Pos pos = cur().pos;
    ref.push_back(make_var(ident("rule name"), pos));
    for (;;) {
      // The limit covers the package and the head together: in package a.b the head p.q.r counts
      // as 5.
      if (package_len_ + ref.size() > kMaxRulePath) path_too_long();
      if (is(Tok::Dot) && !cur().space_before) {
        next();
        Pos p = cur().pos;
        if (!is(Tok::Ident)) fail("expected name after '.'");
        ref.push_back(make_scalar(Value(cur().text), p));
        next();
      } else if (is(Tok::LBrack) && !cur().space_before) {
        next();
        ref.push_back(infix());
        expect(Tok::RBrack, "]");
      } else {
        return ref;
      }
    }
  }

  // After `if`, a "{" is taken as the start of a body and not of a set or object. Without braces
  // the body is a single literal, as in `p if x > 1`.
  Body rule_body() {
    if (is(Tok::LBrace)) {
      Nest n(*this);
      next();
      Body b = literals(Tok::RBrace);
      expect(Tok::RBrace, "}");
      return b;
    }
    Body b;
    b.push_back(literal());
    return b;
  }

  // Literals up to `end`, separated by ";" or line breaks.
  Body literals(Tok end) {
    Body b;
    if (is(end)) fail("found empty body");
    for (;;) {
      b.push_back(literal());
      if (accept(Tok::Semicolon)) {
        if (is(end)) return b;
        continue;
      }
      if (is(end)) return b;
      // `x := 1 y := 2` on one line fails at y. The line break is looked at only once a literal is
      // complete, so an operator at the start of the next line still continues the expression
      // above.
      if (!cur().newline_before) fail("unexpected " + describe(cur()) + ", expected ; or new line");
    }
  }

  Expr literal() {
    Nest n(*this);
    Expr e;
    e.pos = cur().pos;
    if (is_kw("some")) {
      next();
      some_decl(e);
    } else if (is_kw("every")) {
      next();
      every(e);
    } else {
      if (accept_kw("not")) e.negated = true;
      expr(e);
    }
    while (is_kw("with")) {
      ast::With w;
      w.pos = cur().pos;
      next();
      w.target = term();
      if (!accept_kw("as")) fail("expected 'as' in with modifier");
      w.value = infix();
      e.withs.push_back(std::move(w));
    }
    // Taken after the `with` modifiers are read, so that their targets and values count too.
    e.height = expr_height(e);
    check_height(e.height);
    return e;
  }

  // Uses relation() and not infix(), which would swallow the `in` as a membership test. `some k, v
  // in m` sets key and value, `some v in m` only the value, and `some x, y, z` declares variables.
  void some_decl(Expr& e) {
    std::vector<TermPtr> terms;
    terms.push_back(relation());
    // At most two terms can precede `in`, so only one comma is taken before looking for it; the
    // longer lists of a plain declaration are read further down.
    if (accept(Tok::Comma)) terms.push_back(relation());
    if (accept_kw("in")) {
      e.kind = ExprKind::SomeIn;
      e.domain = relation();
      if (terms.size() == 2) e.key = terms[0];
      e.value = terms.back();
      return;
    }
    while (accept(Tok::Comma)) terms.push_back(relation());
    for (const auto& t : terms)
      if (t->kind != TermKind::Var) fail("expected variable in some declaration");
    e.kind = ExprKind::SomeDecl;
    e.decls = std::move(terms);
  }

  // With one variable it is the value; with two, the first is the key. The domain is read with
  // relation(), and the "{" after it must open the body.
  void every(Expr& e) {
    e.kind = ExprKind::Every;
    Pos p = cur().pos;
    TermPtr first = make_var(ident("variable after every"), p);
    if (accept(Tok::Comma)) {
      Pos q = cur().pos;
      e.key = first;
      e.value = make_var(ident("variable after every"), q);
    } else {
      e.value = first;
    }
    if (!accept_kw("in")) fail("expected 'in' after every variables");
    e.domain = relation();
    if (!is(Tok::LBrace)) fail("expected '{' after every domain");
    Nest n(*this);
    next();
    e.body = std::make_shared<Body>(literals(Tok::RBrace));
    expect(Tok::RBrace, "}");
  }

  // `:=` and `=` are handled only here and in rules, not among the operators of relation(), so an
  // assignment cannot be nested inside a term.
  void expr(Expr& e) {
    TermPtr lhs = infix(true);
    if (is(Tok::Assign) || is(Tok::Unify)) {
      e.kind = is(Tok::Assign) ? ExprKind::Assign : ExprKind::Unify;
      next();
      e.lhs = lhs;
      e.rhs = infix(true);
      return;
    }
    e.kind = ExprKind::Term;
    e.term = lhs;
  }

  // ---- terms with operators

  // A term with operators. Where `key_val` is set (a whole expression, a rule value, inside
  // parentheses) it may also be `key, value in collection`; in lists and arguments a comma
  // ends it.
  TermPtr infix(bool key_val = false) {
    Nest n(*this);
    TermPtr lhs = relation();
    if (key_val && is(Tok::Comma)) {
      next();
      TermPtr mid = relation();
      if (!is_kw("in")) fail("unexpected " + describe(cur()) + ", expected 'in' after key, value");
      Pos p = cur().pos;
      next();
      TermPtr rhs = relation();
      // `k, v in m` becomes internal.member_3(k, v, m), placed at the `in` token. Other operators
      // take the position of their left operand.
      lhs = call_term("internal.member_3", {lhs, mid, rhs}, p);
    }
    // Groups to the left: `x in a in b` tests whether the result of `x in a` is in b.
    while (is_kw("in")) {
      Pos p = cur().pos;
      next();
      TermPtr rhs = relation();
      lhs = call_term("internal.member_2", {lhs, rhs}, p);
    }
    return lhs;
  }

  // The methods from here down to factor() run from loose to tight binding: comparison, "|", "&",
  // then + and -, then * / %. Each reads its operands with the next one, so `1 + 2 * 3` becomes
  // plus(1, mul(2, 3)).
  TermPtr relation() {
    TermPtr lhs = union_term();
    for (;;) {
      const char* op = nullptr;
      switch (cur().kind) {
        case Tok::Eq:
          op = "equal";
          break;
        case Tok::Neq:
          op = "neq";
          break;
        case Tok::Lt:
          op = "lt";
          break;
        case Tok::Lte:
          op = "lte";
          break;
        case Tok::Gt:
          op = "gt";
          break;
        case Tok::Gte:
          op = "gte";
          break;
        default:
          return lhs;
      }
      Pos p = lhs->pos;
      next();
      TermPtr rhs = union_term();
      lhs = call_term(op, {lhs, rhs}, p);
    }
  }

  TermPtr union_term() {
    TermPtr lhs = intersection_term();
    // In the head of a collection "|" is left unread, because there it starts the comprehension
    // body.
    while (is(Tok::Pipe) && !no_union_) {
      Pos p = lhs->pos;
      next();
      lhs = call_term("or", {lhs, intersection_term()}, p);
    }
    return lhs;
  }

  TermPtr intersection_term() {
    TermPtr lhs = arith();
    while (is(Tok::Amp)) {
      Pos p = lhs->pos;
      next();
      lhs = call_term("and", {lhs, arith()}, p);
    }
    return lhs;
  }

  // The loop groups to the left, as subtraction needs: `10 - 4 - 3` becomes minus(minus(10, 4),
  // 3), which is 3 and not 9.
  TermPtr arith() {
    TermPtr lhs = factor();
    while (is(Tok::Plus) || is(Tok::Minus)) {
      const char* op = is(Tok::Plus) ? "plus" : "minus";
      Pos p = lhs->pos;
      next();
      lhs = call_term(op, {lhs, factor()}, p);
    }
    return lhs;
  }

  TermPtr factor() {
    TermPtr lhs = term();
    while (is(Tok::Star) || is(Tok::Slash) || is(Tok::Percent)) {
      const char* op = is(Tok::Star) ? "mul" : is(Tok::Slash) ? "div" : "rem";
      Pos p = lhs->pos;
      next();
      lhs = call_term(op, {lhs, term()}, p);
    }
    return lhs;
  }

  // ---- a term: a primary followed by references and calls written without blanks

  TermPtr term() {
    Nest n(*this);
    TermPtr t = primary();
    for (;;) {
      // Stops at a blank or line break, so a "[" opening the next line starts a new term instead
      // of indexing this one.
      if (cur().space_before) return t;
      if (is(Tok::Dot)) {
        next();
        Pos p = cur().pos;
        if (!is(Tok::Ident)) fail("expected name after '.'");
        append_ref(t, make_scalar(Value(cur().text), p));
        next();
      } else if (is(Tok::LBrack)) {
        next();
        // Inside brackets "|" is a union again, even within a collection head; the outer setting
        // is put back afterwards.
        bool saved = no_union_;
        no_union_ = false;
        TermPtr op = infix();
        no_union_ = saved;
        expect(Tok::RBrack, "]");
        append_ref(t, op);
      } else if (is(Tok::LParen) && is_operator_name(*t)) {
        t = call(t);
      } else {
        return t;
      }
    }
  }

  // Only a plain name or a dotted one such as `a.b.f` can be called; `f["x"]` counts since it has
  // the same form. A reference with a variable part, like `f[x]`, does not.
  static bool is_operator_name(const Term& t) {
    if (t.kind == TermKind::Var) return !t.parenthesised;
    if (t.kind != TermKind::Ref || t.items[0]->kind != TermKind::Var) return false;
    for (std::size_t i = 1; i < t.items.size(); ++i)
      if (t.items[i]->kind != TermKind::Scalar || !t.items[i]->value.is_string()) return false;
    return true;
  }

  // Keeps a path flat: `a.b.c` is one reference with the items a, "b", "c", extended in place.
  // `(a.b).c` instead starts a new reference whose first item is a.b.
  void append_ref(TermPtr& t, TermPtr op) {
    if (t->kind == TermKind::Ref && !t->parenthesised) {
      // The same height finish() would give, found without going over the earlier items again.
      t->height = std::max(t->height, op->height + 1);
      check_height(t->height);
      t->items.push_back(std::move(op));
      return;
    }
    auto r = make_term(TermKind::Ref, t->pos);
    r->items.push_back(t);
    r->items.push_back(std::move(op));
    t = finish(r);
  }

  TermPtr call(TermPtr op) {
    Pos p = op->pos;
    next();  // (
    auto c = make_term(TermKind::Call, p);
    c->op = std::move(op);
    bool saved = no_union_;
    no_union_ = false;
    if (!is(Tok::RParen)) {
      for (;;) {
        c->items.push_back(infix());
        if (!accept(Tok::Comma)) break;
      }
    }
    no_union_ = saved;
    expect(Tok::RParen, ")");
    return finish(c);
  }

  TermPtr primary() {
    // The reference stays valid after next(), which moves the index and leaves the token list
    // unchanged; the branches below read t.text after moving on.
    const Token& t = cur();
    Pos p = t.pos;
    switch (t.kind) {
      case Tok::Number: {
        auto n = Number::parse(t.text);
        if (!n) fail("number out of range");
        next();
        return make_scalar(Value(*n), p);
      }
      case Tok::String: {
        TermPtr s = make_scalar(Value(t.text), p);
        next();
        return s;
      }
      case Tok::Minus: {
        next();
        // A minus touching the digits makes a negative constant. Otherwise it becomes a
        // subtraction from zero, so `-x` is minus(0, x). In `3 -5` arith() has already taken the
        // minus as an operator, so it does not come here.
        if (is(Tok::Number) && !cur().space_before) {
          auto n = Number::parse("-" + cur().text);
          if (!n) fail("number out of range");
          next();
          return make_scalar(Value(*n), p);
        }
        return call_term("minus", {make_scalar(Value(0), p), term()}, p);
      }
      case Tok::Ident: {
        if (t.text == "true" || t.text == "false") {
          next();
          return make_scalar(Value(t.text == "true"), p);
        }
        if (t.text == "null") {
          next();
          return make_scalar(Value(), p);
        }
        // The empty set needs its own spelling because `{}` is the empty object. `set(x)` does not
        // match and is read as an ordinary call.
        if (t.text == "set" && peek().kind == Tok::LParen && !peek().space_before &&
            peek(2).kind == Tok::RParen) {
          next();
          next();
          next();
          return make_term(TermKind::Set, p);
        }
        // `contains` is also the name of a function, so it is let through when "(" follows at
        // once, as in `contains(s, "a")`.
        bool call_name = peek().kind == Tok::LParen && !peek().space_before;
        if (is_keyword(t.text) && !(call_name && t.text == "contains"))
          fail("unexpected keyword '" + t.text + "'");
        std::string name = t.text;
        next();
        return make_var(std::move(name), p);
      }
      case Tok::LBrack:
        return array();
      case Tok::LBrace:
        return brace();
      case Tok::LParen: {
        next();
        bool saved = no_union_;
        no_union_ = false;
        TermPtr inner = infix(true);
        no_union_ = saved;
        expect(Tok::RParen, ")");
        // Keeps the grouping visible to later steps: append_ref() will not extend a parenthesised
        // reference, and `(f)(x)` is not read as a call of f.
        inner->parenthesised = true;
        return inner;
      }
      default:
        fail("unexpected " + describe(t));
    }
  }

  // The head of a collection: the operand before a possible "|" that starts a comprehension.
  TermPtr collection_head() {
    bool saved = no_union_;
    no_union_ = true;
    TermPtr t = infix();
    no_union_ = saved;
    return t;
  }

  // Called with the "|" already consumed. The body is a place of its own, so "|" inside it is a
  // union again.
  std::shared_ptr<Body> comprehension_body(Tok end) {
    bool saved = no_union_;
    no_union_ = false;
    auto b = std::make_shared<Body>(literals(end));
    no_union_ = saved;
    expect(end, end == Tok::RBrack ? "]" : "}");
    return b;
  }

  // Elements of an array or set literal after the first, which the caller has read.
  void rest_of_list(std::vector<TermPtr>& items, Tok end) {
    bool saved = no_union_;
    no_union_ = false;
    while (accept(Tok::Comma)) {
      if (is(end)) break;  // trailing comma
      items.push_back(infix());
    }
    no_union_ = saved;
    expect(end, end == Tok::RBrack ? "]" : "}");
  }

  TermPtr array() {
    Nest n(*this);
    Pos p = cur().pos;
    next();
    auto a = make_term(TermKind::Array, p);
    if (accept(Tok::RBrack)) return a;
    // A "|" after the first element starts a comprehension; `[a | b]` is one too.
    TermPtr head = collection_head();
    if (is(Tok::Pipe)) {
      next();
      auto c = make_term(TermKind::ArrayCompr, p);
      c->head = head;
      c->body = comprehension_body(Tok::RBrack);
      return finish(c);
    }
    a->items.push_back(head);
    rest_of_list(a->items, Tok::RBrack);
    return finish(a);
  }

  // What follows the first element decides the kind: ":" makes an object or object comprehension,
  // "|" a set comprehension, anything else a set. `{}` is the empty object.
  TermPtr brace() {
    Nest n(*this);
    Pos p = cur().pos;
    next();
    if (accept(Tok::RBrace)) return make_term(TermKind::Object, p);
    TermPtr first = collection_head();
    if (accept(Tok::Colon)) {
      // The first value is read without unions as well, so `{k: v | ...}` is a comprehension; a
      // union there needs parentheses, as in `{"a": (x | y)}`.
      TermPtr value = collection_head();
      if (is(Tok::Pipe)) {
        next();
        auto c = make_term(TermKind::ObjectCompr, p);
        c->key = first;
        c->head = value;
        c->body = comprehension_body(Tok::RBrace);
        return finish(c);
      }
      auto o = make_term(TermKind::Object, p);
      // Keys and values alternate in one list, the key first. ground_value() walks it in steps of
      // two.
      o->items.push_back(first);
      o->items.push_back(value);
      bool saved = no_union_;
      no_union_ = false;
      while (accept(Tok::Comma)) {
        if (is(Tok::RBrace)) break;
        o->items.push_back(infix());
        expect(Tok::Colon, ":");
        o->items.push_back(infix());
      }
      no_union_ = saved;
      expect(Tok::RBrace, "}");
      return finish(o);
    }
    if (is(Tok::Pipe)) {
      next();
      auto c = make_term(TermKind::SetCompr, p);
      c->head = first;
      c->body = comprehension_body(Tok::RBrace);
      return finish(c);
    }
    auto s = make_term(TermKind::Set, p);
    s->items.push_back(first);
    rest_of_list(s->items, Tok::RBrace);
    return finish(s);
  }

  std::vector<Token> toks_;
  std::size_t i_ = 0;
  int depth_ = 0;
  // Set while reading the head of a collection, where "|" ends the term. Brackets, parentheses and
  // call arguments clear it for their contents and then restore it.
  bool no_union_ = false;
  std::size_t package_len_ =
      0;  // the names of the module's package, the start of every rule's path
};

RegoError parse_error(std::string_view file, const ParseFailure& f) {
  return RegoError{RegoError::Code::ParseError, f.message,
                   Location{std::string(file), f.pos.line, f.pos.column}};
}

}  // namespace

// Failures of the lexer and of the parser both arrive in the catch below. `file_id` goes into the
// position of every token, while the file name is used for the module and for errors.
RegoResult<ast::Module> parse_module(std::string_view file, std::string_view text,
                                     std::uint32_t file_id) {
  try {
    Parser p(Lexer(text, file_id).run());
    return p.module(std::string(file));
  } catch (const ParseFailure& f) {
    return std::unexpected(parse_error(file, f));
  }
}

// The errors carry an empty file name, and the positions keep the default file id 0. An empty text
// is an error, as a body needs at least one literal.
RegoResult<ast::Body> parse_query(std::string_view text) {
  try {
    Parser p(Lexer(text).run());
    return p.query();
  } catch (const ParseFailure& f) {
    return std::unexpected(parse_error("", f));
  }
}

// Turns a term made only of constants into its value. One variable, reference or comprehension at
// any depth makes the whole result nullopt. The recursion is bounded by the height limit kept
// during parsing.
std::optional<Value> ground_value(const ast::Term& t) {
  switch (t.kind) {
    case TermKind::Scalar:
      return t.value;
    case TermKind::Array: {
      Value::Array a;
      for (const auto& e : t.items) {
        auto v = ground_value(*e);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return Value::array(std::move(a));
    }
    case TermKind::Set: {
      Value::Set s;
      for (const auto& e : t.items) {
        auto v = ground_value(*e);
        if (!v) return std::nullopt;
        s.insert(std::move(*v));
      }
      return Value::set(std::move(s));
    }
    case TermKind::Object: {
      Value::Object o;
      for (std::size_t i = 0; i + 1 < t.items.size(); i += 2) {
        auto k = ground_value(*t.items[i]);
        auto v = ground_value(*t.items[i + 1]);
        if (!k || !v) return std::nullopt;
        // With a repeated key the later entry wins: `{"a": 1, "a": 2}` gives {"a": 2}.
        o.insert_or_assign(std::move(*k), std::move(*v));
      }
      return Value::object(std::move(o));
    }
    case TermKind::Call: {
      // A negative literal written with a blank after the minus sign.
      if (t.op && t.op->kind == TermKind::Var && t.op->name == "minus" && t.items.size() == 2) {
        auto a = ground_value(*t.items[0]);
        auto b = ground_value(*t.items[1]);
        // `- 5` was parsed as minus(0, 5) and gives -5. `0 - 5` builds the same call and is
        // accepted too, while `3 - 1` is not, as other arithmetic is not evaluated here.
        if (a && b && a->is_number() && b->is_number() && a->as_number().is_zero())
          return Value(b->as_number().negate());
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// The text must be one term and that term must be constant: `[1, {"a": - 2}]` gives a value,
// whereas `1 + 2` and `x` parse but are reported as not ground, at the position of the term.
RegoResult<Value> parse_term_value(std::string_view text) {
  try {
    Parser p(Lexer(text).run());
    TermPtr t = p.single_term();
    auto v = ground_value(*t);
    if (!v)
      return std::unexpected(RegoError{RegoError::Code::ParseError, "term is not a ground value",
                                       Location{"", t->pos.line, t->pos.column}});
    return *v;
  } catch (const ParseFailure& f) {
    return std::unexpected(parse_error("", f));
  }
}

}  // namespace parlanx::policy::rego
