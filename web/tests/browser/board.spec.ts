// The board view between two browsers through the real host: drags snap and stay below the top
// edge and show on the other screen before they are let go, the case-file card stays put, a
// second finger cancels a drag everywhere, Escape undoes one thing at a time, deleting a record
// takes its threads and undo brings both back on both screens, threads change pins live, and the
// camera's first framing and zoom floor. Runs the e2e build, whose test handle reaches the stores.
import { expect, test, type Browser, type BrowserContextOptions, type Locator, type Page } from '@playwright/test';
import type { CanvasStore } from '../../src/stores/canvas';
import type { CrdtSessionStore } from '../../src/stores/crdtSession';
import { ada, bea, e2eWebRoot, kDeadline, newCaseFile, pageAs, useHost, type Participant } from './support/host';
import { openBoard as openBoardAs } from './support/board';

const host = useHost({ webRoot: e2eWebRoot });

interface Handle {
  session: CrdtSessionStore;
  canvas: CanvasStore;
  board: {
    objectsById: Map<string, { x: number; y: number; width: number; height: number; type: string }>;
    connections: { id: string }[];
    createObject(values: Record<string, unknown>): string;
    createConnection(values: Record<string, unknown>): string;
    stopCapturing(): void;
  };
  ui: { mode: string };
  registerBoardKind(kind: string, entry: { content: unknown }): void;
}
type TestWindow = Window & { __pavletTest: Handle };

const openBoard = (browser: Browser, caseFile: string, who: Participant, options: BrowserContextOptions = {}): Promise<Page> =>
  openBoardAs(host(), browser, caseFile, who, options);

/** Records written through the page's record store (one transaction each). */
async function place(page: Page, records: Record<string, unknown>[]): Promise<void> {
  await page.evaluate((list) => {
    const { board } = (window as unknown as TestWindow).__pavletTest;
    for (const r of list) board.createObject(r);
  }, records);
}

function stored(page: Page, id: string): Promise<{ x: number; y: number } | null> {
  return page.evaluate((i) => {
    const r = (window as unknown as TestWindow).__pavletTest.board.objectsById.get(i);
    return r ? { x: r.x, y: r.y } : null;
  }, id);
}

/** The record as its shell is drawn (world units): the live override included. */
function drawn(page: Page, id: string): Promise<{ x: number; y: number } | null> {
  return page.evaluate((i) => {
    const el = document.querySelector<HTMLElement>(`[data-record-id="${i}"]`);
    return el ? { x: parseFloat(el.style.left), y: parseFloat(el.style.top) } : null;
  }, id);
}

async function atOrigin(page: Page): Promise<void> {
  await page.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.setViewport({ x: 0, y: 0, zoom: 1 }));
}

/** The screen point of a world point on the page (the board fills the page). */
async function screen(page: Page, x: number, y: number): Promise<{ x: number; y: number }> {
  return page.evaluate(
    ([wx, wy]) => {
      const v = (window as unknown as TestWindow).__pavletTest.canvas.viewport;
      const box = document.querySelector('[data-board-view]')!.getBoundingClientRect();
      return { x: box.left + wx * v.zoom - v.x, y: box.top + wy * v.zoom - v.y };
    },
    [x, y] as const,
  );
}

/** A thread from the source's right pin to the target's left pin, written through the store. */
async function tieRightToLeft(page: Page, source: string, target: string): Promise<void> {
  await page.evaluate(
    ([s, t]) =>
      (window as unknown as TestWindow).__pavletTest.board.createConnection({
        sourceObjectId: s,
        sourcePinId: `${s}-pin-top-right`,
        targetObjectId: t,
        targetPinId: `${t}-pin-top-left`,
      }),
    [source, target] as const,
  );
}

const label = (id: string, x: number, y: number) => ({ id, type: 'label', x, y, width: 320, height: 80, rotation: 0 });

