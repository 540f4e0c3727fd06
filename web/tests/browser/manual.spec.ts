// The field manual in a browser and in the desktop window, served by the real host.
import { expect, test, type Page } from '@playwright/test';
import { installFakeDesktop, recordedCalls, type FakeAnswer } from './support/fakeDesktop';
import { kDeadline, useHost } from './support/host';

const host = useHost();
const kPdf = 'Pavlet-Field-Manual-1.6.5.pdf';

async function openChapter(page: Page, slug: string): Promise<void> {
  await page.goto(host().url(`/manual/${slug}`));
  await expect(page.locator(`article.manual-chapter[data-slug="${slug}"]`)).toBeVisible(kDeadline);
}

const footer = (page: Page) => page.locator('.manual-sheet__footer');

test('a part shows its running head, folio, neighbours and section list', async ({ page }) => {
  await openChapter(page, 'the-board');
  await expect(page).toHaveTitle('PV-FM-16 The Board');
  const head = page.locator('.manual-head');
  await expect(head.locator('.manual-head__section')).toHaveText('§ 2 The Board');
  await expect(head.locator('.manual-head__folio')).toHaveText('13');
  await expect(head.getByRole('img', { name: 'Pavlet seal' })).toBeVisible();
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('§ 2 The Board');
  await expect(footer(page).getByRole('link')).toHaveText(['CONTENTS', '< § 1 The Cabinet', '§ 3 Records >']);
  await expect(page.locator('nav.manual-sections li')).toHaveCount(7);
  await expect(page.locator('nav.manual-sections li').first()).toHaveText('2.1 The surface');
});

for (const [slug, sections, listed] of [
  ['the-installation', 4, false],
  ['dates-and-events', 6, true],
] as const) {
  test(`"${slug}" with ${sections} sections ${listed ? 'lists' : 'does not list'} them`, async ({ page }) => {
    await openChapter(page, slug);
    await expect(page.locator('.manual-chapter h2:not(#footnote-label)')).toHaveCount(sections);
    await expect(page.locator('nav.manual-sections')).toHaveCount(listed ? 1 : 0);
  });
}

test('the first chapter has no previous link and the last no next one', async ({ page }) => {
  await openChapter(page, 'about-this-manual');
  await expect(footer(page).getByRole('link')).toHaveText(['CONTENTS', 'Notation >']);
  // the left arrow on the first chapter goes nowhere: the right one still turns the page
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowRight');
  await expect(page).toHaveURL(host().url('/manual/notation'));
  await openChapter(page, 'colophon');
  await expect(footer(page).getByRole('link')).toHaveText(['CONTENTS', '< Record of Revisions']);
});

test('a figure reference scrolls to the figure and replaces the fragment without a history entry', async ({ page }) => {
  await openChapter(page, 'the-installation');
  await openChapter(page, 'the-board');
  const before = await page.evaluate(() => history.length);
  const figure = page.locator('#fig-2-1');
  const top = () => figure.evaluate((el) => Math.round(el.getBoundingClientRect().top));
  expect(await top()).toBeGreaterThan(200);
  await page.getByRole('link', { name: 'Figure 2-1' }).first().click();
  // (the host answers a chapter's directory at its address with a trailing "/")
  await expect(page).toHaveURL(/\/manual\/the-board\/?#fig-2-1$/);
  // scrolled to the top of the view
  await expect.poll(top).toBeLessThan(10);
  expect(await page.evaluate(() => history.length)).toBe(before);
  // the fragment replaced the entry: back leaves the chapter
  await page.goBack();
  await expect(page).toHaveURL(/\/manual\/the-installation\/?$/);
});

test('a glossary reference opens the glossary at its term, and the term leads back', async ({ page }) => {
  await openChapter(page, 'the-board');
  const requests: string[] = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.locator('a.manual-glossref', { hasText: 'board' }).first().click();
  await expect(page).toHaveURL(host().url('/manual/glossary#term-board'));
  await expect(page.locator('#term-board')).toBeInViewport();
  // the client went there itself: no document was loaded
  expect(requests.filter((u) => u.includes('/manual/glossary'))).toEqual([]);
  await page.locator('#term-board').locator('xpath=..').getByRole('link', { name: '13' }).click();
  await expect(page).toHaveURL(host().url('/manual/the-board#gloss-board-the-board'));
  await expect(page.locator('#gloss-board-the-board')).toBeInViewport();
});

test('a chapter opened at a fragment shows that element at the top', async ({ page }) => {
  await page.goto(host().url('/manual/the-board#sec-2-6'));
  await expect(page.locator('#sec-2-6')).toBeInViewport(kDeadline);
  const top = await page.locator('#sec-2-6').evaluate((el) => el.getBoundingClientRect().top);
  expect(top).toBeLessThan(60);
});

test('the keys turn pages, Escape goes to the contents, but not while typing', async ({ page }) => {
  await openChapter(page, 'the-board');
  await page.keyboard.press('ArrowRight');
  await expect(page).toHaveURL(host().url('/manual/records'));
  await page.keyboard.press('ArrowLeft');
  await expect(page).toHaveURL(host().url('/manual/the-board'));
  // a field of the page's own keeps its keys
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'typing-here';
    document.querySelector('.manual-sheet')!.prepend(input);
  });
  await page.locator('#typing-here').focus();
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Alt+ArrowLeft');
  await expect(page).toHaveURL(host().url('/manual/the-board'));
  await page.locator('#typing-here').blur();
  await page.keyboard.press('Escape');
  await expect(page).toHaveURL(host().url('/manual'));
  await expect(page).toHaveTitle('PV-FM-16 TABLE OF CONTENTS');
});

