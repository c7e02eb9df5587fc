#!/usr/bin/python3
"""Checks the JSON Schemas in docs/schema/ against what the connector really
reads and writes.

    /usr/bin/python3 scripts/check-schemas.py CONNECTOR SCRATCH

CONNECTOR is a built vantorin-connect; SCRATCH a directory that holds the state
directories of the example runs (SCRATCH/example-*/, each with config.json and
job.json, as scripts/test.sh makes them). The script

- checks each schema against the draft 2020-12 meta-schema, and that the
  definitions that several schemas repeat (times, the event) are the same in
  each;
- runs a demo in SCRATCH/schema-demo and a local test in SCRATCH/schema-agent
  whose agent copies its input line and the fixture agent's output lines to
  files, and validates every record, event, configuration and job file of
  these runs and of the example runs, the input line and each output line;
- validates each file of the table tests/data/schema/KIND/ against
  docs/schema/KIND.schema.json. A file's name says the verdict: accepted- and
  only-connector-refuses- files must validate, refused- and
  only-schema-refuses- files must not. The connector's side of the same table
  is tests/schema_table_test.cpp.

It uses Debian's python3-jsonschema, and so /usr/bin/python3 rather than
whichever python3 comes first on PATH.
"""

import json
import pathlib
import subprocess
import sys

import jsonschema

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCHEMAS = ROOT / "docs" / "schema"
TABLE = ROOT / "tests" / "data" / "schema"
KINDS = ("config", "job", "agent-input", "agent-output", "record", "event")
# What a table file's name says, by prefix: whether the schema accepts it.
VERDICTS = {
    "accepted-": True,
    "only-connector-refuses-": True,
    "refused-": False,
    "only-schema-refuses-": False,
}

failures = []


def refuse_constant(name):
    # Python's reader takes NaN and Infinity, which are not JSON.
    raise ValueError(f"not JSON: {name}")


def load_json(text):
    return json.loads(text, parse_constant=refuse_constant)


def errors(validator, value):
    return [f"{'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message}"
            for e in validator.iter_errors(value)]


def load_schemas():
    schemas = {}
    for kind in KINDS:
        schema = json.loads((SCHEMAS / f"{kind}.schema.json").read_text(encoding="utf-8"))
        jsonschema.Draft202012Validator.check_schema(schema)
        schemas[kind] = schema
    # A definition that several schemas repeat must be the same everywhere, so
    # that each schema stays one self-contained file without drifting apart.
    seen = {}
    for kind, schema in schemas.items():
        for name, definition in schema.get("$defs", {}).items():
            if name in seen and seen[name][1] != definition:
                failures.append(f"$defs/{name} differs between {seen[name][0]} and {kind}")
            seen.setdefault(name, (kind, definition))
    event = {k: v for k, v in schemas["event"].items()
             if k not in ("$schema", "$id", "title", "description", "$defs")}
    record_event = {k: v for k, v in schemas["record"]["$defs"]["event"].items()
                    if k != "description"}
    if event != record_event:
        failures.append("the record's $defs/event differs from the event file's schema")
    return {kind: jsonschema.Draft202012Validator(s) for kind, s in schemas.items()}


def validate_file(validators, kind, path, count):
    try:
        value = load_json(path.read_text(encoding="utf-8"))
    except ValueError as e:
        failures.append(f"{path}: not JSON: {e}")
        return
    for e in errors(validators[kind], value):
        failures.append(f"{path} ({kind}): {e}")
    count[kind] = count.get(kind, 0) + 1


def run(*args, cwd=None):
    result = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True)
    if result.returncode != 0:
        sys.exit(f"FAILED: {' '.join(map(str, args))} exited with {result.returncode}: "
                 f"{result.stdout}{result.stderr}")