test('a drag snaps to the grid and never above the top, shows on the other screen before release, and the case-file card stays put', async ({
  browser,
}) => {
  const caseFile = await newCaseFile(browser, host(), 'Dragging');
  const a = await openBoard(browser, caseFile, ada);
  const b = await openBoard(browser, caseFile, bea);
  await place(a, [label('drag-me', 400, 100)]);
  await expect.poll(() => stored(b, 'drag-me'), kDeadline).toEqual({ x: 400, y: 100 });
  await atOrigin(a);

  for (const [from, to, landed] of [
    [100, 13, 20],
    [20, 9, 0],
  ] as const) {
    const start = await screen(a, 560, from + 40);
    await a.mouse.move(start.x, start.y);
    await a.mouse.down();
    await a.mouse.move(start.x, start.y + (to - from) / 2, { steps: 4 });
    await a.mouse.move(start.x, start.y + (to - from), { steps: 4 });
    // the other screen draws the move while the button is still down; nothing is written yet
    await expect.poll(() => drawn(b, 'drag-me'), kDeadline).toEqual({ x: 400, y: landed });
    expect(await stored(b, 'drag-me')).toEqual({ x: 400, y: from });
    await a.mouse.up();
    await expect.poll(() => stored(b, 'drag-me'), kDeadline).toEqual({ x: 400, y: landed });
    expect(await stored(a, 'drag-me')).toEqual({ x: 400, y: landed });
  }

  // the card: pressed, dragged, shift-clicked and boxed over, it neither moves nor gets selected
  const card = `folder-${caseFile}`;
  await expect.poll(() => stored(a, card), kDeadline).toEqual({ x: 120, y: 360 });
  const middle = await screen(a, 260, 455);
  await a.mouse.move(middle.x, middle.y);
  await a.mouse.down();
  await a.mouse.move(middle.x + 200, middle.y + 100, { steps: 6 });
  await a.mouse.up();
  await a.keyboard.down('Shift');
  await a.mouse.click(middle.x, middle.y);
  const corner = await screen(a, 60, 300);
  await a.mouse.move(corner.x, corner.y);
  await a.mouse.down();
  await a.mouse.move(corner.x + 600, corner.y + 400, { steps: 6 });
  await a.mouse.up();
  await a.keyboard.up('Shift');
  expect(await stored(a, card)).toEqual({ x: 120, y: 360 });
  expect(await a.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.selectedObjects)).toEqual([]);
  await expect.poll(() => stored(b, card), kDeadline).toEqual({ x: 120, y: 360 });
  await a.context().close();
  await b.context().close();
});

test('a second finger cancels a drag on both screens, writing nothing', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Two fingers');
  const a = await openBoard(browser, caseFile, ada, { hasTouch: true });
  const b = await openBoard(browser, caseFile, bea);
  await place(a, [label('touch-me', 400, 100)]);
  await expect.poll(() => stored(b, 'touch-me'), kDeadline).toEqual({ x: 400, y: 100 });
  await atOrigin(a);

  const cdp = await a.context().newCDPSession(a);
  const p = await screen(a, 560, 140);
  const touch = (type: 'touchStart' | 'touchMove' | 'touchEnd', points: { x: number; y: number; id: number }[]) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
  await touch('touchStart', [{ x: p.x, y: p.y, id: 1 }]);
  for (let i = 1; i <= 6; i++) await touch('touchMove', [{ x: p.x + i * 20, y: p.y + i * 20, id: 1 }]);
  await expect.poll(() => drawn(b, 'touch-me'), kDeadline).toEqual({ x: 520, y: 220 });

  await touch('touchStart', [
    { x: p.x + 120, y: p.y + 120, id: 1 },
    { x: p.x + 300, y: p.y + 120, id: 2 },
  ]);
  // the records return to their places on every screen
  await expect.poll(() => drawn(a, 'touch-me'), kDeadline).toEqual({ x: 400, y: 100 });
  await expect.poll(() => drawn(b, 'touch-me'), kDeadline).toEqual({ x: 400, y: 100 });
  await touch('touchMove', [
    { x: p.x + 140, y: p.y + 120, id: 1 },
    { x: p.x + 340, y: p.y + 120, id: 2 },
  ]);
  await touch('touchEnd', []);
  expect(await stored(a, 'touch-me')).toEqual({ x: 400, y: 100 });
  expect(await stored(b, 'touch-me')).toEqual({ x: 400, y: 100 });
  await a.context().close();
  await b.context().close();
});

