#!/usr/bin/env python3
"""A small agent for vantorin-connect, using only Python's standard library.

The connector writes the job as one JSON line on standard input and reads
JSON lines from standard output: any number of PROGRESS lines, then one
RESULT (or QUESTION) line. Exit status 0 means the run succeeded; standard
error is discarded.
"""

import json
import sys


def say(kind, text):
    # One JSON object per line, flushed at once so that the connector records
    # progress while the agent is still working.
    sys.stdout.write(json.dumps({"kind": kind, "text": text}) + "\n")
    sys.stdout.flush()


def main():
    job = json.loads(sys.stdin.readline())
    title = job["taskTitle"]
    say("PROGRESS", "Example Python agent started on: " + title)

    # ... the work would happen here, in the configured workspace (the current
    # directory). Texts may hold up to 12000 characters.
    steps = [line for line in job["instructions"].splitlines() if line.strip()]

    say("RESULT", "Example Python agent finished %r after %d instruction line(s)." % (title, len(steps)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
