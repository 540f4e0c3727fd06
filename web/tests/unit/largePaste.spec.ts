// @vitest-environment happy-dom
// A long plain text pasted into a note goes in piece by piece: the pieces end after runs of line
// breaks (or inside a line longer than a piece, never inside a surrogate pair), the paste event
// puts in only the first, and once every piece is in, the note holds what pasting the whole
// text at once would have given, also when a peer typed elsewhere in the note meanwhile; the
// editor stays open until the last piece is in.
import { describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';

import { Doc, type XmlFragment } from '@/engine';
import { NoteBinding } from '@/editor/binding';
import { isPasting, kFirstPastePiece, kPastePiece, LargePaste, pastePieces } from '@/editor/largePaste';
import RichTextEditor from '@/editor/RichTextEditor.vue';
import { noteExtensions } from '@/editor/schema';
import { useDom } from './support/dom';

const engine = useDom();

describe('the pieces of a long text', () => {
  it.each([
    ['short text: one piece', 'ab\ncd', 10, ['ab\ncd']],
    ['cut after the last line break that fits', 'aaaa\nbbbb\ncccc', 11, ['aaaa\nbbbb\n', 'cccc']],
    ['a run of line breaks stays whole with the piece before', 'aaaa\n\n\nbbbb', 6, ['aaaa\n\n\n', 'bbbb']],
    ['a line longer than a piece is cut inside', 'abcdefghij', 4, ['abcd', 'efgh', 'ij']],
    ['never inside a surrogate pair', 'abc😀def', 4, ['abc', '😀de', 'f']],
  ])('%s', (_what, text, size, pieces) => {
    const got = pastePieces(text, size);
    expect(got).toEqual(pieces);
    expect(got.join('')).toBe(text);
  });
});

interface Side {
  doc: Doc;
  note: XmlFragment;
  editor: Editor;
  steps: (() => void)[];
  done: number;
}

function open(doc: Doc): Side {
  const note = doc.getXmlFragment('note:n1');
  const binding = new NoteBinding(note, { editable: true });
  const element = document.createElement('div');
  document.body.append(element);
  const side: Side = { doc, note, editor: null as unknown as Editor, steps: [], done: 0 };
  side.editor = new Editor({
    element,
    extensions: noteExtensions([binding.extension(), LargePaste.configure({ schedule: (step) => side.steps.push(step), done: () => side.done++ })]),
    content: binding.content(),
  });
  return side;
}

function pasteEvent(text: string): ClipboardEvent {
  const data = new DataTransfer();
  data.setData('text/plain', text);
  const event = new ClipboardEvent('paste', { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'clipboardData', { value: data });
  return event;
}

const paragraphs = (n: number, tag: string) => Array.from({ length: n }, (_, i) => `${tag} ${i} ${'x'.repeat(60 + (i % 40))}`).join('\n');

describe('a long paste', () => {
  it('goes in piece by piece and ends as the whole text would, a peer typing elsewhere meanwhile', () => {
    const [mine, theirs] = [new Doc(engine(), { clientID: 1 }), new Doc(engine(), { clientID: 2 })];
    mine.onUpdate((u, origin) => origin !== 'wire' && theirs.applyUpdate(u, 'wire'));
    theirs.onUpdate((u, origin) => origin !== 'wire' && mine.applyUpdate(u, 'wire'));
    theirs.getXmlFragment('note:n1').insertTrees(0, [
      { tag: 'paragraph', children: [{ text: [{ insert: 'before' }] }] },
      { tag: 'paragraph', children: [{ text: [{ insert: 'after' }] }] },
    ]);
    const side = open(mine);
    // the caret at the end of "before"
    side.editor.view.dispatch(side.editor.state.tr.setSelection(TextSelection.create(side.editor.state.doc, 7)));
    const text = paragraphs(500, 'line') + '\n\n\n' + paragraphs(150, 'more');
    expect(text.length).toBeGreaterThan(3 * kPastePiece);

    const event = pasteEvent(text);
    side.editor.view.dom.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    // only the first piece is in; the rest waits for its turn
    const first = pastePieces(text, kFirstPastePiece)[0]!;
    expect(side.editor.state.doc.textContent.length).toBeLessThan('beforeafter'.length + first.length + 1);
    expect(isPasting(side.editor.state)).toBe(true);

    let turns = 0;
    while (side.steps.length > 0) {
      side.steps.shift()!();
      // a peer adds a line to the last paragraph between two pieces
      if (turns++ === 1) {
        const last = theirs.getXmlFragment('note:n1');
        last.insertTrees(last.length, [{ tag: 'paragraph', children: [{ text: [{ insert: 'from the peer' }] }] }]);
      }
    }
    expect(side.done).toBe(1);
    expect(isPasting(side.editor.state)).toBe(false);

    // what pasting the whole text at once gives, beside it
    const whole = open(new Doc(engine(), { clientID: 3 }));
    whole.editor.commands.setContent({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'before' }] }, { type: 'paragraph', content: [{ type: 'text', text: 'after' }] }] });
    whole.editor.view.dispatch(whole.editor.state.tr.setSelection(TextSelection.create(whole.editor.state.doc, 7)));
    whole.editor.view.pasteText(text);
    const lines = (side.editor.getText({ blockSeparator: '\n' }) as string).split('\n');
    const expected = (whole.editor.getText({ blockSeparator: '\n' }) as string).split('\n');
    expect(lines).toEqual([...expected, 'from the peer']);
    // and both replicas hold it
    expect(theirs.getXmlFragment('note:n1').toString()).toBe(side.note.toString());
    side.editor.destroy();
    whole.editor.destroy();
  }, 60_000);
});

describe('the note editor during a long paste', () => {
  it('losing the focus ends the editing only once the last piece is in', async () => {
    const doc = new Doc(engine(), { clientID: 4 });
    const wrapper = mount(RichTextEditor, { props: { fragment: doc.getXmlFragment('note:n1'), presence: null }, attachTo: document.body });
    await flushPromises();
    const editor = wrapper.vm.editor as Editor;
    editor.view.dom.dispatchEvent(pasteEvent(paragraphs(800, 'line')));
    expect(isPasting(editor.state)).toBe(true);
    editor.view.dom.dispatchEvent(new FocusEvent('blur'));
    expect(wrapper.emitted('blur')).toBeUndefined();
    const deadline = Date.now() + 20_000;
    while (isPasting(editor.state) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    expect(isPasting(editor.state)).toBe(false);
    expect(wrapper.emitted('blur')).toHaveLength(1);
    expect(doc.getXmlFragment('note:n1').length).toBe(800);
    wrapper.unmount();
  }, 60_000);
});
