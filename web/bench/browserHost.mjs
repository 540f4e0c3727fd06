// What the browser benchmarks share: the real host servers on a temporary office (the native
// build's launcher, serving the given web root), Debian's chromium, and percentiles.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from '@playwright/test';

export const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const launcher = process.env.PAVLET_HOST_LAUNCHER ?? resolve(webDir, '../build/tests/host_launcher');

/**
 * Starts the host on `webRoot` (a folder of web/); answers its base address and its stop.
 * `scratch` is a directory of the caller's (its office inside), kept after the stop, so that a
 * second host can serve the same boards from another web root; `stop({ keep: true })` keeps a
 * directory made here, to serve what that run stored.
 */
export async function startHost(webRoot, { scratch: given } = {}) {
  const scratch = given ?? mkdtempSync(join(tmpdir(), 'pavlet-bench-'));
  const host = spawn(launcher, ['--web-root', resolve(webDir, webRoot), '--data-dir', scratch, '--office', join(scratch, 'office')], {
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const ready = await new Promise((done) => createInterface({ input: host.stdout }).once('line', (l) => done(JSON.parse(l))));
  return {
    base: `http://127.0.0.1:${ready.httpPort}`,
    scratch,
    async stop({ keep = false } = {}) {
      host.kill('SIGTERM');
      await new Promise((done) => host.once('exit', done));
      if (!keep && !given) rmSync(scratch, { recursive: true, force: true });
    },
  };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.PAVLET_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/** The p-th percentile of the values, rounded to `digits` decimals. */
export function percentile(values, p, digits = 0) {
  const s = [...values].sort((a, b) => a - b);
  const scale = 10 ** digits;
  return Math.round(s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] * scale) / scale;
}