test('Escape closes the menu, then stops the thread, then clears the selection', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Escape');
  const a = await openBoard(browser, caseFile, ada);
  await place(a, [label('esc', 400, 100)]);
  await atOrigin(a);
  const selected = () => a.evaluate(() => [...(window as unknown as TestWindow).__pavletTest.canvas.selectedObjects]);
  const mode = () => a.evaluate(() => (window as unknown as TestWindow).__pavletTest.ui.mode);

  const centre = await screen(a, 560, 140);
  await a.mouse.click(centre.x, centre.y);
  expect(await selected()).toEqual(['esc']);
  const cork = await screen(a, 700, 500);
  await a.mouse.click(cork.x, cork.y, { button: 'right' });
  await expect(a.locator('[data-spawn-menu]')).toBeVisible();

  await a.keyboard.press('Escape');
  await expect(a.locator('[data-spawn-menu]')).toHaveCount(0);
  expect(await selected()).toEqual(['esc']);

  await a.locator('[data-pin="esc-pin-top-right"]').click();
  await expect.poll(mode, kDeadline).toBe('creatingConnection');
  await expect(a.locator('[data-pending-thread]')).toHaveCount(1);
  await a.keyboard.press('Escape');
  await expect.poll(mode, kDeadline).toBe('idle');
  await expect(a.locator('[data-pending-thread]')).toHaveCount(0);
  expect(await selected()).toEqual(['esc']);

  await a.keyboard.press('Escape');
  expect(await selected()).toEqual([]);
  await a.context().close();
});

test('deleting a record takes its threads on both screens; undo and redo bring them back and take them again', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Deleting');
  const a = await openBoard(browser, caseFile, ada);
  const b = await openBoard(browser, caseFile, bea);
  await place(a, [label('left', 200, 200), label('right', 800, 200), label('far', 500, 500)]);
  await atOrigin(a);

  // two threads tied by pressing pins: left → right and far → left
  await a.locator('[data-pin="left-pin-top-right"]').click();
  await a.locator('[data-pin="right-pin-top-left"]').click();
  await a.locator('[data-pin="far-pin-top-left"]').click();
  await a.locator('[data-pin="left-pin-top-left"]').click();
  await expect(b.locator('[data-thread]')).toHaveCount(2, kDeadline);
  // tying the same pins again makes no second thread
  await a.locator('[data-pin="left-pin-top-right"]').click();
  await a.locator('[data-pin="right-pin-top-left"]').click();
  await expect(a.locator('[data-thread]')).toHaveCount(2);

  // changes less than 500 ms apart form one undo step: the delete is to be a step of its own
  await a.evaluate(() => (window as unknown as TestWindow).__pavletTest.board.stopCapturing());
  const centre = await screen(a, 360, 240);
  await a.mouse.click(centre.x, centre.y);
  await a.keyboard.press('Delete');
  for (const page of [a, b]) {
    await expect(page.locator('[data-record-id="left"]')).toHaveCount(0, kDeadline);
    await expect(page.locator('[data-thread]')).toHaveCount(0, kDeadline);
  }
  await a.keyboard.press('Control+z');
  for (const page of [a, b]) {
    await expect(page.locator('[data-record-id="left"]')).toHaveCount(1, kDeadline);
    await expect(page.locator('[data-thread]')).toHaveCount(2, kDeadline);
  }
  await a.keyboard.press('Control+Shift+z');
  for (const page of [a, b]) {
    await expect(page.locator('[data-record-id="left"]')).toHaveCount(0, kDeadline);
    await expect(page.locator('[data-thread]')).toHaveCount(0, kDeadline);
  }
  await a.context().close();
  await b.context().close();
});

