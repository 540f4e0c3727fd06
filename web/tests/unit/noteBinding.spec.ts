// @vitest-environment happy-dom
// The binding between a note's fragment and an editor, with two replicas (each an editor of its
// own) joined as peers: typing reaches the other side as small writes, a change from elsewhere
// keeps the selection, undo takes back only the own typing, carets show where they belong,
// opening writes nothing, and links and text are drawn safely.
import { describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';

import { Doc, Presence, type XmlFragment } from '@/engine';
import { NoteBinding, UNDO_CAPTURE_MS } from '@/editor/binding';
import { noteExtensions } from '@/editor/schema';
import { useDom } from './support/dom';

const engine = useDom();

interface Side {
  doc: Doc;
  presence: Presence;
  note: XmlFragment;
  binding: NoteBinding;
  editor: Editor;
  updates: Uint8Array[];
}

let clock = 1_000_000;
const now = () => clock;

/** Two replicas of one board, each with an editor on note n1, joined as peers. */
function pair(setup?: (note: XmlFragment) => void): [Side, Side] {
  const docs = [new Doc(engine(), { clientID: 1 }), new Doc(engine(), { clientID: 2 })] as const;
  const presences = docs.map((d) => new Presence(d, { timers: null })) as [Presence, Presence];
  docs[0].onUpdate((u, o) => o !== 'wire' && docs[1].applyUpdate(u, 'wire'));
  docs[1].onUpdate((u, o) => o !== 'wire' && docs[0].applyUpdate(u, 'wire'));
  presences[0].on('update', (c, o) => o !== 'wire' && presences[1].apply(presences[0].encode([...c.added, ...c.updated, ...c.removed]), 'wire'));
  presences[1].on('update', (c, o) => o !== 'wire' && presences[0].apply(presences[1].encode([...c.added, ...c.updated, ...c.removed]), 'wire'));
  presences[0].setLocalField('user', { id: 'u-ada', name: 'Ada', color: '#0000ff' });
  presences[1].setLocalField('user', { id: 'u-bea', name: 'Bea', color: '#ff0000' });
  if (setup) setup(docs[0].getXmlFragment('note:n1'));
  return [0, 1].map((i) => open(docs[i]!, presences[i]!)) as [Side, Side];
}

function open(doc: Doc, presence: Presence, name = 'note:n1', editable = true): Side {
  const note = doc.getXmlFragment(name);
  const updates: Uint8Array[] = [];
  doc.onUpdate((u, _o, local) => local && updates.push(u));
  const binding = new NoteBinding(note, { editable, presence, now });
  const element = document.createElement('div');
  document.body.append(element);
  const editor = new Editor({ element, editable, extensions: noteExtensions([binding.extension()]), content: binding.content() });
  return { doc, presence, note, binding, editor, updates };
}

function type(side: Side, text: string, at?: number): void {
  const view = side.editor.view;
  const tr = view.state.tr;
  if (at !== undefined) tr.setSelection(TextSelection.create(tr.doc, at));
  view.dispatch(tr.insertText(text));
}

function select(side: Side, from: number, to = from): void {
  const view = side.editor.view;
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, from, to)));
}

/** A key pressed in the editor, as the browser reports it ("Mod" is Control here). */
function press(side: Side, key: string, modifiers: { shift?: boolean } = {}): boolean {
  const init = { key, keyCode: key.toUpperCase().charCodeAt(0), ctrlKey: true, shiftKey: !!modifiers.shift, bubbles: true, cancelable: true };
  const event = new KeyboardEvent('keydown', init);
  side.editor.view.dom.dispatchEvent(event);
  return event.defaultPrevented;
}

const selectedText = (side: Side) => {
  const { from, to } = side.editor.state.selection;
  return side.editor.state.doc.textBetween(from, to);
};

