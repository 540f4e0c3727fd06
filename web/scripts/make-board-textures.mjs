// Draws the board's pictures into public/board/: the wood veneer and its roughness texture (both
// tile seamlessly), the spotlight, the light along the top edge, the pin, and the paper and its
// grain (both tile) for papers laid on the board. Everything is drawn
// from fixed seeds in the system's Chromium and encoded as WebP there, so the outputs only change
// when this drawing does. Run by hand: node scripts/make-board-textures.mjs [FILE...] (only the
// files named, e.g. paper.webp; all of them without a name)
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '@playwright/test';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'public', 'board');
mkdirSync(out, { recursive: true });

// Runs in the page: each function draws on a canvas and answers a WebP data URL.
const drawings = `
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
// Value noise that wraps at the size, so the pictures tile.
function noise2(size, cells, seed) {
  const r = rng(seed);
  const g = Array.from({ length: cells * cells }, () => r());
  const at = (i, j) => g[((j % cells + cells) % cells) * cells + ((i % cells + cells) % cells)];
  const s = (t) => t * t * (3 - 2 * t);
  return (x, y) => {
    const fx = (x / size) * cells, fy = (y / size) * cells;
    const i = Math.floor(fx), j = Math.floor(fy);
    const u = s(fx - i), v = s(fy - j);
    const a = at(i, j) + (at(i + 1, j) - at(i, j)) * u;
    const b = at(i, j + 1) + (at(i + 1, j + 1) - at(i, j + 1)) * u;
    return a + (b - a) * v;
  };
}
function canvas(w, h) {
  const c = document.createElement('canvas');
  c.width = w; c.height = h;
  return [c, c.getContext('2d')];
}
function pixels(w, h, fn) {
  const [c, ctx] = canvas(w, h);
  const img = ctx.createImageData(w, h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const [r, g, b, a] = fn(x, y);
    const k = (y * w + x) * 4;
    img.data[k] = r; img.data[k + 1] = g; img.data[k + 2] = b; img.data[k + 3] = a ?? 255;
  }
  ctx.putImageData(img, 0, 0);
  return c;
}
window.veneer = () => {
  const n = 1024;
  const warp = noise2(n, 6, 11), fine = noise2(n, 64, 12), knots = noise2(n, 3, 13);
  return pixels(n, n, (x, y) => {
    const w = warp(x, y) * 3 + knots(x, y) * 2;
    const ring = 0.5 + 0.5 * Math.sin(((x / n) * 36 + w) * Math.PI * 2 / 1);
    const grain = ring * 0.6 + fine(x, y * 0.25) * 0.4;
    return [86 + grain * 52, 62 + grain * 38, 44 + grain * 26];
  }).toDataURL('image/webp', 0.82);
};
window.veneerMask = () => {
  const n = 512;
  const a = noise2(n, 32, 21), b = noise2(n, 128, 22);
  return pixels(n, n, (x, y) => { const v = 90 + (a(x, y) * 0.6 + b(x, y) * 0.4) * 90; return [v, v, v]; }).toDataURL('image/webp', 0.8);
};
window.spotlight = () => {
  const [c, ctx] = canvas(1024, 1024);
  const g = ctx.createRadialGradient(512, 440, 0, 512, 512, 620);
  g.addColorStop(0, '#ffffff'); g.addColorStop(0.45, '#b8b8b8'); g.addColorStop(1, '#2a2a2a');
  ctx.fillStyle = g; ctx.fillRect(0, 0, 1024, 1024);
  return c.toDataURL('image/webp', 0.85);
};
window.topHighlight = () => {
  const [c, ctx] = canvas(1024, 256);
  const g = ctx.createLinearGradient(0, 0, 0, 256);
  g.addColorStop(0, '#ffffffcc'); g.addColorStop(0.35, '#ffffff33'); g.addColorStop(1, '#ffffff00');
  ctx.fillStyle = g; ctx.fillRect(0, 0, 1024, 256);
  return c.toDataURL('image/webp', 0.85);
};
window.paper = () => {
  // warm off-white with long soft fibres and faint clouding; tiles
  const n = 512;
  const cloud = noise2(n, 4, 31), fibre = noise2(n, 96, 32), fleck = noise2(n, 256, 33);
  return pixels(n, n, (x, y) => {
    const v = cloud(x, y) * 0.5 + fibre(x, y * 0.2) * 0.35 + fleck(x, y) * 0.15;
    return [236 + v * 14, 230 + v * 13, 216 + v * 12];
  }).toDataURL('image/webp', 0.85);
};
window.grain = () => {
  // fine grey grain around the middle, to lay over a surface at low opacity; tiles
  const n = 256;
  const a = noise2(n, 128, 41), b = noise2(n, 64, 42);
  return pixels(n, n, (x, y) => { const v = 128 + (a(x, y) - 0.5) * 90 + (b(x, y) - 0.5) * 40; return [v, v, v]; }).toDataURL('image/webp', 0.8);
};
window.pin = () => {
  // a red push pin seen from above at a slant, its head on the picture's centre
  const [c, ctx] = canvas(112, 112);
  ctx.fillStyle = '#0000004d';
  ctx.beginPath(); ctx.ellipse(64, 66, 22, 16, 0.5, 0, Math.PI * 2); ctx.fill();
  ctx.strokeStyle = '#9ca3af'; ctx.lineWidth = 4; ctx.lineCap = 'round';
  ctx.beginPath(); ctx.moveTo(56, 56); ctx.lineTo(70, 76); ctx.stroke();
  const head = ctx.createRadialGradient(50, 48, 2, 56, 56, 20);
  head.addColorStop(0, '#fecaca'); head.addColorStop(0.35, '#dc2626'); head.addColorStop(1, '#7f1d1d');
  ctx.fillStyle = head;
  ctx.beginPath(); ctx.arc(56, 56, 18, 0, Math.PI * 2); ctx.fill();
  ctx.fillStyle = '#ffffff99';
  ctx.beginPath(); ctx.ellipse(50, 49, 6, 4, -0.6, 0, Math.PI * 2); ctx.fill();
  return c.toDataURL('image/webp', 0.9);
};
`;

const browser = await chromium.launch({ executablePath: process.env.PAVLET_CHROMIUM ?? '/usr/bin/chromium', args: ['--disable-gpu'] });
const page = await browser.newPage();
await page.setContent(`<script>${drawings}</script>`);
const files = { 'paper.webp': 'paper', 'grain.webp': 'grain', 'veneer.webp': 'veneer', 'veneer_mask.webp': 'veneerMask', 'veneer_spotlight.webp': 'spotlight', 'top_highlight.webp': 'topHighlight', 'pin.webp': 'pin' };
const wanted = process.argv.slice(2);
for (const [file, fn] of Object.entries(files)) {
  if (wanted.length && !wanted.includes(file)) continue;
  const url = await page.evaluate((name) => window[name](), fn);
  if (!url.startsWith('data:image/webp;base64,')) throw new Error(`${file}: the browser gave no WebP`);
  const bytes = Buffer.from(url.slice(url.indexOf(',') + 1), 'base64');
  writeFileSync(join(out, file), bytes);
  console.log(`${file}: ${bytes.length} bytes`);
}
await browser.close();
