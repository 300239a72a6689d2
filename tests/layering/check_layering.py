#!/usr/bin/env python3
"""Checks that the code under src/ keeps to its layers.

Every folder of src/ that builds a library is one layer of the table below. A file belongs to
the library whose folder is the longest prefix of its path (sub-folders that are no library of
their own, such as net/tls/ or cli/commands/, belong to the folder above). Within a row of
the table, folders are ordered only where the table says so: `a < b` lets b use a (and whatever
a may use), and folders of one row with no `<` between them do not use each other. The
sub-libraries of one folder of the table (net/grpc/ beside net/, crypto/mls/ beside crypto/) are
one folder for this order. For every `#include "<folder>/..."` (or <...>) that names a folder of
src/, the check fails when:
  - the included library sits in a higher layer, or above in its row's order (it reaches up);
  - it sits in the same row with no `<` between the two (it reaches sideways);
  - the including library does not name it as a dependency (the build files do not say what
    the code uses, or a folder reaches into its own sub-library unannounced);
  - the include climbs out of its folder with "..", or names a folder that no library owns.
It also fails when a library's name is not parlanx_<its folder, with / as _>, when a library's
folder is not in the table, when a library names a dependency that reaches up or sideways (with
or without an include), when it links a library that REFUSED_LINKS refuses it, and when the
libraries' dependencies form a cycle.

The libraries and their dependencies come from the configured build: a file of lines
"<target>\t<folder under src>\t<dependency>;<dependency>..." written by tests/layering's
CMakeLists.txt.

The layer table of docs/ARCHITECTURE.md (given with --doc) must say what the table below says:
the same folders in the same layers, ordered alike within each row.

  check_layering.py --src <src dir> --targets <targets file> [--doc <ARCHITECTURE.md>]
                                                                check the tree (and the doc)
  check_layering.py --self-test [--src ... --targets ...]       check the checker on fake trees
                                                                (and on a copy of the real tree
                                                                with an upward include added)
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

# The layer table, from the bottom up. A folder listed here covers its sub-folders unless they
# are listed themselves.
LAYERS = {
    # 0 base
    "platform": 0, "common": 0, "log": 0, "rt": 0,
    # 1 building blocks (a2a: the generated lf.a2a.v1 classes, the request-handler face and the
    # method table that the bindings above serve; telemetry: tracing and OTLP export over net)
    "crypto": 1, "net": 1, "telemetry": 1, "policy": 1, "adapters": 1, "a2a": 1,
    # 2 fabric model
    "fabric/proto": 2, "fabric/config": 2,
    # 3 fabric auth
    "fabric/auth": 3,
    # 4 fabric transport
    "fabric/transport": 4,
    # 5 fabric mechanisms
    "fabric/datapath": 5, "fabric/mls": 5,
    # 6 fabric protocols
    "fabric/session": 6, "fabric/rpc": 6, "fabric/controller": 6, "fabric/a2a_rpc": 6,
    # 7 fabric runtime
    "fabric/service": 7,
    # 8 identity, coordination engines and agents
    "korvo_identity": 8, "korvo_mas": 8,
    # 9 A2A: locators, channels, the live A2A task
    "korvo_a2a": 9,
    # 10 directory
    "korvo_directory": 10,
    # 11 the program
    "cli": 11,
}

# The order within a row: (a, b) for `a < b`, b may use a. Folders of one row not joined here,
# directly or through others, do not use each other.
BELOW = [
    ("common", "platform"), ("common", "log"), ("log", "rt"), ("rt", "platform"),
    ("crypto", "net"), ("crypto", "adapters"), ("net", "telemetry"),
    ("fabric/session", "fabric/rpc"), ("fabric/session", "fabric/controller"),
    ("fabric/rpc", "fabric/a2a_rpc"),
]

# Links refused though the table allows them: what an upper layer asks of the fabric through
# korvo_a2a/fabric/ (the presence on the fabric, the A2A channel and server over KOVARPC), it
# does not ask of the fabric's own libraries. {folder: {refused library: why}}.
REFUSED_LINKS = {
    "cli": {
        "parlanx_fabric_rpc": "serve A2A on the fabric through korvo_a2a_fabric",
        "parlanx_fabric_service": "be on the fabric through korvo_a2a_fabric's presence",
        "parlanx_fabric_config": "be on the fabric through korvo_a2a_fabric's presence",
    },
    "korvo_a2a/task": {
        "parlanx_fabric_session": "be on the fabric through korvo_a2a_fabric's presence",
        "parlanx_fabric_config": "be on the fabric through korvo_a2a_fabric's presence",
    },
}

SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


def longest_prefix(path, folders):
    """The longest folder of `folders` that is `path` or a parent of it, or None."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def layer_of(folder):
    key = longest_prefix(folder, LAYERS)
    return None if key is None else LAYERS[key]