describe('typing and remote changes', () => {
  it("reaches the other editor, whose selection stays on the same text", () => {
    const [a, b] = pair();
    type(a, 'Hello world', 1);
    expect(b.editor.getText()).toBe('Hello world');
    select(b, 7, 12);
    expect(selectedText(b)).toBe('world');
    type(a, '>> ', 1);
    type(a, '!', a.editor.state.doc.content.size - 1);
    expect(b.editor.getText()).toBe('>> Hello world!');
    expect(selectedText(b)).toBe('world');
    // and a caret in a paragraph the change does not touch stays where it was
    a.editor.commands.setTextSelection(a.editor.state.doc.content.size - 1);
    a.editor.commands.splitBlock();
    type(a, 'second line');
    select(a, a.editor.state.doc.content.size - 5);
    type(b, 'Oh, ', 1);
    expect(a.editor.getText({ blockSeparator: '|' })).toBe('Oh, >> Hello world!|second line');
    expect(a.editor.state.doc.textBetween(a.editor.state.selection.from, a.editor.state.doc.content.size - 1)).toBe('line');
    expect(a.note.toString()).toBe(b.note.toString());
  });

  // [what the other side does, its edit] — this side's selection of "beta" stays on "beta"
  const remote: [string, (b: Side) => void][] = [
    ['types at the start of the same paragraph', (b) => type(b, 'Oh ', 1)],
    ['types at the end of the same paragraph', (b) => type(b, '!', 11)],
    ['inserts a paragraph above', (b) => b.editor.chain().setTextSelection(1).splitBlock().run()],
    ['deletes the text before it', (b) => b.editor.view.dispatch(b.editor.state.tr.delete(1, 7))],
    ['bolds the whole paragraph', (b) => b.editor.chain().setTextSelection({ from: 1, to: 11 }).toggleBold().run()],
    ['types in the other paragraph', (b) => type(b, 'ray ', 13)],
    ['turns the other paragraph into a heading', (b) => b.editor.chain().setTextSelection(13).setHeading({ level: 2 }).run()],
    ['deletes the other paragraph', (b) => b.editor.view.dispatch(b.editor.state.tr.delete(12, 19))],
  ];
  it.each(remote)('a selection stays on its text when the other side %s', (_what, edit) => {
    const [a, b] = pair((note) =>
      note.insertTrees(0, [
        { tag: 'paragraph', children: [{ text: [{ insert: 'alpha beta' }] }] },
        { tag: 'paragraph', children: [{ text: [{ insert: 'gamma' }] }] },
      ]),
    );
    select(a, 7, 11);
    expect(selectedText(a)).toBe('beta');
    edit(b);
    expect(a.note.toString()).toBe(b.note.toString());
    expect(a.editor.getJSON()).toEqual(b.editor.getJSON());
    expect(selectedText(a)).toBe('beta');
  });

  it('writes a keystroke as a small update in one transaction', () => {
    const [a] = pair();
    type(a, 'A fairly long line of text that is already there', 1);
    a.updates.length = 0;
    type(a, 'x', 10);
    // one transaction
    expect(a.updates).toHaveLength(1);
    expect(a.updates[0]!.length).toBeLessThan(60);
  });

  it('opening a note, empty or not, and moving its caret writes nothing', () => {
    for (const setup of [undefined, (n: XmlFragment) => n.insertTrees(0, [{ tag: 'paragraph', children: [{ text: [{ insert: 'kept' }] }] }])]) {
      const doc = new Doc(engine(), { clientID: 3 });
      if (setup) setup(doc.getXmlFragment('note:n1'));
      const before = doc.encodeStateVector();
      const side = open(doc, new Presence(doc, { timers: null }));
      side.editor.commands.focus('end');
      select(side, 1);
      side.editor.destroy();
      side.binding.destroy();
      expect(doc.encodeStateVector()).toEqual(before);
    }
  });
});

describe('undo of the note', () => {
  it('takes back only the own typing, restores the selection, and redoes it', () => {
    const [a, b] = pair((note) => note.insertTrees(0, [{ tag: 'paragraph', children: [{ text: [{ insert: 'base' }] }] }]));
    type(a, '1', 5);
    clock += UNDO_CAPTURE_MS + 1;
    type(b, ' bea', 6);
    clock += UNDO_CAPTURE_MS + 1;
    select(a, 3);
    type(a, 'ADA');
    clock += UNDO_CAPTURE_MS + 1;
    select(a, 1);
    expect(b.editor.getText()).toBe('baADAse1 bea');

    expect(press(a, 'z')).toBe(true);
    expect(b.editor.getText()).toBe('base1 bea');
    expect(a.editor.state.selection.from).toBe(3);
    press(a, 'z', { shift: true });
    expect(b.editor.getText()).toBe('baADAse1 bea');
    press(a, 'z');
    press(a, 'z');
    expect(b.editor.getText()).toBe('base bea');
    // nothing of A's is left to undo, and the stroke still stays in the note
    expect(press(a, 'z')).toBe(true);
    expect(b.editor.getText()).toBe('base bea');
    press(a, 'y');
    expect(b.editor.getText()).toBe('base1 bea');
    // B's own undo takes back B's typing only
    press(b, 'z');
    expect(a.editor.getText()).toBe('base1');
  });

  it("in a note that was empty, undoing the first text keeps what others typed beside it", () => {
    const [a, b] = pair();
    type(a, 'Ada', 1);
    clock += UNDO_CAPTURE_MS + 1;
    type(b, ' and Bea', 4);
    press(a, 'z');
    expect(b.editor.getText()).toBe(' and Bea');
    expect(a.note.toString()).toBe('<paragraph> and Bea</paragraph>');
  });

  // [where A presses Enter in "Hello World" and what A types after it, what B then types at the
  // end of the new paragraph, the note after A's undo, after A's redo]
  it.each([
    ['at the end, then types', 12, 'More', ' and Bea', 'Hello World| and Bea', 'Hello World|More and Bea'],
    ['in the middle, typing nothing', 7, '', '!', 'Hello World|!', 'Hello |World!'],
    ['in the middle, then types', 7, 'New ', '!', 'Hello World|!', 'Hello |New World!'],
  ])("a paragraph made with Enter %s keeps what others typed into it when it is undone", (_what, at, typed, theirs, undone, redone) => {
    const [a, b] = pair((note) => note.insertTrees(0, [{ tag: 'paragraph', children: [{ text: [{ insert: 'Hello World' }] }] }]));
    a.editor.chain().setTextSelection(at).splitBlock().run();
    if (typed) type(a, typed);
    clock += UNDO_CAPTURE_MS + 1;
    type(b, theirs, b.editor.state.doc.content.size - 1);
    const text = (side: Side) => side.editor.getText({ blockSeparator: '|' });
    press(a, 'z');
    expect(text(b)).toBe(undone);
    expect(text(a)).toBe(undone);
    expect(a.note.toString()).toBe(b.note.toString());
    press(a, 'z', { shift: true });
    expect(text(b)).toBe(redone);
    expect(text(a)).toBe(redone);
  });
});

