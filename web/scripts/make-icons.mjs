// Draws the client's plain icons (a note pinned to a dark board) into public/: the PNG icons of
// every size the start documents and manifests name, and favicon.ico holding 16 and 32 pixels.
// Run by hand when the drawing changes: node scripts/make-icons.mjs
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const kBoard = [0x0b, 0x0f, 0x14];
const kPaper = [0xf5, 0xf1, 0xe8];
const kPin = [0xdc, 0x26, 0x26];

// Coverage of a shape at (x, y) in unit coordinates (0..1), sampled 4 by 4 per pixel.
function render(size) {
  const rgba = Buffer.alloc(size * size * 4);
  const s = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let acc = [0, 0, 0, 0];
      for (let sy = 0; sy < s; sy++) {
        for (let sx = 0; sx < s; sx++) {
          const x = (px + (sx + 0.5) / s) / size;
          const y = (py + (sy + 0.5) / s) / size;
          const c = colourAt(x, y);
          if (c) acc = [acc[0] + c[0], acc[1] + c[1], acc[2] + c[2], acc[3] + 255];
        }
      }
      const n = s * s;
      const a = acc[3] / n;
      const i = (py * size + px) * 4;
      if (a > 0) {
        rgba[i] = Math.round(acc[0] / (acc[3] / 255));
        rgba[i + 1] = Math.round(acc[1] / (acc[3] / 255));
        rgba[i + 2] = Math.round(acc[2] / (acc[3] / 255));
      }
      rgba[i + 3] = Math.round(a);
    }
  }
  return rgba;
}

function inRoundedSquare(x, y, r) {
  const dx = Math.max(r - x, 0, x - (1 - r));
  const dy = Math.max(r - y, 0, y - (1 - r));
  return dx * dx + dy * dy <= r * r;
}

function colourAt(x, y) {
  if (!inRoundedSquare(x, y, 0.18)) return null;
  const pin = (x - 0.5) ** 2 + (y - 0.3) ** 2 <= 0.075 ** 2;
  if (pin) return kPin;
  if (x >= 0.24 && x <= 0.76 && y >= 0.3 && y <= 0.8) return kPaper;
  return kBoard;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function png(size) {
  const rgba = render(size);
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
function ico(sizes) {
  const images = sizes.map(png);
  const header = Buffer.alloc(6 + 16 * sizes.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(sizes.length, 4);
  let offset = header.length;
  sizes.forEach((size, i) => {
    const e = 6 + 16 * i;
    header[e] = size;
    header[e + 1] = size;
    header.writeUInt16LE(1, e + 4);
    header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(images[i].length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([header, ...images]);
}

const out = new URL('../public/', import.meta.url);
writeFileSync(new URL('favicon-32x32.png', out), png(32));
writeFileSync(new URL('apple-touch-icon.png', out), png(180));
writeFileSync(new URL('android-chrome-192x192.png', out), png(192));
writeFileSync(new URL('android-chrome-512x512.png', out), png(512));
writeFileSync(new URL('favicon.ico', out), ico([16, 32]));
