// The tallest a text note is drawn, and grows as its text grows: 4,000 board pixels, about four
// screens of text, which the camera still frames whole at its farthest zoom (0.1: 400 pixels,
// even on a phone). Longer text scrolls inside the note. A note stored taller (written before
// this bound, or by a client without it) keeps its stored height and is drawn at the bound.
import type { BoardRecord } from './schema';

export const kNoteMaxHeight = 4000;

/** A height a note may grow to: never past the bound. */
export function boundNoteHeight(height: number): number {
  return Math.min(height, kNoteMaxHeight);
}

/** A read note's height as it is drawn (the stored value stays as it is). */
export function drawNoteAtBound(record: BoardRecord): void {
  record.height = boundNoteHeight(record.height);
}
