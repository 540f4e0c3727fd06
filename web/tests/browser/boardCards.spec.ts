// Events, contact cards and case-file cards on boards of the real host, between two browsers: an
// event's leaf shows the day it falls on next (a weekly one its next weekday, a past single date
// "passed"); a contact card placed from the spawn menu through the card picker by keyboard, and
// following its index card when the card is renamed, on both screens; the board's case-file card
// coming back when it is missing, taking the name the cabinet gives its case file at the next
// opening, surviving an undo right after opening, and renaming its case file; a link to a
// deleted case file saying so.
// Runs the e2e build, whose test handle reaches the stores.
import { expect, test, type Browser, type Locator, type Page } from '@playwright/test';
import type { CanvasStore } from '../../src/stores/canvas';
import { ada, bea, e2eWebRoot, kDeadline, newCaseFile, pageAs, useHost, type Participant } from './support/host';

const host = useHost({ webRoot: e2eWebRoot });

interface Handle {
  canvas: CanvasStore;
  board: {
    objectsById: Map<string, Record<string, unknown> & { type: string }>;
    objects: (Record<string, unknown> & { id: string; type: string })[];
    createObject(values: Record<string, unknown>): string;
    deleteObject(id: string): void;
  };
  index: {
    connect(): Promise<void>;
    whenSynced(): Promise<void>;
    createCard(name: string, fields?: Record<string, unknown>): string | null;
    updateCard(id: string, changes: Record<string, unknown>): void;
  };
}
type TestWindow = Window & { __pavletTest: Handle };

async function openBoard(browser: Browser, caseFile: string, who: Participant): Promise<Page> {
  const page = await pageAs(browser, host().office.officeId, who, { viewport: { width: 1200, height: 800 } });
  await page.goto(host().url(`/board/${caseFile}`));
  await ready(page);
  return page;
}

async function ready(page: Page): Promise<void> {
  await expect(page.locator('[data-board-view]')).toHaveAttribute('data-board-status', 'ready', kDeadline);
  await page.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.setViewport({ x: 0, y: 0, zoom: 1 }));
}

const inRecord = (page: Page, id: string): Locator => page.locator(`[data-record-id="${id}"]`);

function stored(page: Page, id: string): Promise<Record<string, unknown> | null> {
  return page.evaluate((i) => {
    const r = (window as unknown as TestWindow).__pavletTest.board.objectsById.get(i);
    return r ? (JSON.parse(JSON.stringify(r)) as Record<string, unknown>) : null;
  }, id);
}

test('a weekly event shows its next weekday; a single date gone by reads "passed"', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Events');
  const a = await openBoard(browser, caseFile, ada);
  // dates counted on the page's own calendar: a weekly event begun ten days ago, a meeting three days ago
  const expected = await a.evaluate(() => {
    const text = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    const now = new Date();
    const begun = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 10);
    const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 4);
    const past = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 3);
    const { board } = (window as unknown as TestWindow).__pavletTest;
    board.createObject({ id: 'weekly', type: 'event', x: 60, y: 60, heading: 'Rota', date: text(begun), repeat: 'weekly' });
    board.createObject({ id: 'past', type: 'event', x: 400, y: 60, heading: 'Meeting', date: text(past), repeat: 'none' });
    return { day: String(next.getDate()), weekday: next.toLocaleDateString(undefined, { weekday: 'long' }) };
  });
  const b = await openBoard(browser, caseFile, bea);
  for (const page of [a, b]) {
    await expect(inRecord(page, 'weekly').locator('[data-event-day]')).toHaveText(expected.day, kDeadline);
    await expect(inRecord(page, 'weekly').locator('[data-event-weekday]')).toHaveText(expected.weekday);
    await expect(inRecord(page, 'weekly').locator('[data-event-foot]')).toHaveText('in 4 days');
    await expect(inRecord(page, 'weekly').locator('[data-event-stamp]')).toHaveText('EVERY WEEK');
    await expect(inRecord(page, 'past').locator('[data-event-foot]')).toHaveText('passed', kDeadline);
    await expect(inRecord(page, 'past').locator('[data-event-passed]')).toHaveCount(1);
  }
  for (const page of [a, b]) await page.context().close();
});