describe('carets', () => {
  it("shows the other participant's named, coloured caret where it is, and only in its note", () => {
    const [a, b] = pair();
    type(a, 'Hello world', 1);
    a.editor.commands.focus();
    a.editor.view.dom.dispatchEvent(new FocusEvent('focus'));
    select(a, 3, 6);
    const carets = b.binding.remoteCarets();
    expect(carets).toEqual([expect.objectContaining({ name: 'Ada', color: '#0000ff', anchor: 3, head: 6 })]);
    const drawn = b.editor.view.dom.querySelector('[data-remote-caret="Ada"]') as HTMLElement;
    expect(drawn).not.toBeNull();
    expect(drawn.querySelector('[data-name]')?.getAttribute('data-name')).toBe('Ada');
    expect(b.editor.view.dom.textContent).toBe('Hello world');
    expect(b.editor.view.dom.querySelector('.pavlet-remote-selection')?.textContent).toBe('llo');

    // the same participant's caret in another note is not drawn in this one
    const other = open(b.doc, b.presence, 'note:n2');
    expect(other.binding.remoteCarets()).toEqual([]);
    // a caret that leaves (blur) goes
    a.editor.view.dom.dispatchEvent(new FocusEvent('blur'));
    expect(b.binding.remoteCarets()).toEqual([]);
    expect(b.editor.view.dom.querySelector('[data-remote-caret]')).toBeNull();
  });
});

describe('links and text are drawn safely', () => {
  const link = (href: string) => ({ tag: 'paragraph', children: [{ text: [{ insert: href, attributes: { link: { href, class: 'evil', target: '_self' } } }] }] });

  it.each([
    ['https://example.org/', true],
    ['http://example.org/a?b', true],
    ['mailto:someone@example.org', true],
    ['javascript:alert(1)', false],
    ['JAVASCRIPT:alert(1)', false],
    ['data:text/html,<b>x</b>', false],
    ['/relative/path', false],
    ['vbscript:x', false],
  ])('%s is a live link: %s (stored value kept)', (href, live) => {
    const doc = new Doc(engine(), { clientID: 4 });
    doc.getXmlFragment('note:n1').insertTrees(0, [link(href), { tag: 'paragraph', children: [] }]);
    const side = open(doc, new Presence(doc, { timers: null }));
    const anchor = side.editor.view.dom.querySelector('a');
    if (live) {
      expect(anchor?.getAttribute('href')).toBe(href);
      expect(anchor?.getAttribute('target')).toBe('_blank');
      expect(anchor?.getAttribute('rel')).toBe('noopener noreferrer');
      expect(anchor?.getAttribute('class')).toBeNull();
    } else {
      expect(anchor).toBeNull();
      expect(side.editor.view.dom.textContent).toContain(href);
    }
    // an edit elsewhere leaves the stored link as it was
    type(side, 'more', side.editor.state.doc.content.size - 1);
    expect(side.note.readTree().children[0]).toEqual({ ...link(href) });
  });

  it('never turns note text or unknown nodes into markup', () => {
    const doc = new Doc(engine(), { clientID: 5 });
    doc.getXmlFragment('note:n1').insertTrees(0, [
      { tag: 'paragraph', children: [{ text: [{ insert: '<img src=x onerror=alert(1)>' }] }] },
      { tag: 'script', children: [{ text: [{ insert: '<b>bold?</b>' }] }] },
    ]);
    const side = open(doc, new Presence(doc, { timers: null }), 'note:n1', false);
    const dom = side.editor.view.dom;
    expect(dom.querySelector('img, script, b')).toBeNull();
    expect(dom.textContent).toContain('<img src=x onerror=alert(1)>');
    expect(dom.querySelector('[data-hidden]')?.textContent).toBe('<b>bold?</b>');
  });
});
