// The cabinet and a board at phone widths and on a laptop, through the real host: every control
// of the page's header (the room navigation, the board's toolbar, every chip) lies inside the
// screen and is the element a press at its middle reaches, the page's title is clear of them,
// and the first framing of a board keeps its records out from under the toolbar. Each screen is
// kept as a picture in the test's output. Runs the e2e build, whose test handle reaches the
// stores.
import { expect, test, type Page } from '@playwright/test';
import { ada, e2eWebRoot, kDeadline, newCaseFile, pageAs, useHost } from './support/host';

const host = useHost({ webRoot: e2eWebRoot });

interface TestWindow {
  __pavletTest: { board: { createObject(values: Record<string, unknown>): string; objectsById: Map<string, unknown> } };
}

interface Box {
  what: string;
  x: number;
  y: number;
  width: number;
  height: number;
  // the element a press at the middle of the box reaches is this control (or inside it)
  reached: boolean;
}

/** Every control of the page's header: its links, buttons and chips, with their boxes. */
function headerControls(page: Page, header: string): Promise<Box[]> {
  return page.evaluate((selector) => {
    const root = document.querySelector(selector);
    if (!root) return [];
    const controls = [...root.querySelectorAll<HTMLElement>('a, button, .ui-chip')].filter((el) => !el.closest('[aria-hidden="true"]'));
    return controls.map((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return {
        what: el.getAttribute('aria-label') ?? el.textContent?.trim() ?? el.tagName,
        x: r.x,
        y: r.y,
        width: r.width,
        height: r.height,
        reached: !!hit && (hit === el || el.contains(hit)),
      };
    });
  }, header);
}

function inside(box: Box, width: number, height: number): boolean {
  return box.width > 0 && box.height > 0 && box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height;
}

const overlaps = (a: Omit<Box, 'what' | 'reached'>, b: Omit<Box, 'what' | 'reached'>) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

const screens = [
  { width: 320, height: 640 },
  { width: 390, height: 844 },
  { width: 1280, height: 800 },
];

test('every header control of the cabinet and a board is on screen and reachable, and the first framing leaves the toolbar free', async ({
  browser,
}, testInfo) => {
  const caseFile = await newCaseFile(browser, host(), 'Small screens');
  // a board whose records reach its top edge, placed before the small screens open it
  const desk = await pageAs(browser, host().office.officeId, ada, { viewport: { width: 1200, height: 800 } });
  await desk.goto(host().url(`/board/${caseFile}`));
  await expect(desk.locator('[data-board-view]')).toHaveAttribute('data-board-status', 'ready', kDeadline);
  const ids = await desk.evaluate(() => {
    const { board } = (window as unknown as TestWindow).__pavletTest;
    return [0, 1, 2, 3].map((i) => board.createObject({ id: `top-${i}`, type: 'label', content: `Lead ${i}`, x: i * 360, y: 0, width: 320, height: 80 }));
  });

  for (const { width, height } of screens) {
    const page = await pageAs(browser, host().office.officeId, ada, { viewport: { width, height } });

    await page.goto(host().url('/folders'));
    await expect(page.locator('[data-folder-names]')).toContainText('Small screens', kDeadline);
    const cabinet = await headerControls(page, '.page-frame__header');
    expect(cabinet.map((c) => c.what)).toEqual(expect.arrayContaining(['Cabinet', 'Connect']));
    for (const control of cabinet) {
      expect(inside(control, width, height), `${control.what} at ${width} px: ${JSON.stringify(control)}`).toBe(true);
      expect(control.reached, `${control.what} at ${width} px is covered`).toBe(true);
    }
    const title = (await page.locator('.page-frame__header h1').boundingBox())!;
    for (const control of cabinet) expect(overlaps(title, control), `the title over ${control.what} at ${width} px`).toBe(false);
    await page.screenshot({ path: testInfo.outputPath(`cabinet-${width}.png`) });

    await page.goto(host().url(`/board/${caseFile}`));
    await expect(page.locator('[data-board-view]')).toHaveAttribute('data-board-status', 'ready', kDeadline);
    await expect(page.locator('[data-record-id="top-3"]')).toHaveCount(1, kDeadline);
    const board = await headerControls(page, '.board-overlay');
    expect(board.map((c) => c.what)).toEqual(expect.arrayContaining(['Cabinet', 'Frame all', 'Undo', 'Redo', 'Connect', 'Synced']));
    expect(await page.locator('.board-overlay [data-name-chip]').count()).toBe(1);
    for (const control of board) {
      expect(inside(control, width, height), `${control.what} at ${width} px: ${JSON.stringify(control)}`).toBe(true);
      expect(control.reached, `${control.what} at ${width} px is covered`).toBe(true);
    }
    // the first framing keeps every record out from under the toolbar and the chips
    const rows = await page.locator('.board-overlay > *').evaluateAll((els) =>
      els.map((el) => {
        const r = el.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      }),
    );
    for (const id of ids) {
      const record = (await page.locator(`[data-record-id="${id}"]`).boundingBox())!;
      for (const row of rows) expect(overlaps(record, row), `${id} under the overlay at ${width} px`).toBe(false);
    }
    await page.screenshot({ path: testInfo.outputPath(`board-${width}.png`) });
    await page.context().close();
  }
  await desk.context().close();
});
