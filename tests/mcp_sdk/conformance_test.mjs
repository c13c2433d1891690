// Runs the official MCP conformance suite's server scenarios against
// `talvenmar serve --open`: server-initialize, ping, tools-list,
// dns-rebinding-protection and the two event-stream scenarios (which accept
// a server that answers application/json and opens no GET stream) must
// pass; every other server scenario must be
// listed in conformance-baseline.txt with its reason, and must still fail
// (one that passes is to be taken out of the list).
//
//   node tests/mcp_sdk/conformance_test.mjs path/to/talvenmar
//
// Exits 0 when every check holds, 1 with the failures on standard error.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startServe } from './serve_process.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const suite = path.join(here, 'node_modules/@modelcontextprotocol/conformance/dist/index.js');
const PASSING = [
  'server-initialize',
  'ping',
  'tools-list',
  'dns-rebinding-protection',
  'server-sse-polling',
  'server-sse-multiple-streams',
];
// A generous guard on each scenario.
const SCENARIO_WITHIN_MS = 120000;

const [program] = process.argv.slice(2);
if (!program) {
  console.error('usage: node conformance_test.mjs path/to/talvenmar');
  process.exit(2);
}

const baseline = new Map();
for (const line of fs.readFileSync(path.join(here, 'conformance-baseline.txt'), 'utf8').split('\n')) {
  const match = /^(\S+)\s+(\S.*)$/.exec(line);
  if (match && !line.startsWith('#')) baseline.set(match[1], match[2]);
}

// The scenario's exit status and output; the suite works in a directory of
// its own.
async function scenario(url, name, cwd) {
  try {
    const { stdout } = await run(
      'node',
      [suite, 'server', '--url', `${url}/mcp`, '--scenario', name],
      { cwd, timeout: SCENARIO_WITHIN_MS, maxBuffer: 64 << 20 },
    );
    return { status: 0, output: stdout };
  } catch (error) {
    return { status: error.code ?? error.signal, output: `${error.stdout}${error.stderr}` };
  }
}

const problems = [];
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'talvenmar-conformance-'));
let serve;
try {
  const { stdout } = await run('node', [suite, 'list'], { cwd: scratch });
  const serverPart = stdout.split(/Client scenarios/)[0];
  const scenarios = [...serverPart.matchAll(/^\s+- (\S+)$/gm)].map((match) => match[1]);
  if (scenarios.length === 0) problems.push(`the suite lists no server scenario:\n${stdout}`);
  for (const name of scenarios) {
    if (!PASSING.includes(name) && !baseline.has(name)) {
      problems.push(`${name}: neither passed by the test nor in conformance-baseline.txt`);
    }
  }
  for (const name of baseline.keys()) {
    if (!scenarios.includes(name)) problems.push(`${name}: in the baseline, not in the suite`);
  }

  serve = await startServe(program, ['--open'], {
    TALVENMAR_ARCHIVE_DIR: path.join(scratch, 'archive'),
    TALVENMAR_LOG_SIGNING_SEED: 'a seed for the conformance test',
  });
  for (const name of PASSING) {
    const result = await scenario(serve.url, name, scratch);
    if (result.status !== 0) problems.push(`${name} fails (${result.status}):\n${result.output}`);
  }
  for (const [name, reason] of baseline) {
    const result = await scenario(serve.url, name, scratch);
    if (result.status === 0) {
      problems.push(`${name} passes now: take it out of the baseline ("${reason}")`);
    }
  }
  const status = await serve.stop();
  if (status !== 0) problems.push(`serve ended with ${status} after SIGTERM`);
} catch (error) {
  problems.push(String(error.stack ?? error));
} finally {
  await serve?.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
if (problems.length > 0) {
  for (const problem of problems) console.error(problem);
  if (serve) console.error(`serve's standard error (last lines):\n${serve.stderr().slice(-4000)}`);
  process.exit(1);
}
console.log(`mcp conformance: ${PASSING.length} scenarios pass, ${baseline.size} fail as listed`);
