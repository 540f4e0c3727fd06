// @vitest-environment happy-dom
// Media files on their way to the host: a transit placed before or after its file is stored
// becomes one record with the stored file's facts; one given up, failed or meant for a board that
// was left makes nothing. And the starts of them: the file dialog closed without a file, a picture
// chosen as a document, a dropped file.
import { createPinia, setActivePinia } from 'pinia';
import { describe, expect, it } from 'vitest';

import type { RecordKind } from '@/board/model/schema';
import { boardMedia } from '@/board/view/boardMedia';
import { spawnMenu } from '@/board/view/spawnMenu';
import { Doc } from '@/engine';
import type { PickedMedia } from '@/host/mediaFiles';
import type { IngestResult, MediaIngest } from '@/host/mediaIngest';
import { useBoardUi } from '@/stores/boardUi';
import { useCanvas } from '@/stores/canvas';
import { useCrdtBoard } from '@/stores/crdtBoard';
import { kCopyFailed, useMediaTransit, type CopyOutcome } from '@/stores/mediaTransit';
import { useDom } from './support/dom';

const engine = useDom();

function setUp(boardId = 'f1') {
  setActivePinia(createPinia());
  const board = useCrdtBoard();
  board.bind(new Doc(engine(), { clientID: 3 }), boardId);
  return { board, ui: useBoardUi(), transit: useMediaTransit() };
}

const stored: CopyOutcome = { success: true, filePath: '/media/folders/f1/images/m1', fileName: 'dock.jpg', mime: 'image/jpeg', size: 1234 };
const records = (board: ReturnType<typeof useCrdtBoard>) => [...board.objectsById.values()];

describe('a transit', () => {
  it('placed while it copies: progress is clamped, the record comes when the file is stored, with its facts', () => {
    const { board, transit } = setUp();
    const id = transit.begin('f1', 'image', 'dock.jpg', { x: 40, y: 60 }, null);
    transit.report(id, 0.25);
    expect(transit.byId.get(id)).toMatchObject({ progress: 0.25, filePath: null });
    transit.report(id, 7);
    expect(transit.byId.get(id)!.progress).toBe(1);
    expect(transit.placed.map((t) => t.id)).toEqual([id]);
    expect(records(board)).toEqual([]);

    transit.land(id, stored);
    expect(transit.transits).toEqual([]);
    expect(records(board)).toMatchObject([{ type: 'image', x: 40, y: 60, filePath: stored.filePath, content: stored.filePath }]);
    // a late report changes nothing
    transit.report(id, 0.5);
    expect(transit.transits).toEqual([]);
  });

  it('placed after its file is stored: it waits, pending, and the click makes the record; the stored facts fall back to the transit\'s', () => {
    const { board, ui, transit } = setUp();
    const id = transit.begin('f1', 'document', 'notes.pdf', null, null);
    ui.startCreateObject('document');
    ui.setPendingTransit(id);
    transit.land(id, { success: true, filePath: '/media/folders/f1/documents/d1' });
    expect(transit.byId.get(id)).toMatchObject({ filePath: '/media/folders/f1/documents/d1', file: { fileName: 'notes.pdf', mime: '', size: 0 } });
    // a sweep keeps the pending one
    transit.sweep();
    expect(transit.byId.has(id)).toBe(true);
    transit.place(id, { x: 5, y: 6 });
    expect(records(board)).toMatchObject([{ type: 'document', x: 5, y: 6, fileName: 'notes.pdf', size: 0 }]);
    expect(transit.transits).toEqual([]);
  });

  it.each<[string, (t: ReturnType<typeof setUp>, id: string) => void]>([
    ['placing given up while it copies', ({ ui }) => ui.cancelCreateObject()],
    ['placing given up after the file was stored', ({ ui, transit }, id) => {
      transit.land(id, stored);
      ui.cancelCreateObject();
      transit.dismissErrors();
    }],
  ])('%s makes nothing', (_, giveUp) => {
    const t = setUp();
    const id = t.transit.begin('f1', 'image', 'dock.jpg', null, null);
    t.ui.startCreateObject('image');
    t.ui.setPendingTransit(id);
    giveUp(t, id);
    t.transit.land(id, stored);
    expect(t.transit.transits).toEqual([]);
    expect(records(t.board)).toEqual([]);
  });

  it('a failed copy: unplaced it ends placing and says why in the status; placed it keeps its reason on its ghost; both go when dismissed', () => {
    const { board, ui, transit } = setUp();
    const unplaced = transit.begin('f1', 'image', 'big.jpg', null, null);
    ui.startCreateObject('image');
    ui.setPendingTransit(unplaced);
    transit.land(unplaced, { success: false, error: 'File is too large (max 100 MB)' });
    expect(ui.mode).toBe('idle');
    expect(transit.unplacedError).toBe('File is too large (max 100 MB)');

    const placed = transit.begin('f1', 'video', 'clip.webm', { x: 0, y: 0 }, null);
    transit.land(placed, { success: false });
    expect(transit.byId.get(placed)!.error).toBe(kCopyFailed);
    transit.report(placed, 0.5);
    expect(transit.byId.get(placed)!.progress).toBeNull();
    // a new transit sweeps the failed one that was not placed; the placed one stays until dismissed
    transit.begin('f1', 'image', 'next.jpg', { x: 0, y: 0 }, null);
    expect(transit.transits.map((t) => t.fileName)).toEqual(['clip.webm', 'next.jpg']);
    transit.dismissErrors();
    expect(transit.transits.map((t) => t.fileName)).toEqual(['next.jpg']);
    expect(transit.unplacedError).toBeNull();
    expect(records(board)).toEqual([]);
  });

  it('a file stored for a board that was left makes no record here', () => {
    const { board, transit } = setUp('f1');
    const id = transit.begin('other', 'image', 'dock.jpg', { x: 0, y: 0 }, null);
    transit.land(id, stored);
    expect(transit.transits).toEqual([]);
    expect(records(board)).toEqual([]);
  });
});

