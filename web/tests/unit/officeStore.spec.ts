import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { officeApi } from '@/host/officeApi';
import { pageLoader, useOffice } from '@/stores/office';
import { installBridge, installSessionFetch, session } from './support/fakes';

const listing = {
  offices: [
    { id: 'aaaaaaaaaa', name: 'North', path: '/srv/north' },
    { id: 'bbbbbbbbbb', name: 'South', path: '/srv/south' },
  ],
  openId: 'aaaaaaaaaa',
};

let reloads = 0;
beforeEach(async () => {
  await import('@/host/desktopImpl');
  setActivePinia(createPinia());
  reloads = 0;
  vi.spyOn(pageLoader, 'loadRoot').mockImplementation(() => void reloads++);
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('in a browser', () => {
  it('reports the list ready and empty, and refuses every office operation', async () => {
    installSessionFetch(session());
    const office = useOffice();
    await office.refresh();
    expect(office.status).toBe('ready');
    expect(office.offices).toEqual([]);
    for (const call of [
      () => officeApi.list(),
      () => officeApi.switchTo('a'),
      () => officeApi.openAt('/srv'),
      () => officeApi.create('/srv', 'A'),
      () => officeApi.setShade('a', 'moss'),
    ]) {
      await expect(call()).rejects.toThrow('Offices are chosen in the desktop app.');
    }
    await office.switchTo('bbbbbbbbbb');
    expect(office.error).toBe('Offices are chosen in the desktop app.');
    expect(reloads).toBe(0);
  });
});

describe('in the desktop window', () => {
  it('lists the register and derives the open office', async () => {
    installBridge(() => JSON.stringify(listing));
    const office = useOffice();
    await office.refresh();
    expect(office.status).toBe('ready');
    expect(office.open?.name).toBe('North');
  });

  it('keeps openId null when the list cannot be read', async () => {
    installBridge(() => Promise.reject('Host not ready.'));
    const office = useOffice();
    await office.refresh();
    expect(office.status).toBe('error');
    expect(office.error).toBe('Host not ready.');
    expect(office.openId).toBeNull();
  });

  it('runs one switch at a time and reloads into the new office', async () => {
    let finish!: (v: string) => void;
    const bridge = installBridge((command) =>
      command === 'switch_office' || command === 'open_office_at' ? new Promise<string>((r) => (finish = r)) : JSON.stringify(listing),
    );
    const office = useOffice();
    const first = office.switchTo('bbbbbbbbbb');
    await office.openAt('/srv/other');
    await office.switchTo('aaaaaaaaaa');
    await vi.waitFor(() => expect(bridge.calls.map((c) => c.command)).toEqual(['switch_office']));
    expect(office.switching).toBe(true);
    finish('{"id":"bbbbbbbbbb","name":"South","path":"/srv/south"}');
    await first;
    expect(reloads).toBe(1);
    expect(office.switching).toBe(true);
  });

  it('keeps the warning of an open the register could not record for the page after the reload', async () => {
    const warning =
      'The office is open, but the list of offices could not be written (Cannot write offices.json). It will not be opened by itself at the next start.';
    installBridge((command) =>
      command === 'open_office_at'
        ? JSON.stringify({ id: 'bbbbbbbbbb', name: 'South', path: '/srv/south', warning })
        : JSON.stringify(listing),
    );
    const stored = new Map<string, string>();
    vi.stubGlobal('sessionStorage', {
      getItem: (k: string) => stored.get(k) ?? null,
      setItem: (k: string, v: string) => void stored.set(k, v),
      removeItem: (k: string) => void stored.delete(k),
    });
    await useOffice().openAt('/srv/south');
    expect(reloads).toBe(1);
    // the page after the reload: a new store reads the warning once
    setActivePinia(createPinia());
    const after = useOffice();
    expect(after.notice).toBe(warning);
    setActivePinia(createPinia());
    expect(useOffice().notice).toBeNull();

    // an open without a warning leaves none
    installBridge(() => JSON.stringify({ id: 'x', name: 'X', path: '/x' }));
    await useOffice().openAt('/x');
    setActivePinia(createPinia());
    expect(useOffice().notice).toBeNull();
  });

  it('leaves a failed switch in the error, lets go of it and reads the list again', async () => {
    const bridge = installBridge((command) =>
      command === 'switch_office'
        ? Promise.reject('The office did not close in time. It is still open; try again.')
        : JSON.stringify(listing),
    );
    const office = useOffice();
    await office.switchTo('bbbbbbbbbb');
    expect(office.switching).toBe(false);
    expect(office.error).toBe('The office did not close in time. It is still open; try again.');
    expect(bridge.calls.map((c) => c.command)).toEqual(['switch_office', 'list_offices']);
    expect(reloads).toBe(0);
  });

  it('opens the later of two requested offices once accepted', async () => {
    const bridge = installBridge(() => '{"id":"x","name":"X","path":"/b"}');
    const office = useOffice();
    office.noteRequest('/a');
    office.noteRequest('/b');
    expect(office.requestedPath).toBe('/b');
    await office.acceptRequest();
    expect(office.requestedPath).toBeNull();
    expect(bridge.calls).toEqual([{ command: 'open_office_at', args: { path: '/b' } }]);
  });

  it('re-reads the host session after a shade change of the open office only', async () => {
    const bridge = installBridge((command) =>
      command === 'list_offices' ? JSON.stringify(listing) : command === 'get_host_session' ? JSON.stringify(session()) : 'null',
    );
    const office = useOffice();
    await office.setShade('bbbbbbbbbb', 'moss');
    expect(bridge.calls.map((c) => c.command)).toEqual(['set_office_shade', 'list_offices']);
    bridge.calls.length = 0;
    await office.setCabinet('aaaaaaaaaa', 'oak');
    expect(bridge.calls.map((c) => c.command)).toEqual(['set_office_cabinet', 'list_offices', 'get_host_session']);
    expect(bridge.calls[0]?.args).toEqual({ id: 'aaaaaaaaaa', cabinet: 'oak' });
  });

  it('opens the folder a picker chose and nothing when it was cancelled', async () => {
    let picked: string | null = null;
    const bridge = installBridge((command) => (command === 'plugin:dialog|open' ? JSON.stringify(picked) : 'null'));
    const office = useOffice();
    await office.locateAndOpen();
    expect(bridge.calls.map((c) => c.command)).toEqual(['plugin:dialog|open']);
    picked = '/srv/found';
    await office.locateAndOpen();
    expect(bridge.calls.at(-1)).toEqual({ command: 'open_office_at', args: { path: '/srv/found' } });
    expect(bridge.calls[0]?.args.title).toBe('Locate an office');
  });
});
