// Board rooms between two browsers through the real host: edits converge, a page cut off keeps
// its edits and trades them on reconnect, presence comes and goes, other offices are refused,
// and the name dialog adds a card. Runs the e2e build, whose test handle reaches the document.
import { expect, test, type Browser, type Page } from '@playwright/test';
import type { IndexCard } from '../../src/stores/cardIndex';
import type { CrdtSessionStore } from '../../src/stores/crdtSession';
import { ada, bea, e2eWebRoot, kDeadline, newCaseFile, pageAs, useHost, type Participant } from './support/host';
import { SocketControl } from './support/sockets';

const host = useHost({ webRoot: e2eWebRoot });

interface TestWindow {
  __pavletTest: { session: CrdtSessionStore; index: { orderedCards: IndexCard[] } };
}

/** A page of its own browser context on the board, as `who` (stored as this office's identity). */
async function openBoard(browser: Browser, caseFile: string, who: Participant): Promise<{ page: Page; sockets: SocketControl }> {
  const page = await pageAs(browser, host().office.officeId, who);
  const sockets = await SocketControl.install(page);
  await page.goto(host().url(`/board/${caseFile}`));
  await waitSynced(page);
  return { page, sockets };
}

async function waitSynced(page: Page): Promise<void> {
  await page.waitForFunction(() => (window as unknown as TestWindow).__pavletTest?.session.network.synced === true, null, kDeadline);
}

function setObject(page: Page, key: string, value: string): Promise<void> {
  return page.evaluate(
    ([k, v]) => (window as unknown as TestWindow).__pavletTest.session.doc!.getMap('objects').set(k, v),
    [key, value] as const,
  );
}

/** Appends to the note's first text (made when the note is empty). */
function typeInNote(page: Page, text: string): Promise<void> {
  return page.evaluate((t) => {
    const doc = (window as unknown as TestWindow).__pavletTest.session.doc!;
    doc.transact(() => {
      const note = doc.getXmlFragment('note:n1');
      const first = note.get(0) ?? note.insertText(0);
      if (!('insert' in first) || typeof first.insert !== 'function') throw new Error('the note holds no text');
      const chars = first.toString().length;
      (first as unknown as { insert(i: number, s: string): void }).insert(chars, t);
    });
  }, text);
}

function snapshot(page: Page): Promise<{ objects: unknown; note: string }> {
  return page.evaluate(() => {
    const doc = (window as unknown as TestWindow).__pavletTest.session.doc!;
    // the case-file card the board puts on every opening is not part of these edits
    const objects = Object.fromEntries(Object.entries(doc.getMap('objects').toJSON()).filter(([k]) => !k.startsWith('folder-')));
    return { objects, note: doc.getXmlFragment('note:n1').toString() };
  });
}


test('edits on two pages converge, and a page cut off keeps its edits and trades them when it is back', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Convergence');
  const a = await openBoard(browser, caseFile, ada);
  const b = await openBoard(browser, caseFile, bea);

  await setObject(a.page, 'shared', 'from A');
  await typeInNote(a.page, 'base ');
  await expect.poll(() => snapshot(b.page), kDeadline).toEqual({ objects: { shared: 'from A' }, note: 'base ' });

  const socketsBeforeCut = a.sockets.sockets;
  a.sockets.cut();
  await a.page.waitForFunction(() => !(window as unknown as TestWindow).__pavletTest.session.network.synced, null, kDeadline);
  await setObject(a.page, 'a-offline', 'typed while cut off');
  await typeInNote(a.page, 'AAA ');
  await setObject(b.page, 'b-online', 'typed meanwhile');
  await typeInNote(b.page, 'BBB ');
  expect(await a.page.evaluate(() => (window as unknown as TestWindow).__pavletTest.session.unsyncedChanges)).toBe(true);
  // reconnects are refused for a while: until the page has waited its longest back-off twice
  // (after n refused attempts it waits min(2^n x 100, 2500) ms, the longest from the fifth on)
  await expect.poll(() => a.sockets.sockets, kDeadline).toBeGreaterThan(3);
  await expect.poll(() => a.sockets.sockets - socketsBeforeCut, kDeadline).toBeGreaterThanOrEqual(6);

  a.sockets.heal();
  await waitSynced(a.page);
  const objects = { shared: 'from A', 'a-offline': 'typed while cut off', 'b-online': 'typed meanwhile' };
  await expect.poll(async () => (await snapshot(a.page)).objects, kDeadline).toEqual(objects);
  await expect.poll(async () => (await snapshot(b.page)).objects, kDeadline).toEqual(objects);
  await expect.poll(async () => (await snapshot(a.page)).note, kDeadline).toEqual((await snapshot(b.page)).note);
  const note = (await snapshot(a.page)).note;
  expect(note).toContain('AAA');
  expect(note).toContain('BBB');
  expect(await a.page.evaluate(() => (window as unknown as TestWindow).__pavletTest.session.unsyncedChanges)).toBe(false);
  await a.page.context().close();
  await b.page.context().close();
});

