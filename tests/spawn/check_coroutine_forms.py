#!/usr/bin/env python3
"""Checks that no statement that awaits holds a form g++ 12 compiles wrong in a coroutine.

g++ 12 destroys some temporaries twice when they live in a full expression that holds a
co_await (tests/rt/coroutine_forms_test.cc shows each under the sanitizers):
  - an aggregate made with braces (`Options{...}`, `{.name = n}`, `{}` for a struct), whose
    members have destructors;
  - a lambda that captures by value (its closure is such an aggregate), whether it is called in
    place as the operand or passed to the awaited call;
  - a conditional (`c ? a : b`) that makes a class-type value.
The check cannot see types, so it flags every braced list, every lambda with a capture that is
not a reference or `this`, and every `?` in a statement with a co_await (the `if` or `while`
header that awaits counts as a statement); the remedy is to build the value in a statement of
its own and await with a named local. A co_await inside a lambda's body belongs to the
statement of that body, not to the statement around the lambda. Files left as they are, with
the number of such statements each holds, are listed in allowed_coroutine_forms.txt beside this
script; that list may only shrink.

  check_coroutine_forms.py --src <dir> [--src <dir> ...] --allowed <list>   check the tree
  check_coroutine_forms.py --self-test [--src ... --allowed ...]             check the checker
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

# The allowed list's reader and the self-test's tree writer are the spawn check's, beside this.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_spawns import read_allowed, write_tree  # noqa: E402

SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp", ".ipp", ".inc")
# Comments and literals (raw strings first), replaced before tokenising; line breaks are kept.
COMMENT_OR_LITERAL = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^()\\ ]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.S)
TOKEN = re.compile(r"[A-Za-z_][A-Za-z_0-9]*|\d[\w.']*|->|::|&&|\|\||\S")
# After these, a `{` opens a block (a body or a compound statement), not a braced list.
BLOCK_AFTER = {")", "]", ";", "{", "}", ":", "else", "do", "try", "mutable", "const",
               "noexcept", "override", "final", "LITERAL"}
DECLARES_BODY = {"struct", "class", "union", "enum", "namespace"}
# After these, a `[` starts a lambda, not a subscript.
LAMBDA_AFTER = {"(", ",", "=", "{", "return", "co_return", "co_await", "?", ":", "&&", "||",
                "!", ";", "}"}
HEADERS = {"if", "while", "for", "switch"}
TYPE_WORDS = {"::", "*", "&", "&&", "const", "noexcept"}


def tokens_of(text):
    """[(token, line)], with literals as the token LITERAL and comments dropped."""
    def blank(m):
        s = m.group(0)
        newlines = "\n" * s.count("\n")
        return newlines if s.startswith("/") else " LITERAL " + newlines
    code = COMMENT_OR_LITERAL.sub(blank, text)
    out = []
    for number, line in enumerate(code.split("\n"), 1):
        if line.lstrip().startswith("#"):
            continue  # preprocessor lines
        out.extend((m.group(0), number) for m in TOKEN.finditer(line))
    return out


def is_trailing_return(seg):
    """Whether the tokens at the end of `seg` are `-> Type` (a `{` after them opens a body)."""
    i = len(seg) - 1
    while i >= 0:
        tok = seg[i][0]
        if tok == "->":
            return True
        if tok == ">":
            depth = 0
            while i >= 0:
                if seg[i][0] == ">":
                    depth += 1
                elif seg[i][0] == "<":
                    depth -= 1
                    if depth == 0:
                        break
                i -= 1
        elif not (tok in TYPE_WORDS or re.match(r"[A-Za-z_]", tok)):
            return False
        i -= 1
    return False


class Frame:
    """A block being read: the tokens of its current statement and what they hold."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.seg = []          # the statement's tokens, outside nested bodies
        self.depth = 0         # open ( [ and braced lists in the statement
        self.lambdas = []      # depths at which a lambda's body is still to come
        self.forms = set()     # faulty forms seen in the statement
        self.awaits = None     # line of the statement's first co_await
        self.header = None     # depth at which an if/while/for/switch header's ( closes


