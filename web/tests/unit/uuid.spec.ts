import { describe, expect, it } from 'vitest';
import { installRandomUuidFallback, uuidFromBytes } from '@/lib/uuid';

const kUuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('uuidFromBytes', () => {
  it.each([
    [new Uint8Array(16).fill(0x00), '00000000-0000-4000-8000-000000000000'],
    [new Uint8Array(16).fill(0xff), 'ffffffff-ffff-4fff-bfff-ffffffffffff'],
    [Uint8Array.from({ length: 16 }, (_, i) => i * 17), '00112233-4455-4677-8899-aabbccddeeff'],
  ])('writes the version and variant bits into %j', (bytes, expected) => {
    expect(uuidFromBytes(bytes)).toBe(expected);
  });
});

describe('installRandomUuidFallback', () => {
  it('keeps a randomUUID the platform has', () => {
    const own = () => 'own';
    const scope = { crypto: { randomUUID: own } };
    expect(installRandomUuidFallback(scope)).toBe(false);
    expect(scope.crypto.randomUUID).toBe(own);
  });

  it('draws from getRandomValues when the page has no randomUUID', () => {
    const scope: { crypto?: unknown } = {
      crypto: { getRandomValues: (b: Uint8Array) => b.fill(0xab) },
    };
    expect(installRandomUuidFallback(scope, () => 0)).toBe(true);
    const make = (scope.crypto as { randomUUID: () => string }).randomUUID;
    expect(make()).toBe('abababab-abab-4bab-abab-abababababab');
  });

  it('falls back to random() when there is no cryptographic source at all', () => {
    const scope: { crypto?: unknown } = {};
    const values = [0.999, 0];
    let i = 0;
    installRandomUuidFallback(scope, () => values[i++ % 2]!);
    const id = (scope.crypto as { randomUUID: () => string }).randomUUID();
    // bytes alternate 255 and 0 (floor(random() x 256))
    expect(id).toBe('ff00ff00-ff00-4f00-bf00-ff00ff00ff00');
    expect(id).toMatch(kUuidV4);
  });

  it('makes a different id on every call', () => {
    const scope: { crypto?: unknown } = { crypto: { getRandomValues: (b: Uint8Array) => globalThis.crypto.getRandomValues(b) } };
    installRandomUuidFallback(scope);
    const make = (scope.crypto as { randomUUID: () => string }).randomUUID;
    const ids = new Set(Array.from({ length: 100 }, make));
    expect(ids.size).toBe(100);
    for (const id of ids) expect(id).toMatch(kUuidV4);
  });
});
