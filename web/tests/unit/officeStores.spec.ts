// The case-file, backup and clock stores: the list newest first with ties kept in order, a failed
// load that keeps what was shown, one load at a time, the counts read as the board expects them;
// backup ages and reminders, the stored values read back (odd ones included) and the backup run
// in a browser and in the desktop window; and the clock's ticks at minute boundaries.
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { foldersApi, type Folder } from '@/host/foldersApi';
import type { HostSession } from '@/host/session';
import { setOfficeScope } from '@/host/scopedStorage';
import { backupDue, lastSummary, readLast, readPrefs, relativeAge, useBackup, type LastBackup } from '@/stores/backup';
import { newestFirst, normalizeStats, useFolders } from '@/stores/folders';
import { useHostSession } from '@/stores/hostSession';
import { nextTickDelay, useWallClock } from '@/stores/wallClock';
import { installBridge, installStorage, session } from './support/fakes';

const f = (id: string, createdAt: number, name = id): Folder => ({ id, name, color: '#c5d4be', createdAt, archived: false, isTemplate: false });

beforeEach(() => {
  setActivePinia(createPinia());
  const host = useHostSession();
  host.session = session() as unknown as HostSession;
  host.status = 'ready';
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  setOfficeScope(null);
});

describe('store "folders"', () => {
  it('sorts newest first and keeps case files of the same moment in the order they had, through every change', async () => {
    expect(newestFirst([f('a', 1), f('b', 5), f('c', 5), f('d', 9), f('e', 5)]).map((x) => x.id)).toEqual(['d', 'b', 'c', 'e', 'a']);
    const store = useFolders();
    vi.spyOn(foldersApi, 'getAll').mockResolvedValue([f('a', 1), f('b', 5), f('c', 5)]);
    await store.refresh();
    vi.spyOn(foldersApi, 'update').mockImplementation(async (_s, id, changes) => ({ ...f(id, 5), ...changes }));
    await store.updateFolder('c', { name: 'renamed' });
    expect(store.folders.map((x) => [x.id, x.name])).toEqual([
      ['b', 'b'],
      ['c', 'renamed'],
      ['a', 'a'],
    ]);
    // an answer for a case file the list did not hold joins it
    await store.updateFolder('z', { archived: true });
    expect(store.folders.map((x) => x.id)).toEqual(['b', 'c', 'z', 'a']);
  });

  it('a failed load keeps the list shown and says why; the store error is only about loads', async () => {
    const store = useFolders();
    const getAll = vi.spyOn(foldersApi, 'getAll').mockResolvedValueOnce([f('a', 1)]);
    await store.refresh();
    getAll.mockRejectedValueOnce(new Error('[GET] "http://h:1/api/folders": 503 Service Unavailable')).mockRejectedValueOnce(new Error(''));
    await store.refresh();
    expect([store.status, store.error, store.folders.map((x) => x.id)]).toEqual(['error', '[GET] "http://h:1/api/folders": 503 Service Unavailable', ['a']]);
    await store.refresh();
    expect(store.error).toBe('Failed to load folders');
    vi.spyOn(foldersApi, 'create').mockRejectedValue(new Error('[POST] x: 500 Internal Server Error'));
    await expect(store.createFolder('n', '#fff')).rejects.toThrow('500 Internal Server Error');
    expect(store.error).toBe('Failed to load folders');
  });

  it('one load at a time: a refresh while one runs sends nothing and waits for the running one', async () => {
    const store = useFolders();
    let answer!: (list: Folder[]) => void;
    const getAll = vi.spyOn(foldersApi, 'getAll').mockImplementation(() => new Promise((done) => (answer = done)));
    const first = store.refresh();
    let secondDone = false;
    const second = store.refresh().then(() => (secondDone = true));
    await vi.waitFor(() => expect(getAll).toHaveBeenCalled());
    await new Promise((r) => setTimeout(r, 0));
    expect([getAll.mock.calls.length, store.status, secondDone]).toEqual([1, 'loading', false]);
    answer([f('a', 1)]);
    await Promise.all([first, second]);
    expect([store.status, store.isReady, store.folders.length, secondDone]).toEqual(['ready', true, 1, true]);
  });

  it('creates, seeds and deletes through the host, dropping a case file only once the host agreed', async () => {
    const store = useFolders();
    vi.spyOn(foldersApi, 'create').mockResolvedValue(f('new', 9));
    vi.spyOn(foldersApi, 'createSeeded').mockResolvedValue(f('seed', 10));
    const remove = vi.spyOn(foldersApi, 'remove').mockRejectedValueOnce(new Error('[DELETE] x: 404 Not Found')).mockResolvedValue(undefined);
    await store.createFolder('New', '#fff');
    await store.createSeeded({ update: new Uint8Array(), id: 'seed' });
    store.insert(f('new', 9, 'again'));
    expect(store.folders.map((x) => [x.id, x.name])).toEqual([
      ['seed', 'seed'],
      ['new', 'again'],
    ]);
    await expect(store.deleteFolder('new')).rejects.toThrow('404');
    expect(store.folders).toHaveLength(2);
    await store.deleteFolder('new');
    expect(store.folders.map((x) => x.id)).toEqual(['seed']);
    expect(remove).toHaveBeenCalledTimes(2);
  });

  it('reads the counts with what older hosts leave out, and keeps them when a load fails', async () => {
    expect(normalizeStats({ objectCount: 4 })).toEqual({ objectCount: 4, pinMapCount: 0, contactCount: 0, events: [] });
    expect(
      normalizeStats({
        pinMapCount: 2,
        events: [{ date: '2026-03-01', repeat: 'fortnightly', eventType: 'open', extra: 1 }, { date: '2026-04-01', eventType: 'work' }, 'junk'],
      }).events,
    ).toEqual([
      { date: '2026-03-01', repeat: 'none', eventType: 'deadline' },
      { date: '2026-04-01', repeat: 'none', eventType: 'workshop' },
    ]);
    const store = useFolders();
    vi.spyOn(foldersApi, 'getStats').mockResolvedValueOnce({ a: { objectCount: 1 } }).mockRejectedValueOnce(new Error('down'));
    await store.refreshStats();
    await store.refreshStats();
    expect(store.stats).toEqual({ a: { objectCount: 1, pinMapCount: 0, contactCount: 0, events: [] } });
  });
});

