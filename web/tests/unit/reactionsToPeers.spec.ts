// @vitest-environment happy-dom
// What this client writes by itself in reaction to a peer's change, on a bound board store with a
// peer replica: a note grown to fit the peer's text while its editor is open here (and no taller
// than a note may grow), a label fitted to the peer's longer text, the case-file card put back,
// a listener of added records, and the note binding writing an editor's own step. Most of these
// run inside the document's observers: none may be refused, none may be lost.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { Editor, Extension } from '@tiptap/core';
import { Plugin } from '@tiptap/pm/state';

import { Doc, SharedMap, type XmlFragment } from '@/engine';
import { refreshCaseFileCard, CASE_FILE_CARD_BOX } from '@/board/model/caseFileCard';
import { kNoteMaxHeight } from '@/board/model/noteHeight';
import { caseFileCardId } from '@/board/model/schema';
import { NoteBinding } from '@/editor/binding';
import { noteExtensions } from '@/editor/schema';
import LabelObject from '@/records/LabelObject.vue';
import { shellControl } from '@/records/shell';
import TextNote from '@/records/TextNote.vue';
import { useCrdtBoard } from '@/stores/crdtBoard';
import { useDom } from './support/dom';

const engine = useDom();

// Failures that reach the console: a refused write shows up here (as a Vue handler error or the
// engine's "a document observer failed").
let errors: unknown[][] = [];
afterEach(() => {
  vi.restoreAllMocks();
  errors = [];
});
function catchErrors(): void {
  vi.spyOn(console, 'error').mockImplementation((...args) => void errors.push(args));
  vi.spyOn(console, 'warn').mockImplementation((...args) => void errors.push(args));
}

/** This replica's board store, and a peer replica joined to it as the host would join them. */
function boardWithPeer() {
  setActivePinia(createPinia());
  const board = useCrdtBoard();
  const doc = new Doc(engine(), { clientID: 1 });
  const peer = new Doc(engine(), { clientID: 2 });
  doc.onUpdate((u, origin) => origin !== 'wire' && peer.applyUpdate(u, 'wire'));
  // the peer's change arrives as a message does: after the peer's own commit
  const fromPeer = (change: (peer: Doc) => void) => {
    const sent: Uint8Array[] = [];
    const stop = peer.onUpdate((u, origin) => origin !== 'wire' && sent.push(u));
    peer.transact(() => change(peer));
    stop();
    for (const u of sent) expect(doc.applyUpdate(u, 'wire')).toEqual({ ok: true });
  };
  board.bind(doc, 'f1');
  // what this replica wrote, as (record id, keys) per transaction of its own
  const written: [string, string[]][] = [];
  doc.getMap('objects').observeDeep((events, t) => {
    if (!t.local) return;
    for (const e of events) if (e.path.length > 0) written.push([String(e.path[0]), [...e.keys.keys()].sort()]);
  });
  return { board, doc, peer, fromPeer, written };
}

function peerRecord(peer: Doc, id: string): SharedMap {
  return peer.getMap('objects').get(id) as SharedMap;
}

function drawn(component: typeof TextNote | typeof LabelObject, id: string) {
  const board = useCrdtBoard();
  const shell = shellControl();
  return mount(defineComponent({ setup: () => () => h(component, { record: board.objectsById.get(id)!, selected: false, highlighted: false, shell }) }), {
    attachTo: document.body,
  });
}

// The page lays nothing out here: the sizes the components measure are given.
function layout(sizes: { scrollHeight?: number; clientHeight?: number }): () => void {
  const restores = Object.entries(sizes).map(([name, value]) => {
    const before = Object.getOwnPropertyDescriptor(HTMLElement.prototype, name);
    Object.defineProperty(HTMLElement.prototype, name, { configurable: true, get: () => value });
    return () => {
      if (before) Object.defineProperty(HTMLElement.prototype, name, before);
      else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
    };
  });
  return () => restores.forEach((r) => r());
}

function paragraph(text: string) {
  return { tag: 'paragraph', children: [{ text: [{ insert: text }] }] };
}

describe("a note grows to fit a peer's text while its editor is open here", () => {
  // the note is 150 high and shows 150 of its text; the text then needs `needs`
  it.each([
    ['a little more room', 400, 150 + (400 - 150) + 4],
    ['more room than a note may take: it stops at the bound', 1_000_000, kNoteMaxHeight],
  ])('%s', async (_what, needs, grown) => {
    catchErrors();
    const { board, peer, fromPeer, written } = boardWithPeer();
    const id = board.createObject({ type: 'text', height: 150 });
    const restore = layout({ scrollHeight: 150, clientHeight: 150 });
    try {
      const wrapper = drawn(TextNote, id);
      await wrapper.get('.text-note').trigger('dblclick');
      await flushPromises();
      expect(wrapper.find('[data-note-editor]').exists()).toBe(true);
      written.length = 0;
      restore();
      const more = layout({ scrollHeight: needs, clientHeight: 150 });
      try {
        // the peer's text is shown in the editor from inside the observers of its update
        fromPeer((p) => p.getXmlFragment(`note:${id}`).insertTrees(0, [paragraph('a long line from the peer')]));
      } finally {
        more();
      }
      // grown once, as soon as the peer's update was in, and the editor is still open
      expect(board.objectsById.get(id)!.height).toBe(grown);
      expect(peerRecord(peer, id).get('height')).toBe(grown);
      expect(written).toEqual([[id, ['height', 'updatedAt']]]);
      expect(wrapper.find('[data-note-editor]').text()).toBe('a long line from the peer');
      expect(errors).toEqual([]);
      wrapper.unmount();
    } finally {
      restore();
    }
  });

  it('a note stored taller than the bound is drawn at the bound, and opening it rewrites nothing', async () => {
    const { board, peer, fromPeer, written } = boardWithPeer();
    const id = board.createObject({ type: 'text', height: 150 });
    fromPeer((p) => peerRecord(p, id).set('height', 1_094_638));
    expect(board.objectsById.get(id)!.height).toBe(kNoteMaxHeight);
    written.length = 0;
    const restore = layout({ scrollHeight: 2 * kNoteMaxHeight, clientHeight: kNoteMaxHeight });
    try {
      const wrapper = drawn(TextNote, id);
      await wrapper.get('.text-note').trigger('dblclick');
      await flushPromises();
      expect(written).toEqual([]);
      expect(peerRecord(peer, id).get('height')).toBe(1_094_638);
      wrapper.unmount();
    } finally {
      restore();
    }
  });
});

