// The index of people's own rules: the order of cards, the card editor's save against the card
// as it opened while others change it, finding cards, and the printed look of a card.
import { beforeAll, describe, expect, it } from 'vitest';

import { Doc, SharedMap, loadEngine, type Engine } from '@/engine';
import { cardEdits, createCard, draftOf, orderCards, orderedLines, updateCard, withoutBlankLines } from '@/board/model/indexCards';
import { cardTexts, countText, deskCards, searchCards } from '@/board/model/cardSearch';
import {
  CARD_PAPER,
  cardNudge,
  cardPress,
  cardTilt,
  contrastRatio,
  initialsOf,
  MARK_CONSTRUCTIONS,
  markArt,
  measureLines,
  silhouetteVariant,
} from '@/board/model/cardPress';
import { readIndexCard, type ContactLine, type IndexCard } from '@/board/model/schema';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

const line = (id: string, value: string, createdAt = 1, kind: ContactLine['kind'] = 'phone'): ContactLine => ({ id, kind, value, createdAt });
function card(name: string, fields: Partial<IndexCard> = {}): IndexCard {
  return { id: name, name, role: '', org: '', dept: '', note: '', photoPath: '', lines: {}, createdAt: 0, updatedAt: 0, ...fields };
}

describe('the order of cards', () => {
  it('sorts names letter case and accents aside, equal names oldest first', () => {
    const cards = [card('Ánna', { createdAt: 2 }), card('zed', { createdAt: 0 }), card('anna', { createdAt: 3 }), card('Anna', { createdAt: 1 }), card('Bo', { createdAt: 9 })];
    expect(orderCards(cards).map((c) => `${c.name}@${c.createdAt}`)).toEqual(['Anna@1', 'Ánna@2', 'anna@3', 'Bo@9', 'zed@0']);
  });

  it('lists contact lines by creation, then by id', () => {
    expect(orderedLines({ b: line('b', '2', 5), a: line('a', '1', 5), c: line('c', '0', 1) }).map((l) => l.id)).toEqual(['c', 'a', 'b']);
  });
});

describe("the card editor's save", () => {
  // Two replicas of the index: the editor's device and another that changes the card while the
  // editor is open; the editor's save is made after both have exchanged that change.
  function twoDevices() {
    const mine = new Doc(engine, { clientID: 1 });
    const theirs = new Doc(engine, { clientID: 2 });
    mine.onUpdate((u) => theirs.applyUpdate(u));
    theirs.onUpdate((u) => mine.applyUpdate(u));
    const read = (doc: Doc, id: string) => readIndexCard(id, (doc.getMap('cards').get(id) as SharedMap).toJSON(), 0);
    return { mine, theirs, read };
  }

  it('writes what this editor changed and leaves what others changed meanwhile', () => {
    const { mine, theirs, read } = twoDevices();
    const id = createCard(mine, { name: 'Ann Lee', role: 'Clerk', org: 'Acme', lines: { l1: line('l1', '555'), l2: line('l2', 'ann@acme', 2, 'email') } }, 10)!;
    const opening = draftOf(read(mine, id));

    // meanwhile, elsewhere: a new role, a new line, and a changed line
    updateCard(theirs, id, { role: 'Steward' }, 20);
    updateCard(theirs, id, { lines: { ...read(theirs, id).lines, l3: line('l3', 'signal-ann', 3, 'signal'), l1: line('l1', '556') } }, 21);

    // the editor renames the card, removes the e-mail line, adds a blank line and a real one,
    // and retypes the organization as it was, with spaces
    const working = draftOf(opening);
    working.name = 'Ann Leigh';
    working.org = '  Acme ';
    delete working.lines.l2;
    working.lines.l4 = line('l4', '  ', 4);
    working.lines.l5 = line('l5', 'Main St 1', 5, 'address');
    const { changes, baseLines } = cardEdits(opening, withoutBlankLines(working));
    expect(Object.keys(changes).sort()).toEqual(['lines', 'name']);

    const written: string[][] = [];
    mine.getMap('cards').observeDeep((events) => written.push(events.flatMap((e) => [...e.keys.keys()]).sort()));
    updateCard(mine, id, changes, 30, null, baseLines);
    expect(written).toEqual([['line:l2', 'line:l5', 'name', 'updatedAt']]);

    for (const doc of [mine, theirs]) {
      const now = read(doc, id);
      expect(now).toMatchObject({ name: 'Ann Leigh', role: 'Steward', org: 'Acme', updatedAt: 30 });
      expect(Object.fromEntries(Object.values(now.lines).map((l) => [l.id, l.value]))).toEqual({ l1: '556', l3: 'signal-ann', l5: 'Main St 1' });
    }
  });

  it('compares lines with the card as it stands when no base is given', () => {
    const { mine, read } = twoDevices();
    const id = createCard(mine, { name: 'Bo', lines: { l1: line('l1', '1'), l2: line('l2', '2') } }, 10)!;
    updateCard(mine, id, { lines: { l2: line('l2', '2') } }, 20);
    expect(Object.keys(read(mine, id).lines)).toEqual(['l2']);
  });

  it('saves nothing but the time when nothing was changed', () => {
    const opening = draftOf(card('Cy', { role: 'Chair', lines: { l1: line('l1', '1') } }));
    const { changes } = cardEdits(opening, withoutBlankLines(draftOf(opening)));
    expect(changes).toEqual({ lines: opening.lines });
  });
});

