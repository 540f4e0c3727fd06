// Polls, to-do lists and sign-up sheets between two browsers on one board of the real host, both
// pages acting at the same moment: two votes on one poll both count, two ticks on one list both
// hold with their tickers' names, and two names written for a sheet's last place seat the one
// written first and put the other in reserve, alike on both screens. Runs the e2e build, whose
// test handle reaches the stores.
import { expect, test, type Browser, type Locator, type Page } from '@playwright/test';
import type { CanvasStore } from '../../src/stores/canvas';
import { ada, bea, e2eWebRoot, kDeadline, newCaseFile, pageAs, useHost, type Participant } from './support/host';

const host = useHost({ webRoot: e2eWebRoot });

interface Handle {
  canvas: CanvasStore;
  board: {
    objectsById: Map<string, Record<string, unknown>>;
    createObject(values: Record<string, unknown>): string;
  };
}
type TestWindow = Window & { __pavletTest: Handle };

async function openBoard(browser: Browser, caseFile: string, who: Participant): Promise<Page> {
  const page = await pageAs(browser, host().office.officeId, who, { viewport: { width: 1200, height: 800 } });
  await page.goto(host().url(`/board/${caseFile}`));
  await expect(page.locator('[data-board-view]')).toHaveAttribute('data-board-status', 'ready', kDeadline);
  await page.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.setViewport({ x: 0, y: 0, zoom: 1 }));
  return page;
}

/** Two pages on a new board holding `record`, written by the first and drawn on both. */
async function twoPagesWith(browser: Browser, name: string, record: Record<string, unknown>): Promise<[Page, Page]> {
  const caseFile = await newCaseFile(browser, host(), name);
  const a = await openBoard(browser, caseFile, ada);
  const b = await openBoard(browser, caseFile, bea);
  await a.evaluate((r) => void (window as unknown as TestWindow).__pavletTest.board.createObject(r), record);
  for (const page of [a, b]) await expect(page.locator(`[data-record-id="${record.id as string}"] [data-record-content]`)).toBeVisible(kDeadline);
  return [a, b];
}

const inRecord = (page: Page, id: string): Locator => page.locator(`[data-record-id="${id}"]`);

function stored(page: Page, id: string): Promise<Record<string, unknown> | undefined> {
  return page.evaluate((i) => JSON.parse(JSON.stringify((window as unknown as TestWindow).__pavletTest.board.objectsById.get(i))), id);
}

test('two people vote on one poll at the same moment: both votes count on both screens', async ({ browser }) => {
  const [a, b] = await twoPagesWith(browser, 'Poll together', { id: 'poll1', type: 'poll', x: 100, y: 100, heading: 'Drinks', options: ['Tea', 'Coffee'] });
  await inRecord(a, 'poll1').getByRole('button', { name: 'Tea', exact: true }).click();
  await inRecord(b, 'poll1').getByRole('button', { name: 'Coffee', exact: true }).click();
  await Promise.all([a, b].map((page) => inRecord(page, 'poll1').getByRole('button', { name: 'Vote', exact: true }).click()));

  for (const page of [a, b]) {
    await expect(inRecord(page, 'poll1').locator('[data-poll-view]')).toHaveAttribute('data-poll-view', 'results', kDeadline);
    await expect(inRecord(page, 'poll1')).toContainText('2 total votes', kDeadline);
    await expect(inRecord(page, 'poll1').locator('[data-poll-result="0"]')).toContainText('1 (50%)');
    await expect(inRecord(page, 'poll1').locator('[data-poll-result="1"]')).toContainText('1 (50%)');
  }
  // each vote is the voter's own entry
  await expect
    .poll(async () => Object.keys(((await stored(b, 'poll1'))?.votes ?? {}) as object).sort(), kDeadline)
    .toEqual([ada.userId, bea.userId]);
  for (const page of [a, b]) await page.context().close();
});

test('two people tick two items of one list at the same moment: both ticks hold, each with its name', async ({ browser }) => {
  const item = (text: string, createdAt: number) => ({ text, done: false, createdAt });
  const [a, b] = await twoPagesWith(browser, 'List together', {
    id: 'todo1',
    type: 'todo',
    x: 100,
    y: 100,
    items: { i1: item('Banner', 1), i2: item('Leaflets', 2), i3: item('Tea urn', 3) },
  });
  const tick = (page: Page, text: string) => inRecord(page, 'todo1').locator(`[data-todo-item="${text}"] input[type="checkbox"]`);
  await Promise.all([tick(a, 'Banner').check(), tick(b, 'Leaflets').check()]);

  for (const page of [a, b]) {
    await expect(inRecord(page, 'todo1').locator('[data-todo-item="Banner"]')).toHaveAttribute('data-done', 'true', kDeadline);
    await expect(inRecord(page, 'todo1').locator('[data-todo-item="Leaflets"]')).toHaveAttribute('data-done', 'true', kDeadline);
    await expect(inRecord(page, 'todo1').locator('[data-todo-item="Tea urn"]')).toHaveAttribute('data-done', 'false');
    await expect(inRecord(page, 'todo1').locator('[data-todo-item="Banner"] [data-checked-by]')).toHaveText('Ada');
    await expect(inRecord(page, 'todo1').locator('[data-todo-item="Leaflets"] [data-checked-by]')).toHaveText('Bea');
  }
  for (const page of [a, b]) await page.context().close();
});

test("two names written for a sheet's last place: the earlier is seated, the other in reserve, alike on both screens", async ({ browser }) => {
  const [a, b] = await twoPagesWith(browser, 'Sheet together', {
    id: 'sheet1',
    type: 'signup',
    x: 100,
    y: 100,
    heading: 'Fair',
    slots: { s1: { label: 'Tea tent', when: '', places: 2, createdAt: 1 } },
    claims: { c0: { slotId: 's1', name: 'Cy', at: 1, by: '' } },
  });
  // both open the last place's field, with their own names in it, then both press Enter at once
  for (const page of [a, b]) {
    await inRecord(page, 'sheet1').getByRole('button', { name: 'sign here' }).click();
    await expect(inRecord(page, 'sheet1').locator('[data-signer]')).toBeFocused(kDeadline);
  }
  await expect(inRecord(a, 'sheet1').locator('[data-signer]')).toHaveValue('Ada');
  await expect(inRecord(b, 'sheet1').locator('[data-signer]')).toHaveValue('Bea');
  await Promise.all([a, b].map((page) => inRecord(page, 'sheet1').locator('[data-signer]').press('Enter')));

  const names = (page: Page, which: 'seated' | 'reserve') => inRecord(page, 'sheet1').locator(`[data-${which}] .signup-object__name`);
  for (const page of [a, b]) await expect(names(page, 'reserve')).toHaveCount(1, kDeadline);
  // the claim written first (by its "at", then its id) holds the place
  const claims = Object.values(((await stored(a, 'sheet1'))?.claims ?? {}) as Record<string, { id: string; name: string; at: number }>)
    .filter((c) => c.id !== 'c0')
    .sort((x, y) => x.at - y.at || (x.id < y.id ? -1 : 1));
  expect(claims.map((c) => c.name).sort()).toEqual(['Ada', 'Bea']);
  for (const page of [a, b]) {
    await expect(names(page, 'seated')).toHaveText(['Cy', claims[0]!.name]);
    await expect(names(page, 'reserve')).toHaveText([claims[1]!.name]);
    await expect(inRecord(page, 'sheet1')).toContainText('2 of 2 places taken');
  }
  for (const page of [a, b]) await page.context().close();
});
