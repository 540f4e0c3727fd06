// Several people in one note on one board of the real host, each in a browser context of their
// own: pages typing at the same time, each in a paragraph of its own and then all in the same
// one, and a page whose editor is merely open while another types; the note grows on every
// screen as the text grows. Every page ends with the same text, which holds every key each page
// typed, no record shows its failure text, and the note is still there. Then: a record whose
// content failed once keeps the keys from the board, and a megabyte pasted into a note.
// Runs the e2e build, whose test handle reaches the stores.
import { expect, test, type Browser, type Page } from '@playwright/test';
import type { CanvasStore } from '../../src/stores/canvas';
import type { CrdtSessionStore } from '../../src/stores/crdtSession';
import { ada, bea, e2eWebRoot, kDeadline, newCaseFile, pageAs, useHost, type Participant } from './support/host';

const host = useHost({ webRoot: e2eWebRoot });

interface Handle {
  session: CrdtSessionStore;
  canvas: CanvasStore;
  board: {
    objectsById: Map<string, { height: number }>;
    createObject(values: Record<string, unknown>): string;
    updateObject(id: string, changes: Record<string, unknown>): void;
  };
  registerBoardKind(kind: string, entry: { content: unknown }): void;
  h: (...args: unknown[]) => unknown;
}
type TestWindow = Window & { __pavletTest: Handle };

const kFailed = 'This record failed to draw. Delete it, or reload the page.';
const cleo: Participant = { userId: '00000000-0000-4000-8000-0000000000c1', userName: 'Cleo', color: '#00aa00' };
const people = [ada, bea, cleo];
// Each page types letters of its own, so that what every page typed can be told apart in the
// merged text (spaces are counted over all of them).
const alphabets = ['abcdefghi', 'jklmnopqr', 'stuvwxyz'];

/** A page on the board, with what its console said of failures. */
async function openBoard(browser: Browser, caseFile: string, who: Participant): Promise<{ page: Page; failures: string[] }> {
  const page = await pageAs(browser, host().office.officeId, who, { viewport: { width: 1200, height: 800 } });
  const failures: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') failures.push(m.text());
  });
  page.on('pageerror', (e) => failures.push(String(e)));
  await page.goto(host().url(`/board/${caseFile}`));
  await expect(page.locator('[data-board-view]')).toHaveAttribute('data-board-status', 'ready', kDeadline);
  await page.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.setViewport({ x: 0, y: 0, zoom: 1 }));
  return { page, failures };
}

/** A note with `paragraphs` empty paragraphs, written through the page's stores. */
async function placeNote(page: Page, id: string, paragraphs: number): Promise<void> {
  await page.evaluate(
    ([noteId, n]) => {
      const { board, session } = (window as unknown as TestWindow).__pavletTest;
      board.createObject({ id: noteId, type: 'text', x: 100, y: 100, width: 260, height: 150, rotation: 0 });
      const empty = { tag: 'paragraph', children: [{ text: [] }] };
      session.doc!.getXmlFragment(`note:${noteId}`).insertTrees(0, Array.from({ length: n as number }, () => empty));
    },
    [id, paragraphs] as const,
  );
}

/** Opens the note's editor on the page (a double click on the note). */
async function edit(page: Page, id: string): Promise<void> {
  await page.locator(`[data-record-id="${id}"] .text-note`).dblclick();
  await expect(page.locator(`[data-record-id="${id}"] [data-note-editor]`)).toBeFocused(kDeadline);
}

/** The note's text as this page's replica holds it, paragraphs one per line. */
function noteText(page: Page, id: string): Promise<string> {
  return page.evaluate((noteId) => {
    const fragment = (window as unknown as TestWindow).__pavletTest.session.doc!.getXmlFragment(`note:${noteId}`);
    return (fragment.readTree().children as { children?: { text?: { insert: string }[] }[] }[])
      .map((p) => (p.children ?? []).map((c) => (c.text ?? []).map((t) => t.insert).join('')).join(''))
      .join('\n');
  }, id);
}

function noteHeight(page: Page, id: string): Promise<number | null> {
  return page.evaluate((noteId) => (window as unknown as TestWindow).__pavletTest.board.objectsById.get(noteId)?.height ?? null, id);
}

/** Types words of the page's own letters until the deadline; answers what was typed. */
async function typeFor(page: Page, alphabet: string, ms: number): Promise<string> {
  let typed = '';
  let n = 0;
  const end = Date.now() + ms;
  while (Date.now() < end) {
    let word = '';
    for (let i = 0; i < 3 + (n % 5); i++) word += alphabet[(n * 7 + i * 3) % alphabet.length];
    n++;
    await page.keyboard.type(`${word} `);
    typed += `${word} `;
  }
  return typed;
}

