// Makes the field manual's figures and its print file, both committed so that building the client
// needs no browser:
//
//   npm run manual:assets            (in web/, after a native build: it runs build/tests/host_launcher)
//
// 1. Builds the client (figures not yet taken are left out of this build only), starts the real
//    host on a scratch office, seeds what the figures show, and takes every figure that a chapter
//    sets from the running client in Debian's chromium, at the pixel size of the table of figures,
//    encoded with cwebp into content/manual/figures/NAME.webp.
// 2. Builds the client again with those figures, prints "/manual/print" to
//    content/manual/print/<pdf> (US Letter, the page's own print styles and faces) and writes the
//    digest of what it was made from beside it; the tests fail when the sources and the print
//    styles change without a new print file.
//
// PAVLET_HOST_LAUNCHER and PAVLET_CHROMIUM name other programs; --figures-only and --print-only
// do one half.

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { contentDir, printDigest, printDigestFile, printDir, webDir, webpSize } from './manual/build.mjs';

const launcher = process.env.PAVLET_HOST_LAUNCHER ?? resolve(webDir, '../build/tests/host_launcher');
const chromiumPath = process.env.PAVLET_CHROMIUM ?? '/usr/bin/chromium';
const args = new Set(process.argv.slice(2));
const meta = JSON.parse(readFileSync(join(contentDir, 'manual.json'), 'utf8'));

for (const [what, path] of [['host launcher (make build)', launcher], ['chromium', chromiumPath]]) {
  if (!existsSync(path)) {
    console.error(`manual:assets: no ${what} at ${path}`);
    process.exit(1);
  }
}
execFileSync('cwebp', ['-version'], { stdio: 'ignore' });

/**
 * How each figure is taken: the page (":caseFile" is the seeded case file), the CSS viewport,
 * the device scale and the region clipped from it; region x scale is the table's pixel size.
 */
const recipes = {
  'board-overview': { path: '/board/:caseFile', viewport: { width: 1440, height: 900 }, scale: 1, wait: '.board-toolbar' },
  'chrome-toolbar': {
    path: '/board/:caseFile',
    viewport: { width: 642, height: 600 },
    scale: 2,
    clip: { x: 0, y: 0, width: 642, height: 84 },
    wait: '.board-toolbar',
  },
  'chrome-connect': {
    path: '/folders',
    viewport: { width: 1000, height: 900 },
    scale: 2,
    open: { role: 'button', name: 'Connect' },
    element: '[role="dialog"]',
    wait: '[role="dialog"] [data-qr-address]',
  },
};

async function runHost(root) {
  const scratch = mkdtempSync(join(tmpdir(), 'pavlet-manual-'));
  const child = spawn(launcher, ['--web-root', root, '--data-dir', join(scratch, 'data'), '--office', join(scratch, 'office')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const ready = await new Promise((done, fail) => {
    createInterface({ input: child.stdout }).once('line', (line) => done(JSON.parse(line)));
    child.once('exit', (code) => fail(new Error(`the host ended (${code})`)));
  });
  if (ready.event !== 'ready') throw new Error(`the host did not start: ${JSON.stringify(ready)}`);
  return {
    url: (path) => `http://127.0.0.1:${ready.httpPort}${path}`,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((done) => (child.exitCode !== null ? done() : child.once('exit', done)));
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}

async function buildClient(outDir, draft) {
  process.env.PAVLET_MANUAL_DRAFT = draft ? '1' : '';
  await build({ root: webDir, logLevel: 'warn', build: { outDir, emptyOutDir: true } });
  process.env.PAVLET_MANUAL_DRAFT = '';
}

/** The figures the chapters set: every "```figure ID" of the sources. */
function figuresInUse() {
  const ids = new Set();
  for (const page of meta.pages) {
    const file = join(contentDir, `${page.slug}.md`);
    if (!existsSync(file)) continue;
    for (const m of readFileSync(file, 'utf8').matchAll(/^```figure\s+(\d+-\d+)/gm)) ids.add(m[1]);
  }
  return meta.figures.filter((f) => ids.has(f.id));
}

async function takeFigures(browser, host) {
  const seeded = await fetch(host.url('/api/folders'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'Rent strike', color: '#c5d4be' }),
  });
  const caseFile = (await seeded.json()).id;
  const scratch = mkdtempSync(join(tmpdir(), 'pavlet-figures-'));
  try {
    for (const figure of figuresInUse()) {
      const recipe = recipes[figure.name];
      if (!recipe) throw new Error(`figure ${figure.id} (${figure.name}): no recipe to take it yet`);
      const context = await browser.newContext({ viewport: recipe.viewport, deviceScaleFactor: recipe.scale });
      const page = await context.newPage();
      await page.goto(host.url(recipe.path.replace(':caseFile', caseFile)));
      if (recipe.open) await page.getByRole(recipe.open.role, { name: recipe.open.name }).first().click();
      await page.locator(recipe.wait).first().waitFor({ state: 'visible', timeout: 30_000 });
      await page.evaluate(() => document.fonts.ready);
      const png = join(scratch, `${figure.name}.png`);
      if (recipe.element) {
        await page.locator(recipe.element).first().screenshot({ path: png });
      } else {
        await page.screenshot({ path: png, clip: recipe.clip, animations: 'disabled' });
      }
      await context.close();
      const out = join(contentDir, 'figures', `${figure.name}.webp`);
      execFileSync('cwebp', ['-quiet', '-q', '82', '-resize', String(figure.width), String(figure.height), png, '-o', out]);
      const size = webpSize(readFileSync(out));
      console.log(`figure ${figure.id}: ${figure.name}.webp ${size.width} x ${size.height}`);
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

async function printManual(browser, host) {
  const page = await browser.newPage();
  await page.goto(host.url('/manual/print'));
  await page.locator('.manual-print__page').last().waitFor({ state: 'attached', timeout: 60_000 });
  await page.evaluate(async () => {
    await document.fonts.ready;
    await Promise.all(
      [...document.images].map((img) => (img.complete ? null : new Promise((done) => img.addEventListener('load', done, { once: true })))),
    );
  });
  const out = join(printDir, meta.pdf);
  await page.pdf({ path: out, format: 'Letter', preferCSSPageSize: true });
  writeFileSync(printDigestFile(meta.pdf), `${printDigest()}\n`);
  console.log(`print file: ${out}`);
}

const scratchRoot = mkdtempSync(join(tmpdir(), 'pavlet-manual-web-'));
const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--disable-gpu', '--no-first-run'] });
try {
  if (!args.has('--print-only')) {
    await buildClient(scratchRoot, true);
    const host = await runHost(scratchRoot);
    try {
      await takeFigures(browser, host);
    } finally {
      await host.stop();
    }
  }
  if (!args.has('--figures-only')) {
    await buildClient(scratchRoot, false);
    const host = await runHost(scratchRoot);
    try {
      await printManual(browser, host);
    } finally {
      await host.stop();
    }
  }
} finally {
  await browser.close();
  rmSync(scratchRoot, { recursive: true, force: true });
}
