import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { onOfficeScopeChange, readScoped, scopedKey, setOfficeScope, writeScoped } from '@/host/scopedStorage';
import { installStorage } from './support/fakes';

beforeEach(() => setOfficeScope(null));
afterEach(() => vi.unstubAllGlobals());

describe('scoped keys', () => {
  it.each<[string | null, string]>([
    [null, 'pavlet.identity'],
    ['k3x9q2m7p0', 'pavlet.identity.k3x9q2m7p0'],
    ['', 'pavlet.identity'],
  ])('scope %j stores pavlet.identity under %s', (scope, key) => {
    setOfficeScope(scope);
    expect(scopedKey('pavlet.identity')).toBe(key);
  });

  it('tells every listener of a change, and only of a change', () => {
    const heard: (string | null)[] = [];
    const stop = onOfficeScopeChange((s) => heard.push(s));
    expect(setOfficeScope('a')).toBe(true);
    expect(setOfficeScope('a')).toBe(false);
    expect(setOfficeScope('')).toBe(true);
    stop();
    expect(setOfficeScope('b')).toBe(true);
    expect(heard).toEqual(['a', null]);
  });
});

describe('readScoped and writeScoped', () => {
  it('moves a value stored before scoping to the first office that reads it', () => {
    const map = installStorage();
    map.set('pavlet.identity', '{"id":"u1"}');
    setOfficeScope('k3x9q2m7p0');
    expect(readScoped('pavlet.identity')).toBe('{"id":"u1"}');
    expect(map.get('pavlet.identity.k3x9q2m7p0')).toBe('{"id":"u1"}');
    expect(map.has('pavlet.identity')).toBe(false);
    setOfficeScope('other00000');
    expect(readScoped('pavlet.identity')).toBeNull();
  });

  it.each<[string, string | null, [string, string][], string | null]>([
    ['the scoped value wins over the bare one', 'o1', [['k.o1', 'scoped'], ['k', 'bare']], 'scoped'],
    ['without a scope the bare key is the value', null, [['k', 'bare'], ['k.o1', 'scoped']], 'bare'],
    ['without a scope a missing value is null', null, [['k.o1', 'scoped']], null],
    ['with a scope and nothing anywhere', 'o1', [], null],
  ])('%s', (_name, scope, stored, expected) => {
    const map = installStorage();
    for (const [k, v] of stored) map.set(k, v);
    setOfficeScope(scope);
    expect(readScoped('k')).toBe(expected);
  });

  it('writes under the scoped key', () => {
    const map = installStorage();
    setOfficeScope('o1');
    writeScoped('pavlet.backup.prefs', '{"cadence":"daily"}');
    expect([...map]).toEqual([['pavlet.backup.prefs.o1', '{"cadence":"daily"}']]);
  });

  it('answers null and drops writes when the storage fails or is missing', () => {
    installStorage(true);
    setOfficeScope('o1');
    expect(readScoped('k')).toBeNull();
    expect(() => writeScoped('k', 'v')).not.toThrow();
    vi.unstubAllGlobals();
    vi.stubGlobal('localStorage', undefined);
    expect(readScoped('k')).toBeNull();
    expect(() => writeScoped('k', 'v')).not.toThrow();
  });
});
