#!/usr/bin/env python3
"""Copies the MLS working group's interop test vectors into tests/data/mls/, keeping only the
cases of the cipher suites the engine implements (1, 2 and 0xFE4C; the published files have
suites 1 to 7). Files without a cipher suite (tree-math, deserialization, messages) are kept
whole. Run: python3 scripts/filter-mls-vectors.py <folder with the published files>"""
import json
import os
import sys

KEEP_SUITES = {1, 2, 0xFE4C}
FILES = [
    "tree-math.json", "crypto-basics.json", "deserialization.json", "key-schedule.json",
    "secret-tree.json", "transcript-hashes.json", "message-protection.json", "messages.json",
    "welcome.json", "tree-operations.json", "tree-validation.json", "treekem.json",
    "psk_secret.json", "passive-client-welcome.json", "passive-client-handling-commit.json",
    "passive-client-random.json",
]

def main():
    src = sys.argv[1]
    dst = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "mls")
    for name in FILES:
        with open(os.path.join(src, name)) as f:
            cases = json.load(f)
        kept = [c for c in cases
                if not isinstance(c, dict) or "cipher_suite" not in c
                or c["cipher_suite"] in KEEP_SUITES]
        with open(os.path.join(dst, name), "w") as f:
            json.dump(kept, f, separators=(",", ":"))
            f.write("\n")
        print(f"{name}: kept {len(kept)} of {len(cases)}")

if __name__ == "__main__":
    main()
