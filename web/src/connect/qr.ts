// A QR code of one address: byte mode, error correction level L, the smallest version that
// holds it, the mask the encoder's penalty rule picks; drawn by us as a vector picture.

import qrcode from 'qrcode-generator';

export const kUnitsPerModule = 10;
export const kQuietModules = 1;

/** The code's modules, row by row (true = dark). */
export function qrModules(text: string): boolean[][] {
  const qr = qrcode(0, 'L');
  // The encoder's byte mode takes one character per byte: hand it the UTF-8 bytes that way.
  const bytes = new TextEncoder().encode(text);
  qr.addData(String.fromCharCode(...bytes), 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => qr.isDark(r, c)));
}

/** The picture: white background, a quiet border of one module, one square path per dark module. */
export function qrSvg(modules: boolean[][]): { size: number; path: string } {
  const u = kUnitsPerModule;
  const size = (modules.length + 2 * kQuietModules) * u;
  const parts: string[] = [];
  modules.forEach((row, r) =>
    row.forEach((dark, c) => {
      if (dark) parts.push(`M${(c + kQuietModules) * u} ${(r + kQuietModules) * u}h${u}v${u}h-${u}z`);
    }),
  );
  return { size, path: parts.join('') };
}