const only = (text: string, alphabet: string) => [...text].filter((c) => alphabet.includes(c)).join('');
const spaces = (text: string) => [...text].filter((c) => c === ' ').length;

interface Together {
  name: string;
  // pages that type, and pages whose editor is only open
  typists: number;
  watchers: number;
  seconds: number;
  // where the typists type, one phase after the other
  phases: ('own paragraphs' | 'same paragraph')[];
}

const together: Together[] = [
  { name: 'two pages type at once', typists: 2, watchers: 0, seconds: 10, phases: ['own paragraphs', 'same paragraph'] },
  { name: 'three pages type at once', typists: 3, watchers: 0, seconds: 5, phases: ['own paragraphs', 'same paragraph'] },
  { name: "one page types while the other page's editor is open", typists: 1, watchers: 1, seconds: 10, phases: ['own paragraphs'] },
];

for (const c of together) {
  test(`${c.name}: the same text everywhere with every key typed, no failed record, the note grown and still there`, async ({ browser }) => {
    test.setTimeout(180_000);
    const caseFile = await newCaseFile(browser, host(), `Together ${c.typists}+${c.watchers}`);
    const noteId = `note-${c.typists}-${c.watchers}`;
    const sides = [];
    for (let i = 0; i < c.typists + c.watchers; i++) sides.push(await openBoard(browser, caseFile, people[i]!));
    const pages = sides.map((s) => s.page);
    await placeNote(pages[0]!, noteId, c.typists);
    for (const page of pages) await expect(page.locator(`[data-record-id="${noteId}"]`)).toBeVisible(kDeadline);
    for (const page of pages) await edit(page, noteId);

    const typists = pages.slice(0, c.typists);
    // what each typist typed in each phase
    const typed: string[][] = [];
    for (const phase of c.phases) {
      // each typist puts its caret in its paragraph, or all in the first one (near its start: a
      // long paragraph's middle may lie below the screen)
      for (const [i, page] of typists.entries()) {
        const paragraph = page.locator(`[data-record-id="${noteId}"] [data-note-editor] p`).nth(phase === 'own paragraphs' ? i : 0);
        await paragraph.click({ position: { x: 12, y: 6 } });
      }
      typed.push(await Promise.all(typists.map((page, i) => typeFor(page, alphabets[i]!, c.seconds * 1000))));
    }

    // every replica ends with the same text, and it holds every key each page typed, in order
    await expect.poll(async () => new Set(await Promise.all(pages.map((p) => noteText(p, noteId)))).size, kDeadline).toBe(1);
    const paragraphs = (await noteText(pages[0]!, noteId)).split('\n');
    expect(paragraphs).toHaveLength(c.typists);
    const [own, same] = typed;
    for (const [i] of typists.entries()) {
      const mine = only(paragraphs[i]!, alphabets[i]!);
      const ownTyped = only(own![i]!, alphabets[i]!);
      expect(ownTyped.length).toBeGreaterThan(0);
      if (i > 0 || !same) {
        // its own paragraph holds what it typed there, whole and in order
        expect(mine).toBe(ownTyped);
      } else {
        // the first page's paragraph holds its own words with what it typed later inside them
        const later = only(same[0]!, alphabets[0]!);
        const at = mine.indexOf(later);
        expect(at).toBeGreaterThanOrEqual(0);
        expect(mine.slice(0, at) + mine.slice(at + later.length)).toBe(ownTyped);
      }
      // and what the others typed into the first paragraph is there, whole and in order
      if (same && i > 0) expect(only(paragraphs[0]!, alphabets[i]!)).toBe(only(same[i]!, alphabets[i]!));
    }
    const all = typed.flat().join('');
    expect(spaces(paragraphs.join(''))).toBe(spaces(all));

    // the note is still there, grew with its text, and is as high on every screen
    await expect.poll(async () => new Set(await Promise.all(pages.map((p) => noteHeight(p, noteId)))).size, kDeadline).toBe(1);
    const height = await noteHeight(pages[0]!, noteId);
    expect(height).toBeGreaterThan(150);
    for (const [i, page] of pages.entries()) {
      await expect(page.getByText(kFailed)).toHaveCount(0);
      // each editor is still open, with the text in it
      await expect(page.locator(`[data-record-id="${noteId}"] [data-note-editor]`)).toHaveCount(1);
      expect(sides[i]!.failures.filter((f) => /failed|observers are running/.test(f))).toEqual([]);
    }
    for (const page of pages) await page.context().close();
  });
}

