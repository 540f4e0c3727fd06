// How the board draws and handles each record kind: the one table the board view reads, keyed by
// kind. What a kind is (its label, icon, box, pins, fields, whether users place it and what they
// pick first) is the registry's (`recordKinds`, board/model/registry.ts); what the board does with
// it is here. A kind is added with one entry.
//
//   content     the component drawn inside the record's shell (props: `RecordContentProps` of
//               ./shell); without one the shell holds the plain look below, still selectable,
//               movable, deletable and pinned, never an error
//   plain       the plain look: a labelled box, or the case-file card with its colour band
//   frame       the shell's frame style; null where the content draws its own paper
//   spawn       "menu": the spawn menu offers it and places it at once where the menu opened;
//               "afterPick": something is chosen first (a file, a case file, an index card): the
//               menu offers it with "…" after its label and asks for the pick before placing
//               (a file through the file dialog, a case file from its own list, a card from
//               the card picker); "never": no one places it
//   draggable   presses drag it (the case-file card stays where the board puts it)
//   frameAlone  how the board's first framing shows it as the only record: fitted like any
//               other ("fit"), or at zoom 1 standing 80 px from the left edge ("atLeftEdge")
import type { Component } from 'vue';

import { kindPicks, spawnableKinds } from '@/board/model/registry';
import type { RecordKind } from '@/board/model/schema';
import ContactCardObject from './ContactCardObject.vue';
import DocumentObject from './DocumentObject.vue';
import EventObject from './EventObject.vue';
import FolderObject from './FolderObject.vue';
import ImageObject from './ImageObject.vue';
import LabelObject from './LabelObject.vue';
import PinMapObject from './PinMapObject.vue';
import PollObject from './PollObject.vue';
import SignupObject from './SignupObject.vue';
import TextNote from './TextNote.vue';
import TodoObject from './TodoObject.vue';
import VideoObject from './VideoObject.vue';

export interface BoardKind {
  content: Component | null;
  plain: 'box' | 'card';
  frame: string | null;
  spawn: 'menu' | 'afterPick' | 'never';
  draggable: boolean;
  frameAlone: 'fit' | 'atLeftEdge';
}

const kind = (spawn: BoardKind['spawn'], entry: Partial<BoardKind> = {}): BoardKind => ({
  content: null,
  plain: 'box',
  frame: null,
  spawn,
  draggable: true,
  frameAlone: 'fit',
  ...entry,
});

export const boardKinds: Record<RecordKind, BoardKind> = {
  text: kind('menu', { content: TextNote }),
  label: kind('menu', { content: LabelObject, frame: 'label' }),
  image: kind('afterPick', { content: ImageObject }),
  video: kind('afterPick', { content: VideoObject }),
  folder: kind('never', { content: FolderObject, plain: 'card', draggable: false, frameAlone: 'atLeftEdge' }),
  pinMap: kind('afterPick', { content: PinMapObject }),
  document: kind('afterPick', { content: DocumentObject }),
  poll: kind('menu', { content: PollObject }),
  todo: kind('menu', { content: TodoObject }),
  signup: kind('menu', { content: SignupObject }),
  event: kind('menu', { content: EventObject }),
  folderLink: kind('afterPick', { content: FolderObject }),
  contactCard: kind('afterPick', { content: ContactCardObject }),
};

// A record whose type names no kind (written by a newer client) is drawn and handled plainly.
const kUnknownKind = kind('never');

export function boardKindOf(type: string): BoardKind {
  return (boardKinds as Partial<Record<string, BoardKind>>)[type] ?? kUnknownKind;
}

// What the menu itself can ask for before placing: a file, through the file dialog; a case file
// to link to, from its own list; an index card, through the card picker.
const kMenuPicks: ReadonlySet<string> = new Set(['image', 'video', 'document', 'folder', 'contact']);

/** The kinds the spawn menu offers, in the registry's order: the drawn ones it can place. */
export function menuKinds(): RecordKind[] {
  return spawnableKinds.filter((k) => {
    const entry = boardKinds[k];
    if (entry.content === null) return false;
    return entry.spawn === 'menu' || (entry.spawn === 'afterPick' && kMenuPicks.has(kindPicks[k] ?? ''));
  });
}

/** Whether the menu asks for something (a file) before it places the kind. */
export const asksFirst = (kind: RecordKind): boolean => boardKinds[kind].spawn === 'afterPick';

/** Changes one kind's entry; the end-to-end build's tests give kinds content of their own. */
export function registerBoardKind(type: RecordKind, entry: Partial<BoardKind>): void {
  Object.assign(boardKinds[type], entry);
}
