// The shared dialog's focus and key rules in a real browser. The dialog needs no host: its page
// is served by the build tool's development server from the client's own sources.
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test, type Page } from '@playwright/test';
import type { ViteDevServer } from 'vite';

const webDir = resolve(fileURLToPath(import.meta.url), '../../..');
let server: ViteDevServer;
let origin = '';

test.beforeAll(async () => {
  test.setTimeout(120_000);
  const { createServer } = await import('vite');
  server = await createServer({
    configFile: resolve(webDir, 'vite.config.ts'),
    root: webDir,
    logLevel: 'error',
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false },
  });
  await server.listen();
  const address = server.httpServer?.address();
  if (!address || typeof address !== 'object') throw new Error('the development server has no port');
  origin = `http://127.0.0.1:${address.port}`;
});

test.afterAll(async () => {
  await server?.close();
});

async function openDialog(page: Page, which: string) {
  await page.goto(`${origin}/tests/browser/fixtures/dialogs.html`);
  const opener = page.getByRole('button', { name: `Open ${which}` });
  await opener.click();
  return opener;
}

test('Tab wraps from the last focusable to the first and back, skipping disabled ones', async ({ page }) => {
  const opener = await openDialog(page, 'fields');
  const dialog = page.getByRole('dialog', { name: 'With fields' });
  // the first text field takes the focus when the dialog opens
  await expect(dialog.getByLabel('Name')).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(dialog.getByRole('button', { name: 'Done' })).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(dialog.getByRole('button', { name: 'Before' })).toBeFocused();
  await page.keyboard.press('Shift+Tab');
  await expect(dialog.getByRole('button', { name: 'Done' })).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
  await expect(page.locator('#dismissals')).toHaveText('1');
  await expect(page.locator('#escapes')).toHaveText('0');
  await expect(opener).toBeFocused();
});

test('a dialog with nothing to focus holds the focus on its panel, and Tab does nothing', async ({ page }) => {
  await openDialog(page, 'empty');
  const dialog = page.getByRole('dialog', { name: 'Nothing to focus' });
  await expect(dialog).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(dialog).toBeFocused();
  await page.keyboard.press('Shift+Tab');
  await expect(dialog).toBeFocused();
  // a press on the scrim outside the panel dismisses it
  await page.mouse.click(5, 5);
  await expect(dialog).toHaveCount(0);
  await expect(page.locator('#dismissals')).toHaveText('1');
});

test('a dialog that cannot be dismissed ignores Escape and presses on the scrim', async ({ page }) => {
  await openDialog(page, 'fixed');
  const dialog = page.getByRole('dialog', { name: 'Cannot be dismissed' });
  await expect(dialog).toBeVisible();
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  await expect(dialog).toBeVisible();
  await expect(page.locator('#dismissals')).toHaveText('0');
  // the Escape still does not reach the page behind
  await expect(page.locator('#escapes')).toHaveText('0');
  await dialog.getByRole('button', { name: 'Finish' }).click();
  await expect(dialog).toHaveCount(0);
});
