#!/usr/bin/env python3
"""Checks that no code under src/ or tools/ starts a task with a bare co_spawn outside src/rt/.

Every task has an owner: code starts tasks through an rt::TaskScope (or the other rt primitives),
and only src/rt/ calls co_spawn itself. An owner is a required parameter (rt::TaskScope&,
rt::JoinSet&, or rt::Owner, which refers to one of them), never a type-erased callback: the
retired rt::TaskOwner (a std::function) and rt::owned_by, which made one, fail anywhere outside
src/rt/, whatever the allowed list says. The sites that remain from before are listed, file by
file with their number of calls, in allowed_spawns.txt beside this script; that list may only
shrink. The programs under tools/ keep the same rule and have no entries. The check fails when:
  - a file outside src/rt/ calls co_spawn and is not listed;
  - a listed file calls co_spawn more often than its entry says;
  - a file outside src/rt/ names TaskOwner or owned_by.
A listed file that now calls it less often (or not at all) passes, with a note that its entry can
be lowered; the list is meant to be emptied. Comments are not code: a co_spawn( in a comment does
not count.

  check_spawns.py --src <src dir> [--tools <tools dir>] --allowed <allowed_spawns.txt>
                                                        check the tree
  check_spawns.py --self-test [--src ... --tools ... --allowed ...]
                                                        check the checker on fake trees (and on a
                                                        copy of the real tree with a bare
                                                        co_spawn added)
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp", ".ipp", ".inc")
# co_spawn(, asio::co_spawn (, boost::asio::co_spawn<...>(: a call, however it is qualified.
# rt::spawn_unjoined( counts too: it starts a task that nothing owns, as a bare co_spawn does.
CALL = re.compile(r"\b(co_spawn|spawn_unjoined)\s*(<[^<>()]*>)?\s*\(")
# The retired type-erased owner and its maker, however qualified.
RETIRED_OWNER = re.compile(r"\b(TaskOwner|owned_by)\b")
# Comments and string literals, removed before counting (a literal keeps its quotes).
COMMENT_OR_STRING = re.compile(
    r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def strip_comments(text):
    def keep(m):
        s = m.group(0)
        if s.startswith("/"):
            return "\n" * s.count("\n")
        return s[0] + s[-1]
    return COMMENT_OR_STRING.sub(keep, text)


def scan(src):
    """Maps each file under `src` (path relative to it, with /) to its number of calls, and
    each to its number of uses of the retired owner; files with none are left out."""
    counts, owners = {}, {}
    for root, _dirs, files in os.walk(src):
        for name in files:
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                code = strip_comments(f.read())
            n = len(CALL.findall(code))
            if n:
                counts[rel] = n
            n = len(RETIRED_OWNER.findall(code))
            if n:
                owners[rel] = n
    return counts, owners


def read_allowed(path):
    """Reads "<path under src> <count>" lines; # starts a comment."""
    allowed = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2 or not parts[1].isdigit():
                raise ValueError(f"{path}:{number}: expected '<path> <count>', got '{line}'")
            allowed[parts[0]] = int(parts[1])
    return allowed


def shown(rel):
    """The path of a scanned file as the faults name it: "src/..." or "tools/..."."""
    return rel[3:] if rel.startswith("../tools/") else "src/" + rel


