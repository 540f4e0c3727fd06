// The real host servers for one spec file: the launcher built with the native tests
// (tests/tools/host_launcher.cpp) serves the web client under test on a temporary office, on
// ports the system chooses, and reports each event as one JSON line.

import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { expect, test, type Browser, type BrowserContextOptions, type Page } from '@playwright/test';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const launcherPath = process.env.PAVLET_HOST_LAUNCHER ?? resolve(webDir, '../build/tests/host_launcher');
export const webRoot = process.env.PAVLET_WEB_ROOT ?? resolve(webDir, 'dist');
/** The client built in the "e2e" mode (`npx vite build --mode e2e --outDir dist-e2e`): it has a test handle. */
export const e2eWebRoot = process.env.PAVLET_E2E_WEB_ROOT ?? resolve(webDir, 'dist-e2e');

/** Every wait for the launcher; the machine may be busy. */
const kDeadlineMs = 60_000;

export interface OfficeInfo {
  httpPort: number;
  wsPort: number;
  officeId: string;
  officeDir: string;
  officeName: string;
}

interface Event extends Partial<OfficeInfo> {
  event: 'ready' | 'switched' | 'error' | 'stopped';
  message?: string;
}

/** A port the system has just handed out and taken back, so that it is free now. */
export async function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => (typeof address === 'object' && address ? done(address.port) : fail(new Error('no port'))));
    });
  });
}

export interface HostOptions {
  /** One HTTP port that a switch of offices keeps (the host prefers it again after each restart). */
  stablePort?: boolean;
  webRoot?: string;
  /** Keep a log of every HTTP request the host answers (`requests()`). */
  requestLog?: boolean;
}

export interface LoggedRequest {
  method: string;
  target: string;
  status: number;
}

/** `args` without the given options and their values. */
function withoutOptions(args: string[], names: string[]): string[] {
  const kept: string[] = [];
  for (let i = 0; i < args.length; i++) {
    if (names.includes(args[i]!)) i++;
    else kept.push(args[i]!);
  }
  return kept;
}

export class RunningHost {
  private readonly events: Event[] = [];
  private readonly waiters: (() => void)[] = [];
  private readonly log: string[] = [];
  private exited = false;

  private constructor(
    private child: ChildProcessWithoutNullStreams,
    private readonly scratch: string,
    public office: OfficeInfo,
    private readonly args: string[],
  ) {}

  /**
   * Starts the launcher. `stablePort` asks for one HTTP port that a switch of offices keeps
   * (the host prefers it again after each restart), so that an open page still reaches it.
   */
  static async start(options: HostOptions = {}): Promise<RunningHost> {
    const scratch = mkdtempSync(join(tmpdir(), 'pavlet-browser-'));
    const args = ['--web-root', options.webRoot ?? webRoot, '--data-dir', join(scratch, 'data'), '--office', join(scratch, 'office-1')];
    if (options.stablePort) args.push('--http-port', String(await freePort()));
    if (options.requestLog) args.push('--request-log', join(scratch, 'requests.jsonl'));
    const host = new RunningHost(null as unknown as ChildProcessWithoutNullStreams, scratch, undefined as unknown as OfficeInfo, args);
    host.office = await host.launch(args);
    return host;
  }

