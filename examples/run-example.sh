#!/bin/sh
# Runs one job through "vantorin-connect local-test" with an example agent.
#
#   examples/run-example.sh CONNECTOR [AGENT [STATE]]
#
# CONNECTOR  the vantorin-connect executable; scripts/demo.sh builds it as
#            build/demo/vantorin-connect, beside build/demo/vantorin-check
# AGENT      the agent program (default: agent.sh beside this script)
# STATE      a new state directory (default: a new temporary directory); a
#            state directory serves one job: one that a run has used is refused
#
# Writes config.json and job.json into STATE, with absolute paths and a lease
# that ends in ten minutes (a job file needs a lease in the future), uses
# STATE/workspace as the agent's working directory, and runs local-test. When
# local-test fails, prints the vantorin-check commands that tell why.
set -eu

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: $0 CONNECTOR [AGENT [STATE]]" >&2
  exit 2
fi

absolute() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd -P)" "$(basename "$1")"); }
# A JSON string: backslashes and quotation marks escaped.
json_string() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }

# Whatever the caller's umask (0002 on many desktops), what this script makes
# is private: the connector refuses a state directory that others may write
# into.
umask 077

connector=$(absolute "$1")
agent=$(absolute "${2:-$(dirname "$0")/agent.sh}")
if [ $# -ge 3 ]; then
  if [ -e "$3/private-state" ] || [ -e "$3/fixture-relay" ]; then
    echo "$0: $3 was used by an earlier run; give each job a new state directory" >&2
    exit 2
  fi
  mkdir -p "$3"
  state=$(absolute "$3")
else
  state=$(mktemp -d)
fi
mkdir -p "$state/workspace"

cat >"$state/config.json" <<JSON
{
  "accountId": "example-account",
  "deviceId": "example-computer",
  "agentId": "example-agent",
  "executable": $(json_string "$agent"),
  "arguments": [],
  "workspace": $(json_string "$state/workspace"),
  "timeoutSeconds": 60
}
JSON

cat >"$state/job.json" <<JSON
{
  "jobId": "example-$(date -u +%Y%m%d%H%M%S)-$$",
  "generation": 1,
  "accountId": "example-account",
  "deviceId": "example-computer",
  "agentId": "example-agent",
  "leaseId": "example-lease",
  "leaseExpiresAt": "$(date -u -d '+10 minutes' +%Y-%m-%dT%H:%M:%SZ)",
  "taskTitle": "Summarise the example notes",
  "taskNotes": "Written by run-example.sh.",
  "instructions": "Read the notes.\nWrite one sentence about them.",
  "definitionOfDone": "One sentence for the owner to review"
}
JSON

status=0
"$connector" local-test "$state/config.json" "$state/job.json" "$state" || status=$?
echo "State kept in $state (private-state: the journal; fixture-relay: delivered events)."
checker="$(dirname "$connector")/vantorin-check"
if [ "$status" -ne 0 ] && [ -x "$checker" ]; then
  echo "To see why:"
  echo "  $checker files $state/config.json $state/job.json $state"
  echo "  $checker state $state"
  echo "  $checker agent $state/config.json $state/job.json"
fi
exit "$status"