def check(src, allowed, tools=None):
    """Returns (faults, notes). Files under `tools` are named "tools/..." and have no entries."""
    faults, notes = [], []
    counts, owners = scan(src)
    if tools:
        more_counts, more_owners = scan(tools)
        counts.update({"../tools/" + rel: n for rel, n in more_counts.items()})
        owners.update({"../tools/" + rel: n for rel, n in more_owners.items()})
    for rel, n in sorted(owners.items()):
        if not rel.startswith("rt/"):
            faults.append(f"{shown(rel)}: {n} use(s) of TaskOwner or owned_by outside src/rt/: take "
                          "the owner as a required rt::TaskScope& (or rt::Owner) parameter")
    for rel, n in sorted(counts.items()):
        if rel.startswith("rt/"):
            continue
        if rel not in allowed:
            faults.append(f"{shown(rel)}: {n} bare co_spawn call(s) outside src/rt/: start the task "
                          "through an rt::TaskScope")
        elif n > allowed[rel]:
            faults.append(f"src/{rel}: {n} bare co_spawn call(s), more than the {allowed[rel]} "
                          "the allowed list grants: start the new task through an rt::TaskScope")
    for rel, n in sorted(allowed.items()):
        if counts.get(rel, 0) < n:
            notes.append(f"note: src/{rel} now has {counts.get(rel, 0)} co_spawn call(s); its "
                         f"entry in the allowed list can be lowered from {n}")
    return faults, notes


