// @vitest-environment happy-dom
// Record content components on a bound board store: the inline editor's commit rules, a note
// that folds its scale into its size when editing starts, switches its font and shows its parts,
// and a label edited in place.
import { describe, expect, it } from 'vitest';
import { defineComponent, h, nextTick } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import type { Editor } from '@tiptap/core';

import { Doc } from '@/engine';
import { HANDWRITING_STACK, TYPEWRITER_STACK } from '@/board/model/schema';
import InlineText from '@/records/InlineText.vue';
import LabelObject from '@/records/LabelObject.vue';
import { shellControl, type ShellControl } from '@/records/shell';
import TextNote from '@/records/TextNote.vue';
import { useCrdtBoard } from '@/stores/crdtBoard';
import { useDom } from './support/dom';

const engine = useDom();

function boundBoard() {
  setActivePinia(createPinia());
  const board = useCrdtBoard();
  const doc = new Doc(engine(), { clientID: 9 });
  board.bind(doc, 'f1');
  return { board, doc };
}

/** The component drawn from the store's live record in a shell, as the board view draws it. */
function drawn(component: typeof TextNote | typeof LabelObject, id: string, selected = false, shell: ShellControl = shellControl()) {
  const board = useCrdtBoard();
  return mount(
    defineComponent({ setup: () => () => h(component, { record: board.objectsById.get(id)!, selected, highlighted: false, shell }) }),
    { attachTo: document.body },
  );
}

describe('InlineText', () => {
  type Act = 'enter' | 'escape' | 'blur' | 'escape+blur' | 'enter+blur';
  const cases: [string, { value: string; trim?: boolean; fallback?: string }, string, Act, string[]][] = [
    ['Enter commits what changed', { value: 'old' }, 'new', 'enter', ['new']],
    ['Enter commits the trimmed text when asked', { value: 'old', trim: true }, '  new  ', 'enter', ['new']],
    ['an unchanged text commits nothing', { value: 'same' }, 'same', 'enter', []],
    ['an empty text becomes the fallback', { value: 'old', fallback: 'Untitled' }, '', 'enter', ['Untitled']],
    ['a fallback equal to the value commits nothing', { value: 'Untitled', trim: true, fallback: 'Untitled' }, '   ', 'enter', []],
    ['losing the focus commits', { value: 'old' }, 'new', 'blur', ['new']],
    ['Escape commits nothing', { value: 'old' }, 'new', 'escape', []],
    ['it ends only once', { value: 'old' }, 'new', 'escape+blur', []],
    ['it commits only once', { value: 'old' }, 'new', 'enter+blur', ['new']],
  ];
  it.each(cases)('%s', async (_what, props, typed, act, commits) => {
    const wrapper = mount(InlineText, { props, attachTo: document.body });
    await nextTick();
    const field = wrapper.get('textarea');
    await field.setValue(typed);
    if (act.startsWith('enter')) await field.trigger('keydown', { key: 'Enter' });
    if (act.startsWith('escape')) await field.trigger('keydown', { key: 'Escape' });
    if (act.endsWith('blur')) await field.trigger('blur');
    expect((wrapper.emitted('commit') ?? []).map((e) => e[0])).toEqual(commits);
    expect(wrapper.emitted('done')).toHaveLength(1);
    wrapper.unmount();
  });
});

