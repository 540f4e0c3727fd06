// Writing cards of the index of people: what each write stores, in one transaction each.
import { beforeAll, describe, expect, it } from 'vitest';

import { Doc, SharedMap, loadEngine, type Engine } from '@/engine';
import { createCard, deleteCard, updateCard } from '@/board/model/indexCards';
import { readIndexCard } from '@/board/model/schema';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

function index() {
  const doc = new Doc(engine, { clientID: 5 });
  let updates = 0;
  doc.onUpdate(() => updates++);
  const stored = (id: string) => (doc.getMap('cards').get(id) as SharedMap).toJSON();
  return { doc, stored, updates: () => updates };
}

describe('index cards', () => {
  it.each([[''], ['   '], [undefined as unknown as string]])('creates no card named %j', (name) => {
    const { doc, updates } = index();
    expect(createCard(doc, { name }, 1)).toBeNull();
    expect(updates()).toBe(0);
  });

  it('creates a card with its texts trimmed and cut, its times and its lines, in one transaction', () => {
    const { doc, stored, updates } = index();
    const id = createCard(doc, { name: ` ${'n'.repeat(70)} `, role: '  Clerk ', note: 'x'.repeat(130), lines: { l1: { kind: 'phone', value: '1', createdAt: 2 } } }, 9)!;
    expect(updates()).toBe(1);
    expect(stored(id)).toEqual({
      name: 'n'.repeat(60),
      role: 'Clerk',
      org: '',
      dept: '',
      note: 'x'.repeat(120),
      photoPath: '',
      createdAt: 9,
      updatedAt: 9,
      'line:l1': { id: 'l1', kind: 'phone', value: '1', createdAt: 2 },
    });
  });

  it('writes every given field and updatedAt always, and only the lines that differ', () => {
    const { doc, stored, updates } = index();
    const id = createCard(doc, { name: 'Ann', role: 'Clerk', lines: { l1: { kind: 'phone', value: '1', createdAt: 2 }, l2: { kind: 'email', value: 'a@b', createdAt: 3 } } }, 9)!;
    const keys: string[][] = [];
    doc.getMap('cards').observeDeep((events) => keys.push(events.flatMap((e) => [...e.keys.keys()]).sort()));
    updateCard(doc, id, { role: 'Clerk', lines: { l1: { kind: 'phone', value: '1', createdAt: 2 }, l3: { kind: 'fax' as never, value: '7', createdAt: 4 } } }, 20);
    updateCard(doc, id, {}, 30);
    updateCard(doc, 'missing', { name: 'X' }, 40);
    expect(keys).toEqual([['line:l2', 'line:l3', 'role', 'updatedAt'], ['updatedAt']]);
    expect(updates()).toBe(3);
    expect(stored(id)['line:l2']).toBeNull();
    expect(readIndexCard(id, stored(id), 0).lines).toEqual({
      l1: { id: 'l1', kind: 'phone', value: '1', createdAt: 2 },
      l3: { id: 'l3', kind: 'other', value: '7', createdAt: 4 },
    });
    deleteCard(doc, id);
    expect(doc.getMap('cards').has(id)).toBe(false);
  });
});
