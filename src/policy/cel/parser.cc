// The lexer and the recursive-descent parser, with macro expansion.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "policy/cel/ast.h"

namespace parlanx::policy::cel::ast {

namespace {

// Turns the text of one expression into an Expr tree, or into a syntax error with its position and
// source line. parse() checks size and UTF-8 first, then runs a Parser, which pulls tokens from
// its Lexer on demand and has one method per precedence level, from expr() down to primary().
// Calls spelled like the has() or comprehension macros become special nodes while the tree is
// built. Lexer and parser report errors by throwing Failure with a byte offset, which parse()
// converts through position_of(). Two limits apply: DepthGuard bounds recursion in the parser, and
// finish() bounds the height of the tree.
enum class Tok : std::uint8_t {
  End,
  Ident,
  QuotedIdent,
  Int,
  Uint,
  Double,
  String,
  Bytes,
  True,
  False,
  Null,
  In,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Dot,
  Comma,
  Colon,
  Question,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Bang,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
};

// One lexed token. The offset and length are in bytes and cover the whole spelling, including
// quotes and any r or b prefix, so the source text can be cut out again for messages. Which of the
// last three fields is meaningful depends on kind.
struct Token {
  Tok kind = Tok::End;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::string text;     // identifier name, or the decoded string/bytes literal
  std::uint64_t u = 0;  // integer literal magnitude
  double d = 0;         // floating-point literal
};

// Thrown inside this file only, and caught by parse().
struct Failure {
  std::uint32_t offset;
  std::string message;
};

// Being noreturn, it may end a branch of a function that must return a value, as in primary() or
// selector(). Unwinding frees the partly built tree, since each node is held by a unique_ptr.
[[noreturn]] void fail(std::uint32_t offset, std::string message) {
  throw Failure{offset, std::move(message)};
}

// Compares plain ASCII ranges, so the locale has no influence and bytes of multi-byte characters
// never belong to an identifier. The '\0' that Lexer::at() gives past the end fails too, which is
// what stops the scanning loops there.
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_ident_start(c) || is_digit(c);
}
// Returns 0 to 15, or -1 for anything else, including the '\0' read past the end of the text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checked by primary() alone, so these words cannot start an expression but still work as field
// names: a.package parses, package.a does not. The words true, false, null and in are missing from
// the list because the lexer gives them token kinds of their own.
bool is_reserved(std::string_view s) {
  static constexpr std::string_view kReserved[] = {
      "as",  "break", "const",   "continue",  "else",   "for", "function", "if",   "import",
      "let", "loop",  "package", "namespace", "return", "var", "void",     "while"};
  return std::find(std::begin(kReserved), std::end(kReserved), s) != std::end(kReserved);
}

// Holds only a view and a position, so the text must outlive it. Each call to next_token() moves
// the position past one token; there is no way back, and lookahead is the job of the parser's
// queue.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The next token; End again and again once the text is used up.
  Token next_token() {
    skip_space();
    return next();
  }

 private:
  // Reading past the end yields '\0' instead of failing, which lets callers look one or two
  // characters ahead without a bounds check. A real NUL byte in the text looks the same, so the
  // end itself is detected by comparing pos_ with the size.
  char at(std::size_t i) const { return i < src_.size() ? src_[i] : '\0'; }
  // The narrowing loses nothing because parse() refuses texts longer than UINT32_MAX / 2 bytes.
  std::uint32_t off() const { return static_cast<std::uint32_t>(pos_); }

