#!/usr/bin/env python3
"""A sample agent for the generic-stdio adapter.

It reads one JSON request per line on standard input and answers one JSON line on standard
output:
  {"cmd":"snapshot"}                 -> {"ok":true,"data":<context packet>}
  {"cmd":"inject","context":<packet>} -> {"ok":true,"data":"..."}
  {"cmd":"execute","prompt":"..."}    -> {"ok":true,"data":"..."}
It keeps its conversation in memory: executed prompts and their answers, and the messages of
every packet injected into it, so a packet handed to it can be snapshotted again and handed on.

Run it through parlanx, for instance:
  parlanx handoff --from "generic-stdio:python3 examples/stdio_agent.py --name alpha" \
                  --to "generic-stdio:python3 examples/stdio_agent.py --name beta"
"""
import argparse
import json
import sys
import time
import uuid


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", default="stdio-agent", help="the name this agent reports")
    opts = parser.parse_args()

    conversation = [{"role": "user", "content": "%s was started" % opts.name}]
    artifacts = []

    def answer(ok, data=None, error=None):
        reply = {"ok": ok}
        if data is not None:
            reply["data"] = data
        if error is not None:
            reply["error"] = error
        sys.stdout.write(json.dumps(reply, separators=(",", ":")) + "\n")
        sys.stdout.flush()

    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            request = json.loads(line)
            cmd = request["cmd"]
        except (ValueError, KeyError, TypeError) as e:
            answer(False, error="bad request: %s" % e)
            continue
        if cmd == "snapshot":
            answer(True, data={
                "id": str(uuid.uuid4()),
                "source_agent": opts.name,
                "created_at": str(int(time.time())),
                "conversation": conversation,
                "code_context": {"files": [], "git_diff": None, "active_file": None,
                                 "project_root": None},
                "artifacts": artifacts + [{
                    "name": "session_summary.md",
                    "content": "%s: %d messages so far" % (opts.name, len(conversation)),
                    "media_type": "text/markdown"}],
            })
        elif cmd == "inject":
            packet = request.get("context") or {}
            source = packet.get("source_agent", "?")
            conversation.append({"role": "system",
                                 "content": "context handed over from %s" % source})
            conversation.extend(packet.get("conversation", []))
            artifacts.extend(packet.get("artifacts", []))
            answer(True, data="%s received %d messages from %s" % (
                opts.name, len(packet.get("conversation", [])), source))
        elif cmd == "execute":
            prompt = request.get("prompt", "")
            reply = "%s heard: %s" % (opts.name, prompt)
            conversation.append({"role": "user", "content": prompt})
            conversation.append({"role": "assistant", "content": reply})
            answer(True, data=reply)
        else:
            answer(False, error="unknown command %s" % cmd)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass  # Ctrl-C reaches the whole process group: leave quietly with parlanx
