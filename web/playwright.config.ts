// Browser tests of the web client against the real host servers (tests/browser/support/host.ts
// starts them). Debian's chromium is driven directly; Playwright never downloads a browser.
import { defineConfig } from '@playwright/test';

export const chromiumPath = process.env.PAVLET_CHROMIUM ?? '/usr/bin/chromium';

export default defineConfig({
  testDir: 'tests/browser',
  testMatch: '**/*.spec.ts',
  outputDir: 'test-results',
  // every wait in the specs is for a state, with deadlines that hold on a busy machine
  timeout: 120_000,
  expect: { timeout: 30_000 },
  workers: Number(process.env.PAVLET_BROWSER_WORKERS ?? 2),
  fullyParallel: false,
  forbidOnly: true,
  retries: 0,
  reporter: process.env.CI ? [['list']] : [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    actionTimeout: 30_000,
    // a page at the loopback address registers the offline worker, which fetches the whole
    // bundle; only the worker's own specs let it (tests/browser/worker.spec.ts)
    serviceWorkers: 'block',
    navigationTimeout: 30_000,
    launchOptions: {
      executablePath: chromiumPath,
      args: [
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
});