def below_closure(below):
    """{folder of the table: the folders of its row it may use}, `below` closed transitively."""
    uses = {}
    for a, b in below:
        uses.setdefault(b, set()).add(a)
    changed = True
    while changed:
        changed = False
        for b in uses:
            more = set().union(*(uses.get(a, set()) for a in uses[b])) - uses[b]
            if more:
                uses[b] |= more
                changed = True
    return uses


USES = below_closure(BELOW)


def direction(owner, used):
    """How library folder `owner` reaching library folder `used` stands against the table:
    "down" (allowed), "up" or "sideways"; None when either folder is outside the table."""
    key_o, key_u = longest_prefix(owner, LAYERS), longest_prefix(used, LAYERS)
    if key_o is None or key_u is None:
        return None
    if LAYERS[key_u] < LAYERS[key_o] or key_u == key_o:
        return "down"
    if LAYERS[key_u] > LAYERS[key_o]:
        return "up"
    if key_u in USES.get(key_o, ()):
        return "down"
    if key_o in USES.get(key_u, ()):
        return "up"
    return "sideways"


def parse_doc_table(text):
    """(layers, below) read from the layer table of a markdown text: the table whose header
    starts with "| layer |", each row "| <n> <name> | <folders> |". In the folders cell,
    parenthesised notes are dropped, `;` parts a row into chains, `<` orders the groups of a
    chain and `,` joins the folders of a group: in "`a/` < `b/`, `c/`", b and c may use a. A
    folder is a name in backticks that ends in "/" (`main`, the program's entry, is none)."""
    layers, below = {}, set()
    in_table = False
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not in_table:
            in_table = line.lstrip().startswith("|") and cells[0].lower() == "layer"
            continue
        if not line.lstrip().startswith("|"):
            break
        m = re.match(r"(\d+)\b", cells[0])
        if not m or len(cells) < 2:
            continue  # the separator row
        folders_cell = cells[1]
        while re.search(r"\([^()]*\)", folders_cell):
            folders_cell = re.sub(r"\([^()]*\)", "", folders_cell)
        for chain in folders_cell.split(";"):
            groups = [re.findall(r"`([^`]+)/`", g) for g in chain.split("<")]
            for group in groups:
                for folder in group:
                    layers[folder] = int(m.group(1))
            for lower, upper in zip(groups, groups[1:]):
                below |= {(a, b) for a in lower for b in upper}
    return layers, below


def check_doc(text, layers=None, below=None):
    """The faults of the doc's layer table against the table of this check."""
    layers = LAYERS if layers is None else layers
    uses = below_closure(BELOW if below is None else below)
    doc_layers, doc_below = parse_doc_table(text)
    if not doc_layers:
        return ["the doc has no layer table (a table whose header starts with \"| layer |\")"]
    faults = []
    for folder in sorted(set(layers) | set(doc_layers)):
        want, have = layers.get(folder), doc_layers.get(folder)
        if want != have:
            faults.append(f"the doc's layer table puts src/{folder} in layer "
                          f"{'none' if have is None else have}, the check in layer "
                          f"{'none' if want is None else want}")
    doc_uses = below_closure(doc_below)
    for folder in sorted(set(uses) | set(doc_uses)):
        for lower in sorted(uses.get(folder, set()) ^ doc_uses.get(folder, set())):
            says = "orders" if lower in doc_uses.get(folder, set()) else "does not order"
            faults.append(f"the doc's layer table {says} src/{lower} < src/{folder}, "
                          "unlike the check's")
    return faults