def opens_block(frame, prev, brace_kinds):
    if frame.lambdas and frame.lambdas[-1] == frame.depth:
        return True
    if prev is None:
        return True
    if prev == "{":
        return not brace_kinds or brace_kinds[-1] != "list"
    if prev in BLOCK_AFTER or is_trailing_return(frame.seg):
        return True
    return frame.depth == 0 and any(t in DECLARES_BODY for t, _ in frame.seg)


def lambda_captures(toks, i):
    """The capture tokens of the lambda whose `[` is toks[i], and the index after its `]`."""
    depth, j = 0, i
    while j < len(toks):
        if toks[j][0] == "[":
            depth += 1
        elif toks[j][0] == "]":
            depth -= 1
            if depth == 0:
                break
        j += 1
    return [t for t, _ in toks[i + 1:j]], j + 1


def captures_by_value(caps):
    items, item = [], []
    for tok in caps + [","]:
        if tok == "," and item:
            items.append(item)
            item = []
        elif tok != ",":
            item.append(tok)
    return any(it[0] not in ("&", "&&") and it != ["this"] for it in items)


class Scanner:
    """Reads a file's tokens block by block, statement by statement."""

    def __init__(self, text):
        self.toks = tokens_of(text)
        self.found = []
        self.frames = [Frame()]
        self.brace_kinds = []  # for each open `{`: "block", "block-nested" or "list"

    def end_statement(self, frame):
        if frame.awaits is not None and frame.forms:
            self.found.extend((frame.awaits, form) for form in sorted(frame.forms))
        frame.reset()

    def lambda_at(self, i):
        """Takes the lambda whose `[` is toks[i]; gives the index after its captures."""
        f = self.frames[-1]
        caps, after = lambda_captures(self.toks, i)
        if captures_by_value(caps):
            f.forms.add("a lambda that captures by value")
        f.seg.extend(self.toks[i:after])
        f.lambdas.append(f.depth)
        return after

    def open_brace(self, line, prev):
        f = self.frames[-1]
        if not opens_block(f, prev, self.brace_kinds):
            f.forms.add("a braced list")
            self.brace_kinds.append("list")
            f.depth += 1
            f.seg.append(("{", line))
            return
        # A lambda's body, or a block inside parentheses, leaves the statement around it open.
        body = bool(f.lambdas and f.lambdas[-1] == f.depth)
        if body:
            f.lambdas.pop()
        nested = body or f.depth > 0
        if not nested:
            self.end_statement(f)
        self.brace_kinds.append("block-nested" if nested else "block")
        self.frames.append(Frame())

    def close_brace(self, line):
        f = self.frames[-1]
        kind = self.brace_kinds.pop() if self.brace_kinds else "block"
        if kind == "list":
            f.depth -= 1
            f.seg.append(("}", line))
        elif len(self.frames) > 1:
            self.end_statement(f)
            self.frames.pop()
            parent = self.frames[-1]
            if kind == "block":
                self.end_statement(parent)
            else:
                parent.seg.append(("}", line))

    def other(self, tok, line):
        f = self.frames[-1]
        if tok in ("(", "["):
            if tok == "(" and f.depth == 0 and f.header is None and \
                    any(t in HEADERS for t, _ in f.seg):
                f.header = 0
            f.depth += 1
        elif tok in (")", "]"):
            f.depth -= 1
        elif tok == "?":
            f.forms.add("a conditional")
        elif tok == "co_await" and f.awaits is None:
            f.awaits = line
        f.seg.append((tok, line))
        # The header of an if, while, for or switch is a statement of its own: what follows it
        # without braces is another.
        if (tok == ")" and f.header == f.depth) or (tok == ";" and f.depth == 0):
            self.end_statement(f)

    def run(self):
        i = 0
        while i < len(self.toks):
            tok, line = self.toks[i]
            seg = self.frames[-1].seg
            prev = seg[-1][0] if seg else None
            if tok == "[" and (prev is None or prev in LAMBDA_AFTER) and \
                    not (i + 1 < len(self.toks) and self.toks[i + 1][0] == "["):
                i = self.lambda_at(i)
                continue
            if tok == "{":
                self.open_brace(line, prev)
            elif tok == "}":
                self.close_brace(line)
            else:
                self.other(tok, line)
            i += 1
        return self.found