/** A media intake whose dialog answers `picked` and whose copies end when the test says. */
function fakeIngest(picked: PickedMedia | null) {
  const copies: { name: string; progress: (f: number) => void; end: (r: IngestResult) => void }[] = [];
  const run = (name: string, progress?: (f: number) => void) =>
    new Promise<IngestResult>((end) => copies.push({ name, progress: progress ?? (() => undefined), end }));
  const ingest = {
    pickMedia: async () => picked,
    ingest: (_board: string | null, p: PickedMedia, progress?: (f: number) => void) => run('file' in p ? p.file.name : p.fileName, progress),
    ingestFile: (_board: string | null, file: File, progress?: (f: number) => void) => run(file.name, progress),
  } as unknown as MediaIngest;
  return { ingest, copies };
}

describe('starting media records', () => {
  function media(picked: PickedMedia | null) {
    const t = setUp();
    const fake = fakeIngest(picked);
    const placedRecords: { type: RecordKind; x: number; y: number }[] = [];
    const m = boardMedia({
      boardId: () => 'f1',
      transit: t.transit,
      ui: t.ui,
      ingest: fake.ingest,
      place: (values) => {
        placedRecords.push(values);
        return 'r';
      },
    });
    return { ...t, ...fake, m, placedRecords };
  }
  const file = (name: string, type: string) => new File(['x'], name, { type });

  it('a file dialog closed without a file starts nothing', async () => {
    const { m, transit, copies, ui } = media(null);
    let started = false;
    expect(await m.begin('image', { at: { x: 1, y: 2 }, onStart: () => (started = true) })).toBe(false);
    expect(started).toBe(false);
    expect(transit.transits).toEqual([]);
    expect(copies).toEqual([]);
    expect(ui.mode).toBe('idle');
  });

  it.each<[string, string, string]>([
    ['a picture', 'image/png', 'That file is a picture. Put it up with ADD IMAGE.'],
    ['a clip', 'video/webm', 'That file is a clip. Put it up with ADD VIDEO.'],
  ])('%s chosen as a document is refused at once and copies nothing', async (_, type, message) => {
    const { m, transit, copies } = media({ file: file('x.bin', type) });
    expect(await m.begin('document', {})).toBe(true);
    expect(copies).toEqual([]);
    expect(transit.unplacedError).toBe(message);
  });

  it('a file chosen without a place waits for a click while it copies; one with a place copies there', async () => {
    const { m, transit, copies, ui } = media({ file: file('dock.jpg', 'image/jpeg') });
    expect(await m.begin('image', {})).toBe(true);
    expect(ui.mode).toBe('creatingObject');
    expect(ui.pendingObjectType).toBe('image');
    const pending = ui.pendingTransitId!;
    expect(transit.byId.get(pending)).toMatchObject({ fileName: 'dock.jpg', at: null });
    copies[0]!.progress(0.5);
    expect(transit.byId.get(pending)!.progress).toBe(0.5);

    expect(await m.begin('pinMap', { at: { x: 3, y: 4 } })).toBe(true);
    expect(transit.placed.map((t) => [t.type, t.at])).toEqual([['pinMap', { x: 3, y: 4 }]]);
    expect(copies.map((c) => c.name)).toEqual(['dock.jpg', 'dock.jpg']);
  });

  it('a dropped file is sent as it is, its kind from its type or name', () => {
    const { m, transit, copies } = media(null);
    m.carry(file('clip.webm', ''), { x: 0, y: 0 });
    m.carry(file('scan', 'image/png'), { x: 24, y: 24 });
    m.carry(file('list.zip', 'application/zip'), { x: 48, y: 48 });
    expect(transit.transits.map((t) => [t.type, t.at])).toEqual([
      ['video', { x: 0, y: 0 }],
      ['image', { x: 24, y: 24 }],
      ['document', { x: 48, y: 48 }],
    ]);
    expect(copies).toHaveLength(3);
  });
});

describe('the spawn menu\'s media entries', () => {
  it('ask for the file with the menu still open; a closed dialog leaves it open, a chosen file closes it and places there', async () => {
    const { ui } = setUp();
    const canvas = useCanvas();
    const answers: boolean[] = [false, true];
    const asked: { kind: RecordKind; at: unknown }[] = [];
    const placed: RecordKind[] = [];
    const menu = spawnMenu({
      ui,
      canvas,
      coarse: false,
      place: (v) => (placed.push(v.type), 'r'),
      begin: async (kind, options) => {
        asked.push({ kind, at: options.at });
        const chosen = answers.shift()!;
        if (chosen) options.onStart?.();
        return chosen;
      },
    });
    menu.open({ x: 100, y: 100 }, { x: 200, y: 140 }, false);
    menu.spawn('image');
    await Promise.resolve();
    expect(menu.isOpen()).toBe(true);
    menu.spawn('image');
    await Promise.resolve();
    expect(menu.isOpen()).toBe(false);
    expect(asked).toEqual([
      { kind: 'image', at: { x: 200, y: 140 } },
      { kind: 'image', at: { x: 200, y: 140 } },
    ]);
    // a kind without a file is placed at once
    menu.open({ x: 100, y: 100 }, { x: 200, y: 140 }, false);
    menu.spawn('label');
    expect(placed).toEqual(['label']);
    expect(menu.isOpen()).toBe(false);
  });
});