describe('TextNote', () => {
  it('folds its scale into its size when editing starts, and opening the editor writes no text', async () => {
    const { board, doc } = boundBoard();
    const id = board.createObject({ type: 'text', width: 200, height: 150, scaleX: 2, scaleY: 1.5 });
    const shell = shellControl();
    const wrapper = drawn(TextNote, id, false, shell);
    await wrapper.get('.text-note').trigger('dblclick');
    await flushPromises();
    const record = board.objectsById.get(id)!;
    expect([record.width, record.height, record.scaleX, record.scaleY]).toEqual([400, 225, 1, 1]);
    expect(wrapper.find('[data-note-editor]').exists()).toBe(true);
    expect(doc.getXmlFragment(`note:${id}`).length).toBe(0);
    // the shell hears that the note is being edited (no drag, no grip), and when it is not
    expect(shell.options.dragDisabled).toBe(true);
    wrapper.get('[data-note-editor]').element.dispatchEvent(new FocusEvent('blur'));
    await flushPromises();
    expect(shell.options.dragDisabled).toBe(false);
    expect(wrapper.find('[data-note-viewer]').exists()).toBe(true);
    wrapper.unmount();
  });

  it.each([
    [TYPEWRITER_STACK, 'Switch to handwriting', HANDWRITING_STACK],
    [HANDWRITING_STACK, 'Switch to typewriter', TYPEWRITER_STACK],
  ])('with %s the toggle is titled "%s" and writes the other stack', async (font, title, next) => {
    const { board } = boundBoard();
    const id = board.createObject({ type: 'text', fontFamily: font });
    const wrapper = drawn(TextNote, id);
    await wrapper.get('.text-note').trigger('dblclick');
    await flushPromises();
    const toggle = wrapper.get('[data-button="font"]');
    expect(toggle.attributes('title')).toBe(title);
    await toggle.trigger('click');
    expect(board.objectsById.get(id)!.fontFamily).toBe(next);
    wrapper.unmount();
  });

  it('shows its head or its body by what it holds, and patches a committed heading', async () => {
    const { board, doc } = boundBoard();
    const id = board.createObject({ type: 'text', heading: 'Plan' });
    const wrapper = drawn(TextNote, id);
    const parts = () => [wrapper.find('[data-card-head]').exists(), wrapper.find('[data-card-body]').exists()];
    expect(parts()).toEqual([true, false]);
    // text arriving in the body (from anywhere) shows the body
    doc.getXmlFragment(`note:${id}`).insertTrees(0, [{ tag: 'paragraph', children: [{ text: [{ insert: 'Buy paint' }] }] }]);
    await nextTick();
    expect(parts()).toEqual([true, true]);
    await wrapper.get('[data-card-head]').trigger('dblclick');
    const field = wrapper.get('[data-card-head] textarea');
    await field.setValue('  Plan B ');
    await field.trigger('keydown', { key: 'Enter' });
    expect(board.objectsById.get(id)!.heading).toBe('Plan B');
    wrapper.unmount();
  });
});

describe('two undo histories', () => {
  it("board undo leaves a note's text alone, and the note's undo leaves the board alone", async () => {
    const { board, doc } = boundBoard();
    const id = board.createObject({ type: 'text' });
    board.stopCapturing();
    board.updateObject(id, { heading: 'Board change' });
    const wrapper = drawn(TextNote, id);
    await wrapper.get('.text-note').trigger('dblclick');
    await flushPromises();
    const editor = wrapper.findComponent({ name: 'RichTextEditor' }).vm.editor as Editor;
    editor.view.dispatch(editor.state.tr.insertText('typed'));
    const note = doc.getXmlFragment(`note:${id}`);
    board.undo();
    expect(board.objectsById.get(id)!.heading).toBeUndefined();
    expect(note.toString()).toBe('<paragraph>typed</paragraph>');
    board.redo();
    const press = new KeyboardEvent('keydown', { key: 'z', keyCode: 90, ctrlKey: true, bubbles: true, cancelable: true });
    editor.view.dom.dispatchEvent(press);
    expect(note.toString()).toBe('<paragraph></paragraph>');
    expect(board.objectsById.get(id)!.heading).toBe('Board change');
    wrapper.unmount();
  });
});

describe('LabelObject', () => {
  it('invites a double click when empty, and a committed text patches "content" untrimmed', async () => {
    const { board } = boundBoard();
    const id = board.createObject({ type: 'label' });
    const shell = shellControl();
    const wrapper = drawn(LabelObject, id, false, shell);
    expect(wrapper.text()).toBe('Double-click to edit');
    await wrapper.get('.label-object').trigger('dblclick');
    expect(shell.options.dragDisabled).toBe(true);
    const field = wrapper.get('textarea');
    await field.setValue(' Suspects ');
    await field.trigger('keydown', { key: 'Enter' });
    expect(board.objectsById.get(id)!.content).toBe(' Suspects ');
    expect(shell.options.dragDisabled).toBe(false);
    wrapper.unmount();
  });
});

