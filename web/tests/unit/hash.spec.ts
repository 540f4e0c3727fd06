import { describe, expect, it } from 'vitest';
import { fnv1a32, hashPair, mulberry32 } from '@/lib/hash';

// Expected values come from an independent big-integer implementation of each algorithm.
describe('fnv1a32', () => {
  it.each([
    ['abc', 440920331],
    ['', 2166136261],
    ['a', 3826002220],
    ['Pavlet', 3107005305],
    ['é', 1812687940],
    ['😀', 3409036472], // two UTF-16 code units, not one code point
    ['board:k3x9q2m7p0', 1005059925],
  ])('%j hashes to %d', (text, expected) => {
    expect(fnv1a32(text)).toBe(expected);
  });
});

describe('mulberry32', () => {
  it.each([
    [1, [0.6270739405881613, 0.002735721180215478, 0.5274470399599522]],
    [0, [0.26642920868471265, 0.0003297457005828619, 0.2232720274478197]],
    [42, [0.6011037519201636, 0.44829055899754167, 0.8524657934904099]],
    [4294967295, [0.8964226141106337, 0.189478256739676, 0.7156526781618595]],
  ])('seed %d draws %j first', (seed, expected) => {
    const next = mulberry32(seed);
    expect([next(), next(), next()]).toEqual(expected);
  });

  it('gives two generators of one seed the same sequence, independently', () => {
    const a = mulberry32(7);
    const b = mulberry32(7);
    const fromA = [a(), a(), a()];
    expect([b(), b(), b()]).toEqual(fromA);
  });
});

describe('hashPair', () => {
  it.each([
    [0, 0, 0.9497471370268613],
    [1, 0, 0.013149285456165671],
    [1, 1, 0.5741782034747303],
    [440920331, 7, 0.5304284733720124],
    [4294967295, 1000, 0.43937313347123563],
  ])('seed %d, index %d gives %d', (seed, index, expected) => {
    expect(hashPair(seed, index)).toBe(expected);
  });
});
