#!/usr/bin/env bash
# What the checker's report costs when an agent floods its standard error:
# the time and peak memory of "vantorin-check agent" on an agent that writes
# MB megabytes of standard error in lines of 100 bytes and then its RESULT,
#   - with the default cap (64 KiB shown, the rest counted), and
#   - with every line shown (--stderr-limit above the flood),
# each with its report written to /dev/null, next to a baseline measured in
# the same run: "vantorin-connect local-test" on the same files, which reads
# the same flood and throws it away.
#
#   bench/report_bench.sh [CHECKER [CONNECTOR [MB [ROUNDS]]]]
#
# CHECKER and CONNECTOR default to build/dev's executables, MB to 20 and
# ROUNDS to 5; the median of each is reported, and its ratio to the
# baseline's. BENCH_DIR (default /tmp) chooses the file system.
set -euo pipefail
cd "$(dirname "$0")/.."

checker=$(realpath "${1:-build/dev/vantorin-check}")
connector=$(realpath "${2:-build/dev/vantorin-connect}")
mb=${3:-20}
rounds=${4:-5}
[[ -x $checker && -x $connector ]] || { echo "build vantorin-check and vantorin-connect first" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-/tmp}/report-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/work"
cat >"$work/agent" <<EOF
#!/bin/sh
read line
head -c $((mb * 1000000)) /dev/zero | tr '\\0' x | fold -w 99 >&2
echo '{"kind":"RESULT","text":"Done"}'
EOF
chmod 755 "$work/agent"
cat >"$work/config.json" <<EOF
{"accountId":"acct","deviceId":"dev","agentId":"agent","executable":"$work/agent","arguments":[],"workspace":"$work/work","timeoutSeconds":600}
EOF
lease=$(date -u -d '+1 hour' +%Y-%m-%dT%H:%M:%SZ)
cat >"$work/job.json" <<EOF
{"jobId":"job-1","generation":1,"accountId":"acct","deviceId":"dev","agentId":"agent","leaseId":"lease","leaseExpiresAt":"$lease","taskTitle":"Title","taskNotes":"","instructions":"Do it","definitionOfDone":"Done"}
EOF

# One measurement: "SECONDS KIB" of the command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || true
  cat "$work/time"
}

declare -A seconds memory
for ((round = 0; round < rounds; round++)); do
  rm -rf "$work/state"
  read -r s m < <(measure "$connector" local-test "$work/config.json" "$work/job.json" "$work/state")
  seconds[baseline]+="$s "; memory[baseline]+="$m "
  read -r s m < <(measure "$checker" agent "$work/config.json" "$work/job.json")
  seconds[capped]+="$s "; memory[capped]+="$m "
  read -r s m < <(measure "$checker" agent --stderr-limit "$((mb + 1))M" "$work/config.json" "$work/job.json")
  seconds[whole]+="$s "; memory[whole]+="$m "
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
base=$(median <<<"${seconds[baseline]}")
for kind in baseline capped whole; do
  s=$(median <<<"${seconds[$kind]}")
  m=$(median <<<"${memory[$kind]}")
  printf '%-9s median %6.2f s (%.2fx the baseline), peak %6d KiB\n' "$kind" "$s" \
    "$(awk -v a="$s" -v b="$base" 'BEGIN {print (b > 0 ? a / b : 0)}')" "$m"
done