describe('LabelObject fits its height to its text', () => {
  // the page lays nothing out here: the text's height is given
  function textHeight(height: number | (() => number)): () => void {
    const before = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'scrollHeight');
    Object.defineProperty(HTMLElement.prototype, 'scrollHeight', { configurable: true, get: typeof height === 'number' ? () => height : height });
    return () => {
      if (before) Object.defineProperty(HTMLElement.prototype, 'scrollHeight', before);
      else delete (HTMLElement.prototype as { scrollHeight?: number }).scrollHeight;
    };
  }

  it.each([
    [80, 70, 94],
    [80, 40, 80],
  ])('a label of height %i whose text needs %i is %i high, outside the undo steps', async (height, needs, after) => {
    const { board } = boundBoard();
    const id = board.createObject({ type: 'label', content: 'Suspects', height });
    board.stopCapturing();
    const undoable = board.undoManager!.canUndo();
    const restore = textHeight(needs);
    try {
      const wrapper = drawn(LabelObject, id);
      await flushPromises();
      expect(board.objectsById.get(id)!.height).toBe(after);
      // the fitted height is no step of this user's: undo takes back the creation, not it
      board.undo();
      expect(board.objectsById.has(id)).toBe(!undoable);
      wrapper.unmount();
    } finally {
      restore();
    }
  });

  // reading the text's height lays out the whole board: a label moved or turned reads none
  it('measures again when its text or box changes, never when it is only moved or turned', async () => {
    const { board } = boundBoard();
    const id = board.createObject({ type: 'label', content: 'Suspects', height: 80 });
    let needs = 40;
    let reads = 0;
    const restore = textHeight(() => {
      reads++;
      return needs;
    });
    try {
      const wrapper = drawn(LabelObject, id);
      await flushPromises();
      expect(reads).toBeGreaterThan(0);
      const height = () => board.objectsById.get(id)!.height;
      expect(height()).toBe(80);

      reads = 0;
      board.updateObject(id, { x: 500, y: 300, rotation: 4 });
      await flushPromises();
      expect(reads).toBe(0);

      needs = 100;
      board.updateObject(id, { content: 'Suspects, their aliases and the places they were seen' });
      await flushPromises();
      expect(height()).toBe(124);

      // made lower by somebody: grown back to its text
      board.updateObject(id, { height: 60 });
      await flushPromises();
      expect(height()).toBe(124);
      wrapper.unmount();
    } finally {
      restore();
    }
  });
});

describe('RichTextEditor', () => {
  it('keeps bold and italic as sticky modes, and the buttons keep the focus in the text', async () => {
    const { board } = boundBoard();
    const id = board.createObject({ type: 'text' });
    const wrapper = drawn(TextNote, id);
    await wrapper.get('.text-note').trigger('dblclick');
    await flushPromises();
    const editor = wrapper.findComponent({ name: 'RichTextEditor' }).vm.editor as Editor;
    const type = (text: string) => editor.view.dispatch(editor.state.tr.insertText(text));
    const boldButton = wrapper.get('[data-button="bold"]');
    const marks = () => {
      const out: string[] = [];
      editor.state.doc.descendants((n) => {
        if (n.isText) out.push(`${n.text}:${n.marks.map((m) => m.type.name).join('+')}`);
      });
      return out;
    };

    type('plain ');
    // a press on a button never takes the focus from the text
    for (const button of wrapper.findAll('[data-button]')) {
      const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
      button.element.dispatchEvent(press);
      expect(press.defaultPrevented).toBe(true);
    }
    await boldButton.trigger('click');
    expect(boldButton.classes()).toContain('active');
    type('loud');
    // the cursor leaves the bold text and comes back after plain text: still bold
    editor.commands.setTextSelection(3);
    editor.commands.setTextSelection(editor.state.doc.content.size - 1);
    type('er');
    await boldButton.trigger('click');
    type(' quiet');
    expect(marks()).toEqual(['plain :', 'louder:bold', ' quiet:']);
    // the cursor in bold text turns the mode on again
    editor.commands.setTextSelection(9);
    await nextTick();
    expect(boldButton.classes()).toContain('active');
    wrapper.unmount();
  });
});

describe('keyboardStandIn', () => {
  it('puts a focused one-pixel field at the point, gone once the focus moves on', async () => {
    const { keyboardStandIn } = await import('@/records/keyboardStandIn');
    keyboardStandIn({ x: 40, y: 60 });
    const field = document.querySelector('[data-keyboard-stand-in]') as HTMLInputElement;
    expect(field).not.toBeNull();
    expect(document.activeElement).toBe(field);
    expect([field.style.left, field.style.top, field.style.fontSize]).toEqual(['40px', '60px', '16px']);
    const next = document.createElement('textarea');
    document.body.append(next);
    next.focus();
    expect(document.querySelector('[data-keyboard-stand-in]')).toBeNull();
    next.remove();
  });
});
