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

  it('the menu offers the kinds that are drawn and placed at once or after a file is chosen, in the registry order', () => {
    expect(menuKinds()).toEqual(['text', 'label', 'image', 'video', 'pinMap', 'document']);
  });

  const poll = { ...boardKinds.poll };
  const contactCard = { ...boardKinds.contactCard };
  afterEach(() => {
    Object.assign(boardKinds.poll, poll);
    Object.assign(boardKinds.contactCard, contactCard);
  });

  it('a kind given content joins the menu in its place; one that names no kind is handled plainly', () => {
    registerBoardKind('poll', { content: { render: () => null } });
    expect(menuKinds()).toEqual(['text', 'label', 'image', 'video', 'pinMap', 'document', 'poll']);
    // an index card is not chosen in the menu: a drawn contact card stays out of it
    registerBoardKind('contactCard', { content: { render: () => null } });
    expect(menuKinds()).not.toContain('contactCard');
    expect(boardKindOf('kindFromANewerClient')).toMatchObject({ content: null, plain: 'box', spawn: 'never', draggable: true });
  });
});
