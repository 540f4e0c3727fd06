// @vitest-environment happy-dom
// Record content components on a bound board store: the inline editor's commit rules, a note
// that folds its scale into its size when editing starts, switches its font and shows its parts,
// and a label edited in place.
import { describe, expect, it } from 'vitest';
import { defineComponent, h, nextTick } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';

import { Doc } from '@/engine';
import { HANDWRITING_STACK, TYPEWRITER_STACK } from '@/board/schema';
import InlineText from '@/records/InlineText.vue';
import LabelObject from '@/records/LabelObject.vue';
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

/** The component drawn from the store's live record, as the board view draws it. */
function drawn(component: typeof TextNote | typeof LabelObject, id: string, selected = false) {
  const board = useCrdtBoard();
  return mount(
    defineComponent({ setup: () => () => h(component, { record: board.objectsById.get(id)!, selected }) }),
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
    const wrapper = drawn(TextNote, id);
    await wrapper.get('.text-note').trigger('dblclick');
    await flushPromises();
    const record = board.objectsById.get(id)!;
    expect([record.width, record.height, record.scaleX, record.scaleY]).toEqual([400, 225, 1, 1]);
    expect(wrapper.find('[data-note-editor]').exists()).toBe(true);
    expect(doc.getXmlFragment(`note:${id}`).length).toBe(0);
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

describe('LabelObject', () => {
  it('invites a double click when empty, and a committed text patches "content" untrimmed', async () => {
    const { board } = boundBoard();
    const id = board.createObject({ type: 'label' });
    const wrapper = drawn(LabelObject, id);
    expect(wrapper.text()).toBe('Double-click to edit');
    await wrapper.get('.label-object').trigger('dblclick');
    const field = wrapper.get('textarea');
    await field.setValue(' Suspects ');
    await field.trigger('keydown', { key: 'Enter' });
    expect(board.objectsById.get(id)!.content).toBe(' Suspects ');
    expect(wrapper.emitted('editing') ?? []).toEqual([]);
    wrapper.unmount();
  });
});
