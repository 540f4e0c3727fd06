// Record, card and user ids are random UUIDs. Browsers offer `crypto.randomUUID` only in secure
// contexts, and a page loaded over plain HTTP from the host's LAN address is not one, so the
// client installs its own before anything makes an id.

type RandomSource = { getRandomValues?: (bytes: Uint8Array) => Uint8Array };

/** Formats 16 bytes as a version 4 UUID (the version and variant bits are set here). */
export function uuidFromBytes(bytes: Uint8Array): string {
  const b = Uint8Array.from(bytes.subarray(0, 16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20, 32)}`;
}

/** 16 random bytes from the platform's cryptographic source, else from Math.random. */
export function randomBytes16(source: RandomSource | undefined, random: () => number): Uint8Array {
  const bytes = new Uint8Array(16);
  if (source && typeof source.getRandomValues === 'function') {
    source.getRandomValues(bytes);
  } else {
    for (let i = 0; i < 16; i++) bytes[i] = Math.floor(random() * 256);
  }
  return bytes;
}

/**
 * Installs `crypto.randomUUID` on `scope` when it is missing; returns whether it installed one.
 * A scope without any `crypto` object gets one that holds only the fallback.
 */
export function installRandomUuidFallback(
  scope: { crypto?: unknown } = globalThis as { crypto?: unknown },
  random: () => number = Math.random,
): boolean {
  const existing = scope.crypto as { randomUUID?: unknown } | undefined;
  if (existing && typeof existing.randomUUID === 'function') return false;
  const source = existing as RandomSource | undefined;
  const randomUUID = () => uuidFromBytes(randomBytes16(source, random));
  if (existing) {
    Object.defineProperty(existing, 'randomUUID', { value: randomUUID, configurable: true, writable: true });
  } else {
    Object.defineProperty(scope, 'crypto', { value: { randomUUID }, configurable: true, writable: true });
  }
  return true;
}