def real_runs(validators, connector, scratch):
    count = {}
    run(connector, "demo", scratch / "schema-demo")

    # An agent that keeps a copy of the line the connector writes to it and of
    # what the fixture agent answers, in its workspace.
    state = scratch / "schema-agent"
    workspace = state / "workspace"
    workspace.mkdir(parents=True)
    script = (f"set -o pipefail; tee input.line | '{connector}' fixture-agent | tee output.lines")
    config = {"accountId": "schema-account", "deviceId": "schema-device",
              "agentId": "schema-agent", "executable": "/bin/bash",
              "arguments": ["-c", script], "workspace": str(workspace), "timeoutSeconds": 60}
    job = {"jobId": "schema-<&>-job", "generation": 1, "accountId": "schema-account",
           "deviceId": "schema-device", "agentId": "schema-agent", "leaseId": "schema-lease",
           "leaseExpiresAt": "2999-01-01T13:00:00.250+01:00", "taskTitle": "Check <the> schemas",
           "taskNotes": "Notes\nwith a line feed", "instructions": "Echo the input line.",
           "definitionOfDone": "Two output lines", "deadlineAt": "2999-01-01T00:00:00Z"}
    (state / "config.json").write_text(json.dumps(config, indent=2), encoding="utf-8")
    (state / "job.json").write_text(json.dumps(job, indent=2), encoding="utf-8")
    run(connector, "local-test", state / "config.json", state / "job.json", state)

    line = (workspace / "input.line").read_text(encoding="utf-8")
    if not line.endswith("\n") or "\n" in line[:-1]:
        failures.append(f"{workspace / 'input.line'}: not one line ended by a line feed")
    validate_file(validators, "agent-input", workspace / "input.line", count)
    outputs = (workspace / "output.lines").read_text(encoding="utf-8").splitlines()
    if len(outputs) != 2:
        failures.append(f"{workspace / 'output.lines'}: {len(outputs)} lines, not 2")
    for number, output in enumerate(outputs, 1):
        for e in errors(validators["agent-output"], load_json(output)):
            failures.append(f"{workspace / 'output.lines'} line {number} (agent-output): {e}")
        count["agent-output"] = count.get("agent-output", 0) + 1

    examples = sorted(scratch.glob("example-*/config.json"))
    if not examples:
        sys.exit(f"FAILED: no example run in {scratch} (example-*/config.json)")
    for path in examples + [state / "config.json"]:
        validate_file(validators, "config", path, count)
        validate_file(validators, "job", path.with_name("job.json"), count)
    for path in sorted(scratch.glob("*/private-state/*.json")):
        validate_file(validators, "record", path, count)
    for path in sorted(scratch.glob("*/fixture-relay/event-*.json")):
        validate_file(validators, "event", path, count)
    for kind in KINDS:
        if not count.get(kind):
            failures.append(f"no {kind} file was written by the runs")
    return count


def table(validators):
    count = {}
    for kind in KINDS:
        files = sorted((TABLE / kind).glob("*.json"))
        if not files:
            failures.append(f"{TABLE / kind}: no table files")
        for path in files:
            prefix = next((p for p in VERDICTS if path.name.startswith(p)), None)
            if prefix is None:
                failures.append(f"{path}: the name begins with none of {', '.join(VERDICTS)}")
                continue
            found = errors(validators[kind], load_json(path.read_text(encoding="utf-8")))
            if VERDICTS[prefix] and found:
                failures.append(f"{path}: the schema refuses it: {found[0]}")
            elif not VERDICTS[prefix] and not found:
                failures.append(f"{path}: the schema accepts it")
            count[prefix] = count.get(prefix, 0) + 1
    return count


def main():
    if len(sys.argv) != 3:
        sys.exit(f"usage: {sys.argv[0]} CONNECTOR SCRATCH")
    connector = pathlib.Path(sys.argv[1]).resolve()
    scratch = pathlib.Path(sys.argv[2]).resolve()
    validators = load_schemas()
    ran = real_runs(validators, connector, scratch)
    judged = table(validators)
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print("Files of real runs valid: " + ", ".join(f"{n} {k}" for k, n in ran.items()) + ".")
    print("Table files judged as their names say: " +
          ", ".join(f"{n} {p[:-1]}" for p, n in judged.items()) + ".")


if __name__ == "__main__":
    main()
