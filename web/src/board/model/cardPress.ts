// The printed look of an index card, the same on every device: its press (layout, inks and mark)
// follows the organization, else the department, else the name, so that every card of one
// organization looks alike; its tilt and nudge on the desk and its drawn silhouette follow the
// name.
import { fnv1a32, hashPair } from '@/lib/hash';

export const CARD_PAPER = '#f3ecd9';

export const PRESS_LAYOUTS = ['boxed', 'monogram', 'ruled', 'centred', 'wordmark', 'embossed', 'column', 'division'] as const;
export type PressLayout = (typeof PRESS_LAYOUTS)[number];

export const INKS = {
  blue: '#1f3d6b',
  red: '#c4372b',
  black: '#22201d',
  gold: '#b8912e',
  green: '#2a7039',
  rust: '#8a3f27',
  teal: '#2f7266',
  navy: '#1f2a5a',
} as const;
export type InkName = keyof typeof INKS;

// Key ink, then accent ink.
const INK_PAIRS: readonly (readonly [InkName, InkName])[] = [
  ['blue', 'red'],
  ['black', 'gold'],
  ['black', 'red'],
  ['green', 'green'],
  ['black', 'blue'],
  ['blue', 'blue'],
  ['rust', 'black'],
  ['teal', 'gold'],
  ['navy', 'rust'],
];

export interface CardPress {
  seed: string;
  hash: number;
  layout: PressLayout;
  keyInk: InkName;
  accentInk: InkName;
  key: string;
  accent: string;
  // which ink prints the name: the accent only where it reads well on the paper
  nameInk: 'accent' | 'key';
}

const at = <T>(list: readonly T[], draw: number): T => list[Math.floor(draw * list.length)]!;
const round2 = (n: number) => Math.round(n * 100) / 100;

// Trimmed, lower-cased, runs of white space as one space.
export const normalizeSeed = (text: string) => text.trim().toLowerCase().replace(/\s+/g, ' ');

export function pressSeed(card: { org: string; dept: string; name: string }): string {
  return normalizeSeed(card.org) || normalizeSeed(card.dept) || normalizeSeed(card.name);
}

// ---- contrast, as the accessibility guidelines measure it

function luminance(hex: string): number {
  const channel = (i: number) => {
    const c = parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

/** The contrast ratio of two colours written "#rrggbb", from 1 to 21. */
export function contrastRatio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

export function cardPress(card: { org: string; dept: string; name: string }): CardPress {
  const seed = pressSeed(card);
  const hash = fnv1a32(`press:${seed}`);
  const [keyInk, accentInk] = at(INK_PAIRS, hashPair(hash, 1));
  const key = INKS[keyInk];
  const accent = INKS[accentInk];
  return {
    seed,
    hash,
    layout: at(PRESS_LAYOUTS, hashPair(hash, 0)),
    keyInk,
    accentInk,
    key,
    accent,
    nameInk: keyInk !== accentInk && contrastRatio(accent, CARD_PAPER) >= 4.5 ? 'accent' : 'key',
  };
}

// ---- initials and the mark

const SKIPPED_WORDS = new Set([
  'the', 'of', 'a', 'an', 'and', '&', 'inc', 'inc.', 'corp', 'corp.', 'corporation',
  'co', 'co.', 'ltd', 'ltd.', 'llc', 'plc', 'gmbh', 'company',
]);
const NOT_LETTER_OR_DIGIT = /[^\p{L}\p{N}]/gu;

/** Up to three initials of a seed's words (letters or digits of any script), or "X". */
export function initialsOf(seed: string): string {
  const out: string[] = [];
  for (const word of normalizeSeed(seed).split(' ')) {
    if (word === '' || SKIPPED_WORDS.has(word)) continue;
    const first = [...word.replace(NOT_LETTER_OR_DIGIT, '')][0];
    if (first !== undefined) out.push(first);
    if (out.length === 3) break;
  }
  return out.length > 0 ? out.join('').toUpperCase() : 'X';
}

export const MARK_CONSTRUCTIONS = [
  ['swoosh', 1, 1],
  ['orbit', 1, 2],
  ['arrows', 2, 2],
  ['triskelion', 3, 4],
  ['fan', 7, 12],
  ['emboss', 1, 1],
  ['stripes', 5, 7],
  ['hourglass', 2, 4],
  ['bars', 3, 6],
  ['sunburst', 9, 16],
] as const;
export type MarkConstruction = (typeof MARK_CONSTRUCTIONS)[number][0];

export interface MarkArt {
  construction: MarkConstruction;
  count: number;
  initials: string;
  offset: { x: number; y: number };
  // degrees
  tilt: number;
  spread: number;
  flip: boolean;
  key: string;
  accent: string;
}

export function markArt(press: CardPress): MarkArt {
  const draw = (i: number) => hashPair(press.hash, i);
  const [construction, min, max] = at(MARK_CONSTRUCTIONS, draw(2));
  const initials = initialsOf(press.seed);
  return {
    construction,
    count: min + Math.floor(draw(3) * (max - min + 1)),
    initials: construction === 'emboss' ? [...initials].slice(0, 2).join('').toLowerCase() : initials,
    offset: { x: round2((draw(4) - 0.5) * 1.6), y: round2((draw(5) - 0.5) * 1.6) },
    tilt: round2((draw(6) - 0.5) * 6),
    spread: round2(draw(7)),
    flip: draw(8) < 0.5,
    key: press.key,
    accent: press.accent,
  };
}

// ---- the desk

/** Degrees a card leans on the desk, from -1.2 to 1.2. */
export function cardTilt(name: string): number {
  return round2((((fnv1a32(name) % 1000) / 999) * 2 - 1) * 1.2);
}

/** Pixels a card sits lower on the desk: -1, 0 or 1. */
export function cardNudge(name: string): number {
  return (fnv1a32(`${name}:nudge`) % 3) - 1;
}

/** Which of the six silhouettes stands in for a missing photograph. */
export function silhouetteVariant(name: string): number {
  return fnv1a32(name) % 6;
}

/**
 * How long a text runs on one line, and on the better of two (the longer line of the split of
 * its words that makes it shortest); the type is sized from both.
 */
export function measureLines(text: string): { one: number; two: number } {
  const words = text.split(/\s+/).filter((w) => w !== '');
  const one = Math.max(1, words.join(' ').length);
  if (words.length < 2) return { one, two: one };
  let two = one;
  for (let i = 1; i < words.length; i++) {
    two = Math.min(two, Math.max(words.slice(0, i).join(' ').length, words.slice(i).join(' ').length));
  }
  return { one, two };
}
