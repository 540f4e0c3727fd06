// What a record's content component gets from the board view (`RecordContentProps`), and what it
// may ask of the shell it is drawn in (`ShellControl`).
//
// A content component is drawn INSIDE the record shell (`DomObjectShell`; it draws no shell of its
// own) and fills the shell's box (100% × 100%). Its props:
//
//   record       the read record (`BoardRecord`) merged with any live move or resize, so x, y,
//                width and height follow a drag or resize on any screen before it is written;
//   selected     whether this device has it selected (a note then shows its head and body);
//   highlighted  whether the board search marks it (and it is not selected);
//   shell        what the content asks of its shell. `shell.set({...})` with any of: `frame`
//                (frame style name or null: the framed paper look), `dragDisabled` (true while
//                its text is edited: presses no longer start drags and the resize grip hides),
//                `resizeGrip` (true/false, or null for the default: shown while selected), `pins`
//                (draw the side pins; true by default; a card frame that draws them itself sets
//                false), `pointerLook` ("move" or "grab"). `shell.pinClick(pinId, event)` reports a
//                press on a pin the content draws itself (a pin map's own pins): the board starts
//                or ties a thread there, as at a side pin.
//
// Components reach the document only through the "crdtBoard" store (patches through
// `recordPatcher`/`updateObject`, the note body through `getNoteFragment`, heights fitted to a
// peer's text through `untracked`) and the room's presence through "crdtSession": they need both
// stores bound, as the board view has them.
//
// Double clicks: a component opens its editor on a "dblclick" that reaches its root element. On
// touch screens the shell makes them from two taps and dispatches them (not trusted) on the
// element under the tap point, so that they bubble through the content: a component tells them
// from the browser's own by `isTrusted` and raises the on-screen keyboard for them
// (`keyboardStandIn`). Presses that must not start a drag (inputs, buttons, an open editor) stop
// their "pointerdown" from propagating.
import { reactive } from 'vue';

import type { BoardRecord } from '@/board/model/schema';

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
  pinClick(pinId: string, event?: PointerEvent): void;
}

export interface RecordContentProps {
  record: BoardRecord;
  selected: boolean;
  highlighted: boolean;
  shell: ShellControl;
}

export const kDefaultShellOptions: ShellOptions = { frame: null, dragDisabled: false, resizeGrip: null, pins: true, pointerLook: 'move' };

/** A shell's options, reactive, with the given ones over the defaults, and where its content's pins report. */
export function shellControl(initial: Partial<ShellOptions> = {}, pinClick: ShellControl['pinClick'] = () => undefined): ShellControl {
  const options = reactive<ShellOptions>({ ...kDefaultShellOptions, ...initial });
  return { options, set: (changes) => void Object.assign(options, changes), pinClick };
}
