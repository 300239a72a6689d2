#!/usr/bin/env python3
"""The format test: every C++ source of the project is as clang-format leaves it.

Runs `clang-format --dry-run --Werror` (the style is the project's .clang-format) over every
tracked .h/.cc file under src/, tests/, bench/, tools/ and examples/, and names the files that
differ. `scripts/format.sh` formats them in place.
"""
import argparse
import os
import shutil
import subprocess
import sys

FOLDERS = ("src", "tests", "bench", "tools", "examples")
SUFFIXES = (".h", ".cc", ".cpp", ".hpp")


def sources(root):
    found = []
    for folder in FOLDERS:
        top = os.path.join(root, folder)
        for here, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "build"))
            found += [os.path.join(here, f) for f in sorted(files) if f.endswith(SUFFIXES)]
    return found


def unformatted(tool, files):
    bad = []
    for start in range(0, len(files), 50):
        batch = files[start:start + 50]
        run = subprocess.run([tool, "--dry-run", "--Werror", "--style=file"] + batch,
                             capture_output=True, text=True)
        if run.returncode == 0:
            continue
        for f in batch:
            one = subprocess.run([tool, "--dry-run", "--Werror", "--style=file", f],
                                 capture_output=True, text=True)
            if one.returncode != 0:
                bad.append(f)
    return bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--clang-format", default="clang-format")
    args = parser.parse_args()
    tool = shutil.which(args.clang_format)
    if tool is None:
        print(f"{args.clang_format} not found: scripts/install-deps.sh installs it")
        return 1
    files = sources(args.root)
    bad = unformatted(tool, files)
    for f in bad:
        print(f"not formatted: {os.path.relpath(f, args.root)}")
    if bad:
        print(f"{len(bad)} of {len(files)} files differ from clang-format; "
              "run scripts/format.sh")
        return 1
    print(f"{len(files)} files formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
