#!/usr/bin/env node
// A small agent for vantorin-connect in Node.js, using only Node's own modules.
//
// The connector writes the job as one JSON line on standard input and reads
// JSON lines from standard output: any number of PROGRESS lines, then one
// RESULT (or QUESTION) line. Exit status 0 means the run succeeded; standard
// error is discarded.
//
// The agent runs with PATH=/usr/bin:/bin and nothing else, so "#!/usr/bin/env
// node" finds only a node in /usr/bin or /bin (Debian's nodejs package puts
// it at /usr/bin/node). A node installed by a version manager, in
// /usr/local/bin or in your home is not found that way: write its absolute
// path in the first line instead, for example #!/home/me/.nvm/versions/node/v20.11.0/bin/node.

"use strict";

function say(kind, text) {
  // One JSON object per line. Writes to a pipe are asynchronous in Node; they
  // are all flushed before the process exits on its own.
  process.stdout.write(JSON.stringify({ kind, text }) + "\n");
}

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => {
  input += chunk;
});
process.stdin.on("end", () => {
  const job = JSON.parse(input.split("\n")[0]);
  say("PROGRESS", "Example Node.js agent started on: " + job.taskTitle);

  // ... the work would happen here, in the configured workspace (the current
  // directory). Texts may hold up to 12000 characters.
  const steps = job.instructions.split("\n").filter((line) => line.trim() !== "");

  say("RESULT", `Example Node.js agent finished "${job.taskTitle}" after ${steps.length} instruction line(s).`);
  // No process.exit(): it could end the process before standard output is written.
});