test('presence shows a peer by name and colour, clears when it leaves, returns after a dropped socket, and expires when it stalls', async ({
  browser,
}) => {
  const caseFile = await newCaseFile(browser, host(), 'Presence');
  const a = await openBoard(browser, caseFile, ada);
  const people = a.page.locator('[data-participants] li');

  // B comes, and its name shows as text with its colour
  let b = await openBoard(browser, caseFile, bea);
  await expect(people).toHaveText(['Bea'], kDeadline);
  await expect(people.locator('.board-room__dot')).toHaveCSS('background-color', 'rgb(255, 0, 0)');
  await expect(b.page.locator('[data-participants] li')).toHaveText(['Ada'], kDeadline);

  // B leaves: its state goes with its connection
  await b.page.context().close();
  await expect(people).toHaveCount(0, kDeadline);

  // B's socket drops and comes back: B shows again long before a renewal would bring it back
  b = await openBoard(browser, caseFile, bea);
  await expect(people).toHaveText(['Bea'], kDeadline);
  const before = b.sockets.sockets;
  b.sockets.drop();
  await expect.poll(() => b.sockets.sockets, kDeadline).toBeGreaterThan(before);
  await waitSynced(b.page);
  await expect(people).toHaveText(['Bea'], { timeout: 10_000 });

  // B's socket stalls: nothing from it reaches A any more, and its state expires there
  b.sockets.stall();
  await expect(people).toHaveCount(0, { timeout: 60_000 });
  await b.page.context().close();
  await a.page.context().close();
});

test('the host refuses rooms of another office and rooms without an office', async ({ page }) => {
  await page.goto(host().url('/manual'));
  const wsPort = host().office.wsPort;
  for (const room of ['office:someoneelse/board:abc', 'board:abc', 'index']) {
    const closed = await page.evaluate(
      (url) =>
        new Promise<{ code: number; reason: string }>((done) => {
          const socket = new WebSocket(url);
          socket.onclose = (e) => done({ code: e.code, reason: e.reason });
        }),
      `ws://127.0.0.1:${wsPort}/${room}`,
    );
    expect(closed, room).toEqual({ code: 4401, reason: 'office-closed' });
  }
});

test('the name dialog adds the person to the index and links the card', async ({ page }) => {
  // on a page that does not hold the index itself (the index's own page does)
  await page.goto(host().url('/folders'));
  const chip = page.locator('[data-name-chip]');
  await expect(chip).toHaveText('Set your name', kDeadline);
  await chip.click();
  const dialog = page.getByRole('dialog', { name: 'Your name' });
  await dialog.getByLabel('Your name').fill('Quinn');
  await dialog.getByRole('button', { name: 'Add me to the index' }).click();
  await expect(dialog.getByRole('button', { name: 'Quinn' })).toHaveAttribute('aria-pressed', 'true', kDeadline);
  await dialog.getByRole('button', { name: 'Save' }).click();
  await expect(chip).toHaveText('Quinn');
  const identity = await page.evaluate(() => (window as unknown as TestWindow).__pavletTest.session.identity);
  const cards = await page.evaluate(() => (window as unknown as TestWindow).__pavletTest.index.orderedCards);
  expect(cards).toEqual([]);
  expect(identity).toMatchObject({ userName: 'Quinn' });
  expect(identity!.contactId).toMatch(/^[0-9a-f-]{36}$/);
  // the card is in the host's index: another device lists it, and its own name in other letter
  // case links that card instead of offering a new one
  const other = await page.context().browser()!.newPage();
  await other.goto(host().url('/cards'));
  await other.locator('[data-name-chip]').click();
  const second = other.getByRole('dialog', { name: 'Your name' });
  await expect(second.locator('[data-contact-pick-list] button')).toHaveText(['Quinn'], kDeadline);
  await second.getByLabel('Your name').fill('  quinn ');
  await expect(second.getByRole('button', { name: 'Add me to the index' })).toHaveCount(0);
  await second.getByRole('button', { name: 'Save' }).click();
  await expect(other.locator('[data-name-chip]')).toHaveText('quinn');
  const linked = await other.evaluate(() => (window as unknown as TestWindow).__pavletTest.session.identity);
  expect(linked!.contactId).toBe(identity!.contactId);
  await other.context().close();
});