def read_targets(path):
    """{folder: (target, set of dependency targets)} from the targets file."""
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, folder, deps = (line.split("\t") + ["", ""])[:3]
            targets[folder] = (name, {d for d in deps.split(";") if d})
    return targets


def find_cycle(graph):
    """A list of targets forming a dependency cycle, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for dep in sorted(graph.get(node, ())):
            if state.get(dep) == "open":
                return stack[stack.index(dep):] + [dep]
            if dep not in state:
                found = visit(dep)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check_targets(targets, by_name):
    """The faults of the libraries themselves: their names, folders and dependencies."""
    faults = []
    for folder, (name, deps) in sorted(targets.items()):
        want = "parlanx_" + folder.replace("/", "_")
        if name != want:
            faults.append(f"library {name} of folder src/{folder} should be named {want}")
        if layer_of(folder) is None:
            faults.append(f"folder src/{folder} ({name}) is not in the layer table")
        for dep in sorted(deps):
            if dep in REFUSED_LINKS.get(folder, {}):
                faults.append(f"{name} links {dep}, which it is refused: it should "
                              f"{REFUSED_LINKS[folder][dep]}")
            if dep not in by_name:
                faults.append(f"{name} depends on {dep}, which is no library of src/")
                continue
            way = direction(folder, by_name[dep])
            if way in ("up", "sideways"):
                faults.append(f"{name} depends on {dep}, which {'reaches up' if way == 'up' else 'reaches sideways'}")

    cycle = find_cycle({name: deps & by_name.keys() for _, (name, deps) in targets.items()})
    if cycle:
        faults.append("dependency cycle: " + " -> ".join(cycle))
    return faults


def check(src, targets):
    """The list of faults in the tree at `src`, given the libraries in `targets`."""
    by_name = {name: folder for folder, (name, _) in targets.items()}
    faults = check_targets(targets, by_name)

    top_folders = {folder.split("/")[0] for folder in targets} | {k.split("/")[0] for k in LAYERS}

    for root, dirs, files in os.walk(src):
        dirs.sort()
        for file in sorted(files):
            if not file.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, file)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            owner = longest_prefix(os.path.dirname(rel), targets)
            if owner is None:
                faults.append(f"src/{rel}: no library owns this file's folder")
                continue
            owner_name, owner_deps = targets[owner]
            owner_layer = layer_of(owner)
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
            for number, line in enumerate(lines, 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                inc = m.group(1)
                where = f"src/{rel}:{number}: #include \"{inc}\""
                parts = inc.split("/")
                if ".." in parts:
                    faults.append(f"{where} climbs out of its folder")
                    continue
                if len(parts) < 2 or parts[0] not in top_folders:
                    continue  # a library outside src/, or a file beside this one
                inc_folder = longest_prefix("/".join(parts[:-1]), targets)
                if inc_folder is None:
                    faults.append(f"{where} names a folder that no library owns")
                    continue
                if inc_folder == owner:
                    continue
                inc_name, _ = targets[inc_folder]
                inc_layer = layer_of(inc_folder)
                way = direction(owner, inc_folder)
                if way is None:
                    continue  # reported above
                if way == "up":
                    faults.append(f"{where} reaches up: {owner_name} (layer {owner_layer}) "
                                  f"includes {inc_name} (layer {inc_layer})")
                elif way == "sideways":
                    faults.append(f"{where} reaches sideways: {inc_name} is in the same "
                                  f"layer ({owner_layer}) with no order between it and "
                                  f"{owner_name}")
                elif inc_name not in owner_deps:
                    if longest_prefix(owner, LAYERS) == longest_prefix(inc_folder, LAYERS):
                        faults.append(f"{where} reaches sideways: {owner_name} uses {inc_name} "
                                      f"of its own folder without naming it as a dependency")
                    else:
                        faults.append(f"{where}: {owner_name} uses {inc_name} without naming "
                                      f"it as a dependency")
    return faults


# ---- self-test -------------------------------------------------------------------------------


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def fake_targets(spec):
    return {folder: ("parlanx_" + folder.replace("/", "_"), set(deps))
            for folder, deps in spec.items()}


def self_test_doc(real_doc=None):
    """Runs the doc check over small tables (and the real doc); returns the failures."""
    layers = {"common": 0, "log": 0, "rt": 0, "net": 1, "policy": 1, "cli": 2}
    below = [("common", "log"), ("log", "rt")]
    head = "Text before.\n\n| layer | folders |\n|---|---|\n"
    row0 = "| 0 base | `common/` (json, `text/`) < `log/` < `rt/` |\n"
    rest = "| 1 blocks | `net/` (`grpc/`, `http/`); `policy/` |\n| 2 program | `cli/` |\n\nAfter.\n"
    cases = [
        ("a doc table like the check's passes", head + row0 + rest, None),
        ("a doc table leaving a row unordered fails",
         head + row0.replace(" < ", ", ") + rest, "does not order src/common < src/log"),
        ("a doc table ordering a row the check leaves unordered fails",
         head + row0 + rest.replace(";", " <"), "orders src/net < src/policy"),
        ("a doc table with a folder in another layer fails",
         head + row0 + rest.replace("`policy/` |\n| 2 program | `cli/`",
                                    "|\n| 2 program | `policy/`, `cli/`"),
         "puts src/policy in layer 2"),
        ("a doc table missing a folder fails", head + row0 + rest.replace("; `policy/`", ""),
         "puts src/policy in layer none"),
        ("a doc without a layer table fails", "No table here.\n", "has no layer table"),
    ]
    failed = 0
    for title, text, expected in cases:
        faults = check_doc(text, layers, below)
        ok = not faults if expected is None else (
            bool(faults) and any(expected in f for f in faults))
        print(("ok     " if ok else "FAILED ") + title)
        if not ok:
            failed += 1
            for fault in faults:
                print("         " + fault)
    if real_doc:
        with open(real_doc, encoding="utf-8") as f:
            text = f.read()
        faults = check_doc(text)
        # The real doc, with its lowest row's order dropped, fails.
        unordered = re.sub(r"(\| 0[^\n]*)", lambda m: m.group(1).replace("<", ","), text, 1)
        ok = not faults and bool(check_doc(unordered))
        print(("ok     " if ok else "FAILED ") + "the real doc's table passes, and fails once "
              "its row 0 loses its order")
        if not ok:
            failed += 1
            for fault in faults:
                print("         " + fault)
    return failed


# The fake tree of the self-test: its libraries with their dependencies, and its files.
SELF_TEST_TARGETS = {
    "common": [],
    "platform": ["parlanx_common"],
    "log": ["parlanx_common"],
    "rt": ["parlanx_log", "parlanx_common"],
    "adapters": ["parlanx_common"],
    "korvo_identity": ["parlanx_common"],
    "korvo_mas": ["parlanx_common"],
    "korvo_a2a": ["parlanx_common", "parlanx_korvo_mas"],
    "korvo_a2a/task": ["parlanx_korvo_a2a"],
    "korvo_directory": ["parlanx_korvo_a2a", "parlanx_common"],
    "cli": ["parlanx_korvo_directory", "parlanx_korvo_a2a_task", "parlanx_common"],
}
SELF_TEST_FILES = {
    "common/text.h": "#pragma once\n#include <string>\n",
    "platform/env.h": '#include "common/text.h"\n',
    "log/log.h": '#include "common/text.h"\n',
    "rt/clock.h": '#include "log/log.h"\n#include "common/text.h"\n',
    "adapters/tool_adapter.h": '#include "common/text.h"\n',
    "korvo_identity/identity.h": '#include "common/text.h"\n',
    "korvo_mas/agents.h": '#include "common/text.h"\n',
    "korvo_a2a/locator.h": '#include "korvo_mas/agents.h"\n',
    "korvo_a2a/task/live_task.h": '#include "korvo_a2a/locator.h"\n',
    "korvo_directory/member_source.h": '#include "korvo_a2a/locator.h"\n',
    "cli/commands/coordinate/command.cc":
        '#include "cli/entry.h"\n#include "korvo_a2a/task/live_task.h"\n'
        '#include "korvo_directory/member_source.h"\n#include <vector>\n',
    "cli/entry.h": '#include "common/text.h"\n',
}
# (case, extra files, changed dependencies, renamed library, expected fault or None)
SELF_TEST_CASES = [
    ("the layered tree passes", {}, {}, None, None),
    ("an upward include fails",
     {"korvo_a2a/channel.cc": '#include "korvo_directory/member_source.h"\n'}, {}, None,
     "reaches up"),
    ("an upward include from the base layer fails",
     {"common/json.cc": '#  include <cli/entry.h>\n'}, {}, None, "reaches up"),
    ("a sideways include without a dependency fails",
     {"korvo_mas/pattern.cc": '#include "korvo_identity/identity.h"\n'}, {}, None,
     "reaches sideways"),
    ("a sideways include fails even when declared as a dependency",
     {"korvo_mas/pattern.cc": '#include "korvo_identity/identity.h"\n'},
     {"korvo_mas": ["parlanx_common", "parlanx_korvo_identity"]}, None, "reaches sideways"),
    ("an include against its row's order fails",
     {"common/json.cc": '#include "platform/env.h"\n'}, {}, None, "reaches up"),
    ("an include against its row's order, through another folder, fails",
     {"log/sink.cc": '#include "rt/clock.h"\n'}, {}, None, "reaches up"),
    ("an include against its row's order, with the dependency declared, fails",
     {"rt/timer.cc": '#include "platform/env.h"\n'},
     {"rt": ["parlanx_log", "parlanx_common", "parlanx_platform"]}, None, "reaches up"),
    ("a dependency between two folders its row leaves unordered fails, with no include",
     {}, {"korvo_mas": ["parlanx_common", "parlanx_korvo_identity"]}, None,
     "depends on parlanx_korvo_identity, which reaches sideways"),
    ("a folder including its own sub-library without a dependency fails",
     {"korvo_a2a/channel.cc": '#include "korvo_a2a/task/live_task.h"\n'}, {}, None,
     "reaches sideways"),
    ("a lower include without a dependency fails",
     {"adapters/generic_stdio.cc": '#include "platform/env.h"\n'}, {}, None,
     "without naming it as a dependency"),
    ("an include climbing out of its folder fails",
     {"adapters/generic_stdio.cc": '#include "../cli/entry.h"\n'}, {}, None, "climbs out"),
    ("an include of a folder no library owns fails",
     {"adapters/generic_stdio.cc": '#include "policy/rego/eval.h"\n'}, {}, None,
     "no library owns"),
    ("a library named apart from its folder fails", {}, {}, ("platform", "parlanx_os"),
     "should be named"),
    ("a folder outside the table fails",
     {"extras/x.h": "\n"}, {"extras": []}, None, "not in the layer table"),
    ("a dependency cycle fails", {},
     {"korvo_a2a": ["parlanx_common", "parlanx_korvo_mas", "parlanx_korvo_a2a_task"]}, None,
     "dependency cycle"),
    ("a refused link fails, though the table allows it", {},
     {"fabric/service": ["parlanx_common"],
      "cli": ["parlanx_korvo_directory", "parlanx_korvo_a2a_task", "parlanx_common",
              "parlanx_fabric_service"]}, None, "which it is refused"),
    ("a refused link of a sub-library fails", {},
     {"fabric/config": ["parlanx_common"],
      "korvo_a2a/task": ["parlanx_korvo_a2a", "parlanx_fabric_config"]}, None,
     "parlanx_korvo_a2a_task links parlanx_fabric_config, which it is refused"),
]


def self_test_fake_trees():
    """Runs the check over small fake trees; returns the number of failed cases."""
    failed = 0
    for title, extra_files, changed_deps, renamed, expected in SELF_TEST_CASES:
        targets = fake_targets({**SELF_TEST_TARGETS, **changed_deps})
        if renamed:
            folder, name = renamed
            targets[folder] = (name, targets[folder][1])
        with tempfile.TemporaryDirectory() as tmp:
            write_tree(tmp, {**SELF_TEST_FILES, **extra_files})
            faults = check(tmp, targets)
        if expected is None:
            ok = not faults
        else:
            ok = bool(faults) and all(expected in f for f in faults)
        print(("ok     " if ok else "FAILED ") + title)
        if not ok:
            failed += 1
            for fault in faults:
                print("         " + fault)
    return failed


def self_test_real_tree(real_src, real_targets):
    """The real tree passes, and fails once its lowest folder includes the program, once the
    datapath includes the fabric service above it, once net includes the telemetry built over
    it, once one of the engines includes the identity code beside it, or once the program links
    a library it is refused."""
    failed = 0
    targets = read_targets(real_targets)
    identity_header = sorted(f for f in os.listdir(os.path.join(real_src, "korvo_identity"))
                             if f.endswith(".h"))[0]
    mas_header = sorted(f for f in os.listdir(os.path.join(real_src, "korvo_mas"))
                        if f.endswith(".h"))[0]
    for title, file, line, expected in [
            ("the real tree fails once common/ includes cli/", "common/text.h",
             '#include "cli/entry.h"\n', "reaches up"),
            ("the real tree fails once fabric/datapath/ includes fabric/service/",
             "fabric/datapath/message_processor.h", '#include "fabric/service/service.h"\n',
             "reaches up"),
            ("the real tree fails once net/ includes telemetry/", "net/connector.h",
             '#include "telemetry/pipeline.h"\n', "reaches up"),
            ("the real tree fails once korvo_mas/ includes korvo_identity/",
             f"korvo_mas/{mas_header}", f'#include "korvo_identity/{identity_header}"\n',
             "reaches sideways")]:
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "src")
            shutil.copytree(real_src, copy)
            clean = check(copy, targets)
            with open(os.path.join(copy, file), "a", encoding="utf-8") as f:
                f.write(line)
            dirty = check(copy, targets)
        ok = not clean and len(dirty) == 1 and expected in dirty[0]
        print(("ok     " if ok else "FAILED ") + title)
        if not ok:
            failed += 1
            for fault in clean + dirty:
                print("         " + fault)
    # And once the program links the fabric service again.
    relinked = dict(targets)
    name, deps = relinked["cli"]
    relinked["cli"] = (name, deps | {"parlanx_fabric_service"})
    dirty = check(real_src, relinked)
    ok = len(dirty) == 1 and "parlanx_cli links parlanx_fabric_service" in dirty[0]
    print(("ok     " if ok else "FAILED ") + "the real tree fails once cli links fabric_service")
    if not ok:
        failed += 1
        for fault in dirty:
            print("         " + fault)
    return failed


def self_test(real_src=None, real_targets=None, real_doc=None):
    """Runs every self-test; returns the number of failed cases."""
    failed = self_test_fake_trees()
    if real_src and real_targets:
        failed += self_test_real_tree(real_src, real_targets)
    return failed + self_test_doc(real_doc)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--src")
    parser.add_argument("--targets")
    parser.add_argument("--doc")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return 1 if self_test(args.src, args.targets, args.doc) else 0
    if not args.src or not args.targets:
        parser.error("--src and --targets are needed")
    faults = check(args.src, read_targets(args.targets))
    if args.doc:
        with open(args.doc, encoding="utf-8") as f:
            faults += [f"{args.doc}: {fault}" for fault in check_doc(f.read())]
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layering fault(s)")
        return 1
    print("every include keeps to its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
