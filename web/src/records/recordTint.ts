// The header tint of a text note: three hash draws of its id, so that the same note has the
// same colour on every device.
import { fnv1a32 } from '@/lib/hash';

const kBasis = 2166136261;
const draw = (id: string, seed: number) => (fnv1a32(id, kBasis ^ seed) % 1000) / 999;

// a board draws each note's tint on every render of the note
const known = new Map<string, string>();
const kKnownMax = 10_000;

export function recordTint(id: string): string {
  const tint = known.get(id);
  if (tint !== undefined) return tint;
  if (known.size >= kKnownMax) known.clear();
  const made = tintOf(id);
  known.set(id, made);
  return made;
}

function tintOf(id: string): string {
  const hue = Math.round(50 + 90 * draw(id, 40503));
  const saturation = Math.round(10 + 6 * draw(id, 31161));
  const lightness = Math.round(58 + 8 * draw(id, 34283));
  return `hsl(${hue} ${saturation}% ${lightness}% / 0.7)`;
}
