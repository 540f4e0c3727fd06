// The seal's ring: the text runs along a circle of radius 36, spread to its whole length, and is
// turned back by the share of its leading characters that should stand centred over the top.

export interface SealGeometry {
  /** round(2 pi 36): the length the ring text is spread to. */
  length: number;
  /** The turn in degrees, three decimals ("-30.857" for a ring of 35 characters, 6 centred). */
  turn: string;
  /** The compact seal's dash length, two decimals. */
  dash: string;
}

export function sealGeometry(ring: string, centred: number): SealGeometry {
  const length = Math.round(2 * Math.PI * 36);
  const characters = [...ring].length;
  return {
    length,
    turn: (-(centred / 2 / characters) * 360).toFixed(3),
    dash: (length / characters / 2).toFixed(2),
  };
}