test("Backspace after a record's content failed deletes nothing; Delete with the board focused deletes the selection", async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Keys after a failure');
  const a = await openBoard(browser, caseFile, ada);
  const b = await openBoard(browser, caseFile, bea);
  // A draws polls with a field of text that fails once while it is drawn, when its content says so
  await a.page.evaluate(() => {
    const handle = (window as unknown as TestWindow).__pavletTest;
    let failures = 1;
    handle.registerBoardKind('poll', {
      content: {
        props: ['record'],
        render(this: { record: { content: string } }) {
          if (this.record.content === 'break' && failures > 0) {
            failures--;
            throw new Error('cannot draw this poll');
          }
          return handle.h('div', {
            contenteditable: 'true',
            'data-poll-field': '',
            style: 'width: 100%; height: 100%; background: #fff',
            onPointerdown: (e: Event) => e.stopPropagation(),
            onMousedown: (e: Event) => e.stopPropagation(),
          });
        },
      },
    });
    handle.board.createObject({ id: 'fragile', type: 'poll', x: 100, y: 100, content: 'calm' });
    handle.canvas.selectObject('fragile');
  });
  await expect(b.page.locator('[data-record-id="fragile"]')).toBeVisible(kDeadline);
  const field = a.page.locator('[data-record-id="fragile"] [data-poll-field]');
  await field.click();
  await expect(field).toBeFocused();

  // B's change makes A's content fail while A's focus is in it
  await b.page.evaluate(() => (window as unknown as TestWindow).__pavletTest.board.updateObject('fragile', { content: 'break' }));
  await expect.poll(() => a.failures.some((f) => f.includes('Board object fragile (poll) failed to render:')), kDeadline).toBe(true);
  // drawn again from the document, and the focus stayed with the record
  await expect(field).toBeVisible(kDeadline);
  await expect(a.page.getByText(kFailed)).toHaveCount(0);
  const focusInRecord = () =>
    a.page.evaluate(() => !!document.activeElement && document.activeElement !== document.body && !!document.activeElement.closest('[data-record-slot="fragile"]'));
  expect(await focusInRecord()).toBe(true);

  await a.page.keyboard.press('Backspace');
  await a.page.keyboard.press('Delete');
  // nothing was deleted, here or there
  for (const side of [a, b]) {
    await expect(side.page.locator('[data-record-id="fragile"]')).toBeVisible();
    expect(await side.page.evaluate(() => (window as unknown as TestWindow).__pavletTest.board.objectsById.has('fragile'))).toBe(true);
  }
  expect(await a.page.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.selectedObjects)).toEqual(['fragile']);

  // with the board focused, Delete deletes the selection on both screens
  await a.page.locator('[data-board-view]').focus();
  await a.page.keyboard.press('Delete');
  await expect(b.page.locator('[data-record-id="fragile"]')).toHaveCount(0, kDeadline);
  await expect(a.page.locator('[data-record-id="fragile"]')).toHaveCount(0);
  await a.page.context().close();
  await b.page.context().close();
});

test('a megabyte pasted into a note: the note stops at its tallest, "Frame all" frames it, and the board opens again', async ({ browser }) => {
  test.setTimeout(180_000);
  const caseFile = await newCaseFile(browser, host(), 'Long paste');
  const a = await openBoard(browser, caseFile, ada);
  const b = await openBoard(browser, caseFile, bea);
  const noteId = 'long-note';
  await placeNote(a.page, noteId, 1);
  await edit(a.page, noteId);
  // about 1 MB of plain text, a paragraph every hundred characters
  const pasted = await a.page.evaluate(() => {
    const line = 'The harbour log for the night shift, every ship that came in and every ship that went. '.padEnd(99, '.');
    const text = Array.from({ length: 10_100 }, (_, i) => `${i} ${line}`.slice(0, 99)).join('\n');
    const data = new DataTransfer();
    data.setData('text/plain', text);
    const editor = document.querySelector('[data-note-editor]')!;
    editor.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    return text.length;
  });
  expect(pasted).toBeGreaterThan(1_000_000);
  // the note grows to its tallest and no further, on both screens; the text is all there
  for (const side of [a, b]) {
    await expect.poll(() => noteHeight(side.page, noteId), { timeout: 60_000 }).toBe(4000);
    await expect.poll(async () => (await noteText(side.page, noteId)).length, { timeout: 60_000 }).toBe(pasted);
  }

  // "Frame all" shows the whole note
  await b.page.getByRole('button', { name: 'Frame all' }).click();
  const inView = async () => {
    const note = await b.page.locator(`[data-record-id="${noteId}"]`).boundingBox();
    return !!note && note.height > 100 && note.y >= 0 && note.y + note.height <= 800 && note.x >= 0 && note.x + note.width <= 1200;
  };
  await expect.poll(inView, kDeadline).toBe(true);

  // a page opening the board now draws it, the note at its tallest
  const c = await openBoard(browser, caseFile, cleo);
  await expect(c.page.locator(`[data-record-id="${noteId}"]`)).toHaveCSS('height', '4000px', kDeadline);
  for (const side of [a, b, c]) await side.page.context().close();
});