def scan(text):
    """[(line, form)] for each statement with a co_await that holds a flagged form."""
    return Scanner(text).run()


def scan_tree(roots):
    """{path relative to its root's parent: [(line, form)]} for the files under `roots`."""
    result = {}
    for root in roots:
        base = os.path.dirname(os.path.abspath(root))
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    hits = scan(fh.read())
                if hits:
                    result[os.path.relpath(path, base).replace(os.sep, "/")] = hits
    return result


def check(roots, allowed):
    """Returns (faults, notes)."""
    faults, notes = [], []
    hits = scan_tree(roots)
    for rel, found in sorted(hits.items()):
        statements = len({line for line, _ in found})
        if statements <= allowed.get(rel, 0):
            continue
        for line, form in found:
            faults.append(f"{rel}:{line}: {form} in a statement that awaits: g++ 12 destroys such "
                          "a temporary twice; build it in a statement of its own")
    for rel, n in sorted(allowed.items()):
        have = len({line for line, _ in hits.get(rel, [])})
        if have < n:
            notes.append(f"note: {rel} now has {have} such statement(s); its entry in the "
                         f"allowed list can be lowered from {n}")
    return faults, notes


# ---- self-test -------------------------------------------------------------------------------


# Statements that pass: the forms g++ 12 compiles right, and the faulty ones kept apart from the
# co_await or inside a lambda's own body.
PASSING = """
asio::awaitable<void> Server::run(const Options& options) {
  if (auto r = co_await open(Target(options.host, options.port)); !r) co_return;
  while (!co_await ready("a" + name_)) log::info(kTarget, "waiting", {{"name", name_}});
  for (auto& [key, value] : co_await list(std::string(prefix))) seen_[key] = value;
  RetryOptions retry{clock_, options.deadline};
  auto connecting = connect_with_retry(std::move(retry), [this, &options] { return 1; });
  auto channel = co_await std::move(connecting);
  auto job = [path = options.path] { return read_file(path); };
  auto reading = runtime_.run_blocking(std::move(job));
  auto text = co_await std::move(reading);
  const auto& name = options.name ? *options.name : options.host;
  co_await runtime_.run_blocking([&] { return fetch({.url = name}); });
  auto got = co_await rt::select(cancel_.cancelled(), [this]() -> asio::awaitable<int> {
    auto v = co_await next();
    co_return v ? 1 : 0;
  }());
  int table[2] = {1, 2};
  co_return;
}
"""

# (case, statement inside a coroutine, expected form or None)
CASES = [
    ("the forms g++ 12 compiles right pass", None, None),
    ("a braced aggregate as an argument fails",
     "  auto r = co_await connect(RetryOptions{clock_, deadline});\n", "a braced list"),
    ("a designated initializer as an argument fails",
     "  co_await send({.name = n, .body = b});\n", "a braced list"),
    ("empty braces for an argument fail", "  co_await write(state_, {}, &body);\n",
     "a braced list"),
    ("a braced list in an if condition that awaits fails",
     "  if (!co_await send(Item{std::string(x)})) co_return;\n", "a braced list"),
    ("a lambda capturing by value passed to the awaited call fails",
     "  auto r = co_await runtime_.run_blocking([path] { return read(path); });\n",
     "a lambda that captures by value"),
    ("a lambda with an init-capture called in place fails",
     "  co_return co_await [t = std::move(t)]() -> asio::awaitable<int> { co_return 1; }();\n",
     "a lambda that captures by value"),
    ("a lambda capturing everything by value fails",
     "  co_await invoke([=] { return x; });\n", "a lambda that captures by value"),
    ("a conditional in the awaited call's arguments fails",
     "  co_await connect(host_ ? *host_ : std::string(\"x\"));\n", "a conditional"),
    ("a conditional between two co_awaits fails",
     "  Value v = pick ? co_await first() : co_await second();\n", "a conditional"),
    ("a co_await in a lambda's body is judged by that body's statement",
     "  auto f = [&]() -> asio::awaitable<void> {\n    co_await send(Item{a});\n  };\n",
     "a braced list"),
]


