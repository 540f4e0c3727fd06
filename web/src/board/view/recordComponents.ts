// The component that draws the content of each record kind inside its shell. A kind without one
// here is drawn by the shell as a plain labelled box (still selectable, movable, deletable and
// pinned), never as an error. Registering a kind is one line:
//
//   import TextNote from '@/records/TextNote.vue';
//   recordComponents.text = TextNote;
//
// A content component is drawn INSIDE `DomObjectShell` (it does not draw a shell of its own) and
// receives these props (`RecordContentProps`):
//
//   record       the read record (`BoardRecord`) merged with any live move or resize, so x, y,
//                width and height follow a drag or resize on any screen before it is written;
//   selected     whether this device has it selected;
//   highlighted  whether the board search marks it (and it is not selected);
//   shell        `ShellControl`: what the content asks of its shell. Call `shell.set({...})` with
//                any of: `frame` (frame style name or null: the framed paper look), `dragDisabled`
//                (true while editing: presses no longer start drags), `resizeGrip` (true/false, or
//                null for the default: shown while selected), `pins` (draw the side pins; true by
//                default; a card frame that draws them itself sets false), `pointerLook`
//                ("move" or "grab").
//
// Double clicks reach the content as ordinary "dblclick" events bubbling from the element under
// the pointer; on touch screens the shell makes them from two taps (`isSyntheticDoubleClick` of
// ./recordEvents tells them apart, for the on-screen keyboard stand-in). Presses that must not
// start a drag (inputs, buttons) stop their "pointerdown" from propagating. The board's record
// store is `useCrdtBoard()`; `useRecordEvents()` gives the drag, resize and pin callbacks.
import type { Component } from 'vue';

import type { BoardRecord, RecordKind } from '@/board/schema';

export interface ShellOptions {
  frame: string | null;
  dragDisabled: boolean;
  resizeGrip: boolean | null;
  pins: boolean;
  pointerLook: 'move' | 'grab';
}

export interface ShellControl {
  readonly options: Readonly<ShellOptions>;
  set(changes: Partial<ShellOptions>): void;
}

export interface RecordContentProps {
  record: BoardRecord;
  selected: boolean;
  highlighted: boolean;
  shell: ShellControl;
}

export const kDefaultShellOptions: ShellOptions = { frame: null, dragDisabled: false, resizeGrip: null, pins: true, pointerLook: 'move' };

export const recordComponents: Partial<Record<RecordKind, Component>> = {};
