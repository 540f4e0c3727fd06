// The offline worker's precache list, where the worker registers, and the installable app's
// manifests, icons and board textures as the bundle ships them.
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { getManifest } from 'workbox-build';
import { afterAll, describe, expect, it } from 'vitest';
import { webDir, webpSize } from '../../scripts/manual/build.mjs';
import { startDocumentAddress, workerConfig } from '../../scripts/offline/generateWorker.mjs';
import { offlineWorkerWanted } from '@/offline/registerOfflineWorker';

describe('where the offline worker registers', () => {
  it.each([
    [{ desktop: false, serviceWorkers: true, secure: true }, true],
    [{ desktop: true, serviceWorkers: true, secure: true }, false],
    [{ desktop: false, serviceWorkers: false, secure: true }, false],
    [{ desktop: false, serviceWorkers: true, secure: false }, false],
  ])('%j: %s', (setting, wanted) => expect(offlineWorkerWanted(setting)).toBe(wanted));
});

describe('the precache list', () => {
  const dir = mkdtempSync(join(tmpdir(), 'pavlet-precache-'));
  afterAll(() => rmSync(dir, { recursive: true, force: true }));
  const files: Record<string, string> = {
    'index.html': 'start',
    '200.html': 'start',
    'folders/index.html': 'start',
    'manual/the-board/index.html': 'start',
    'assets/index-Ab3dE_g9.js': 'module',
    'assets/index-Xy12-zQw.css': 'style',
    'assets/pavlet-crdt-Bc34671r.wasm': 'engine',
    'assets/fonts/courier-prime/CourierPrime-Regular-latin.woff2': 'face',
    'assets/fonts/courier-prime/OFL.txt': 'licence',
    'assets/manual/fig-chrome-toolbar-0123abcd.webp': 'figure',
    'manual/Pavlet-Field-Manual-1.6.5.pdf': 'print',
    'board/paper.webp': 'paper',
    'favicon.ico': 'icon',
    'apple-touch-icon.png': 'icon',
    'manifest.webmanifest': '{}',
    'site.webmanifest': '{}',
    'robots.txt': 'User-agent: *',
    'sw.js': 'worker',
    'workbox-7bd090cf.js': 'toolkit',
  };
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  const md5 = (text: string) => createHash('md5').update(text).digest('hex');

  it('keys start documents by their address, leaves hashed names unrevised and keeps out what runs or ships apart', async () => {
    const config = workerConfig(dir) as Parameters<typeof getManifest>[0] & Record<string, unknown>;
    const { globDirectory, globPatterns, globIgnores, dontCacheBustURLsMatching, manifestTransforms, maximumFileSizeToCacheInBytes } = config;
    const { manifestEntries } = await getManifest({
      globDirectory,
      globPatterns,
      globIgnores,
      dontCacheBustURLsMatching,
      manifestTransforms,
      maximumFileSizeToCacheInBytes,
    });
    const entries = Object.fromEntries((manifestEntries ?? []).map((e) => (typeof e === 'string' ? [e, null] : [e.url, e.revision ?? null])));
    expect(entries).toEqual({
      './': md5('start'),
      '200.html': md5('start'),
      folders: md5('start'),
      'manual/the-board': md5('start'),
      'assets/index-Ab3dE_g9.js': null,
      'assets/index-Xy12-zQw.css': null,
      'assets/pavlet-crdt-Bc34671r.wasm': null,
      'assets/fonts/courier-prime/CourierPrime-Regular-latin.woff2': md5('face'),
      'board/paper.webp': md5('paper'),
      'favicon.ico': md5('icon'),
      'apple-touch-icon.png': md5('icon'),
      'manifest.webmanifest': md5('{}'),
    });
  });

  it.each([
    ['index.html', './'],
    ['folders/index.html', 'folders'],
    ['manual/print/index.html', 'manual/print'],
    ['404.html', '404.html'],
    ['assets/index-Ab3dE_g9.js', 'assets/index-Ab3dE_g9.js'],
  ])('%s is kept as %s', (file, address) => expect(startDocumentAddress(file)).toBe(address));

  it('sends navigations to "/" except the office API, media and the print file', () => {
    const config = workerConfig(dir) as { navigateFallback: string; navigateFallbackDenylist: RegExp[] };
    expect(config.navigateFallback).toBe('/');
    const denied = (path: string) => config.navigateFallbackDenylist.some((r) => r.test(path));
    expect(['/api/session', '/media/folders/a/images/b', '/manual/Pavlet-Field-Manual-1.6.5.pdf'].map(denied)).toEqual([true, true, true]);
    expect(['/board/abc123', '/folders', '/manual/the-board', '/no/such/page'].map(denied)).toEqual([false, false, false, false]);
  });
});