test('a contact card placed through the card picker by keyboard follows its index card on both screens', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Contacts');
  const a = await openBoard(browser, caseFile, ada);
  const b = await openBoard(browser, caseFile, bea);
  const cardId = await a.evaluate(async () => {
    const { index } = (window as unknown as TestWindow).__pavletTest;
    await index.connect();
    await index.whenSynced();
    index.createCard('Marta Ruiz', { role: 'Organiser' });
    return index.createCard('Rosa Vidal', { role: 'Steward, Local 12' });
  });
  expect(cardId).not.toBeNull();

  await a.mouse.click(700, 500, { button: 'right' });
  await a.locator('[data-spawn-menu] [data-spawn-kind="contactCard"]').click();
  const picker = a.locator('[data-card-picker]');
  await expect(picker.getByLabel('Find a card')).toBeFocused(kDeadline);
  await expect(picker.locator('[data-picker-count]')).toHaveText('2 cards', kDeadline);
  // the first card found is active on typing; Down and Up go round and come back to it
  await a.keyboard.type('vidal');
  await expect(picker.locator('[data-picker-count]')).toHaveText('1 of 2');
  await a.keyboard.press('ArrowDown');
  await a.keyboard.press('ArrowUp');
  await a.keyboard.press('Enter');
  await expect(picker).toHaveCount(0);

  const placed = async (page: Page) =>
    page.evaluate(() => (window as unknown as TestWindow).__pavletTest.board.objects.filter((r) => r.type === 'contactCard').map((r) => r.id));
  await expect.poll(() => placed(b), kDeadline).toHaveLength(1);
  const [id] = await placed(b);
  expect(await stored(b, id!)).toMatchObject({ contactId: cardId, name: 'Rosa Vidal', role: 'Steward, Local 12' });
  for (const page of [a, b]) await expect(inRecord(page, id!).locator('[data-contact-name]')).toHaveText('Rosa Vidal', kDeadline);

  // renamed in the index from the other page: the card on the board follows, on both screens
  await b.evaluate(
    async (cid) => {
      const { index } = (window as unknown as TestWindow).__pavletTest;
      await index.connect();
      await index.whenSynced();
      index.updateCard(cid, { name: 'Rosa Vidal-Pons', role: 'Chair' });
    },
    cardId!,
  );
  for (const page of [a, b]) {
    await expect(inRecord(page, id!).locator('[data-contact-name]')).toHaveText('Rosa Vidal-Pons', kDeadline);
    await expect(inRecord(page, id!).locator('[data-contact-role]')).toHaveText('Chair');
  }
  await expect.poll(async () => (await stored(a, id!))?.name, kDeadline).toBe('Rosa Vidal-Pons');
  await a.context().close();

  // keeping the copy in step is no one's undo step: with the other page gone this one follows
  // the next rename itself, and an undo right after brings back no stale name
  await b.evaluate((cid) => (window as unknown as TestWindow).__pavletTest.index.updateCard(cid, { name: 'Rosa Pons' }), cardId!);
  await expect(inRecord(b, id!).locator('[data-contact-name]')).toHaveText('Rosa Pons', kDeadline);
  await expect.poll(async () => (await stored(b, id!))?.name, kDeadline).toBe('Rosa Pons');
  await b.mouse.click(1100, 120);
  await b.keyboard.press('Control+z');
  await expect(inRecord(b, id!)).toHaveCount(1);
  expect(await stored(b, id!)).toMatchObject({ name: 'Rosa Pons', role: 'Chair' });
  await b.context().close();
});

