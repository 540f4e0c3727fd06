// The host's engine for cross-checks: tests/tools/crdt_crosscheck, built natively, found at
// build/tests/tools/ of the repository or where PAVLET_CRDT_CROSSCHECK says. It takes one JSON
// request on its input (an update to load, edits to make, roots to read, presence work) and
// answers the roots it read and the whole document as an update.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

export const hostTool =
  process.env.PAVLET_CRDT_CROSSCHECK ?? fileURLToPath(new URL('../../../../build/tests/tools/crdt_crosscheck', import.meta.url));

export interface HostAnswer {
  roots: Record<string, unknown>;
  update: string;
  presence?: { states: Record<string, unknown>; clocks: Record<string, number>; encoded: string };
  error?: string;
}

export function host(request: object): HostAnswer {
  const run = spawnSync(hostTool, { input: JSON.stringify(request), encoding: 'utf8', timeout: 60_000 });
  if (run.error) throw run.error;
  const answer = JSON.parse(run.stdout) as HostAnswer;
  if (run.status !== 0) throw new Error(`the host's engine refused: ${answer.error ?? run.stderr}`);
  return answer;
}

export const base64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64');
export const bytesOf = (text: string) => new Uint8Array(Buffer.from(text, 'base64'));
