// `talvenmar serve` as a child process of a test: started on a port the
// system picks, its address read from the line it prints on standard error
// ("talvenmar: listening on http://ADDR:PORT"), stopped with SIGTERM.
import { spawn } from 'node:child_process';

const LISTENING = /talvenmar: listening on (http:\/\/\S+)\n/;
// A generous guard on the start: a slow machine still starts in time.
const START_WITHIN_MS = 60000;

export async function startServe(program, args, env) {
  const child = spawn(program, ['serve', '--listen', '127.0.0.1:0', ...args], {
    env: { PATH: process.env.PATH, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address within ${START_WITHIN_MS} ms:\n${stderr}`)), START_WITHIN_MS);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const match = LISTENING.exec(stderr);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`serve ended (${code ?? signal}) before it listened:\n${stderr}`));
    });
  });
  return {
    url,
    stderr: () => stderr,
    // SIGTERM, then the exit status.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const { code, signal } = await exited;
      return code ?? signal;
    },
  };
}