def self_test(real_roots=None, real_allowed=None):
    """Runs the check over small fake trees; returns the number of failed cases."""
    failed = 0
    for title, extra, expected in CASES:
        text = PASSING if extra is None else PASSING.replace("  co_return;\n}", extra + "}")
        with tempfile.TemporaryDirectory() as tmp:
            write_tree(tmp, {"src/net/server.cc": text})
            faults, _ = check([os.path.join(tmp, "src")], {})
        if expected is None:
            ok = not faults
        else:
            ok = len(faults) == 1 and expected in faults[0] and "src/net/server.cc:" in faults[0]
        print(("ok     " if ok else "FAILED ") + title)
        if not ok:
            failed += 1
            for fault in faults:
                print("         " + fault)
    failed += self_test_allowed()
    if real_roots and real_allowed:
        failed += self_test_real_tree(real_roots, read_allowed(real_allowed))
    return failed


def self_test_allowed():
    """The allowed list covers a file's count of statements and no more."""
    failed = 0
    two = "asio::awaitable<void> f() {\n  co_await a({});\n  co_await b(x ? y : z);\n}\n"
    three = two.replace("}\n", "  co_await c({});\n}\n")
    for title, text, expected_faults in [("a file within its allowed count passes", two, 0),
                                         ("a file over its allowed count fails", three, 3)]:
        with tempfile.TemporaryDirectory() as tmp:
            write_tree(tmp, {"src/net/old.cc": text})
            faults, _ = check([os.path.join(tmp, "src")], {"src/net/old.cc": 2})
        ok = len(faults) == expected_faults
        print(("ok     " if ok else "FAILED ") + title)
        if not ok:
            failed += 1
            for fault in faults:
                print("         " + fault)
    return failed


def self_test_real_tree(roots, allowed):
    """The real tree passes, and fails once a file of it awaits a braced aggregate."""
    with tempfile.TemporaryDirectory() as tmp:
        copies = []
        for root in roots:
            copy = os.path.join(tmp, os.path.basename(os.path.abspath(root)))
            shutil.copytree(root, copy)
            copies.append(copy)
        clean, _ = check(copies, allowed)
        target = os.path.join(copies[0], "common", "text.h")
        with open(target, "a", encoding="utf-8") as fh:
            fh.write("inline boost::asio::awaitable<void> f() { co_await g(Options{}); }\n")
        dirty, _ = check(copies, allowed)
    ok = not clean and len(dirty) == 1 and "common/text.h:" in dirty[0]
    title = "the real tree fails once common/ awaits a braced list"
    print(("ok     " if ok else "FAILED ") + title)
    if not ok:
        for fault in clean + dirty:
            print("         " + fault)
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--src", action="append", default=[])
    parser.add_argument("--allowed")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return 1 if self_test(args.src, args.allowed) else 0
    if not args.src or not args.allowed:
        parser.error("--src and --allowed are needed")
    faults, notes = check(args.src, read_allowed(args.allowed))
    for line in faults + notes:
        print(line)
    if faults:
        print(f"{len(faults)} coroutine form fault(s)")
        return 1
    print("no statement that awaits holds a form g++ 12 compiles wrong")
    return 0


if __name__ == "__main__":
    sys.exit(main())