test('a clicked thread shows its style chip; a new style shows on the other screen and the cutter removes the thread', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Styles');
  const a = await openBoard(browser, caseFile, ada);
  const b = await openBoard(browser, caseFile, bea);
  await place(a, [label('one', 100, 300), label('two', 700, 300)]);
  await tieRightToLeft(a, 'one', 'two');
  await atOrigin(a);
  await expect(b.locator('[data-thread]')).toHaveAttribute('data-thread-style', 'red', kDeadline);
  // the middle of the thread: between the facing pins, lowered by the sag
  const middle = await screen(a, (100 + 0.88 * 320 + 700 + 0.12 * 320) / 2, 312 + 5);
  await a.mouse.click(middle.x, middle.y);
  const chip = a.locator('[data-thread-switcher]');
  await expect(chip).toBeVisible();
  await chip.getByRole('button', { name: 'Twine' }).click();
  await expect(b.locator('[data-thread]')).toHaveAttribute('data-thread-style', 'twine', kDeadline);
  await chip.getByRole('button', { name: 'Remove thread (Backspace)' }).click();
  await expect(b.locator('[data-thread]')).toHaveCount(0, kDeadline);
  await expect(chip).toHaveCount(0);
  await a.context().close();
  await b.context().close();
});

test('a thread switches pins on the other screen while a record is being dragged past its other end', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Switching');
  const a = await openBoard(browser, caseFile, ada);
  const b = await openBoard(browser, caseFile, bea);
  await place(a, [label('note', 100, 200), label('tag', 600, 200)]);
  await tieRightToLeft(a, 'note', 'tag');
  // NaN until the other screen draws the thread, so that the polls below wait for it
  const start = (page: Page) =>
    page.evaluate(() => {
      const path = document.querySelector('[data-thread] .thread__line')?.getAttribute('d');
      return path ? parseFloat(path.split(' ')[1]!) : NaN;
    });
  // the note's right pin (0.88 of 320 from x 100), pulled 5 px towards the tag
  await expect.poll(() => start(b), kDeadline).toBeCloseTo(100 + 0.88 * 320 + 5, 0);

  await atOrigin(a);
  const from = await screen(a, 760, 240);
  await a.mouse.move(from.x, from.y);
  await a.mouse.down();
  // the tag goes far to the left of the note
  await a.mouse.move(from.x - 700, from.y + 200, { steps: 10 });
  // the note's thread now leaves from its left pin (pulled at most 5 px in), on the other screen, before release
  await expect.poll(() => start(b), kDeadline).toBeLessThan(100 + 0.12 * 320 + 5.5);
  expect(await stored(b, 'tag')).toEqual({ x: 600, y: 200 });
  await a.mouse.up();
  await expect.poll(() => stored(b, 'tag'), kDeadline).toEqual({ x: -100, y: 400 });
  await a.context().close();
  await b.context().close();
});

test('a record held against the right edge scrolls the view past the records, growing the area; against the top nothing moves', async ({
  browser,
}) => {
  const caseFile = await newCaseFile(browser, host(), 'Edges');
  const a = await openBoard(browser, caseFile, ada);
  await place(a, [label('edge', 400, 100)]);
  await atOrigin(a);
  const viewport = () => a.evaluate(() => ({ ...(window as unknown as TestWindow).__pavletTest.canvas.viewport }));
  const start = await screen(a, 560, 140);
  await a.mouse.move(start.x, start.y);
  await a.mouse.down();
  await a.mouse.move(start.x, 4, { steps: 4 });
  // held in the top zone at y 0: the area never grows upwards, and the view goes up no further
  // than the band under the toolbar that the camera keeps free above the board's top edge
  await expect.poll(() => drawn(a, 'edge'), kDeadline).toEqual({ x: 400, y: 0 });
  const band = await a.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.topBand);
  expect((await viewport()).y).toBeGreaterThanOrEqual(-band);

  await a.mouse.move(1195, 400, { steps: 6 });
  // the base area ends 600 px to the right at zoom 1: going on past it needs the area to grow
  await expect.poll(async () => (await viewport()).x, { timeout: 60_000 }).toBeGreaterThan(1300);
  await expect.poll(async () => (await drawn(a, 'edge'))!.x, kDeadline).toBeGreaterThan(1300);
  await a.mouse.up();
  await expect.poll(async () => (await stored(a, 'edge'))!.x, kDeadline).toBeGreaterThan(1300);
  await a.context().close();
});