describe('other reactions to a peer', () => {
  it("a label is fitted to a peer's longer text, outside this user's undo steps", async () => {
    catchErrors();
    const { board, peer, fromPeer } = boardWithPeer();
    const id = board.createObject({ type: 'label', content: 'Short', height: 80 });
    board.stopCapturing();
    const restore = layout({ scrollHeight: 56 });
    try {
      const wrapper = drawn(LabelObject, id);
      await flushPromises();
      expect(board.objectsById.get(id)!.height).toBe(80);
      restore();
      const taller = layout({ scrollHeight: 120 });
      try {
        fromPeer((p) => peerRecord(p, id).set('content', 'A much longer label that needs three lines'));
        await flushPromises();
      } finally {
        taller();
      }
      expect(peerRecord(peer, id).get('height')).toBe(144);
      // undo takes back this user's creation of the label, not the fitting
      board.undo();
      expect(board.objectsById.has(id)).toBe(false);
      expect(errors).toEqual([]);
      wrapper.unmount();
    } finally {
      restore();
    }
  });

  it('the case-file card, removed by a peer, is put back from inside the observers of that removal, outside the undo steps', () => {
    const { board, doc, peer, fromPeer } = boardWithPeer();
    const folder = { id: 'f1', name: 'Harbour', color: '#c5d4be' };
    refreshCaseFileCard(board, folder);
    const card = caseFileCardId('f1');
    doc.getMap('objects').observe((event) => {
      if (event.keys.get(card)?.action === 'delete') refreshCaseFileCard(board, folder);
    });
    fromPeer((p) => p.getMap('objects').delete(card));
    expect(board.objectsById.get(card)).toMatchObject({ ...CASE_FILE_CARD_BOX, name: 'Harbour', type: 'folder' });
    expect(peer.getMap('objects').has(card)).toBe(true);
    expect(board.undoManager!.canUndo()).toBe(false);
  });

  it("a listener of added records writes on a peer's new record once the store holds it", () => {
    const { board, peer, fromPeer, written } = boardWithPeer();
    const seen: string[] = [];
    board.onObjectAdd((id, transaction) => {
      if (transaction.local) return;
      seen.push(id);
      board.untracked(() => board.updateObject(id, { heading: 'seen here' }));
    });
    fromPeer((p) => {
      const r = p.getMap('objects').setMap('r-peer');
      r.set('type', 'text');
      r.set('height', 150);
    });
    expect(seen).toEqual(['r-peer']);
    expect(written).toEqual([['r-peer', ['heading', 'updatedAt']]]);
    expect(board.objectsById.get('r-peer')!.heading).toBe('seen here');
    expect(peerRecord(peer, 'r-peer').get('heading')).toBe('seen here');
  });

  it("the note binding writes a step the editor adds to a peer's change, and keeps the peer's text", () => {
    catchErrors();
    const { doc, peer, fromPeer } = boardWithPeer();
    // an editor plugin that adds a step of its own after every change: a capital first letter
    const capitals = Extension.create({
      name: 'capitalFirst',
      addProseMirrorPlugins: () => [
        new Plugin({
          appendTransaction: (_trs, _old, state) => {
            const first = state.doc.firstChild;
            const text = first?.textContent ?? '';
            if (!/^[a-z]/.test(text)) return null;
            return state.tr.insertText(text[0]!.toUpperCase(), 1, 2);
          },
        }),
      ],
    });
    const note: XmlFragment = doc.getXmlFragment('note:n1');
    const binding = new NoteBinding(note, { editable: true });
    const element = document.createElement('div');
    document.body.append(element);
    const editor = new Editor({ element, extensions: noteExtensions([binding.extension(), capitals]), content: binding.content() });
    fromPeer((p) => p.getXmlFragment('note:n1').insertTrees(0, [paragraph('harbour at dawn')]));
    expect(editor.getText()).toBe('Harbour at dawn');
    expect(note.toString()).toBe('<paragraph>Harbour at dawn</paragraph>');
    expect(peer.getXmlFragment('note:n1').toString()).toBe('<paragraph>Harbour at dawn</paragraph>');
    expect(errors).toEqual([]);
    editor.destroy();
    binding.destroy();
  });
});