  // Loops because blanks and // comments may alternate. A comment stops before its newline, which
  // the next round then skips as a blank.
  void skip_space() {
    for (;;) {
      const char c = at(pos_);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == '/' && at(pos_ + 1) == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // Call it only after pos_ has moved past the token, because the length is taken as pos_ - start.
  Token make(Tok k, std::size_t start) {
    Token t;
    t.kind = k;
    t.offset = static_cast<std::uint32_t>(start);
    t.length = static_cast<std::uint32_t>(pos_ - start);
    return t;
  }

  // Expects blanks to be skipped already, so that start is the first byte of the token. The order
  // of the tests matters: words come first so that string prefixes are seen, and numbers come
  // before the switch so that ".5" is not read as a dot.
  Token next() {
    const std::size_t start = pos_;
    if (pos_ >= src_.size()) return make(Tok::End, start);
    const char c = src_[pos_];
    if (is_ident_start(c)) {
      while (is_ident_char(at(pos_))) ++pos_;
      std::string_view word = src_.substr(start, pos_ - start);
      const char q = at(pos_);
      // A word of one or two letters directly before a quote may be a string prefix: r and b in
      // either case and order, each at most once. So rb'x' is a single Bytes token, while rr'x'
      // fails the check and is lexed as an identifier followed by a string.
      if ((q == '"' || q == '\'') && word.size() <= 2) {
        bool raw = false, bytes = false, ok = true;
        for (char p : word) {
          if ((p == 'r' || p == 'R') && !raw)
            raw = true;
          else if ((p == 'b' || p == 'B') && !bytes)
            bytes = true;
          else
            ok = false;
        }
        // pos_ is on the opening quote here, but start still points at the prefix, so the token
        // covers both.
        if (ok) return string_literal(start, raw, bytes);
      }
      Tok k = Tok::Ident;
      if (word == "true")
        k = Tok::True;
      else if (word == "false")
        k = Tok::False;
      else if (word == "null")
        k = Tok::Null;
      else if (word == "in")
        k = Tok::In;
      Token t = make(k, start);
      t.text = std::string(word);
      return t;
    }
    // A dot starts a number only when a digit follows it; otherwise it falls through to the Dot
    // token.
    if (is_digit(c) || (c == '.' && is_digit(at(pos_ + 1)))) return number(start);
    if (c == '"' || c == '\'') return string_literal(start, false, false);
    if (c == '`') {
      ++pos_;
      while (pos_ < src_.size() && src_[pos_] != '`') {
        const char ch = src_[pos_];
        if (!is_ident_char(ch) && ch != '.' && ch != '-' && ch != '/' && ch != ' ')
          fail(off(), "invalid character in quoted identifier");
        ++pos_;
      }
      if (pos_ >= src_.size())
        fail(static_cast<std::uint32_t>(start), "unterminated quoted identifier");
      // pos_ is on the closing backquote, so a distance of one from start means that nothing
      // stands between the two.
      if (pos_ == start + 1) fail(static_cast<std::uint32_t>(start), "empty quoted identifier");
      ++pos_;
      Token t = make(Tok::QuotedIdent, start);
      // Drops both backquotes: for a name of three characters pos_ is start + 5, and 5 - 2 gives
      // the length 3.
      t.text = std::string(src_.substr(start + 1, pos_ - start - 2));
      return t;
    }
    // Picks the two-character operator when the second character follows, else the one-character
    // operator, and advances by the matching amount.
    auto two = [&](char second, Tok both, Tok one) {
      if (at(pos_ + 1) == second) {
        pos_ += 2;
        return make(both, start);
      }
      ++pos_;
      return make(one, start);
    };
    switch (c) {
      case '(':
        ++pos_;
        return make(Tok::LParen, start);
      case ')':
        ++pos_;
        return make(Tok::RParen, start);
      case '[':
        ++pos_;
        return make(Tok::LBracket, start);
      case ']':
        ++pos_;
        return make(Tok::RBracket, start);
      case '{':
        ++pos_;
        return make(Tok::LBrace, start);
      case '}':
        ++pos_;
        return make(Tok::RBrace, start);
      case '.':
        ++pos_;
        return make(Tok::Dot, start);
      case ',':
        ++pos_;
        return make(Tok::Comma, start);
      case ':':
        ++pos_;
        return make(Tok::Colon, start);
      case '?':
        ++pos_;
        return make(Tok::Question, start);
      case '+':
        ++pos_;
        return make(Tok::Plus, start);
      case '-':
        ++pos_;
        return make(Tok::Minus, start);
      case '*':
        ++pos_;
        return make(Tok::Star, start);
      case '/':
        ++pos_;
        return make(Tok::Slash, start);
      case '%':
        ++pos_;
        return make(Tok::Percent, start);
      case '!':
        return two('=', Tok::Ne, Tok::Bang);
      case '<':
        return two('=', Tok::Le, Tok::Lt);
      case '>':
        return two('=', Tok::Ge, Tok::Gt);
      // A single '=', '&' or '|' is no token, so these cases break out to the shared failure below
      // the switch.
      case '=':
        if (at(pos_ + 1) == '=') {
          pos_ += 2;
          return make(Tok::Eq, start);
        }
        break;
      case '&':
        if (at(pos_ + 1) == '&') {
          pos_ += 2;
          return make(Tok::And, start);
        }
        break;
      case '|':
        if (at(pos_ + 1) == '|') {
          pos_ += 2;
          return make(Tok::Or, start);
        }
        break;
      default:
        break;
    }
    fail(off(), "unexpected character '" + printable(pos_) + "'");
  }

  // The character at `i` for a message: itself when printable ASCII, else its code.
  std::string printable(std::size_t i) const {
    const auto ch = static_cast<unsigned char>(src_[i]);
    if (ch >= 0x20 && ch < 0x7f) return std::string(1, static_cast<char>(ch));
    const auto d = common::text::decode_utf8_char(src_.substr(i));
    char buf[16];
    std::snprintf(buf, sizeof(buf), "U+%04X",
                  d.length > 0 ? static_cast<unsigned>(d.code_point) : ch);
    return buf;
  }

  // Handles hexadecimal integers, decimal integers and floating-point literals. A sign is never
  // part of the token; Parser::unary() joins a minus to its literal.
  Token number(std::size_t start) {
    if (src_[pos_] == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X')) {
      pos_ += 2;
      std::uint64_t v = 0;
      const std::size_t digits_start = pos_;
      while (hex_value(at(pos_)) >= 0) {
        // Shifting by four bits would lose data if any of the top four were set, so the test must
        // come before the shift. Sixteen F digits still fit, and one more is refused.
        if (v > (UINT64_MAX >> 4))
          fail(static_cast<std::uint32_t>(start), "integer literal out of range");
        v = (v << 4) | static_cast<std::uint64_t>(hex_value(src_[pos_++]));
      }
      if (pos_ == digits_start)
        fail(static_cast<std::uint32_t>(start), "invalid hexadecimal literal");
      return integer_tail(start, v);
    }
    while (is_digit(at(pos_))) ++pos_;
    bool is_float = false;
    // The dot belongs to the number only if a digit follows, so "1.x" is lexed as the integer 1, a
    // dot and a name.
    if (at(pos_) == '.' && is_digit(at(pos_ + 1))) {
      is_float = true;
      ++pos_;
      while (is_digit(at(pos_))) ++pos_;
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
      // Looks ahead with a separate index and commits to the exponent only once a digit is found.
      // In "1e+" pos_ stays on the 'e', and integer_tail() then refuses the literal.
      std::size_t p = pos_ + 1;
      if (at(p) == '+' || at(p) == '-') ++p;
      if (is_digit(at(p))) {
        is_float = true;
        pos_ = p;
        while (is_digit(at(pos_))) ++pos_;
      }
    }
    if (is_float) {
      if (is_ident_char(at(pos_))) fail(off(), "invalid number literal");
      Token t = make(Tok::Double, start);
      // An owned copy, because strtod below needs a terminated string, which a view into the
      // source does not provide.
      const std::string text(src_.substr(start, pos_ - start));
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), t.d);
      if (ec == std::errc::result_out_of_range) {
        // Too large is infinity and too small is zero, as in other languages' parsers.
        t.d = std::strtod(text.c_str(), nullptr);
      } else if (ec != std::errc() || end != text.data() + text.size()) {
        fail(static_cast<std::uint32_t>(start), "invalid number literal");
      }
      return t;
    }
    std::uint64_t v = 0;
    for (std::size_t i = start; i < pos_; ++i) {
      const auto digit = static_cast<std::uint64_t>(src_[i] - '0');
      // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit 5 gives
      // (UINT64_MAX - 5) / 10 = v, which passes and yields UINT64_MAX; a digit 6 lowers the bound
      // by one and is refused.
      if (v > (UINT64_MAX - digit) / 10)
        fail(static_cast<std::uint32_t>(start), "integer literal out of range");
      v = v * 10 + digit;
    }
    return integer_tail(start, v);
  }