describe('store "backup": ages, reminders and stored values', () => {
  const minute = 60_000;
  it.each<[number, string]>([
    [0, 'just now'],
    [59_000, 'just now'],
    [minute, '1m ago'],
    [59 * minute + 59_999, '59m ago'],
    [61 * minute, '1h ago'],
    [24 * 60 * minute - 1, '23h ago'],
    [25 * 60 * minute, '1d ago'],
  ])('a backup %i ms old is "%s"', (age, text) => {
    expect(relativeAge(age)).toBe(text);
  });

  const last = (ms: number): LastBackup => ({ iso: '', ms, targetDir: '/d', format: 'markdown', exportedCount: 1, skippedCount: 0 });
  it.each<[string, string, LastBackup | null, number, boolean]>([
    ['hourly, 60 min and 1 ms old', 'hourly', last(0), 3_600_001, true],
    ['hourly, exactly 60 min old', 'hourly', last(0), 3_600_000, false],
    ['hourly, never backed up', 'hourly', null, 0, true],
    ['every four hours, 3 h old', 'fourHourly', last(0), 3 * 3_600_000, false],
    ['daily, 25 h old', 'daily', last(0), 25 * 3_600_000, true],
    ['manual, never backed up', 'manual', null, 9e12, false],
    ['a cadence of a newer client', 'weekly', null, 9e12, false],
    ['a cadence named like an object key', 'toString', null, 9e12, false],
  ])('due: %s', (_name, cadence, lastBackup, now, due) => {
    expect(backupDue(cadence, lastBackup, now)).toBe(due);
  });

  it.each<[string, string | null, ReturnType<typeof readPrefs>]>([
    ['nothing stored', null, { cadence: 'manual', format: 'markdown' }],
    ['text that is no JSON', '{oops', { cadence: 'manual', format: 'markdown' }],
    ['a cadence of a newer client, kept', '{"cadence":"weekly"}', { cadence: 'weekly', format: 'markdown' }],
    ['"json"', '{"cadence":"daily","format":"json"}', { cadence: 'daily', format: 'json' }],
    ['a format other than "json"', '{"format":"JSON"}', { cadence: 'manual', format: 'markdown' }],
    ['a list', '[1]', { cadence: 'manual', format: 'markdown' }],
  ])('preferences from %s', (_name, text, prefs) => {
    expect(readPrefs(text)).toEqual(prefs);
  });

  it.each<[string, string | null, boolean]>([
    ['nothing stored', null, false],
    ['text that is no JSON', '{', false],
    ['null', 'null', false],
    ['a number', '12', false],
    ['an object without "ms"', '{"iso":"x"}', false],
    ['"ms" as text', '{"ms":"12"}', false],
    ['an object with a finite "ms"', '{"ms":12,"exportedCount":2}', true],
  ])('the last backup from %s reads as one: %s', (_name, text, present) => {
    expect(readLast(text) !== null).toBe(present);
  });

  it.each<[Partial<LastBackup>, string]>([
    [{ exportedCount: 3, skippedCount: 0, indexIncluded: true }, '3 exported, the index with them'],
    [{ exportedCount: 2, skippedCount: 1, indexIncluded: false }, '2 exported, 1 skipped, the index skipped'],
    [{ exportedCount: 2, skippedCount: 0 }, '2 exported'],
  ])('summary of %j', (over, text) => {
    expect(lastSummary({ ...last(0), ...over })).toBe(text);
  });

  it('keeps each office its own values, taking over one stored before values were scoped', () => {
    const storage = installStorage();
    vi.stubGlobal('window', {});
    storage.set('pavlet.backup.prefs', '{"cadence":"hourly","format":"json"}');
    setOfficeScope('officeaaaa');
    const store = useBackup();
    store.hydrate();
    expect(store.prefs).toEqual({ cadence: 'hourly', format: 'json' });
    store.setCadence('daily');
    setOfficeScope('officebbbb');
    store.hydrate();
    store.setFormat('json');
    expect(Object.fromEntries(storage)).toEqual({
      'pavlet.backup.prefs.officeaaaa': '{"cadence":"daily","format":"json"}',
      'pavlet.backup.prefs.officebbbb': '{"cadence":"manual","format":"json"}',
    });
  });
});