  /** Starts the launcher with `args` and waits for its word that it serves. */
  private async launch(args: string[]): Promise<OfficeInfo> {
    const child = spawn(launcherPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.child = child;
    this.exited = false;
    // words of an earlier run (its "stopped") are not this one's
    this.events.length = 0;
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (this.child === child) this.take(line);
    });
    createInterface({ input: child.stderr }).on('line', (line) => this.log.push(line));
    child.on('exit', () => {
      if (this.child !== child) return;
      this.exited = true;
      this.wake();
    });
    const ready = await this.next();
    if (ready.event !== 'ready') throw new Error(`the host did not start: ${JSON.stringify(ready)}\n${this.log.join('\n')}`);
    return ready as Event & OfficeInfo;
  }

  /**
   * Stops the servers as `stop` does but keeps the scratch directory, runs `whileDown`, then
   * starts the host again on the same office, data directory and ports, so that open pages
   * reach it where they left it.
   */
  async restart(whileDown: () => Promise<void> = async () => {}): Promise<void> {
    await this.halt();
    await whileDown();
    const { httpPort, wsPort, officeDir } = this.office;
    const args = withoutOptions(this.args, ['--office', '--http-port', '--ws-port']);
    args.push('--office', officeDir, '--http-port', String(httpPort), '--ws-port', String(wsPort));
    const office = await this.launch(args);
    if (office.httpPort !== httpPort || office.wsPort !== wsPort || office.officeDir !== officeDir) {
      throw new Error(`the host came back elsewhere: ${JSON.stringify(office)} after ${JSON.stringify(this.office)}`);
    }
    this.office = office;
  }

  /** The address of a page of the web client, under the given host name. */
  url(path = '/', hostName = '127.0.0.1'): string {
    return `http://${hostName}:${this.office.httpPort}${path}`;
  }

  /** The HTTP requests the host answered so far (started with `requestLog`). */
  requests(): LoggedRequest[] {
    const file = join(this.scratch, 'requests.jsonl');
    if (!existsSync(file)) return [];
    return readFileSync(file, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => JSON.parse(line) as LoggedRequest);
  }

  /** A new office directory under this host's scratch directory. */
  newOfficeDir(name: string): string {
    return join(this.scratch, name);
  }

  /** Makes the host open the office at `dir` (a new directory becomes an office). */
  async switchTo(dir: string): Promise<OfficeInfo> {
    this.child.stdin.write(`switch ${dir}\n`);
    const event = await this.next();
    if (event.event !== 'switched') throw new Error(`the switch failed: ${JSON.stringify(event)}`);
    this.office = event as Event & OfficeInfo;
    return this.office;
  }

  /** Stops the servers (SIGTERM) and waits for the launcher to end. */
  async stop(): Promise<void> {
    await this.halt();
    rmSync(this.scratch, { recursive: true, force: true });
  }

  private async halt(): Promise<void> {
    if (!this.exited) {
      this.child.kill('SIGTERM');
      if (!(await this.until(() => this.exited))) this.child.kill('SIGKILL');
    }
  }

  private take(line: string): void {
    try {
      this.events.push(JSON.parse(line) as Event);
    } catch {
      this.log.push(`(not an event) ${line}`);
    }
    this.wake();
  }

  private wake(): void {
    for (const w of this.waiters.splice(0)) w();
  }

  /** Waits until `done` holds, looking again at each word from the launcher; whether it held in time. */
  private async until(done: () => boolean): Promise<boolean> {
    const deadline = Date.now() + kDeadlineMs;
    while (!done()) {
      const left = deadline - Date.now();
      if (left <= 0) return false;
      await new Promise<void>((woken) => {
        const timer = setTimeout(woken, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          woken();
        });
      });
    }
    return true;
  }

  private async next(): Promise<Event> {
    await this.until(() => this.events.length > 0 || this.exited);
    if (this.events.length > 0) return this.events.shift()!;
    if (this.exited) throw new Error(`the host ended early:\n${this.log.join('\n')}`);
    throw new Error(`no word from the host:\n${this.log.join('\n')}`);
  }
}

/**
 * Starts the host before the spec file's first test and stops it after its last; the returned
 * function gives the running host.
 */
export function useHost(options: HostOptions = {}): () => RunningHost {
  let host: RunningHost | undefined;
  test.beforeAll(async () => {
    test.setTimeout(120_000);
    host = await RunningHost.start(options);
  });
  test.afterAll(async () => {
    await host?.stop();
  });
  return () => {
    if (!host) throw new Error('the host has not started');
    return host;
  };
}

/** Everything the specs wait for has this long: the machine may be busy. */
export const kDeadline = { timeout: 30_000 };

/** Who a page is in the office. */
export interface Participant {
  userId: string;
  userName: string;
  color: string;
}
export const ada: Participant = { userId: '00000000-0000-4000-8000-0000000000a1', userName: 'Ada', color: '#0000ff' };
export const bea: Participant = { userId: '00000000-0000-4000-8000-0000000000b1', userName: 'Bea', color: '#ff0000' };

/** A new case file made through the office API, so that a test has a board room of its own. */
export async function newCaseFile(browser: Browser, host: RunningHost, name: string): Promise<string> {
  const page = await browser.newPage();
  const reply = await page.request.post(host.url('/api/folders'), { data: { name, color: '#c5d4be' } });
  expect(reply.ok()).toBe(true);
  const id = ((await reply.json()) as { id: string }).id;
  await page.close();
  return id;
}

/** A page in a browser context of its own, whose identity in the office is `who` (stored before the page's scripts run). */
export async function pageAs(browser: Browser, officeId: string, who: object, options: BrowserContextOptions = {}): Promise<Page> {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  await page.addInitScript(
    ([key, value]) => {
      if (localStorage.getItem(key) === null) localStorage.setItem(key, value);
    },
    [`pavlet.identity.${officeId}`, JSON.stringify(who)] as const,
  );
  return page;
}