  // Shared end of decimal and hexadecimal integers. It leaves the signed range unchecked, since
  // the limit depends on a minus sign that only the parser sees: v may still be as large as
  // UINT64_MAX in an Int token.
  Token integer_tail(std::size_t start, std::uint64_t v) {
    Tok k = Tok::Int;
    if (at(pos_) == 'u' || at(pos_) == 'U') {
      ++pos_;
      k = Tok::Uint;
    }
    // Refuses a number that runs into a name, such as "12ab", rather than splitting it into two
    // tokens.
    if (is_ident_char(at(pos_))) fail(off(), "invalid number literal");
    Token t = make(k, start);
    t.u = v;
    return t;
  }

  // Starts with pos_ on the opening quote and start on the prefix, if there is one. The closing
  // quote is tested before the backslash, so a raw string ends at the first matching quote even
  // right after a backslash, while in other strings escape() has already consumed an escaped
  // quote.
  Token string_literal(std::size_t start, bool raw, bool bytes) {
    const char q = src_[pos_];
    // Two quotes alone are not a triple opening: for "" the third character differs, one quote is
    // skipped, and the second closes an empty string.
    const bool triple = at(pos_ + 1) == q && at(pos_ + 2) == q;
    pos_ += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (pos_ >= src_.size())
        fail(static_cast<std::uint32_t>(start), "unterminated string literal");
      const char c = src_[pos_];
      if (triple) {
        if (c == q && at(pos_ + 1) == q && at(pos_ + 2) == q) {
          pos_ += 3;
          break;
        }
      } else {
        if (c == q) {
          ++pos_;
          break;
        }
        if (c == '\n' || c == '\r') fail(off(), "line break in a single-quoted string literal");
      }
      if (c != '\\' || raw) {
        out += c;
        ++pos_;
        continue;
      }
      escape(out, bytes);
    }
    Token t = make(bytes ? Tok::Bytes : Tok::String, start);
    t.text = std::move(out);
    return t;
  }

  // Decodes one escape at pos_ and appends the result to out. The position moves past the
  // backslash and the letter first, so hex() and the octal case read their digits from pos_; start
  // is kept so that errors point at the backslash. A backslash at the very end reads '\0' and
  // lands in the default case.
  void escape(std::string& out, bool bytes) {
    const std::size_t start = pos_;
    const char e = at(pos_ + 1);
    pos_ += 2;
    // Appends a code point as UTF-8. Surrogates and values above 0x10FFFF have no valid encoding,
    // and letting them in would break the UTF-8 of the string.
    auto code = [&](std::uint32_t cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF)
        fail(static_cast<std::uint32_t>(start), "invalid unicode code point in escape");
      if (cp > 0x10FFFF)
        fail(static_cast<std::uint32_t>(start), "invalid unicode code point in escape");
      common::text::append_utf8(out, static_cast<char32_t>(cp));
    };
    // Reads exactly n digits, with no shorter form. The largest n used is 8, which just fills the
    // 32 bits of v.
    auto hex = [&](int n) {
      std::uint32_t v = 0;
      for (int i = 0; i < n; ++i) {
        const int h = hex_value(at(pos_));
        if (h < 0) fail(static_cast<std::uint32_t>(start), "invalid escape sequence");
        v = v * 16 + static_cast<std::uint32_t>(h);
        ++pos_;
      }
      return v;
    };
    switch (e) {
      case 'a':
        out += '\a';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'v':
        out += '\v';
        return;
      case '\\':
      case '?':
      case '"':
      case '\'':
      case '`':
        out += e;
        return;
      case 'x':
      case 'X': {
        const std::uint32_t v = hex(2);
        // The same escape means different things: \xFF is the single byte 0xFF in a bytes literal,
        // but the character U+00FF, two bytes in UTF-8, in a string.
        if (bytes)
          out += static_cast<char>(v);
        else
          code(v);
        return;
      }
      case 'u':
        code(hex(4));
        return;
      case 'U':
        code(hex(8));
        return;
      // Octal escapes always have three digits, and the first stops at 3 so that the value fits a
      // byte: \377 is 3 * 64 + 7 * 8 + 7 = 255, and \101 is 65.
      case '0':
      case '1':
      case '2':
      case '3': {
        const char a = at(pos_), b = at(pos_ + 1);
        if (a < '0' || a > '7' || b < '0' || b > '7')
          fail(static_cast<std::uint32_t>(start), "invalid octal escape");
        pos_ += 2;
        const auto v = static_cast<std::uint32_t>((e - '0') * 64 + (a - '0') * 8 + (b - '0'));
        if (bytes)
          out += static_cast<char>(v);
        else
          code(v);
        return;
      }
      default:
        fail(static_cast<std::uint32_t>(start), "invalid escape sequence");
    }
  }

  std::string_view src_;
  std::size_t pos_ = 0;
};