describe('store "backup": running a backup', () => {
  it('in a browser it fails with its sentence and writes nothing', async () => {
    const storage = installStorage();
    const store = useBackup();
    await expect(store.runBackup()).rejects.toThrow('Export is only available in the desktop app.');
    expect([store.status, store.error, storage.size]).toEqual(['error', 'Export is only available in the desktop app.', 0]);
  });

  it('in the desktop window: a cancelled picker leaves no record; a backup records what it wrote; one at a time', async () => {
    const storage = installStorage();
    setOfficeScope('officeaaaa');
    let picked: string | null = null;
    let answer!: (report: string) => void;
    const bridge = installBridge((command) => {
      if (command === 'plugin:dialog|open') return JSON.stringify(picked);
      return new Promise((done) => (answer = done));
    });
    const store = useBackup();
    store.hydrate();
    store.setFormat('json');
    await expect(store.runBackup()).resolves.toBeNull();
    expect([store.status, storage.has('pavlet.backup.last.officeaaaa')]).toEqual(['idle', false]);

    picked = '/media/usb';
    const run = store.runBackup();
    await vi.waitFor(() => expect(bridge.calls.at(-1)?.command).toBe('backup_all_folders'));
    await expect(store.runBackup()).resolves.toBeNull();
    expect(store.status).toBe('running');
    answer(
      JSON.stringify({
        targetDir: '/media/usb/Field Office',
        exported: [{ primaryPath: 'a.json', folderId: 'a', folderName: 'A' }, { primaryPath: 'b.json', folderId: 'b', folderName: 'B' }],
        skipped: ['c'],
        indexPath: null,
      }),
    );
    await expect(run).resolves.toMatchObject({ targetDir: '/media/usb/Field Office' });
    expect(bridge.calls.map((c) => [c.command, c.args])).toEqual([
      ['plugin:dialog|open', { title: 'Back up all folders', directory: true, multiple: false }],
      ['plugin:dialog|open', { title: 'Back up all folders', directory: true, multiple: false }],
      ['backup_all_folders', { format: 'json', targetDir: '/media/usb' }],
    ]);
    const stored = JSON.parse(storage.get('pavlet.backup.last.officeaaaa')!);
    expect(stored).toMatchObject({ targetDir: '/media/usb/Field Office', format: 'json', exportedCount: 2, skippedCount: 1, indexIncluded: false });
    expect(new Date(stored.iso).getTime()).toBe(stored.ms);
    expect([store.status, store.relativeLast]).toEqual(['success', 'just now']);
  });

  it("in the desktop window a failure keeps the command's message", async () => {
    installStorage();
    installBridge((command) => (command === 'plugin:dialog|open' ? '"/x"' : Promise.reject('Host servers not ready')));
    const store = useBackup();
    await expect(store.runBackup()).rejects.toThrow('Host servers not ready');
    expect([store.status, store.error]).toEqual(['error', 'Host servers not ready']);
  });
});

describe('store "wallClock"', () => {
  it.each<[number, number]>([
    [0, 60_020],
    [59_999, 21],
    [1_700_000_030_000, 10_020],
  ])('at %i the next tick is %i ms away', (now, delay) => {
    expect(nextTickDelay(now)).toBe(delay);
  });

  it('ticks just after each minute boundary once started, and when the page is seen again', () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000_010_000);
    const clock = useWallClock();
    const created = clock.now;
    vi.setSystemTime(1_000_000_015_000);
    expect(clock.now).toBe(created);
    clock.ensureTicking();
    clock.ensureTicking();
    expect(clock.now).toBe(1_000_000_015_000);
    // the boundary is at ...020_000 (a multiple of 60 s): the tick comes 20 ms after it
    vi.advanceTimersByTime(5_019);
    expect(clock.now).toBe(1_000_000_015_000);
    vi.advanceTimersByTime(1);
    expect(clock.now).toBe(1_000_000_020_020);
    vi.advanceTimersByTime(60_000);
    expect(clock.now).toBe(1_000_000_080_020);
    expect(vi.getTimerCount()).toBe(1);
  });
});