test("the board's case-file card comes back when missing, takes the cabinet's new name at the next opening, and an undo right after opening keeps it", async ({
  browser,
}) => {
  const caseFile = await newCaseFile(browser, host(), 'Harbour watch');
  const cardId = `folder-${caseFile}`;
  const a = await openBoard(browser, caseFile, ada);
  await expect(inRecord(a, cardId).locator('[data-folder-name]')).toHaveText('Harbour watch', kDeadline);

  // deleted from the board: the next opening puts it back
  await a.evaluate((id) => (window as unknown as TestWindow).__pavletTest.board.deleteObject(id), cardId);
  await expect(inRecord(a, cardId)).toHaveCount(0, kDeadline);
  await a.reload();
  await ready(a);
  await expect(inRecord(a, cardId).locator('[data-folder-name]')).toHaveText('Harbour watch', kDeadline);

  // renamed in the cabinet (which has no rename of its own)
  const reply = await a.request.patch(host().url('/api/folders'), { data: { id: caseFile, name: 'Harbour watch 2027' } });
  expect(reply.ok()).toBe(true);
  await a.reload();
  await ready(a);
  await expect(inRecord(a, cardId).locator('[data-folder-name]')).toHaveText('Harbour watch 2027', kDeadline);
  await expect.poll(async () => (await stored(a, cardId))?.name, kDeadline).toBe('Harbour watch 2027');

  // the opening's own writes are no undo step: Ctrl+Z neither deletes nor renames the card
  await a.mouse.click(900, 150);
  await a.keyboard.press('Control+z');
  const b = await openBoard(browser, caseFile, bea);
  for (const page of [a, b]) await expect(inRecord(page, cardId).locator('[data-folder-name]')).toHaveText('Harbour watch 2027', kDeadline);
  expect(await stored(b, cardId)).toMatchObject({ name: 'Harbour watch 2027', folderId: caseFile });

  // renamed from its card: the cabinet takes the name, then the card, on both screens
  await inRecord(b, cardId).locator('[data-folder-name]').click();
  await b.keyboard.press('Control+a');
  await b.keyboard.type('  Harbour watch, north ');
  await b.keyboard.press('Enter');
  for (const page of [a, b]) await expect.poll(async () => (await stored(page, cardId))?.name, kDeadline).toBe('Harbour watch, north');
  const listed = (await (await b.request.get(host().url('/api/folders'))).json()) as { id: string; name: string }[];
  expect(listed.find((f) => f.id === caseFile)?.name).toBe('Harbour watch, north');
  for (const page of [a, b]) await expect(inRecord(page, cardId).locator('[data-folder-name]')).toHaveText('Harbour watch, north', kDeadline);
  for (const page of [a, b]) await page.context().close();
});

test('a link to a case file deleted from the cabinet reads "missing from the cabinet"', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Linking');
  const other = await newCaseFile(browser, host(), 'Depot');
  const gone = await newCaseFile(browser, host(), 'Old depot');
  const a = await openBoard(browser, caseFile, ada);
  await a.evaluate(
    ([o, g]) => {
      const { board } = (window as unknown as TestWindow).__pavletTest;
      board.createObject({ id: 'to-other', type: 'folderLink', x: 500, y: 60, folderId: o, name: 'Depot', color: '#336699' });
      board.createObject({ id: 'to-gone', type: 'folderLink', x: 800, y: 60, folderId: g, name: 'Old depot', color: '#336699' });
    },
    [other, gone] as const,
  );
  const reply = await a.request.delete(host().url('/api/folders'), { data: { id: gone } });
  expect(reply.ok()).toBe(true);
  const b = await openBoard(browser, caseFile, bea);
  await expect(inRecord(b, 'to-gone').locator('[data-folder-missing]')).toHaveText('missing from the cabinet', kDeadline);
  await expect(inRecord(b, 'to-gone').locator('[data-folder-name]')).toHaveText('Old depot');
  await expect(inRecord(b, 'to-other').locator('[data-folder-missing]')).toHaveCount(0);
  await expect(inRecord(b, 'to-other').locator('[data-folder-name]')).toHaveText('Depot');
  for (const page of [a, b]) await page.context().close();
});
