// Case files through the store "folders" of two pages at once: what one page creates, renames,
// archives and deletes is what the host's list answers and what the other page's store reads
// once it refreshes; two pages creating at the same moment both get their case files. Runs the
// e2e build, whose test handle reaches the store.
import { expect, test, type Browser, type Page } from '@playwright/test';
import { ada, bea, e2eWebRoot, kDeadline, pageAs, useHost, type Participant } from './support/host';

const host = useHost({ webRoot: e2eWebRoot });

interface Folder {
  id: string;
  name: string;
  color: string;
  archived: boolean;
}
interface FoldersStore {
  folders: Folder[];
  status: string;
  refresh(): Promise<void>;
  createFolder(name: string, color: string): Promise<Folder>;
  updateFolder(id: string, changes: Partial<Folder>): Promise<Folder>;
  deleteFolder(id: string): Promise<void>;
}
type TestWindow = Window & { __pavletTest: { folders: FoldersStore } };

async function cabinet(browser: Browser, who: Participant): Promise<Page> {
  const page = await pageAs(browser, host().office.officeId, who);
  await page.goto(host().url('/folders'));
  await page.waitForFunction(() => !!(window as unknown as TestWindow).__pavletTest?.folders, null, kDeadline);
  return page;
}

/** The store's case files after a refresh: name, archived, newest first. */
async function listed(page: Page): Promise<[string, boolean][]> {
  return page.evaluate(async () => {
    const { folders } = (window as unknown as TestWindow).__pavletTest;
    await folders.refresh();
    return folders.folders.map((f) => [f.name, f.archived] as [string, boolean]);
  });
}

/** What GET "/api/folders" answers, by name. */
async function onHost(page: Page): Promise<Record<string, boolean>> {
  const reply = await page.request.get(host().url('/api/folders'));
  expect(reply.ok()).toBe(true);
  const body = (await reply.json()) as Folder[] | { folders: Folder[] };
  const list = Array.isArray(body) ? body : body.folders;
  return Object.fromEntries(list.filter((f) => f.name.startsWith('Case ')).map((f) => [f.name, f.archived === true]));
}

test('case files created, renamed, archived and deleted through one page\'s store are the host\'s, and the other page reads them', async ({ browser }) => {
  const [a, b] = await Promise.all([cabinet(browser, ada), cabinet(browser, bea)]);
  // both pages create at once
  const [fromA, fromB] = await Promise.all([
    a.evaluate(() => (window as unknown as TestWindow).__pavletTest.folders.createFolder('Case Harbour', '#c5d4be')),
    b.evaluate(() => (window as unknown as TestWindow).__pavletTest.folders.createFolder('Case Docks', '#dcc4c4')),
  ]);
  expect(fromA.id).not.toBe(fromB.id);
  expect(await onHost(a)).toEqual({ 'Case Harbour': false, 'Case Docks': false });
  for (const page of [a, b]) {
    await expect.poll(async () => (await listed(page)).filter(([n]) => n.startsWith('Case ')).map(([n]) => n).sort(), kDeadline).toEqual(['Case Docks', 'Case Harbour']);
  }

  await a.evaluate((id) => (window as unknown as TestWindow).__pavletTest.folders.updateFolder(id, { name: 'Case Quay' }), fromA.id);
  await b.evaluate((id) => (window as unknown as TestWindow).__pavletTest.folders.updateFolder(id, { archived: true }), fromB.id);
  expect(await onHost(a)).toEqual({ 'Case Quay': false, 'Case Docks': true });
  for (const page of [a, b]) {
    await expect
      .poll(async () => Object.fromEntries((await listed(page)).filter(([n]) => n.startsWith('Case '))), kDeadline)
      .toEqual({ 'Case Quay': false, 'Case Docks': true });
  }

  await b.evaluate((id) => (window as unknown as TestWindow).__pavletTest.folders.deleteFolder(id), fromA.id);
  expect(await onHost(b)).toEqual({ 'Case Docks': true });
  await expect.poll(async () => (await listed(a)).filter(([n]) => n.startsWith('Case ')), kDeadline).toEqual([['Case Docks', true]]);
  // the cabinet page draws the store's list
  await expect(a.getByText('Case Docks')).toBeVisible(kDeadline);
  await expect(a.getByText('Case Quay')).toHaveCount(0);
  // the page that deleted it no longer lists it without a refresh
  expect(await b.evaluate(() => (window as unknown as TestWindow).__pavletTest.folders.folders.map((f) => f.name))).not.toContain('Case Quay');
  await Promise.all([a.context().close(), b.context().close()]);
});