// Names a kind for the "expected ..." message of expect(). Kinds without a fixed entry give an
// empty text, so add a case here before passing a new kind to expect().
std::string_view token_text(Tok k) {
  switch (k) {
    case Tok::End:
      return "end of expression";
    case Tok::LParen:
      return "'('";
    case Tok::RParen:
      return "')'";
    case Tok::LBracket:
      return "'['";
    case Tok::RBracket:
      return "']'";
    case Tok::LBrace:
      return "'{'";
    case Tok::RBrace:
      return "'}'";
    case Tok::Dot:
      return "'.'";
    case Tok::Comma:
      return "','";
    case Tok::Colon:
      return "':'";
    case Tok::Question:
      return "'?'";
    default:
      return "";
  }
}

// Recursive descent with a method for each precedence level; each calls the next tighter level for
// its operands. Binary operators loop instead of recursing, which makes them left-associative. An
// object parses one text once: after a Failure its depth count and queue are not restored.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src), lexer_(src) {}

  std::unique_ptr<Expr> run() {
    auto e = expr();
    // Without this check a valid start followed by leftovers, such as "a b", would be accepted as
    // just "a".
    if (peek().kind != Tok::End) unexpected();
    return e;
  }

 private:
  using ExprPtr = std::unique_ptr<Expr>;

  // Tokens are read as the parser needs them, so a refused expression is not lexed to its end.
  const Token& peek(std::size_t ahead = 0) {
    while (ahead_.size() <= ahead) ahead_.push_back(lexer_.next_token());
    return ahead_[ahead];
  }
  // Returns the token by value, as popping destroys the queue's copy. A reference obtained from
  // peek() for the front token must not be used after this call.
  Token take() {
    peek();
    Token t = std::move(ahead_.front());
    ahead_.pop_front();
    return t;
  }
  bool accept(Tok k) {
    if (peek().kind != k) return false;
    take();
    return true;
  }

  // Quotes the original spelling from the source, not the decoded text, so a string literal
  // appears with its quotes and escapes.
  std::string describe(const Token& t) const {
    if (t.kind == Tok::End) return "end of expression";
    return "'" + std::string(src_.substr(t.offset, t.length)) + "'";
  }
  [[noreturn]] void unexpected() {
    const Token& t = peek();
    fail(t.offset,
         t.kind == Tok::End ? "unexpected end of expression" : "unexpected " + describe(t));
  }
  void expect(Tok k) {
    if (peek().kind == k) {
      take();
      return;
    }
    fail(peek().offset,
         "expected " + std::string(token_text(k)) + " but found " + describe(peek()));
  }

  // Sets no height. Leaves are returned as they come from here, while nodes with children must
  // also pass through finish() once the children are in place.
  static ExprPtr node(Expr::Kind k, std::uint32_t offset) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->offset = offset;
    return e;
  }
  // Sets the height from the children and refuses trees taller than kMaxHeight.
  static ExprPtr finish(ExprPtr e) {
    // Each child already carries its own height, so only direct children are visited. A long chain
    // like a + b + c adds one level per operator without deepening the parser's recursion, so
    // DepthGuard would not notice it and this check has to.
    std::uint32_t h = e->target ? e->target->height : 0;
    for (const auto& a : e->args) h = std::max(h, a->height);
    e->height = h + 1;
    if (e->height > kMaxHeight)
      fail(e->offset,
           "expression nesting exceeds the limit of " + std::to_string(kMaxHeight) + " levels");
    return e;
  }
  static ExprPtr call(std::string name, std::uint32_t offset, std::vector<ExprPtr> args,
                      ExprPtr target = nullptr) {
    auto e = node(Expr::Kind::Call, offset);
    e->name = std::move(name);
    e->args = std::move(args);
    e->target = std::move(target);
    return finish(std::move(e));
  }
  static ExprPtr binary(const char* name, std::uint32_t offset, ExprPtr l, ExprPtr r) {
    std::vector<ExprPtr> args;
    args.push_back(std::move(l));
    args.push_back(std::move(r));
    return call(name, offset, std::move(args));
  }

  // Counts nested expressions, argument lists and brace literals for as long as their methods run.
  // For "[[1]]" the count reaches 5: an expression, a list, an expression, a list and the inner
  // expression. It keeps hostile or accidental nesting from exhausting the stack.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxNesting)
        fail(p_.peek().offset,
             "expression nesting exceeds the limit of " + std::to_string(kMaxNesting) + " levels");
    }
    ~DepthGuard() { --p_.depth_; }
    Parser& p_;
  };

  ExprPtr expr() {
    DepthGuard guard(*this);
    auto cond = conditional_or();
    if (peek().kind != Tok::Question) return cond;
    // Operator nodes carry the offset of the operator, not that of their left operand, so later
    // messages point at the operator.
    const std::uint32_t at = take().offset;
    auto yes = conditional_or();
    expect(Tok::Colon);
    // Recursing into expr() makes the operator right-associative: a ? b : c ? d : e groups as a ?
    // b : (c ? d : e). The middle part is only a conditional_or(), so a conditional there needs
    // parentheses.
    auto no = expr();
    std::vector<ExprPtr> args;
    args.push_back(std::move(cond));
    args.push_back(std::move(yes));
    args.push_back(std::move(no));
    return call("_?_:_", at, std::move(args));
  }

  ExprPtr conditional_or() {
    auto e = conditional_and();
    while (peek().kind == Tok::Or) {
      const std::uint32_t at = take().offset;
      e = binary("_||_", at, std::move(e), conditional_and());
    }
    return e;
  }

  ExprPtr conditional_and() {
    auto e = relation();
    while (peek().kind == Tok::And) {
      const std::uint32_t at = take().offset;
      e = binary("_&&_", at, std::move(e), relation());
    }
    return e;
  }

  // All comparisons and "in" share one level and group to the left, so a < b == c is (a < b) == c.
  ExprPtr relation() {
    auto e = addition();
    for (;;) {
      const char* name = nullptr;
      switch (peek().kind) {
        case Tok::Lt:
          name = "_<_";
          break;
        case Tok::Le:
          name = "_<=_";
          break;
        case Tok::Gt:
          name = "_>_";
          break;
        case Tok::Ge:
          name = "_>=_";
          break;
        case Tok::Eq:
          name = "_==_";
          break;
        case Tok::Ne:
          name = "_!=_";
          break;
        case Tok::In:
          name = "@in";
          break;
        default:
          return e;
      }
      const std::uint32_t at = take().offset;
      e = binary(name, at, std::move(e), addition());
    }
  }

  ExprPtr addition() {
    auto e = multiplication();
    for (;;) {
      const char* name = peek().kind == Tok::Plus    ? "_+_"
                         : peek().kind == Tok::Minus ? "_-_"
                                                     : nullptr;
      if (name == nullptr) return e;
      const std::uint32_t at = take().offset;
      e = binary(name, at, std::move(e), multiplication());
    }
  }

  ExprPtr multiplication() {
    auto e = unary();
    for (;;) {
      const char* name = nullptr;
      switch (peek().kind) {
        case Tok::Star:
          name = "_*_";
          break;
        case Tok::Slash:
          name = "_/_";
          break;
        case Tok::Percent:
          name = "_%_";
          break;
        default:
          return e;
      }
      const std::uint32_t at = take().offset;
      e = binary(name, at, std::move(e), unary());
    }
  }

  // Tokens that could continue a literal into a longer member expression, in which case a minus
  // before it must apply to the whole.
  static bool is_postfix(Tok k) {
    return k == Tok::Dot || k == Tok::LBracket || k == Tok::LBrace || k == Tok::LParen;
  }

  // Takes a prefix operator; a run longer than a tree may be tall is refused right away.
  void push_op(std::vector<std::uint32_t>& ops) {
    ops.push_back(take().offset);
    if (ops.size() >= kMaxHeight)
      fail(ops.back(),
           "expression nesting exceeds the limit of " + std::to_string(kMaxHeight) + " levels");
  }

  // Collects a run of one prefix operator in a loop, so a long run costs no recursion, and wraps
  // the operand from the innermost operator outwards. The operand comes from member(), so mixing
  // the two as in "!-x" is refused without parentheses.
  ExprPtr unary() {
    if (peek().kind == Tok::Bang) {
      std::vector<std::uint32_t> ops;
      while (peek().kind == Tok::Bang) push_op(ops);
      auto e = member();
      for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        std::vector<ExprPtr> args;
        args.push_back(std::move(e));
        e = call("!_", *it, std::move(args));
      }
      return e;
    }
    if (peek().kind == Tok::Minus) {
      std::vector<std::uint32_t> ops;
      while (peek().kind == Tok::Minus) push_op(ops);
      ExprPtr e;
      const Tok lit = peek().kind;
      // In "-1[0]" the bracket binds tighter than the minus, so the literal is not folded and the
      // minus is applied to the indexed result.
      if ((lit == Tok::Int || lit == Tok::Double) && !is_postfix(peek(1).kind)) {
        // The innermost minus belongs to the literal, so that the smallest int can be written.
        const Token& t = take();
        e = node(Expr::Kind::Const, ops.back());
        if (lit == Tok::Double) {
          e->constant = Value::dbl(-t.d);
        } else {
          // A magnitude of 2^63 is allowed here, one more than primary() accepts. For
          // 9223372036854775808 the unsigned 0 - t.u is again 2^63, which converts to INT64_MIN;
          // negating a signed value instead would overflow.
          if (t.u > static_cast<std::uint64_t>(INT64_MAX) + 1)
            fail(t.offset, "integer literal out of range");
          e->constant = Value::int64(static_cast<std::int64_t>(0 - t.u));
        }
        // The innermost minus is used up by the constant; the rest still become calls, so "--5" is
        // "-_" applied to the constant -5.
        ops.pop_back();
      } else {
        e = member();
      }
      for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        std::vector<ExprPtr> args;
        args.push_back(std::move(e));
        e = call("-_", *it, std::move(args));
      }
      return e;
    }
    return member();
  }

  // A name after '.': an identifier, a reserved word or a quoted identifier.
  std::string selector(bool allow_quoted) {
    const Token& t = peek();
    if (t.kind == Tok::Ident || (allow_quoted && t.kind == Tok::QuotedIdent)) return take().text;
    fail(t.offset, "expected a field name but found " + describe(t));
  }

  // The dotted name of a chain of identifiers and selections ("a.b.c", ".a.b"), if it is one.
  static std::optional<std::string> qualified_name(const Expr& e) {
    if (e.kind == Expr::Kind::Ident) return e.name;
    if (e.kind == Expr::Kind::Select && !e.test_only && e.target) {
      auto base = qualified_name(*e.target);
      if (base) return *base + "." + e.name;
    }
    return std::nullopt;
  }

  // Applies selections, calls, indexes and struct literals from left to right, each taking the
  // tree so far as its operand: a.b[0].c() wraps a, then .b, then [0], then the call.
  ExprPtr member() {
    auto e = primary();
    for (;;) {
      const Tok k = peek().kind;
      if (k == Tok::Dot) {
        const std::uint32_t at = take().offset;
        const bool quoted = peek().kind == Tok::QuotedIdent;
        std::string name = selector(true);
        // A quoted name is only ever a field, so a parenthesis after it is not taken as a call and
        // ends up refused as an unexpected token.
        if (!quoted && peek().kind == Tok::LParen) {
          take();
          auto args = expr_list(Tok::RParen);
          e = receiver_call(std::move(name), at, std::move(e), std::move(args));
        } else {
          auto s = node(Expr::Kind::Select, at);
          s->name = std::move(name);
          s->target = std::move(e);
          e = finish(std::move(s));
        }
      } else if (k == Tok::LBracket) {
        const std::uint32_t at = take().offset;
        auto index = expr();
        expect(Tok::RBracket);
        e = binary("_[_]", at, std::move(e), std::move(index));
      } else if (k == Tok::LBrace) {
        // A brace may only follow a plain dotted name, which then becomes the type name; after
        // anything else, such as a call, it is an error. The old tree is dropped once its name and
        // offset are taken.
        auto type_name = qualified_name(*e);
        if (!type_name) unexpected();
        e = struct_literal(std::move(*type_name), e->offset);
      } else {
        return e;
      }
    }
  }

  ExprPtr primary() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Dot: {
        const std::uint32_t at = take().offset;
        if (peek().kind != Tok::Ident) unexpected();
        // Binding the result of take() to a const reference keeps the token alive to the end of
        // the block, so id remains valid while the arguments consume further tokens.
        const Token& id = take();
        if (is_reserved(id.text)) fail(id.offset, "reserved identifier: " + id.text);
        if (peek().kind == Tok::LParen) {
          take();
          return global_call(id.text, at, expr_list(Tok::RParen));
        }
        auto e = node(Expr::Kind::Ident, at);
        // The leading dot stays in the name, so ".a" and "a" remain distinguishable;
        // receiver_call() relies on it to refuse a dotted loop variable.
        e->name = "." + id.text;
        return e;
      }
      case Tok::Ident: {
        const Token& id = take();
        if (is_reserved(id.text)) fail(id.offset, "reserved identifier: " + id.text);
        if (peek().kind == Tok::LParen) {
          take();
          return global_call(id.text, id.offset, expr_list(Tok::RParen));
        }
        auto e = node(Expr::Kind::Ident, id.offset);
        e->name = id.text;
        return e;
      }
      case Tok::LParen: {
        take();
        auto e = expr();
        expect(Tok::RParen);
        return e;
      }
      case Tok::LBracket: {
        const std::uint32_t at = take().offset;
        auto e = node(Expr::Kind::List, at);
        e->args = expr_list(Tok::RBracket, true);
        return finish(std::move(e));
      }
      case Tok::LBrace: {
        const std::uint32_t at = take().offset;
        DepthGuard guard(*this);
        auto e = node(Expr::Kind::Map, at);
        // Keys and values alternate in args: {1: 2, 3: 4} gives 1, 2, 3, 4. Testing for the brace
        // at the top of the loop admits both an empty map and a trailing comma.
        while (peek().kind != Tok::RBrace) {
          e->args.push_back(expr());
          expect(Tok::Colon);
          e->args.push_back(expr());
          if (!accept(Tok::Comma)) break;
        }
        expect(Tok::RBrace);
        return finish(std::move(e));
      }
      case Tok::Int: {
        const Token& lit = take();
        // The lexer lets any 64-bit magnitude through, so the signed limit is enforced here.
        // 9223372036854775808 is valid only directly after a minus, which unary() handles itself.
        if (lit.u > static_cast<std::uint64_t>(INT64_MAX))
          fail(lit.offset, "integer literal out of range");
        return constant(Value::int64(static_cast<std::int64_t>(lit.u)), lit.offset);
      }
      case Tok::Uint: {
        const Token& lit = take();
        return constant(Value::uint64(lit.u), lit.offset);
      }
      case Tok::Double: {
        const Token& lit = take();
        return constant(Value::dbl(lit.d), lit.offset);
      }
      case Tok::String: {
        const Token& lit = take();
        return constant(Value::string(lit.text), lit.offset);
      }
      case Tok::Bytes: {
        const Token& lit = take();
        return constant(Value::bytes(lit.text), lit.offset);
      }
      case Tok::True:
        return constant(Value::boolean(true), take().offset);
      case Tok::False:
        return constant(Value::boolean(false), take().offset);
      case Tok::Null:
        return constant(Value::null(), take().offset);
      default:
        unexpected();
    }
  }

  static ExprPtr constant(Value v, std::uint32_t offset) {
    auto e = node(Expr::Kind::Const, offset);
    e->constant = std::move(v);
    return e;
  }

  // Arguments up to `close` (consumed); a trailing comma is allowed in list literals.
  std::vector<ExprPtr> expr_list(Tok close, bool trailing_comma = false) {
    DepthGuard guard(*this);
    std::vector<ExprPtr> out;
    // Handles the empty list before the loop, since the loop always expects an expression first.
    if (accept(close)) return out;
    for (;;) {
      out.push_back(expr());
      if (accept(close)) return out;
      expect(Tok::Comma);
      if (trailing_comma && accept(close)) return out;
    }
  }

  // The caller has only peeked at the brace, so it is consumed here. fields[i] names the field
  // whose value is args[i]; both must be appended together.
  ExprPtr struct_literal(std::string type_name, std::uint32_t offset) {
    expect(Tok::LBrace);
    DepthGuard guard(*this);
    auto e = node(Expr::Kind::Struct, offset);
    e->name = std::move(type_name);
    while (peek().kind != Tok::RBrace) {
      e->fields.push_back(selector(true));
      expect(Tok::Colon);
      e->args.push_back(expr());
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::RBrace);
    return finish(std::move(e));
  }

  ExprPtr global_call(const std::string& name, std::uint32_t offset, std::vector<ExprPtr> args) {
    // has(a.b) creates no call: the selection itself is marked as a presence test and returned.
    // The argument must therefore be a selection, not already a test, so has(a[0]) fails. With any
    // other number of arguments, has is an ordinary call.
    if (name == "has" && args.size() == 1) {
      ExprPtr& arg = args[0];
      if (arg->kind != Expr::Kind::Select || arg->test_only)
        fail(arg->offset, "invalid argument to has() macro");
      arg->test_only = true;
      return std::move(arg);
    }
    return call(name, offset, std::move(args));
  }

  ExprPtr receiver_call(std::string name, std::uint32_t offset, ExprPtr target,
                        std::vector<ExprPtr> args) {
    // A macro is recognised by name and argument count together; x.map(i) or x.all() stays an
    // ordinary call with x as its target.
    std::optional<Macro> macro;
    if (args.size() == 2) {
      if (name == "all")
        macro = Macro::All;
      else if (name == "exists")
        macro = Macro::Exists;
      else if (name == "exists_one")
        macro = Macro::ExistsOne;
      else if (name == "map")
        macro = Macro::Map;
      else if (name == "filter")
        macro = Macro::Filter;
    } else if (args.size() == 3 && name == "map") {
      macro = Macro::MapFilter;
    }
    if (!macro) return call(std::move(name), offset, std::move(args), std::move(target));
    // The loop variable was parsed as a normal expression, so it is only here that anything but a
    // bare identifier is refused. The reference stays valid below because args[0] is never moved
    // from.
    const Expr& var = *args[0];
    if (var.kind != Expr::Kind::Ident || var.name.starts_with('.'))
      fail(var.offset, "argument must be a simple name");
    auto e = node(Expr::Kind::Comprehension, offset);
    e->macro = *macro;
    e->name = var.name;
    e->target = std::move(target);
    // Leaves out the variable, which is kept in name. For x.map(i, i > 0, i * 2) args holds the
    // condition and then the result expression, with x as target.
    for (std::size_t i = 1; i < args.size(); ++i) e->args.push_back(std::move(args[i]));
    return finish(std::move(e));
  }

  std::string_view src_;
  Lexer lexer_;
  // Tokens read but not yet taken, oldest first. A deque keeps references to its elements valid
  // when more are appended, so peek(1) does not disturb a reference from peek().
  std::deque<Token> ahead_;
  int depth_ = 0;
};

