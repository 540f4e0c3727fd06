// Two people editing one text note through the real host, each in a browser context of their
// own: their typing merges, each sees the other's named caret, undo takes back only one's own
// typing, and a stored link to a script address stays plain text. Runs the e2e build, whose
// note page draws one note without the board view.
import { expect, test, type Browser, type Page } from '@playwright/test';
import type { CrdtSessionStore } from '../../src/stores/crdtSession';
import { ada, bea, e2eWebRoot, kDeadline, newCaseFile, pageAs, useHost, type Participant } from './support/host';

const host = useHost({ webRoot: e2eWebRoot });

interface TestWindow {
  __pavletTest: { session: CrdtSessionStore };
}

async function openNote(browser: Browser, caseFile: string, noteId: string, who: Participant): Promise<Page> {
  const page = await pageAs(browser, host().office.officeId, who);
  await page.goto(host().url(`/e2e/note/${caseFile}/${noteId}`));
  await expect(page.locator('main[data-ready] .text-note')).toBeVisible(kDeadline);
  return page;
}

/** The note's stored text form, as this page's replica holds it. */
function stored(page: Page, noteId: string): Promise<string> {
  return page.evaluate((id) => (window as unknown as TestWindow).__pavletTest.session.doc!.getXmlFragment(`note:${id}`).toString(), noteId);
}

async function edit(page: Page): Promise<void> {
  await page.locator('.text-note [data-card-body]').dblclick();
  await expect(page.locator('[data-note-editor]')).toBeFocused(kDeadline);
}

test('two people type in one note: same text, named carets, and undo takes back only their own typing', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Notes together');
  const noteId = '6f2d8a8e-3c1b-4e57-9a0d-5b1c2d3e4f01';

  const a = await openNote(browser, caseFile, noteId, ada);
  const b = await openNote(browser, caseFile, noteId, bea);
  // opening the note wrote no text
  expect(await stored(a, noteId)).toBe('');

  await edit(a);
  await a.keyboard.type('Hello from Ada.');
  await expect(b.locator('[data-note-viewer]')).toHaveText('Hello from Ada.', kDeadline);

  await edit(b);
  await b.keyboard.press('End');
  await b.keyboard.type(' Bea was here.');
  const both = 'Hello from Ada. Bea was here.';
  await expect(a.locator('[data-note-editor]')).toHaveText(both, kDeadline);
  await expect.poll(() => stored(a, noteId), kDeadline).toBe(`<paragraph>${both}</paragraph>`);
  await expect.poll(() => stored(b, noteId), kDeadline).toBe(`<paragraph>${both}</paragraph>`);

  // each sees the other's caret, by name, in the note
  await expect(a.locator('[data-note-editor] [data-remote-caret="Bea"]')).toBeVisible(kDeadline);
  await expect(b.locator('[data-note-editor] [data-remote-caret="Ada"]')).toBeVisible(kDeadline);
  await expect(a.locator('[data-remote-caret="Bea"] [data-name]')).toHaveAttribute('data-name', 'Bea');

  // Ada's undo takes back Ada's typing, on both screens, and leaves Bea's. Keys typed on a busy
  // machine may come further apart than one undo step joins: every step of Ada's keeps Bea's text.
  const aText = () => a.locator('[data-note-editor]').textContent();
  let steps = 0;
  while ((await aText()) !== ' Bea was here.') {
    expect(steps++).toBeLessThan('Hello from Ada.'.length);
    await a.keyboard.press('Control+z');
    // what is left of Ada's is the start of what Ada typed, and Bea's text is whole
    const left = (await aText()) ?? '';
    expect(left.endsWith(' Bea was here.')).toBe(true);
    expect('Hello from Ada.'.startsWith(left.slice(0, -' Bea was here.'.length))).toBe(true);
  }
  await expect(b.locator('[data-note-editor]')).toHaveText(' Bea was here.', kDeadline);
  // and redo brings it back
  for (let i = 0; i < steps; i++) await a.keyboard.press('Control+Shift+z');
  await expect(b.locator('[data-note-editor]')).toHaveText(both, kDeadline);

  await a.context().close();
  await b.context().close();
});

test('a stored link to a script address is plain text; a web address is a link to a new tab', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Links');
  const noteId = '6f2d8a8e-3c1b-4e57-9a0d-5b1c2d3e4f02';
  const page = await openNote(browser, caseFile, noteId, ada);
  await page.evaluate((id) => {
    const doc = (window as unknown as TestWindow).__pavletTest.session.doc!;
    const link = (href: string) => ({ insert: href, attributes: { link: { href, class: 'trap' } } });
    doc.getXmlFragment(`note:${id}`).insertTrees(0, [
      { tag: 'paragraph', children: [{ text: [link('javascript:alert(document.domain)')] }] },
      { tag: 'paragraph', children: [{ text: [link('https://example.org/')] }] },
    ]);
  }, noteId);
  const viewer = page.locator('[data-note-viewer]');
  await expect(viewer).toContainText('javascript:alert(document.domain)', kDeadline);
  await expect(viewer.locator('a')).toHaveCount(1);
  const anchor = viewer.locator('a');
  await expect(anchor).toHaveAttribute('href', 'https://example.org/');
  await expect(anchor).toHaveAttribute('target', '_blank');
  await expect(anchor).toHaveAttribute('rel', 'noopener noreferrer');
  expect(await anchor.getAttribute('class')).toBeNull();
  // opening the editor on it keeps the stored values
  await edit(page);
  await expect(page.locator('[data-note-editor] a')).toHaveCount(1);
  expect(await stored(page, noteId)).toContain('javascript:alert(document.domain)');
  await page.context().close();
});

test('a note grows with its text while it is edited, unless it is set not to', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Growing notes');
  for (const autoResize of [true, false]) {
    const noteId = `6f2d8a8e-3c1b-4e57-9a0d-5b1c2d3e4f1${autoResize ? 1 : 2}`;
    const page = await openNote(browser, caseFile, noteId, ada);
    const record = (key: string, value?: unknown) =>
      page.evaluate(
        ([id, k, v]) => {
          const map = (window as unknown as TestWindow).__pavletTest.session.doc!.getMap('objects').get(id as string) as unknown as {
            get(k: string): unknown;
            set(k: string, v: unknown): void;
          };
          if (v !== undefined) map.set(k as string, v as never);
          return map.get(k as string);
        },
        [noteId, key, value] as const,
      );
    await record('height', 150);
    await record('autoResize', autoResize);
    await expect(page.locator('.note-harness__box')).toHaveCSS('height', '150px', kDeadline);
    await edit(page);
    for (let line = 0; line < 8; line++) await page.keyboard.type(`line ${line}\n`);
    if (autoResize) {
      await expect.poll(() => record('height'), kDeadline).toBeGreaterThan(150);
      // the text fits the note it grew
      const fits = await page.evaluate(() => {
        const paper = document.querySelector('.text-note__paper') as HTMLElement;
        const text = document.querySelector('.rich-text-editor__scroller') as HTMLElement;
        return text.scrollHeight <= paper.clientHeight + 1;
      });
      expect(fits).toBe(true);
    } else {
      await expect(page.locator('[data-note-editor] p')).toHaveCount(9, kDeadline);
      expect(await record('height')).toBe(150);
    }
    await page.context().close();
  }
});
