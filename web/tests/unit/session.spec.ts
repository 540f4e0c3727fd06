import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { officeScope, setOfficeScope } from '@/host/scopedStorage';
import { apiBaseUrl, normaliseSession, wsUrlOrNull } from '@/host/session';
import { ensureSession, sessionOrNull, useHostSession } from '@/stores/hostSession';
import { installBridge, installCaches, installLocation, installSessionFetch, session } from './support/fakes';

beforeEach(async () => {
  // the bridge module loads on first use; load it before fake timers take over the clock
  await import('@/host/desktopImpl');
  setActivePinia(createPinia());
  setOfficeScope(null);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('normaliseSession', () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['a degraded flag of exactly true', { persistenceDegraded: true }, { persistenceDegraded: true }],
    ['a degraded flag of "true" is false', { persistenceDegraded: 'true' }, { persistenceDegraded: false }],
    ['a degraded flag of 1 is false', { persistenceDegraded: 1 }, { persistenceDegraded: false }],
    ['a missing degraded flag is false', { persistenceDegraded: undefined }, { persistenceDegraded: false }],
    ['a missing network is null', { network: undefined }, { network: null }],
    ['a Wi-Fi network keeps its name', { network: { kind: 'wifi', ssid: 'Hall' } }, { network: { kind: 'wifi', ssid: 'Hall' } }],
    ['a network without ssid', { network: { kind: 'wifi' } }, { network: { kind: 'wifi', ssid: null } }],
    ['missing shade and cabinet are null', { officeShade: undefined, officeCabinet: undefined }, { officeShade: null, officeCabinet: null }],
    ['shade and cabinet pass', { officeShade: 'moss', officeCabinet: 'steel' }, { officeShade: 'moss', officeCabinet: 'steel' }],
    ['addresses keep only texts', { localIps: ['10.0.0.5', 7, null] }, { localIps: ['10.0.0.5'] }],
    ['other fields pass as they came', { officePath: '/srv/office', wsPort: 9000 }, { officePath: '/srv/office', wsPort: 9000 }],
  ])('%s', (_name, over, expected) => {
    expect(normaliseSession(session(over))).toMatchObject(expected);
  });

  it.each([null, 'text', [1, 2], 5])('refuses %j as a session', (raw) => {
    expect(() => normaliseSession(raw)).toThrow('The host answered the session with something unreadable.');
  });
});

describe('readSession in a browser', () => {
  it('retries 20 times 150 ms apart and ends with the status of the last answer', async () => {
    vi.useFakeTimers();
    const fetch = installSessionFetch(503);
    const store = useHostSession();
    const read = store.readSession().catch((e: Error) => e.message);
    expect(store.status).toBe('loading');
    await vi.advanceTimersByTimeAsync(19 * 150);
    expect(fetch).toHaveBeenCalledTimes(20);
    expect(store.status).toBe('loading');
    await vi.advanceTimersByTimeAsync(150);
    expect(await read).toBe('Failed to load session (503)');
    expect(store.status).toBe('error');
    expect(store.error).toBe('Failed to load session (503)');
    expect(fetch.mock.calls[0]![0]).toBe('/api/session');
  });

  it('takes the first good answer after failures', async () => {
    vi.useFakeTimers();
    installSessionFetch(502, 500, session({ persistenceDegraded: 'yes' }));
    const store = useHostSession();
    const read = store.readSession();
    await vi.advanceTimersByTimeAsync(300);
    await read;
    expect(store.status).toBe('ready');
    expect(store.isReady).toBe(true);
    expect(store.session?.persistenceDegraded).toBe(false);
    expect(officeScope()).toBe('k3x9q2m7p0');
  });
});

describe('readSession in the desktop window', () => {
  it('asks the host program 60 times 250 ms apart and keeps its last message', async () => {
    vi.useFakeTimers();
    const bridge = installBridge(() => {
      throw 'Host servers not ready';
    });
    const store = useHostSession();
    const read = store.readSession().catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(59 * 250);
    expect(bridge.calls).toHaveLength(60);
    expect(store.status).toBe('loading');
    await vi.advanceTimersByTimeAsync(250);
    expect(await read).toBe('Host servers not ready');
    expect(bridge.calls.every((c) => c.command === 'get_host_session')).toBe(true);
  });

  it('reports an unanswered call as a failure, not as a session', async () => {
    vi.useFakeTimers();
    installBridge(() => undefined);
    const store = useHostSession();
    const read = store.readSession().catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(60 * 250);
    expect(await read).toBe('No answer from the host program.');
    expect(store.session).toBeNull();
  });

  it('reads the answer from JSON text', async () => {
    installBridge(() => JSON.stringify(session({ officePath: '/home/a/office' })));
    const store = useHostSession();
    await store.readSession();
    expect(store.session?.officePath).toBe('/home/a/office');
  });
});

describe('load', () => {
  it('shares one read among concurrent callers and reads again afterwards', async () => {
    const fetch = installSessionFetch(session({ officeName: 'first' }), session({ officeName: 'second' }));
    const store = useHostSession();
    const [a, b] = await Promise.all([store.load(), store.load()]);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(a).toBe(b);
    const c = await store.load();
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(c.officeName).toBe('second');
  });
});