// The offset of the first byte that does not start a well-formed UTF-8 character.
std::optional<std::uint32_t> invalid_utf8_at(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // A length of 0 from the decoder marks an ill-formed sequence; otherwise the length is what
    // moves the loop forward.
    const auto d = common::text::decode_utf8_char(text.substr(i));
    if (d.length == 0) return static_cast<std::uint32_t>(i);
    i += d.length;
  }
  return std::nullopt;
}

}  // namespace

SourcePosition position_of(std::string_view text, std::uint32_t offset, std::string* line_text) {
  // Clamping also covers errors at the end of the text, whose offset equals the size.
  offset = std::min<std::uint32_t>(offset, static_cast<std::uint32_t>(text.size()));
  SourcePosition p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  // Columns count characters, not bytes.
  std::uint32_t col = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    // Continuation bytes have the form 10xxxxxx and are not counted. For "a\nbc" and offset 3 the
    // line starts at 2, one character precedes the offset, and the column is 2.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++col;
  }
  p.column = col;
  if (line_text != nullptr) {
    const auto end = text.find('\n', line_start);
    *line_text = std::string(text.substr(
        line_start, end == std::string_view::npos ? std::string_view::npos : end - line_start));
    // Removes the rest of a CRLF line end, which the search for '\n' leaves in place.
    if (!line_text->empty() && line_text->back() == '\r') line_text->pop_back();
  }
  return p;
}

std::expected<std::unique_ptr<Expr>, CelError> parse(std::string_view text) {
  auto syntax_error = [&](std::uint32_t offset, std::string message) {
    CelError::Syntax s;
    s.message = std::move(message);
    s.position = position_of(text, offset, &s.source_line);
    // The line may itself hold the bytes being reported as invalid, so it is converted to valid
    // UTF-8 before it goes into the error.
    if (!common::text::is_valid_utf8(s.source_line))
      s.source_line = common::text::from_utf8_lossy(s.source_line);
    return std::unexpected(CelError{std::move(s)});
  };
  // Must come before everything else, because all later steps store offsets in 32 bits.
  if (text.size() > UINT32_MAX / 2) return syntax_error(0, "expression too long");
  // Checking the whole text up front lets the lexer copy string contents byte by byte without
  // validating them again.
  if (auto bad = invalid_utf8_at(text)) return syntax_error(*bad, "invalid UTF-8");
  try {
    Parser parser(text);
    return parser.run();
  } catch (const Failure& f) {
    return syntax_error(f.offset, f.message);
  }
}

}  // namespace parlanx::policy::cel::ast
