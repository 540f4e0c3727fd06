// A long plain text pasted into a note goes in one piece per display frame instead of all at
// once: reading a megabyte into the editor, writing it to the note and laying it out in one go
// froze the page for a second and more. Each piece ends after a run of line breaks, so that
// the pieces read as the whole text would (the editor's own paste of plain text makes a
// paragraph of every line and drops blank lines); each goes where the one before it ended,
// whatever others type meanwhile; and the editor stays open until the last piece is in.
import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, TextSelection, type EditorState } from '@tiptap/pm/state';
import type { EditorView } from '@tiptap/pm/view';

// Plain text longer than this (UTF-16 units) is pasted in pieces of at most this much; the first
// piece, which goes in while the paste event is handled, is smaller still.
export const kPastePiece = 16 * 1024;
export const kFirstPastePiece = 4 * 1024;

/** The text cut into pieces of about `size` units, each ending after a run of line breaks where
 * it can; a line longer than `size` is cut inside (never inside a surrogate pair). */
export function pastePieces(text: string, size: number = kPastePiece): string[] {
  const pieces: string[] = [];
  let start = 0;
  while (text.length - start > size) {
    const limit = start + size;
    let end = text.lastIndexOf('\n', limit - 1) + 1;
    if (end > start) {
      // the whole run of line breaks stays with this piece
      while (end < text.length && text[end] === '\n') end++;
    } else {
      end = isHighSurrogate(text.charCodeAt(limit - 1)) ? limit - 1 : limit;
    }
    pieces.push(text.slice(start, end));
    start = end;
  }
  if (start < text.length) pieces.push(text.slice(start));
  return pieces;
}

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;

interface Pasting {
  // where the next piece goes: the end of the last one, mapped through every change since
  at: number | null;
}

const pastingKey = new PluginKey<Pasting>('pavletLargePaste');

/** Whether a long paste is still going into the editor. */
export function isPasting(state: EditorState): boolean {
  return (pastingKey.getState(state)?.at ?? null) !== null;
}

export interface LargePasteOptions {
  // Runs the next piece; a display frame by default (tests step by hand).
  schedule: (step: () => void) => void;
  // Called when the last piece is in (or the editor went away first).
  done: () => void;
}

const nextFrame = (step: () => void) => requestAnimationFrame(() => setTimeout(step, 0));

export const LargePaste = Extension.create<LargePasteOptions>({
  name: 'pavletLargePaste',
  addOptions: () => ({ schedule: nextFrame, done: () => undefined }),
  addProseMirrorPlugins() {
    const options = this.options;
    return [
      new Plugin<Pasting>({
        key: pastingKey,
        state: {
          init: () => ({ at: null }),
          apply(tr, value) {
            const set = tr.getMeta(pastingKey) as Pasting | undefined;
            if (set) return set;
            // text typed by anyone exactly there goes before what is still to come
            return value.at === null ? value : { at: tr.mapping.map(value.at, -1) };
          },
        },
        props: {
          handleDOMEvents: {
            // before the editor reads the clipboard at all: reading a megabyte is itself slow
            paste(view, event) {
              const text = event.clipboardData?.getData('text/plain') ?? '';
              if (text.length <= kPastePiece || isPasting(view.state)) return false;
              event.preventDefault();
              const plain = text.replace(/\r\n?/g, '\n');
              const first = pastePieces(plain, kFirstPastePiece)[0]!;
              paste(view, [first, ...pastePieces(plain.slice(first.length))], options);
              return true;
            },
          },
        },
      }),
    ];
  },
});

function paste(view: EditorView, pieces: string[], options: LargePasteOptions): void {
  const put = (piece: string) => {
    view.pasteText(piece);
    view.dispatch(view.state.tr.setMeta(pastingKey, { at: view.state.selection.head }));
  };
  const step = () => {
    if (view.isDestroyed) return options.done();
    const piece = pieces.shift();
    const at = pastingKey.getState(view.state)?.at ?? null;
    if (piece === undefined || at === null) {
      view.dispatch(view.state.tr.setMeta(pastingKey, { at: null }));
      return options.done();
    }
    view.dispatch(view.state.tr.setSelection(TextSelection.near(view.state.doc.resolve(Math.min(at, view.state.doc.content.size)), -1)));
    put(piece);
    options.schedule(step);
  };
  put(pieces.shift()!);
  options.schedule(step);
}
