// Opening a board in a page of its own browser context, as one participant of the office.
import { expect, type Browser, type BrowserContextOptions, type Page } from '@playwright/test';
import { kDeadline, pageAs, type Participant, type RunningHost } from './host';

/** A page of its own context on the board `caseFile`, as `who`, once the board is ready (1200 × 800 unless told). */
export async function openBoard(host: RunningHost, browser: Browser, caseFile: string, who: Participant, options: BrowserContextOptions = {}): Promise<Page> {
  const page = await pageAs(browser, host.office.officeId, who, { viewport: { width: 1200, height: 800 }, ...options });
  await page.goto(host.url(`/board/${caseFile}`));
  await expect(page.locator('[data-board-view]')).toHaveAttribute('data-board-status', 'ready', kDeadline);
  return page;
}
