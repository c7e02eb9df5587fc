#!/bin/sh
# A minimal agent for vantorin-connect, in POSIX sh.
#
# The connector writes the job as one JSON line on standard input and reads
# JSON lines from standard output: any number of PROGRESS lines, then one
# RESULT (or QUESTION) line. Exit status 0 means the run succeeded. Standard
# error is discarded, so it is the place for notes of your own.

# The job: {"jobId":...,"generation":...,"taskTitle":...,"taskNotes":...,
# "instructions":...,"definitionOfDone":...}. A real agent would parse it;
# this one only measures it.
IFS= read -r job || exit 1

printf '%s\n' '{"kind":"PROGRESS","text":"Example shell agent received the job."}'

# ... the work would happen here, in the configured workspace (the current
# directory), with PATH=/usr/bin:/bin and LANG=C.UTF-8 as the whole environment.

printf '{"kind":"RESULT","text":"Example shell agent read %d bytes of job input."}\n' "${#job}"