# ---- self-test -------------------------------------------------------------------------------


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def self_test(real_src=None, real_allowed=None, real_tools=None):
    """Runs the check over small fake trees; returns the number of failed cases."""
    base_files = {
        "rt/task_scope.cc": "asio::co_spawn(ex, task(), handler);\n",
        "fabric/link.cc": "void f() {\n  asio::co_spawn(ex, read_loop(), rt::log_failure(\"r\"));\n}\n",
        "net/server.cc": "// co_spawn(ex, x) is what we used to write\nscope.spawn(loop());\n"
                         "auto s = \"co_spawn(\";\n",
    }
    base_allowed = {"fabric/link.cc": 1}
    # (case, extra or changed files, changed allowed entries, expected fault or None)
    cases = [
        ("the listed tree passes", {}, {}, None),
        ("a bare co_spawn in an unlisted file fails",
         {"net/client.cc": "boost::asio::co_spawn<Ex>(ex, f(), detached);\n"}, {},
         "outside src/rt/"),
        ("an unowned spawn through rt in an unlisted file fails",
         {"net/client.cc": "rt::spawn_unjoined(ex, f(), \"f\");\n"}, {},
         "bare co_spawn"),
        ("a listed file with one more co_spawn fails",
         {"fabric/link.cc": "co_spawn(ex, a(), h);\nco_spawn (ex, b(), h);\n"}, {},
         "more than the 1"),
        ("co_spawn in src/rt/ passes", {"rt/join_set.cc": "co_spawn(strand, t, h);\n"}, {}, None),
        ("a listed file with fewer calls passes", {"fabric/link.cc": "scope.spawn(f());\n"}, {},
         None),
        ("co_spawn in a block comment does not count",
         {"net/client.cc": "/* asio::co_spawn(ex, f(), detached);\n */\n"}, {}, None),
        ("a name that only contains co_spawn does not count",
         {"net/client.cc": "my_co_spawn(x);\nco_spawner(y);\n"}, {}, None),
        ("a TaskOwner outside src/rt/ fails",
         {"fabric/server.h": "struct Options {\n  rt::TaskOwner owner;\n};\n"}, {},
         "TaskOwner or owned_by"),
        ("an owner made by owned_by outside src/rt/ fails",
         {"fabric/server.cc": "options.owner = parlanx::rt::owned_by(tasks_);\n"}, {},
         "TaskOwner or owned_by"),
        ("a TaskOwner in a listed file fails too",
         {"fabric/link.cc": "co_spawn(ex, a(), h);\nvoid f(const TaskOwner& o);\n"}, {},
         "TaskOwner or owned_by"),
        ("a required owner passes",
         {"fabric/server.h": "void serve(rt::TaskScope& owner);\nvoid dial(rt::Owner owner);\n"},
         {}, None),
        ("TaskOwner in src/rt/ or in a comment does not count",
         {"rt/owner.h": "using TaskOwner = int;\n",
          "net/client.cc": "// no rt::TaskOwner here\nauto s = \"owned_by(\";\n",
          "net/owners.cc": "MyTaskOwner a; owned_by_me b;\n"}, {}, None),
    ]
    # Files of the programs under tools/ (a key "tools:<path>" in a case's files).
    cases += [
        ("a bare co_spawn in tools/ fails",
         {"tools:fabric_node/main.cc": "asio::co_spawn(ex, serve(), asio::detached);\n"}, {},
         "tools/fabric_node/main.cc: 1 bare co_spawn"),
        ("a program in tools/ that starts its tasks through rt passes",
         {"tools:fabric_node/main.cc": "runtime.block_on(serve());\n"}, {}, None),
    ]
    failed = 0
    for title, files, allowed_changes, expected in cases:
        allowed = {**base_allowed, **allowed_changes}
        with tempfile.TemporaryDirectory() as tmp:
            src, tools = os.path.join(tmp, "src"), os.path.join(tmp, "tools")
            write_tree(src, {k: v for k, v in {**base_files, **files}.items()
                             if not k.startswith("tools:")})
            write_tree(tools, {k[len("tools:"):]: v for k, v in files.items()
                               if k.startswith("tools:")})
            os.makedirs(tools, exist_ok=True)
            faults, _notes = check(src, allowed, tools)
        if expected is None:
            ok = not faults
        else:
            ok = len(faults) == 1 and expected in faults[0]
        print(("ok     " if ok else "FAILED ") + title)
        if not ok:
            failed += 1
            for fault in faults:
                print("         " + fault)

    if real_src and real_allowed:
        # The real tree passes, and fails once a file outside src/rt/ gains a bare co_spawn or
        # takes its owner as a TaskOwner, or once a program under tools/ calls co_spawn.
        allowed = read_allowed(real_allowed)
        for title, file, line, expected in [
                ("the real tree fails once common/ calls co_spawn", "src/common/text.h",
                 "inline void start(auto ex, auto t) { "
                 "boost::asio::co_spawn(ex, std::move(t), boost::asio::detached); }\n",
                 "bare co_spawn"),
                ("the real tree fails once fabric/transport/ takes a TaskOwner",
                 "src/fabric/transport/server.h",
                 "namespace parlanx { void serve(rt::TaskOwner owner); }\n",
                 "TaskOwner or owned_by"),
                ("the real tree fails once tools/ calls co_spawn",
                 "tools/fabric_node/fabric_node.cc",
                 "void start(auto ex, auto t) { "
                 "boost::asio::co_spawn(ex, std::move(t), boost::asio::detached); }\n",
                 "bare co_spawn")]:
            if file.startswith("tools/") and not real_tools:
                continue
            with tempfile.TemporaryDirectory() as tmp:
                src, tools = os.path.join(tmp, "src"), os.path.join(tmp, "tools")
                shutil.copytree(real_src, src)
                if real_tools:
                    shutil.copytree(real_tools, tools)
                clean, _ = check(src, allowed, tools if real_tools else None)
                with open(os.path.join(tmp, file), "a", encoding="utf-8") as f:
                    f.write(line)
                dirty, _ = check(src, allowed, tools if real_tools else None)
            ok = (not clean and len(dirty) == 1 and file in dirty[0] and expected in dirty[0])
            print(("ok     " if ok else "FAILED ") + title)
            if not ok:
                failed += 1
                for fault in clean + dirty:
                    print("         " + fault)
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--src")
    parser.add_argument("--allowed")
    parser.add_argument("--tools")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return 1 if self_test(args.src, args.allowed, args.tools) else 0
    if not args.src or not args.allowed:
        parser.error("--src and --allowed are needed")
    faults, notes = check(args.src, read_allowed(args.allowed), args.tools)
    for line in faults + notes:
        print(line)
    if faults:
        print(f"{len(faults)} spawn fault(s)")
        return 1
    print("no bare co_spawn outside src/rt/ beyond the allowed list" +
          (", none in tools/" if args.tools else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
