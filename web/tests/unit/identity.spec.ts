// The identity of this device in an office and the colours it shows for participants.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setOfficeScope } from '@/host/scopedStorage';
import { colorForId, hslToHex, normalizeColor, participantColor, randomParticipantColor } from '@/identity/colors';
import { ensureIdentity, isDefaultUserName, readLastUserName, rememberUserName } from '@/identity/identity';
import { installStorage } from './support/fakes';

let storage: Map<string, string>;
beforeEach(() => {
  storage = installStorage();
  setOfficeScope('o1');
});
afterEach(() => {
  setOfficeScope(null);
  vi.unstubAllGlobals();
});

describe('colours', () => {
  it.each<[number, number, number, string]>([
    [200, 50, 40, '#337799'],
    [0, 100, 50, '#ff0000'],
    [-120, 100, 50, '#0000ff'],
    [480, 100, 50, '#00ff00'],
    [10, 150, -5, '#000000'],
    [0, 0, 100, '#ffffff'],
  ])('hslToHex(%d, %d, %d) is %s', (h, s, l, hex) => {
    expect(hslToHex(h, s, l)).toBe(hex);
  });

  it.each<[string | null | undefined, string]>([
    ['red', '#ffa500'],
    ['#ABCDEF', '#abcdef'],
    ['  #0a0B0c ', '#0a0b0c'],
    ['#abc', '#ffa500'],
    ['', '#ffa500'],
    [undefined, '#ffa500'],
    ['HSL( 200 , 50%, 40%)', '#337799'],
    ['hsl(200, 50%, 40% )', '#ffa500'],
    ['hsl(-120.5,100%,50%)', hslToHex(-120.5, 100, 50)],
    ['hsl(200, 50, 40)', '#ffa500'],
  ])('normalizeColor(%j) is %s', (input, output) => {
    expect(normalizeColor(input)).toBe(output);
  });

  it.each<[string, string]>([
    ['abc', '#8c6f5a'],
    ['', '#c9a227'],
  ])('colorForId(%j) is %s', (text, color) => {
    expect(colorForId(text)).toBe(color);
  });

  it('colorForId wraps its hash at 32 bits', () => {
    // long texts overflow a double's exact range unless the hash is kept to 32 bits
    let h = 0n;
    const text = 'an office id that is long enough to overflow'.repeat(3);
    for (const c of text) h = (h * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
    expect(colorForId(text)).toBe(['#c9a227', '#7f9c6a', '#8c6f5a', '#6b8ca3', '#a4736b', '#8a7fa8', '#9c8b5a', '#5f8f86'][Number(h % 8n)]);
  });

  it('a random colour is a whole hue at 80 % saturation and 60 % lightness', () => {
    expect(randomParticipantColor(() => 0.5)).toBe(hslToHex(180, 80, 60));
  });

  it('keeps the first colour of a participant that publishes none, follows a published one, and forgets the map on a scope change', () => {
    const first = participantColor('peer');
    expect(participantColor('peer')).toBe(first);
    expect(participantColor('peer', 'HSL(0, 100%, 50%)')).toBe('#ff0000');
    expect(JSON.parse(storage.get('pavlet.participantColors.v1.o1')!)).toEqual({ peer: '#ff0000' });
    setOfficeScope('o2');
    storage.set('pavlet.participantColors.v1.o2', '{"peer":"#00ff00"}');
    expect(participantColor('peer')).toBe('#00ff00');
    storage.set('pavlet.participantColors.v1.o2', 'not json');
    setOfficeScope('o3');
    storage.set('pavlet.participantColors.v1.o3', '[1,2]');
    expect(participantColor('peer')).toMatch(/^#[0-9a-f]{6}$/);
  });
});

describe('identity', () => {
  it('a first visit makes a default name, a random colour and no card, and stores it under the office', () => {
    const identity = ensureIdentity();
    expect(identity.userName).toMatch(/^User_[0-9a-z]{1,4}$/);
    expect(identity.color).toMatch(/^#[0-9a-f]{6}$/);
    expect(identity.contactId).toBeUndefined();
    expect(JSON.parse(storage.get('pavlet.identity.o1')!)).toEqual(identity);
    expect(ensureIdentity().userId).toBe(identity.userId);
    setOfficeScope('o2');
    expect(ensureIdentity().userId).not.toBe(identity.userId);
  });

  it.each<[string, boolean]>([
    ['', true],
    ['User_k3x9', true],
    ['user_AB', true],
    ['User_a', false],
    ['User_abcdefghi', false],
    ['User_ab-1', false],
    ['Alex', false],
  ])('isDefaultUserName(%j) is %s', (name, expected) => {
    expect(isDefaultUserName(name)).toBe(expected);
  });

  it('a stored HSL colour comes back rewritten, and a value stored before scoping is moved to the office', () => {
    storage.set('pavlet.identity', JSON.stringify({ userId: 'u1', userName: 'Ada', color: 'HSL(200, 50%, 40%)' }));
    const identity = ensureIdentity();
    expect(identity).toEqual({ userId: 'u1', userName: 'Ada', color: '#337799' });
    expect(storage.has('pavlet.identity')).toBe(false);
    expect(JSON.parse(storage.get('pavlet.identity.o1')!).color).toBe('#337799');
  });

  it.each<[string, unknown]>([
    ['not JSON', '{'],
    ['no user id', JSON.stringify({ userName: 'x', color: '#000000' })],
    ['no colour', JSON.stringify({ userId: 'u1', userName: 'x' })],
  ])('a stored value with %s counts as none', (_what, stored) => {
    storage.set('pavlet.identity.o1', stored as string);
    expect(ensureIdentity().userId).not.toBe('u1');
  });

  it('sets and removes the card, and remembers only chosen names', () => {
    ensureIdentity('Ada', 'card-1');
    expect(ensureIdentity('Ada L.').contactId).toBe('card-1');
    expect(readLastUserName()).toBe('Ada L.');
    expect(ensureIdentity('User_ab12', null).contactId).toBeUndefined();
    expect(readLastUserName()).toBe('Ada L.');
    rememberUserName('');
    expect(readLastUserName()).toBe('Ada L.');
  });

  it('works for the page\'s life when storage fails', () => {
    installStorage(true);
    const identity = ensureIdentity('Ada');
    expect(identity.userName).toBe('Ada');
    expect(readLastUserName()).toBe('');
  });
});
