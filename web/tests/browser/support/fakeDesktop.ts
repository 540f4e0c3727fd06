// The desktop window's page interface, faked in the page before any script runs: the shell's
// window is played by an ordinary browser page that the test controls. Calls and answers cross
// as JSON text, as they do over the real bridge.

import type { Page } from '@playwright/test';

/**
 * How the fake answers one command in a test: with a value (sent as JSON text, as the bridge
 * does), with a failure text, or never.
 */
export type FakeAnswer = { value: unknown } | { fail: string } | 'hang';

export interface FakeDesktopOptions {
  /** The office the host has open, or null for none. */
  openId: string | null;
  /** "hang" leaves open, switch and create unanswered (a switch under way). */
  officeChanges: 'answer' | 'hang';
  fullscreen?: boolean;
  /**
   * This test's answers, by command; they go before the fake's own. A list is answered in
   * turn, its last answer repeated. The dialogs are commands too: "plugin:dialog|open" answers
   * the path a file or folder dialog picked (null: cancelled), "plugin:dialog|save" the path a
   * save dialog chose.
   */
  answers?: Record<string, FakeAnswer | FakeAnswer[]>;
}

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
}

export async function installFakeDesktop(page: Page, options: FakeDesktopOptions): Promise<void> {
  await page.addInitScript((o: FakeDesktopOptions) => {
    const calls: { command: string; args: unknown }[] = [];
    const answered = new Map<string, number>();
    const listeners = new Map<string, Set<(payload: string) => void>>();
    const state = { fullscreen: o.fullscreen ?? false, maximized: false };
    const offices = [
      { id: 'officeaaaa', name: 'North office', path: '/srv/offices/north' },
      { id: 'officebbbb', name: 'South office', path: '/srv/offices/south' },
    ];
    const answer = (value: unknown) => Promise.resolve(JSON.stringify(value));
    const commands: Record<string, (args: Record<string, unknown>) => Promise<string> | undefined> = {
      list_offices: () => answer({ offices, openId: o.openId }),
      // the host window asks the host program; here the page's own host answers for it
      get_host_session: async () => {
        const reply = await fetch('/api/session');
        if (!reply.ok) throw 'Host servers not ready';
        return JSON.stringify({ ...(await reply.json()), officePath: '/srv/offices/north' });
      },
      switch_office: () => (o.officeChanges === 'hang' ? new Promise(() => undefined) : answer(offices[1])),
      open_office_at: (a) =>
        o.officeChanges === 'hang' ? new Promise(() => undefined) : answer({ id: 'officecccc', name: 'C', path: a.path }),
      'plugin:window|is_fullscreen': () => answer(state.fullscreen),
      'plugin:window|is_maximized': () => answer(state.maximized),
      'plugin:window|toggle_maximize': () => {
        state.maximized = !state.maximized;
        return answer(null);
      },
    };
    const answers: Record<string, FakeAnswer | FakeAnswer[]> = { ...(o.answers ?? {}) };
    const bridge = {
      window: 'main',
      version: '1.6.5',
      invoke(command: string, argsJson: string) {
        const args = JSON.parse(argsJson) as Record<string, unknown>;
        calls.push({ command, args });
        const own = answers[command];
        if (own) {
          const list = Array.isArray(own) ? own : [own];
          const turn = (answered.get(command) ?? 0) + 1;
          answered.set(command, turn);
          const given = list[Math.min(turn, list.length) - 1]!;
          if (given === 'hang') return new Promise(() => undefined);
          if ('fail' in given) return Promise.reject(given.fail);
          return answer(given.value);
        }
        const run = commands[command];
        return run ? run(args) : Promise.reject(`unknown command ${command}`);
      },
      listen(event: string, handler: (payload: string) => void) {
        const set = listeners.get(event) ?? new Set();
        set.add(handler);
        listeners.set(event, set);
        return () => set.delete(handler);
      },
    };
    Object.defineProperty(window, '__PAVLET_DESKTOP__', { value: bridge });
    Object.defineProperty(window, '__fakeDesktop', {
      value: {
        calls,
        state,
        // answers given later: a list is answered from its first entry again
        setAnswers(given: Record<string, FakeAnswer | FakeAnswer[]>) {
          Object.assign(answers, given);
          for (const command of Object.keys(given)) answered.delete(command);
        },
        emit(event: string, payload: unknown) {
          for (const h of listeners.get(event) ?? []) h(JSON.stringify(payload));
        },
        listening: (event: string) => (listeners.get(event)?.size ?? 0) > 0,
      },
    });
  }, options);
}

export function recordedCalls(page: Page): Promise<RecordedCall[]> {
  return page.evaluate(() => (window as unknown as { __fakeDesktop: { calls: RecordedCall[] } }).__fakeDesktop.calls);
}

export function emitHostEvent(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(
    ([e, p]) => (window as unknown as { __fakeDesktop: { emit(e: string, p: unknown): void } }).__fakeDesktop.emit(e, p),
    [event, payload] as const,
  );
}

type FakeWindow = { __fakeDesktop: { listening(e: string): boolean; state: { fullscreen: boolean }; emit(e: string, p: unknown): void } };

/** Whether the page listens to a host event yet (its bridge module loads on first use). */
export function isListening(page: Page, event: string): Promise<boolean> {
  return page.evaluate((e) => (window as unknown as FakeWindow).__fakeDesktop.listening(e), event);
}

/** Puts the fake window in or out of full screen and reports it as a resize. */
export function setFullscreen(page: Page, fullscreen: boolean): Promise<void> {
  return page.evaluate((f) => {
    const fake = (window as unknown as FakeWindow).__fakeDesktop;
    fake.state.fullscreen = f;
    fake.emit('pavlet://window-resized', null);
  }, fullscreen);
}

/** Changes this page's answers for the rest of its life (until it loads again). */
export function setAnswers(page: Page, answers: Record<string, FakeAnswer | FakeAnswer[]>): Promise<void> {
  return page.evaluate((a) => {
    (window as unknown as { __fakeDesktop: { setAnswers(given: typeof a): void } }).__fakeDesktop.setAnswers(a);
  }, answers);
}

/** The calls of one command so far. */
export async function callsOf(page: Page, command: string): Promise<RecordedCall[]> {
  return (await recordedCalls(page)).filter((c) => c.command === command);
}