describe('finding cards', () => {
  const steward = card('Dana Ruiz', { role: 'Steward, Local 12', org: 'Transit Union' });
  const noted = card('Eli Moss', { note: 'met the steward at the depot' });
  const phone = card('Fay Ngo', { lines: { l1: line('l1', '+44 7700 900123') } });
  const named = card('Stella Park', { org: 'Riverside' });
  const all = [steward, noted, phone, named];

  it('texts of a card are its name, role, organization, department and line values, never the note', () => {
    expect(cardTexts(card('A', { role: 'r', org: 'o', dept: 'd', note: 'n', lines: { x: line('x', 'v') } }))).toEqual(['A', 'r', 'o', 'd', 'v']);
  });

  it.each([
    ['ste', ['Dana Ruiz', 'Stella Park']],
    ['STEWARD', ['Dana Ruiz']],
    ['7700', ['Fay Ngo']],
    ['depot', []],
    ['  ', ['Dana Ruiz', 'Eli Moss', 'Fay Ngo', 'Stella Park']],
  ])('the desk shows for %j: %j', (query, names) => {
    expect(deskCards(all, query).map((c) => c.name)).toEqual(names);
  });

  it('searches fuzzily, best first, the name weighing most; a blank query gives every card', () => {
    const search = searchCards(all);
    expect(search('ste').map((c) => c.name)).toEqual(expect.arrayContaining(['Dana Ruiz', 'Stella Park']));
    expect(search('Stela').map((c) => c.name)[0]).toBe('Stella Park');
    expect(search('stewrd').map((c) => c.name)).toContain('Dana Ruiz');
    expect(search('depot')).toEqual([]);
    expect(search(' ')).toEqual(all);
    // where the match stands in a long text does not count
    const far = card('Gus', { role: `${'x'.repeat(90)} treasurer` });
    expect(searchCards([far])('treasurer')).toEqual([far]);
  });

  it.each([
    [3, 12, 'ste', '3 of 12'],
    [12, 12, 'e', '12 cards'],
    [5, 12, '', '12 cards'],
    [1, 1, '', '1 card'],
    [0, 0, '', '0 cards'],
    [0, 4, 'zz', '0 of 4'],
  ])('%d shown of %d for %j reads %j', (shown, total, query, text) => {
    expect(countText(shown, total, query)).toBe(text);
  });
});

