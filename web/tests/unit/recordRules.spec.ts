// The rules of record content that need no page: the height grower, a note's tint, which parts
// of a note show, and the board search's matches in a note.
import { describe, expect, it } from 'vitest';
import { heightGrower } from '@/records/heightGrower';
import { noteSections } from '@/records/noteRules';
import { recordTint } from '@/records/recordTint';
import { searchHits } from '@/editor/searchHits';
import { noteSchema } from '@/editor/schema';

describe('heightGrower', () => {
  // Steps on one record: ['grow', n] asks the grower, ['set', h] is somebody else writing the
  // height, ['reset'] forgets; `writes` are the heights the grower wrote, in order.
  type Step = ['grow', number] | ['set', number] | ['reset'];
  const cases: [string, number, Step[], number[]][] = [
    ['grows a note of 150 to 184', 150, [['grow', 184]], [184]],
    ['never shrinks, nor writes the same height', 150, [['grow', 150], ['grow', 120]], []],
    ['leaves a height within 1 of the one it wrote', 150, [['grow', 184], ['grow', 184.8], ['grow', 183.5]], [184]],
    ['grows again past that', 150, [['grow', 184], ['grow', 190]], [184, 190]],
    ['forgets its height once somebody made the record smaller', 150, [['grow', 184], ['set', 100], ['grow', 184.5]], [184, 184.5]],
    ['keeps it when the record is only a little lower', 150, [['grow', 184], ['set', 183.7], ['grow', 184.5]], [184]],
    ['writes again after a reset', 150, [['grow', 184], ['set', 150], ['reset'], ['grow', 184]], [184, 184]],
  ];
  it.each(cases)('%s', (_what, start, steps, writes) => {
    let height = start;
    const written: number[] = [];
    const grower = heightGrower(
      () => height,
      (h) => {
        written.push(h);
        height = h;
      },
    );
    for (const step of steps) {
      if (step[0] === 'grow') grower.growTo(step[1]);
      else if (step[0] === 'set') height = step[1];
      else grower.reset();
    }
    expect(written).toEqual(writes);
  });
});

describe('recordTint', () => {
  // values worked out by a separate implementation of the hash
  it.each([
    ['n1', 'hsl(136 13% 63% / 0.7)'],
    ['0b7e2a1c-4f3d-4c2a-9d1e-2f3a4b5c6d7e', 'hsl(87 14% 61% / 0.7)'],
  ])('%s is %s', (id, tint) => {
    expect(recordTint(id)).toBe(tint);
  });
});

describe('noteSections', () => {
  const cases: [string, { selected: boolean; editing: boolean; headingBlank: boolean; bodyEmpty: boolean }, { head: boolean; body: boolean }][] = [
    ['heading, empty body, not selected: head only', { selected: false, editing: false, headingBlank: false, bodyEmpty: true }, { head: true, body: false }],
    ['body, no heading: body only', { selected: false, editing: false, headingBlank: true, bodyEmpty: false }, { head: false, body: true }],
    ['neither: both', { selected: false, editing: false, headingBlank: true, bodyEmpty: true }, { head: true, body: true }],
    ['both: both', { selected: false, editing: false, headingBlank: false, bodyEmpty: false }, { head: true, body: true }],
    ['selected with a body and no heading: both', { selected: true, editing: false, headingBlank: true, bodyEmpty: false }, { head: true, body: true }],
    ['editing with a heading only: both', { selected: false, editing: true, headingBlank: false, bodyEmpty: true }, { head: true, body: true }],
  ];
  it.each(cases)('%s', (_what, state, shown) => {
    expect(noteSections(state)).toEqual(shown);
  });
});

describe('searchHits', () => {
  const doc = (...paragraphs: object[][]) =>
    noteSchema().nodeFromJSON({ type: 'doc', content: paragraphs.map((content) => ({ type: 'paragraph', content })) });
  const t = (text: string) => ({ type: 'text', text });
  const bold = (text: string) => ({ type: 'text', text, marks: [{ type: 'bold' }] });
  const cases: [string, object[][], string, [number, number][]][] = [
    ['ab marks the first two letters of Abba', [[t('Abba')]], 'ab', [[1, 3]]],
    ['a one-letter query marks nothing', [[t('Abba')]], 'a', []],
    ['the query is trimmed', [[t('Abba')]], '  bb ', [[2, 4]]],
    ['matches across marks, in every paragraph', [[t('x'), bold('AB'), t('ab')], [t('ab')]], 'ab', [[2, 4], [4, 6], [8, 10]]],
    ['never across a line break', [[t('a'), { type: 'hardBreak' }, t('b')]], 'ab', []],
  ];
  it.each(cases)('%s', (_what, paragraphs, query, hits) => {
    expect(searchHits(doc(...paragraphs), query)).toEqual(hits);
  });
});
