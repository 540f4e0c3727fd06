// The content components of records, by kind, for the board view to draw inside its record
// shell (`DomObjectShell`):
//
//   <DomObjectShell :record="r" :selected="sel" :frame="recordShellHints[r.type]?.frame ?? null"
//                   :drag-disabled="editing" :resize-grip="sel && !editing" ...>
//     <component :is="recordContent[r.type]" :record="r" :selected="sel"
//                :search-query="query" @editing="(e) => (editing = e)" />
//   </DomObjectShell>
//
// Every content component takes:
//   record       BoardRecord: the read record, merged with its live override (drag/resize);
//                the component reads every field from it and fills the shell's box (100% × 100%)
//   selected     boolean: selected on this device (a note then shows its head and body)
//   searchQuery  string, optional: the board search's query; a note marks its matches
//                ("pavlet-search-hit") once it is at least 2 characters after trimming
// and emits:
//   editing      (boolean): its text (note body or heading, label text) is being edited here;
//                while true the shell must not start drags on it and must hide the resize grip
// Components reach the document only through the "crdtBoard" store (patches through
// `recordPatcher`/`updateObject`, the note body through `getNoteFragment`, heights fitted to a
// peer's text through `untracked`) and the room's presence through "crdtSession": they need
// both stores bound, as the board view has them.
//
// Double clicks: a component opens its editor on a "dblclick" that reaches its root element.
// The shell's synthetic double click after two taps must be dispatched (not trusted) on the
// element under the tap point, so that it bubbles through the content: a component tells it
// from the browser's own by `isTrusted` and raises the on-screen keyboard for it
// (`keyboardStandIn`). Presses inside an open editor never reach the shell (their pointerdown
// and mousedown stop at the editor), so typing and selecting text start no drag.
import type { Component } from 'vue';
import LabelObject from './LabelObject.vue';
import TextNote from './TextNote.vue';

export const recordContent: Partial<Record<string, Component>> = {
  text: TextNote,
  label: LabelObject,
};

/** What the shell draws around each kind: the frame style name (none for a note's own card). */
export const recordShellHints: Partial<Record<string, { frame: string | null }>> = {
  text: { frame: null },
  label: { frame: 'label' },
};

export { default as CardFrame } from './CardFrame.vue';
export { default as InlineText } from './InlineText.vue';
export { heightGrower, observeHeight, useHeightGrower, type HeightGrower } from './heightGrower';
export { keyboardStandIn, isSyntheticDoubleClick } from './keyboardStandIn';
export { recordTint } from './recordTint';
export { clickWording } from './wording';
export { default as RichTextEditor } from '@/editor/RichTextEditor.vue';
export { default as RichTextViewer } from '@/editor/RichTextViewer.vue';