describe("a card's print", () => {
  it.each([
    ['The Acme Co.', 'A'],
    ['Riverside Tenants Union', 'RTU'],
    ['Bakers, Cooks & Allied Workers of the North', 'BCA'],
    ['  the   of & inc.  ', 'X'],
    ['(Local) 12 — east', 'L1E'],
    ['Łódź żeglarze', 'ŁŻ'],
    ['株式 会社', '株会'],
    ['', 'X'],
  ])('initials of %j are %j', (seed, initials) => {
    expect(initialsOf(seed)).toBe(initials);
  });

  it('presses every card of one organization alike, else by department, else by name', () => {
    const a = cardPress({ org: 'Acme', dept: '', name: 'One' });
    expect(cardPress({ org: 'acme ', dept: 'Sales', name: 'Two' })).toEqual(a);
    expect(cardPress({ org: 'The Acme Co.', dept: '', name: 'One' }).seed).toBe('the acme co.');
    expect(cardPress({ org: '', dept: ' Sales  Team', name: 'One' }).seed).toBe('sales team');
    expect(cardPress({ org: ' ', dept: '', name: 'Ann  LEE' }).seed).toBe('ann lee');
    expect(cardPress({ org: 'Acme Two', dept: '', name: 'One' }).hash).not.toBe(a.hash);
  });

  it('prints the name in the accent ink only where the inks differ and the accent reads on the paper', () => {
    // a reference pair of the guidelines: #777 on white falls just short of 4.5
    expect(contrastRatio('#777777', '#ffffff')).toBeCloseTo(4.48, 2);
    expect(contrastRatio('#000000', '#ffffff')).toBeCloseTo(21, 5);
    const expected: Record<string, 'accent' | 'key'> = {
      'blue/red': 'accent', // red stands at 4.53 on the paper
      'black/gold': 'key',
      'black/red': 'accent',
      'green/green': 'key',
      'black/blue': 'accent',
      'blue/blue': 'key',
      'rust/black': 'accent',
      'teal/gold': 'key',
      'navy/rust': 'accent',
    };
    const seen = new Map<string, string>();
    for (let i = 0; i < 400; i++) {
      const p = cardPress({ org: `Org ${i}`, dept: '', name: '' });
      seen.set(`${p.keyInk}/${p.accentInk}`, p.nameInk);
      expect(contrastRatio(p.accent, CARD_PAPER) >= 4.5 || p.nameInk === 'key').toBe(true);
    }
    expect(Object.fromEntries(seen)).toEqual(expected);
  });

  it('draws every mark with a count in its range, its numbers to two decimals', () => {
    const counts = new Map<string, Set<number>>();
    const twoDecimals = (n: number) => Math.abs(n * 100 - Math.round(n * 100)) < 1e-9;
    for (let i = 0; i < 3000; i++) {
      const art = markArt(cardPress({ org: `Firm ${i}`, dept: '', name: '' }));
      const set = counts.get(art.construction) ?? new Set<number>();
      set.add(art.count);
      counts.set(art.construction, set);
      for (const n of [art.offset.x, art.offset.y, art.tilt, art.spread]) expect(twoDecimals(n)).toBe(true);
      expect(Math.abs(art.offset.x) <= 0.8 && Math.abs(art.offset.y) <= 0.8 && Math.abs(art.tilt) <= 3).toBe(true);
      expect(art.initials).toBe(art.construction === 'emboss' ? 'f' + String(i)[0] : 'F' + String(i)[0]);
    }
    // every construction is drawn, with every count of its range and no other
    expect(new Map([...counts].map(([k, v]) => [k, [...v].sort((a, b) => a - b)]))).toEqual(
      new Map(MARK_CONSTRUCTIONS.map(([k, min, max]) => [k, Array.from({ length: max - min + 1 }, (_, j) => min + j)])),
    );
  });

  it('leans, nudges and draws cards by name, the same on every device', () => {
    const names = Array.from({ length: 500 }, (_, i) => `Person ${i}`);
    const tilts = names.map(cardTilt);
    expect(Math.min(...tilts)).toBeGreaterThanOrEqual(-1.2);
    expect(Math.max(...tilts)).toBeLessThanOrEqual(1.2);
    expect(tilts.every((t) => Math.abs(t * 100 - Math.round(t * 100)) < 1e-9)).toBe(true);
    expect(new Set(names.map(cardNudge))).toEqual(new Set([-1, 0, 1]));
    expect(new Set(names.map(silhouetteVariant))).toEqual(new Set([0, 1, 2, 3, 4, 5]));
    // fnv1a32("abc") is 440920331: 331 of 999 steps from -1.2
    expect(cardTilt('abc')).toBe(-0.4);
    expect(silhouetteVariant('abc')).toBe(440920331 % 6);
  });

  it.each([
    ['', { one: 1, two: 1 }],
    ['Ann', { one: 3, two: 3 }],
    ['Ann  Lee', { one: 7, two: 3 }],
    ['Riverside Tenants Union', { one: 23, two: 13 }],
    ['a bb ccc dddd', { one: 13, two: 8 }],
  ])('%j runs %j', (text, lengths) => {
    expect(measureLines(text)).toEqual(lengths);
  });
});