describe('refreshHealth and noteOffice', () => {
  async function loaded(first: Record<string, unknown>) {
    installSessionFetch(first);
    const store = useHostSession();
    await store.load();
    return store;
  }

  it('refreshes only the four fields that change while the office stays open', async () => {
    const store = await loaded(session());
    installSessionFetch(
      session({
        wsUrl: 'ws://elsewhere:1',
        httpPort: 1,
        localIps: ['10.9.9.9'],
        persistenceDegraded: true,
        officeName: 'Renamed',
        officeShade: 'moss',
        officeCabinet: 'oak',
      }),
    );
    await store.refreshHealth();
    expect(store.session).toMatchObject({
      wsUrl: 'ws://host.example:8080',
      httpPort: 3883,
      localIps: ['192.168.1.20'],
      persistenceDegraded: true,
      officeName: 'Renamed',
      officeShade: 'moss',
      officeCabinet: 'oak',
    });
    installSessionFetch(session({ officeName: undefined, officeShade: undefined }));
    await store.refreshHealth();
    expect(store.session).toMatchObject({ officeName: 'Renamed', officeShade: null, persistenceDegraded: false });
  });

  it('ignores a failed re-read', async () => {
    const store = await loaded(session());
    const before = { ...store.session };
    installSessionFetch(500);
    await store.refreshHealth();
    expect(store.session).toEqual(before);
    expect(store.status).toBe('ready');
  });

  it('does nothing before any session was read', async () => {
    const fetch = installSessionFetch(session());
    await useHostSession().refreshHealth();
    expect(fetch).not.toHaveBeenCalled();
  });

  it('closes the page for good when the host serves another office', async () => {
    const deleted = installCaches();
    const store = await loaded(session());
    installSessionFetch(session({ officeId: 'zzzzzzzzzz', officeName: 'Other' }));
    await store.refreshHealth();
    expect(store.officeClosed).toBe(true);
    expect(deleted).toEqual(['pavlet-media']);
    expect(store.session).toMatchObject({ officeId: 'k3x9q2m7p0', officeName: 'North office' });
    expect(officeScope()).toBe('k3x9q2m7p0');
  });

  it('follows the host between two offices without closing, clearing the media each time', async () => {
    const deleted = installCaches();
    const store = await loaded(session());
    expect(deleted).toEqual([]);
    installSessionFetch(session({ officeId: '' }));
    await store.refreshHealth();
    expect(officeScope()).toBeNull();
    expect(store.officeClosed).toBe(false);
    expect(deleted).toEqual(['pavlet-media']);
    installSessionFetch(session());
    await store.refreshHealth();
    expect(officeScope()).toBe('k3x9q2m7p0');
    expect(deleted).toEqual(['pavlet-media', 'pavlet-media']);
  });

  it.each<[string, string | null, boolean, string | null]>([
    ['the same office', 'k3x9q2m7p0', true, 'k3x9q2m7p0'],
    ['no office', null, true, null],
    ['an empty id as no office', '', true, null],
    ['another office', 'other00000', false, 'k3x9q2m7p0'],
  ])('noteOffice with %s', async (_name, id, answer, scope) => {
    installCaches();
    const store = await loaded(session());
    expect(store.noteOffice(id)).toBe(answer);
    expect(store.officeClosed).toBe(!answer);
    expect(officeScope()).toBe(scope);
  });
});

describe('addresses of the host', () => {
  it.each<[string, string, boolean, string]>([
    ['a LAN browser uses its own host name', 'http://10.0.0.5:3883/folders', false, 'http://10.0.0.5:4000'],
    ['a browser at localhost', 'http://localhost:3883/', false, 'http://localhost:4000'],
    ['the desktop window uses the loopback address', 'pavlet-app://localhost/', true, 'http://127.0.0.1:4000'],
  ])('%s', async (_name, page, desktop, expected) => {
    installLocation(page);
    const answer = session({ httpPort: 4000, wsUrl: 'ws://192.168.1.20:8080' });
    if (desktop) installBridge(() => JSON.stringify(answer));
    else installSessionFetch(answer);
    expect(apiBaseUrl((await ensureSession()).session)).toBe(expected);
  });

  it('refuses the API base without an HTTP port', async () => {
    installLocation('http://10.0.0.5:3883/');
    installSessionFetch(session({ httpPort: undefined }));
    const { session: answered } = await ensureSession();
    expect(() => apiBaseUrl(answered)).toThrow('Host HTTP server not ready');
  });

  it('answers the board-sync address, or null when the session cannot be read', async () => {
    vi.useFakeTimers();
    installSessionFetch(session());
    expect(wsUrlOrNull(await sessionOrNull())).toBe('ws://host.example:8080');
    setActivePinia(createPinia());
    installSessionFetch(404);
    const url = sessionOrNull().then(wsUrlOrNull);
    await vi.advanceTimersByTimeAsync(20 * 150);
    expect(await url).toBeNull();
  });
});
