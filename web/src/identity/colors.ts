// Participant colours: the colour each participant shows on this device, and the office colour
// dot. Colours handed around are "#" and six lower-case hexadecimal digits.
import { onOfficeScopeChange, readScoped, writeScoped } from '@/host/scopedStorage';

export const kFallbackColor = '#ffa500';
export const kParticipantColorsKey = 'pavlet.participantColors.v1';
export const kOfficePalette = ['#c9a227', '#7f9c6a', '#8c6f5a', '#6b8ca3', '#a4736b', '#8a7fa8', '#9c8b5a', '#5f8f86'] as const;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function hslToHex(hue: number, saturation: number, lightness: number): string {
  const s = clamp(saturation, 0, 100) / 100;
  const l = clamp(lightness, 0, 100) / 100;
  const h = (((hue % 360) + 360) % 360) / 60;
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const x = c * (1 - Math.abs((h % 2) - 1));
  const m = l - c / 2;
  const [r, g, b] = h < 1 ? [c, x, 0] : h < 2 ? [x, c, 0] : h < 3 ? [0, c, x] : h < 4 ? [0, x, c] : h < 5 ? [x, 0, c] : [c, 0, x];
  const hex = (v: number) => Math.round(clamp((v + m) * 255, 0, 255)).toString(16).padStart(2, '0');
  return `#${hex(r)}${hex(g)}${hex(b)}`;
}

export function randomParticipantColor(random: () => number = Math.random): string {
  return hslToHex(Math.floor(random() * 360), 80, 60);
}

const kHex = /^#[0-9a-f]{6}$/i;
const kNumber = String.raw`\s*(-?\d+(?:\.\d+)?|-?\.\d+)\s*`;
const kHsl = new RegExp(String.raw`^hsl\(${kNumber},${kNumber}%,${kNumber}%\)$`, 'i');

export function normalizeColor(value: string | null | undefined): string {
  if (!value) return kFallbackColor;
  const text = value.trim();
  if (kHex.test(text)) return text.toLowerCase();
  const hsl = kHsl.exec(text);
  if (hsl) return hslToHex(Number(hsl[1]), Number(hsl[2]), Number(hsl[3]));
  return kFallbackColor;
}

// The colours of the office in scope, read once, dropped when the scope changes.
let held: Record<string, string> | null = null;
onOfficeScopeChange(() => {
  held = null;
});

function colors(): Record<string, string> {
  if (held) return held;
  held = {};
  const text = readScoped(kParticipantColorsKey);
  if (text !== null) {
    try {
      const parsed = JSON.parse(text) as unknown;
      if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
        for (const [id, color] of Object.entries(parsed)) if (typeof color === 'string') held[id] = color;
      }
    } catch {
      // an unreadable map counts as empty and is replaced on the next write
    }
  }
  return held;
}

/** The colour to show for a participant; the device keeps what it shows. */
export function participantColor(userId: string, preferred?: string | null): string {
  const map = colors();
  const stored = map[userId];
  const color = normalizeColor(preferred ? preferred : stored ? stored : randomParticipantColor());
  if (color !== stored) {
    map[userId] = color;
    writeScoped(kParticipantColorsKey, JSON.stringify(map));
  }
  return color;
}

/** One of the office palette's colours, the same for the same text. */
export function colorForId(text: string): string {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return kOfficePalette[h % 8]!;
}