test('a record whose content fails to draw becomes a torn box, and the rest of the board draws', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Failing');
  const a = await openBoard(browser, caseFile, ada);
  const errors: string[] = [];
  a.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await a.evaluate(() => {
    (window as unknown as TestWindow).__pavletTest.registerBoardKind('poll', {
      content: {
        render() {
          throw new Error('cannot draw this poll');
        },
      },
    });
  });
  await place(a, [{ id: 'broken', type: 'poll', x: 100, y: 100 }, label('fine', 500, 100)]);
  await expect(a.locator('[data-record-id="broken"]')).toHaveText('This record failed to draw. Delete it, or reload the page.', kDeadline);
  await expect(a.locator('[data-record-id="fine"]')).toBeVisible();
  await expect.poll(() => errors.some((e) => e.includes('Board object broken (poll) failed to render:')), kDeadline).toBe(true);
  // it can still be picked and deleted
  await atOrigin(a);
  const torn = await screen(a, 200, 200);
  await a.mouse.click(torn.x, torn.y);
  await a.keyboard.press('Delete');
  await expect(a.locator('[data-record-id="broken"]')).toHaveCount(0, kDeadline);
  await a.context().close();
});

test('camera: a card-only board opens at zoom 1 with the card 80 px from the left; an empty board zooms out to 1 / 2.25; the chip reads Synced', async ({
  browser,
}) => {
  const caseFile = await newCaseFile(browser, host(), 'Framing');
  const a = await openBoard(browser, caseFile, ada);
  const card = a.locator(`[data-record-id="folder-${caseFile}"]`);
  await expect(card).toHaveCount(1, kDeadline);
  await expect.poll(() => a.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.viewport.zoom), kDeadline).toBe(1);
  await expect.poll(async () => (await card.boundingBox())?.x, kDeadline).toBeCloseTo(80, 0);
  await expect(a.locator('.runtime-chip')).toHaveText('Synced', kDeadline);
  await a.context().close();

  // a board that lists no case file has no card: nothing but the base area
  const empty = await (await browser.newContext({ viewport: { width: 1000, height: 700 } })).newPage();
  await empty.goto(host().url('/board/not-a-listed-case-file'));
  await expect(empty.locator('[data-board-view]')).toBeVisible(kDeadline);
  const zoom = () => empty.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.viewport.zoom);
  await empty.mouse.move(500, 400);
  await empty.keyboard.down('Control');
  for (let i = 0; i < 20; i++) await empty.mouse.wheel(0, 100);
  await empty.keyboard.up('Control');
  await expect.poll(zoom, kDeadline).toBeCloseTo(1 / 2.25, 3);
  await empty.context().close();
});

const note = (id: string, x: number, y: number) => ({ id, type: 'text', x, y, width: 260, height: 180, rotation: 0 });

/** Opens the note's editor: the first click selects it, the double click on its body edits it. */
async function editNote(page: Page, id: string): Promise<void> {
  const body = page.locator(`[data-record-id="${id}"] [data-card-body]`);
  await body.click();
  await body.dblclick();
  await expect(page.locator(`[data-record-id="${id}"] [data-note-editor]`)).toBeFocused(kDeadline);
}

const viewerText = (page: Page, id: string) => page.locator(`[data-record-id="${id}"] [data-note-viewer]`);

// Where the note editor's own selection starts (the editor keeps itself on its element).
const caretOf = (editor: Locator) =>
  editor.evaluate((el) => (el as unknown as { editor: { state: { selection: { from: number } } } }).editor.state.selection.from);

