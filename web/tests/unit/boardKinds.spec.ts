// The board's table of record kinds against the registry: every kind has an entry, what the
// spawn menu offers follows both, and a kind given content later joins the menu.
import { afterEach, describe, expect, it } from 'vitest';

import { kindPicks, recordKinds } from '@/board/model/registry';
import { RECORD_KINDS } from '@/board/model/schema';
import { boardKindOf, boardKinds, menuKinds, registerBoardKind } from '@/records/kinds';

describe('the table of record kinds', () => {
  it.each(RECORD_KINDS)('%s: placed by the menu only when users place it and nothing is picked first', (kind) => {
    const entry = boardKinds[kind];
    const spec = recordKinds[kind];
    expect(entry.spawn === 'never').toBe(!spec.spawnable);
    expect(entry.spawn === 'afterPick').toBe(spec.spawnable && kindPicks[kind] !== undefined);
  });

  it('the menu offers the drawn kinds it can place, those that ask for a file, a case file or a card too, in the registry order', () => {
    expect(menuKinds()).toEqual(['text', 'label', 'image', 'video', 'pinMap', 'document', 'poll', 'todo', 'signup', 'event', 'folderLink', 'contactCard']);
  });

  const poll = { ...boardKinds.poll };
  const image = { ...boardKinds.image };
  afterEach(() => {
    Object.assign(boardKinds.poll, poll);
    Object.assign(boardKinds.image, image);
  });

  it('a kind without content is not offered, and joins the menu in its place once given some; one that names no kind is handled plainly', () => {
    registerBoardKind('image', { content: null });
    expect(menuKinds()).not.toContain('image');
    registerBoardKind('poll', { content: null });
    expect(menuKinds()).not.toContain('poll');
    registerBoardKind('poll', { content: { render: () => null } });
    expect(menuKinds().indexOf('poll')).toBe(menuKinds().indexOf('document') + 1);
    expect(boardKindOf('kindFromANewerClient')).toMatchObject({ content: null, plain: 'box', spawn: 'never', draggable: true });
  });
});
