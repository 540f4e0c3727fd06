// The index of people at "/cards" between two browsers through the real host: a card made,
// edited with a contact line and a photograph, and deleted by one page shows on the other; two
// editors of one card each keep what the other saved (a role changed on one page while a name is
// saved on the other); with the host stopped the page says the index cannot be reached.
import { expect, test, type Browser, type Locator, type Page } from '@playwright/test';
import { fileURLToPath } from 'node:url';
import { ada, bea, e2eWebRoot, kDeadline, pageAs, useHost, type Participant } from './support/host';

const host = useHost({ webRoot: e2eWebRoot });
const kPhotograph = fileURLToPath(new URL('../../public/apple-touch-icon.png', import.meta.url));

async function openCards(browser: Browser, who: Participant): Promise<Page> {
  const page = await pageAs(browser, host().office.officeId, who, { viewport: { width: 1280, height: 900 } });
  await page.goto(host().url('/cards'));
  await expect(page.locator('.index-status')).toHaveAttribute('data-status', 'synced', kDeadline);
  return page;
}

const deskCard = (page: Page, name: string): Locator => page.locator(`[data-desk] .index-card[data-card-name="${name}"]`);
const editor = (page: Page): Locator => page.locator('[data-card-editor]');
const save = (page: Page) => page.getByRole('button', { name: 'Save', exact: true }).click();

async function newCard(page: Page, name: string): Promise<void> {
  await page.getByLabel('Name a card').fill(name);
  await page.getByLabel('Name a card').press('Enter');
  await expect(editor(page)).toBeVisible(kDeadline);
}

test('a card made, edited with a line and a photograph, and deleted on one page shows so on the other', async ({ browser }) => {
  const a = await openCards(browser, ada);
  const b = await openCards(browser, bea);

  await newCard(a, 'Rosa Vidal');
  await editor(a).locator('[data-card-input="role"]').fill('Steward, Local 12');
  await save(a);
  for (const page of [a, b]) await expect(deskCard(page, 'Rosa Vidal').locator('[data-card-field="role"]')).toHaveText('Steward, Local 12', kDeadline);
  await expect(b.locator('[data-desk-status]')).toHaveText('1 card', kDeadline);

  // edited: a contact line and a photograph stored in the index's media
  await deskCard(a, 'Rosa Vidal').getByRole('button', { name: 'Edit' }).click();
  await editor(a).getByRole('button', { name: 'Add line' }).click();
  await editor(a).locator('[data-line-value]').fill('555 0142');
  const chooser = a.waitForEvent('filechooser');
  await editor(a).locator('[data-photo-button]').click();
  await (await chooser).setFiles(kPhotograph);
  await expect(editor(a).locator('[data-photo-button]')).toHaveText('Replace the photograph', kDeadline);
  await save(a);
  for (const page of [a, b]) {
    const card = deskCard(page, 'Rosa Vidal');
    await expect(card.locator('.index-card__value')).toHaveText(['555 0142'], kDeadline);
    const photo = card.locator('.index-card__photo img');
    await expect(photo).toBeVisible(kDeadline);
    await expect.poll(() => photo.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth), kDeadline).toBe(180);
  }

  // the search finds it by part of its role, and hides it for a text it does not hold
  await b.getByLabel('Find a card').fill('zzz');
  await expect(deskCard(b, 'Rosa Vidal')).toBeHidden();
  await expect(b.locator('[data-desk-note]')).toHaveText('No card matches "zzz".');
  await expect(b.locator('[data-desk-status]')).toHaveText('0 of 1');
  await b.getByLabel('Find a card').fill('ste');
  await expect(deskCard(b, 'Rosa Vidal')).toBeVisible();
  await b.getByLabel('Find a card').fill('');

  await deskCard(b, 'Rosa Vidal').getByRole('button', { name: 'Delete' }).click();
  await expect(b.locator('[data-delete-text]')).toContainText('Rosa Vidal leaves the index.');
  await b.locator('button.btn--primary', { hasText: 'Delete' }).click();
  for (const page of [a, b]) {
    await expect(deskCard(page, 'Rosa Vidal')).toHaveCount(0, kDeadline);
    await expect(page.locator('[data-desk-note]')).toHaveText('No cards yet. Type a name above and press [ENTER].', kDeadline);
  }
  for (const page of [a, b]) await page.context().close();
});

test('one page changes the role while the other saves a new name: both changes stay, on both screens', async ({ browser }) => {
  const a = await openCards(browser, ada);
  const b = await openCards(browser, bea);
  await newCard(a, 'Ines Okafor');
  await editor(a).locator('[data-card-input="role"]').fill('Treasurer');
  await save(a);
  await expect(deskCard(b, 'Ines Okafor')).toBeVisible(kDeadline);

  // both editors open on the card as it stands
  await deskCard(a, 'Ines Okafor').getByRole('button', { name: 'Edit' }).click();
  await deskCard(b, 'Ines Okafor').getByRole('button', { name: 'Edit' }).click();
  await editor(a).locator('[data-card-input="role"]').fill('Chair');
  await editor(b).locator('[data-card-input="name"]').fill('Ines Okafor-Berg');
  await save(a);
  await expect(deskCard(b, 'Ines Okafor').locator('[data-card-field="role"]')).toHaveText('Chair', kDeadline);
  // B's editor still holds the role it opened with; its save writes only the name it changed
  await expect(editor(b).locator('[data-card-input="role"]')).toHaveValue('Treasurer');
  await save(b);

  for (const page of [a, b]) {
    const card = deskCard(page, 'Ines Okafor-Berg');
    await expect(card.locator('[data-card-field="role"]')).toHaveText('Chair', kDeadline);
    await expect(deskCard(page, 'Ines Okafor')).toHaveCount(0);
  }
  for (const page of [a, b]) await page.context().close();
});

// Stops the host: the last test of this file.
test('with the host stopped, the page says that the index cannot be reached and writes nothing', async ({ browser }) => {
  const a = await openCards(browser, ada);
  // every change of the chip is written down with whether the desk's note stood beside it
  await a.evaluate(() => {
    const chip = document.querySelector('.index-status')!;
    const seen: { status: string | null; note: boolean }[] = [];
    (window as unknown as { chipChanges: typeof seen }).chipChanges = seen;
    new MutationObserver(() => seen.push({ status: chip.getAttribute('data-status'), note: document.querySelector('[data-desk-note]') !== null })).observe(
      chip,
      { attributes: true, attributeFilter: ['data-status'] },
    );
  });
  await host().stop();
  await expect(a.locator('[data-desk-note]')).toHaveText('The index is on the host. This device cannot reach it.', kDeadline);
  // the connection keeps trying: between tries its chip says so, and the note stays through a try
  await expect(a.locator('.index-status')).toHaveAttribute('data-status', /^(offline|connecting)$/);
  type Change = { status: string | null; note: boolean };
  // the chip's changes from the first "offline" on
  const sinceLoss = async () => {
    const all = await a.evaluate(() => (window as unknown as { chipChanges: Change[] }).chipChanges);
    const lost = all.findIndex((c) => c.status === 'offline');
    return lost < 0 ? [] : all.slice(lost);
  };
  await expect.poll(async () => (await sinceLoss()).some((c) => c.status === 'connecting'), kDeadline).toBe(true);
  expect((await sinceLoss()).filter((c) => !c.note)).toEqual([]);
  await expect(a.getByLabel('Name a card')).toBeDisabled();
  await a.context().close();
});