test('Backspace and Delete in a note take characters, never the selected records', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Typing keys');
  const a = await openBoard(browser, caseFile, ada);
  const b = await openBoard(browser, caseFile, bea);
  await place(a, [note('memo', 200, 200), label('tag', 700, 200)]);
  await atOrigin(a);
  // both records selected, then the note's text edited
  const tag = await screen(a, 860, 240);
  await a.mouse.click(tag.x, tag.y);
  await a.keyboard.down('Shift');
  await a.locator('[data-record-id="memo"] [data-card-body]').click();
  await a.keyboard.up('Shift');
  expect((await a.evaluate(() => [...(window as unknown as TestWindow).__pavletTest.canvas.selectedObjects])).sort()).toEqual(['memo', 'tag']);
  await a.locator('[data-record-id="memo"] [data-card-body]').dblclick();
  const editor = a.locator('[data-record-id="memo"] [data-note-editor]');
  await expect(editor).toBeFocused(kDeadline);
  await a.keyboard.type('Harbour gate');
  await a.keyboard.press('Backspace');
  await a.keyboard.press('Backspace');
  await a.keyboard.press('Home');
  // The browser moves the caret for Home itself and tells the editor in a later task; on a busy
  // machine a key the editor handles (Delete) can come first and act where the caret was.
  await expect.poll(() => caretOf(editor), kDeadline).toBe(1);
  await a.keyboard.press('Delete');
  await expect(editor).toHaveText('arbour ga', kDeadline);
  await expect(viewerText(b, 'memo')).toHaveText('arbour ga', kDeadline);
  for (const page of [a, b]) {
    for (const id of ['memo', 'tag']) await expect(page.locator(`[data-record-id="${id}"]`)).toHaveCount(1);
  }
  // out of the editor the same key deletes the selection, as ever
  const cork = await screen(a, 600, 600);
  await a.mouse.click(cork.x, cork.y);
  await expect(editor).toHaveCount(0, kDeadline);
  await a.mouse.click(tag.x, tag.y);
  await a.keyboard.press('Delete');
  await expect(b.locator('[data-record-id="tag"]')).toHaveCount(0, kDeadline);
  await expect(b.locator('[data-record-id="memo"]')).toHaveCount(1);
  await a.context().close();
  await b.context().close();
});

test('board undo takes back a move and leaves the text typed in a note alone, on both screens', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Board undo');
  const a = await openBoard(browser, caseFile, ada);
  const b = await openBoard(browser, caseFile, bea);
  await place(a, [note('memo', 200, 200), label('tag', 700, 200)]);
  await atOrigin(a);
  await a.evaluate(() => (window as unknown as TestWindow).__pavletTest.board.stopCapturing());
  await editNote(a, 'memo');
  await a.keyboard.type('Seen at the gate');
  await expect(viewerText(b, 'memo')).toHaveText('Seen at the gate', kDeadline);

  // leaving the editor, then a move of the label: a step of the board's own
  const cork = await screen(a, 600, 600);
  await a.mouse.click(cork.x, cork.y);
  await expect(a.locator('[data-record-id="memo"] [data-note-editor]')).toHaveCount(0, kDeadline);
  await a.evaluate(() => (window as unknown as TestWindow).__pavletTest.board.stopCapturing());
  const from = await screen(a, 860, 240);
  await a.mouse.move(from.x, from.y);
  await a.mouse.down();
  await a.mouse.move(from.x, from.y + 200, { steps: 6 });
  await a.mouse.up();
  await expect.poll(() => stored(b, 'tag'), kDeadline).toEqual({ x: 700, y: 400 });

  await a.keyboard.press('Control+z');
  await expect.poll(() => stored(b, 'tag'), kDeadline).toEqual({ x: 700, y: 200 });
  for (const page of [a, b]) await expect(viewerText(page, 'memo')).toHaveText('Seen at the gate', kDeadline);
  await a.keyboard.press('Control+Shift+z');
  await expect.poll(() => stored(b, 'tag'), kDeadline).toEqual({ x: 700, y: 400 });
  for (const page of [a, b]) await expect(viewerText(page, 'memo')).toHaveText('Seen at the gate', kDeadline);
  await a.context().close();
  await b.context().close();
});