test('the contents list every chapter by group, and return to the cabinet by the form number', async ({ page }) => {
  await page.goto(host().url('/manual'));
  const contents = page.getByRole('navigation', { name: 'TABLE OF CONTENTS' });
  await expect(contents.getByRole('heading', { level: 3 })).toHaveText(['FRONT MATTER', 'CONTENTS', 'BACK MATTER'], kDeadline);
  await expect(contents.locator('li')).toHaveCount(17);
  await expect(contents.locator('li[data-slug="the-board"] a')).toContainText('§ 2');
  await expect(contents.locator('li[data-slug="the-board"] .manual-contents__folio')).toHaveText('13');
  await expect(page.locator('.manual-masthead')).toContainText('EDITION 1.6.5 · ISSUED 2026-10');
  const back = footer(page).getByRole('link');
  await expect(back).toHaveText('PV-FM-16');
  await back.click();
  await expect(page).toHaveURL(host().url('/folders'));
});

test('an address under "/manual/" that names no chapter is the 404 page', async ({ page }) => {
  const reply = await page.goto(host().url('/manual/no-such-chapter'));
  expect(reply?.status()).toBe(404);
  await expect(page.getByRole('heading', { name: "This page isn't on the board" })).toBeVisible(kDeadline);
});

for (const path of ['/manual', '/manual/the-board']) {
  test(`the print-copy note on ${path} downloads the print file`, async ({ page }) => {
    await page.goto(host().url(path));
    const note = page.getByRole('link', { name: 'print copy' });
    await expect(note).toHaveAttribute('title', 'Save the manual as a PDF', kDeadline);
    const [download] = await Promise.all([page.waitForEvent('download'), note.click()]);
    expect(download.suggestedFilename()).toBe(kPdf);
    const bytes = await (await page.request.get(host().url(`/manual/${kPdf}`))).body();
    expect(bytes.subarray(0, 5).toString('ascii')).toBe('%PDF-');
  });
}

test('the print copy has the cover, the contents without folios, then every chapter', async ({ page }) => {
  await page.goto(host().url('/manual/print'));
  await expect(page).toHaveTitle('PV-FM-16 Print copy', kDeadline);
  await expect(page.locator('.manual-print__cover')).toContainText('KEEP WITH THE INSTALLATION');
  await expect(page.locator('.manual-print__contents .manual-contents__folio')).toHaveCount(0);
  await expect(page.locator('.manual-print__contents nav a')).toHaveCount(0);
  const slugs = await page.locator('.manual-print__page').evaluateAll((els) => els.map((e) => e.getAttribute('data-slug')));
  expect(slugs).toHaveLength(17);
  expect(slugs[0]).toBe('about-this-manual');
  expect(slugs.at(-1)).toBe('colophon');
});

test.describe('in the desktop window', () => {
  async function clickNote(page: Page, answers: Record<string, FakeAnswer | FakeAnswer[]>): Promise<void> {
    await installFakeDesktop(page, { openId: 'officeaaaa', officeChanges: 'answer', answers });
    await page.goto(host().url('/manual'));
    await page.getByRole('link', { name: 'print copy' }).click();
  }
  const commands = async (page: Page, name: string) => (await recordedCalls(page)).filter((c) => c.command === name);

  test('a cancelled save dialog calls nothing', async ({ page }) => {
    await clickNote(page, { 'plugin:dialog|save': { value: null } });
    await expect.poll(async () => (await commands(page, 'plugin:dialog|save')).length).toBe(1);
    const [dialog] = await commands(page, 'plugin:dialog|save');
    expect(dialog!.args).toMatchObject({ title: 'Save the field manual', defaultPath: kPdf, filters: [{ name: 'PDF', extensions: ['pdf'] }] });
    expect(await commands(page, 'save_manual_pdf')).toEqual([]);
    await expect(page.getByRole('alert')).toHaveCount(0);
  });

  test('a chosen path is saved once, silently', async ({ page }) => {
    const downloads: string[] = [];
    page.on('download', (d) => downloads.push(d.suggestedFilename()));
    await clickNote(page, { 'plugin:dialog|save': { value: '/home/ada/manual.pdf' }, save_manual_pdf: { value: null } });
    await expect.poll(async () => (await commands(page, 'save_manual_pdf')).length).toBe(1);
    expect((await commands(page, 'save_manual_pdf'))[0]!.args).toEqual({ fileName: kPdf, destination: '/home/ada/manual.pdf' });
    await expect(page.getByRole('alert')).toHaveCount(0);
    expect(downloads).toEqual([]);
  });

  test('a failed save says so on the note until the next click', async ({ page }) => {
    await clickNote(page, {
      'plugin:dialog|save': { value: '/readonly/manual.pdf' },
      save_manual_pdf: [{ fail: 'Cannot write /readonly/manual.pdf: Permission denied' }, { value: null }],
    });
    await expect(page.getByRole('alert')).toHaveText('Not saved: Cannot write /readonly/manual.pdf: Permission denied');
    await expect(page.getByRole('link', { name: 'print copy' })).toBeVisible();
    // the next click starts afresh; this time the save goes through and the note is clean again
    await page.getByRole('link', { name: 'print copy' }).click();
    await expect.poll(async () => (await commands(page, 'save_manual_pdf')).length).toBe(2);
    await expect(page.getByRole('alert')).toHaveCount(0);
  });
});