/** Width and height of a PNG, from its header. */
function pngSize(file: string): [number, number] {
  const b = readFileSync(file);
  expect(b.subarray(1, 4).toString('ascii')).toBe('PNG');
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

describe('the installable app', () => {
  const publicDir = join(webDir, 'public');
  const read = (name: string) => JSON.parse(readFileSync(join(publicDir, name), 'utf8')) as Record<string, unknown>;
  const icons = [
    { src: '/android-chrome-192x192.png', sizes: '192x192', type: 'image/png' },
    { src: '/android-chrome-512x512.png', sizes: '512x512', type: 'image/png' },
  ];

  it('describes itself in "/manifest.webmanifest"', () => {
    expect(read('manifest.webmanifest')).toEqual({
      name: 'Pavlet',
      short_name: 'Pavlet',
      description: 'A local-network board for grassroots organizing',
      start_url: '/',
      scope: '/',
      display: 'standalone',
      background_color: '#0b0f14',
      theme_color: '#0b0f14',
      lang: 'en',
      icons: [icons[0], { ...icons[1], purpose: 'any maskable' }],
    });
  });

  it('keeps a shorter copy in "/site.webmanifest"', () => {
    expect(read('site.webmanifest')).toEqual({
      name: 'Pavlet',
      short_name: 'Pavlet',
      start_url: '/',
      display: 'standalone',
      background_color: '#0b0f14',
      theme_color: '#0b0f14',
      icons,
    });
  });

  it('has every icon the manifests and start documents name, at its size', () => {
    expect(pngSize(join(publicDir, 'favicon-32x32.png'))).toEqual([32, 32]);
    expect(pngSize(join(publicDir, 'apple-touch-icon.png'))).toEqual([180, 180]);
    expect(pngSize(join(publicDir, 'android-chrome-192x192.png'))).toEqual([192, 192]);
    expect(pngSize(join(publicDir, 'android-chrome-512x512.png'))).toEqual([512, 512]);
    // an ICO directory: reserved 0, type 1, then one 16-byte entry per image (0 stands for 256)
    const ico = readFileSync(join(publicDir, 'favicon.ico'));
    expect([ico.readUInt16LE(0), ico.readUInt16LE(2)]).toEqual([0, 1]);
    const sizes = Array.from({ length: ico.readUInt16LE(4) }, (_, i) => ico[6 + 16 * i]);
    expect(sizes.sort((a, b) => a! - b!)).toEqual([16, 32]);
    const start = readFileSync(join(webDir, 'index.html'), 'utf8');
    expect(start).toContain('<link rel="manifest" href="/manifest.webmanifest" />');
  });

  it('carries the seven board textures as WebP pictures', () => {
    const textures = readdirSync(join(publicDir, 'board')).sort();
    expect(textures).toEqual(['grain.webp', 'paper.webp', 'pin.webp', 'top_highlight.webp', 'veneer.webp', 'veneer_mask.webp', 'veneer_spotlight.webp']);
    for (const name of textures) expect(webpSize(readFileSync(join(publicDir, 'board', name))), name).not.toBeNull();
    // the paper and its grain tile under the records: square
    for (const name of ['paper.webp', 'grain.webp']) {
      const size = webpSize(readFileSync(join(publicDir, 'board', name)))!;
      expect(size.width, name).toBe(size.height);
    }
  });
});
