// A note's fragment read as the editor's document and written back: every node and mark keeps
// its stored form both ways, edits write only what changed, and stored content the editor
// cannot show survives every edit around it.
import { beforeAll, describe, expect, it } from 'vitest';
import type { Node as PMNode } from '@tiptap/pm/model';
import { Transform } from '@tiptap/pm/transform';

import { Doc, loadEngine, type Engine, type XmlElement, type XmlFragment, type XmlText, type XmlTree } from '@/engine';
import { editorPosition, enginePlace, readAfterWrite, readFragment, writeChanges, type Mirror, type MirrorNode } from '@/editor/fragment';
import { noteSchema } from '@/editor/schema';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

const schema = () => noteSchema();
const p = (...content: object[]) => ({ type: 'paragraph', content });
const t = (text: string, ...marks: object[]) => (marks.length ? { type: 'text', text, marks } : { type: 'text', text });
const docOf = (...content: object[]) => schema().nodeFromJSON({ type: 'doc', content });

function freshNote(): { doc: Doc; note: XmlFragment } {
  const doc = new Doc(engine, { clientID: 7 });
  return { doc, note: doc.getXmlFragment('note:n1') };
}

/** Writes `next` as the change from what the fragment holds; answers the update it made. */
function write(note: XmlFragment, next: PMNode): Uint8Array | null {
  let update: Uint8Array | null = null;
  const stop = note.doc.onUpdate((u) => (update = u));
  note.doc.transact(() => writeChanges(readFragment(schema(), note), next), 'test');
  stop();
  return update;
}

describe('every node and mark, stored and read back', () => {
  // [what, editor content, stored children]
  const cases: [string, object[], XmlTree[]][] = [
    ['paragraph', [p(t('plain'))], [{ tag: 'paragraph', children: [{ text: [{ insert: 'plain' }] }] }]],
    [
      'empty paragraph between two',
      [p(t('a')), p(), p(t('b'))],
      [
        { tag: 'paragraph', children: [{ text: [{ insert: 'a' }] }] },
        { tag: 'paragraph', children: [] },
        { tag: 'paragraph', children: [{ text: [{ insert: 'b' }] }] },
      ],
    ],
    [
      'heading with its level',
      [{ type: 'heading', attrs: { level: 3 }, content: [t('Title')] }],
      [{ tag: 'heading', attributes: { level: 3 }, children: [{ text: [{ insert: 'Title' }] }] }],
    ],
    [
      'blockquote',
      [{ type: 'blockquote', content: [p(t('quoted'))] }],
      [{ tag: 'blockquote', children: [{ tag: 'paragraph', children: [{ text: [{ insert: 'quoted' }] }] }] }],
    ],
    [
      'code block without a language (null left out)',
      [{ type: 'codeBlock', content: [t('x = 1')] }],
      [{ tag: 'codeBlock', children: [{ text: [{ insert: 'x = 1' }] }] }],
    ],
    [
      'code block with a language',
      [{ type: 'codeBlock', attrs: { language: 'js' }, content: [t('x')] }],
      [{ tag: 'codeBlock', attributes: { language: 'js' }, children: [{ text: [{ insert: 'x' }] }] }],
    ],
    [
      'bullet list',
      [{ type: 'bulletList', content: [{ type: 'listItem', content: [p(t('one'))] }] }],
      [{ tag: 'bulletList', children: [{ tag: 'listItem', children: [{ tag: 'paragraph', children: [{ text: [{ insert: 'one' }] }] }] }] }],
    ],
    [
      'ordered list (start kept, null type left out)',
      [{ type: 'orderedList', attrs: { start: 3 }, content: [{ type: 'listItem', content: [p(t('three'))] }] }],
      [
        {
          tag: 'orderedList',
          attributes: { start: 3 },
          children: [{ tag: 'listItem', children: [{ tag: 'paragraph', children: [{ text: [{ insert: 'three' }] }] }] }],
        },
      ],
    ],
    [
      'hard break between texts',
      [p(t('a'), { type: 'hardBreak' }, t('b'))],
      [{ tag: 'paragraph', children: [{ text: [{ insert: 'a' }] }, { tag: 'hardBreak', children: [] }, { text: [{ insert: 'b' }] }] }],
    ],
    ['horizontal rule', [{ type: 'horizontalRule' }], [{ tag: 'horizontalRule', children: [] }]],
    ...(['bold', 'italic', 'strike', 'code', 'underline'] as const).map(
      (mark): [string, object[], XmlTree[]] => [
        `${mark} mark as an empty object`,
        [p(t('x'), t('y', { type: mark }))],
        [{ tag: 'paragraph', children: [{ text: [{ insert: 'x' }, { insert: 'y', attributes: { [mark]: {} } }] }] }],
      ],
    ),
    [
      'link with its set attributes only',
      [p(t('site', { type: 'link', attrs: { href: 'https://example.org/', title: null } }))],
      [{ tag: 'paragraph', children: [{ text: [{ insert: 'site', attributes: { link: { href: 'https://example.org/' } } }] }] }],
    ],
    [
      'two marks on one run',
      [p(t('both', { type: 'bold' }, { type: 'italic' }))],
      [{ tag: 'paragraph', children: [{ text: [{ insert: 'both', attributes: { bold: {}, italic: {} } }] }] }],
    ],
  ];

  it.each(cases)('%s', (_what, content, stored) => {
    const { note } = freshNote();
    const next = docOf(...content);
    write(note, next);
    expect(note.readTree().children).toEqual(stored);
    const back = readFragment(schema(), note);
    expect(back.virtual).toBe(false);
    expect(back.doc.toJSON()).toEqual(next.toJSON());
  });
});

describe('reading stored forms', () => {
  it('reads a mark stored as true, and a heading level it cannot draw as the default', () => {
    const { note } = freshNote();
    note.insertTrees(0, [
      { tag: 'paragraph', children: [{ text: [{ insert: 'b', attributes: { bold: true } }] }] },
      { tag: 'heading', attributes: { level: 9 }, children: [{ text: [{ insert: 'h' }] }] },
    ]);
    const read = readFragment(schema(), note).doc;
    expect(read.child(0).child(0).marks.map((m) => m.type.name)).toEqual(['bold']);
    expect(read.child(1).attrs.level).toBe(1);
  });

  it('an empty fragment reads as a paragraph that opening never stores', () => {
    const { note } = freshNote();
    const mirror = readFragment(schema(), note);
    expect(mirror.virtual).toBe(true);
    expect(write(note, mirror.doc)).toBeNull();
    expect(note.length).toBe(0);
  });
});

describe('content the editor cannot show', () => {
  const foreign: XmlTree[] = [
    { tag: 'callout', attributes: { tone: 'warn' }, children: [{ text: [{ insert: 'newer node' }] }] },
    { tag: 'paragraph', attributes: { textAlign: 'right' }, children: [{ text: [{ insert: 'keep me', attributes: { highlight: { color: 'red' } } }] }] },
    { text: [{ insert: 'loose text' }] },
    { tag: 'bulletList', children: [{ tag: 'paragraph', children: [{ text: [{ insert: 'bad list' }] }] }] },
    { tag: 'paragraph', children: [{ text: [{ insert: 'x' }] }, { tag: 'mention', attributes: { id: 'u1' }, children: [] }] },
  ];

  it('survives edits around it, and is shown as read-only placeholders with its text', () => {
    const { note } = freshNote();
    note.insertTrees(0, foreign);
    const mirror = readFragment(schema(), note);
    const kinds = mirror.children.map((m) => m.kind);
    expect(kinds).toEqual(['hidden', 'textblock', 'hidden', 'hidden', 'textblock']);
    // type before "keep me", then a bold "!" at the end of the note
    const first = new Transform(mirror.doc).insert(mirror.doc.child(0).nodeSize + 1, schema().text('>> ')).doc;
    write(note, first);
    const after = readFragment(schema(), note).doc;
    write(note, new Transform(after).insert(after.content.size - 1, schema().text('!', [schema().marks.bold!.create()])).doc);
    const stored = note.readTree().children;
    expect(stored[0]).toEqual(foreign[0]);
    expect(stored[1]).toEqual({
      tag: 'paragraph',
      attributes: { textAlign: 'right' },
      children: [{ text: [{ insert: '>> ' }, { insert: 'keep me', attributes: { highlight: { color: 'red' } } }] }],
    });
    expect(stored.slice(2, 4)).toEqual(foreign.slice(2, 4));
    expect(stored[4]).toEqual({
      tag: 'paragraph',
      children: [{ text: [{ insert: 'x' }] }, { tag: 'mention', attributes: { id: 'u1' }, children: [] }, { text: [{ insert: '!', attributes: { bold: {} } }] }],
    });
  });
});

describe('edits write only what changed', () => {
  const base = () =>
    docOf(p(t('Hello world')), p(t('second')), {
      type: 'bulletList',
      content: [{ type: 'listItem', content: [p(t('item'))] }],
    });
  const bold = () => schema().marks.bold!.create();
  // [what, the edit, the stored top-level nodes that must be the very same afterwards]
  const cases: [string, (tr: Transform) => void, number[]][] = [
    ['typing a character', (tr) => tr.insert(6, schema().text(',')), [0, 1, 2]],
    ['deleting a character', (tr) => tr.delete(2, 3), [0, 1, 2]],
    ['bolding a word', (tr) => tr.addMark(1, 6, bold()), [0, 1, 2]],
    ['unbolding what was bold', (tr) => tr.addMark(1, 12, bold()).removeMark(1, 6, schema().marks.bold!), [0, 1, 2]],
    ['splitting a paragraph', (tr) => tr.split(6), [0, 1, 2]],
    ['joining two paragraphs', (tr) => tr.join(13), [0, 2]],
    ['typing in a list item', (tr) => tr.insert(24, schema().text('!')), [0, 1, 2]],
    ['turning a paragraph into a heading', (tr) => tr.setBlockType(14, 14, schema().nodes.heading!, { level: 2 }), [0, 2]],
  ];

  it.each(cases)('%s', (_what, edit, kept) => {
    const { note } = freshNote();
    write(note, base());
    const before = note.children();
    const firstText = (before[0] as XmlElement).get(0) as XmlText;
    const tr = new Transform(readFragment(schema(), note).doc);
    edit(tr);
    const update = write(note, tr.doc)!;
    expect(readFragment(schema(), note).doc.toJSON()).toEqual(tr.doc.toJSON());
    const after = note.children();
    for (const i of kept) expect(after.indexOf(before[i]!)).toBeGreaterThanOrEqual(0);
    if (kept.includes(0)) expect((after[0] as XmlElement).get(0)).toBe(firstText);
    // a keystroke is a few dozen bytes on the wire, not the note
    expect(update.length).toBeLessThan(80);
  });

  // What the binding keeps after each of its writes: read again only where the write changed
  // something, it must be what reading the whole note gives, stored node for stored node.
  it.each([
    ...cases,
    ['pasting paragraphs in the middle', (tr: Transform) => tr.insert(13, [0, 1, 2].map((i) => schema().node('paragraph', null, [schema().text(`pasted ${i}`)]))), []],
    ['deleting the first two blocks', (tr: Transform) => tr.delete(0, 21), []],
    ['deleting everything', (tr: Transform) => tr.delete(0, tr.doc.content.size), []],
  ] as [string, (tr: Transform) => void, number[]][])('after %s, the mirror read again where it changed is the whole mirror', (_what, edit) => {
    const { note } = freshNote();
    write(note, base());
    const before = readFragment(schema(), note);
    const tr = new Transform(before.doc);
    edit(tr);
    note.doc.transact(() => writeChanges(before, tr.doc), 'test');
    const kept = readAfterWrite(schema(), before, tr.doc);
    const whole = readFragment(schema(), note);
    expect(kept.virtual).toBe(whole.virtual);
    expect(kept.doc.toJSON()).toEqual(whole.doc.toJSON());
    const shape = (m: Mirror | MirrorNode): unknown => ({
      xml: 'xml' in m ? m.xml : null,
      segments: 'segments' in m ? m.segments.map((g) => ({ ...g })) : [],
      children: m.children.map(shape),
    });
    expect(shape(kept)).toEqual(shape(whole));
    for (let pos = 0; pos <= whole.doc.content.size; pos++) expect(enginePlace(kept, pos)).toEqual(enginePlace(whole, pos));
  });

  it('maps editor positions to engine places and back, through every kind of node', () => {
    const { note } = freshNote();
    write(note, docOf(p(t('ab'), { type: 'hardBreak' }, t('cd')), p(), { type: 'blockquote', content: [p(t('q'))] }));
    const mirror = readFragment(schema(), note);
    for (let pos = 0; pos <= mirror.doc.content.size; pos++) {
      const back = editorPosition(mirror, enginePlace(mirror, pos));
      // positions inside text blocks come back exactly; the others land on a block edge
      if (mirror.doc.resolve(pos).parent.isTextblock) expect(back).toBe(pos);
      else expect(back).not.toBeNull();
    }
    // a place in another note of the same board, or in another document, is not in this one
    const elsewhere = note.doc.getXmlFragment('note:n2');
    elsewhere.insertTrees(0, [{ tag: 'paragraph', children: [{ text: [{ insert: 'zz' }] }] }]);
    const text = (elsewhere.get(0) as XmlElement).get(0)!;
    expect(editorPosition(mirror, { type: text, index: 1 })).toBeNull();
    expect(editorPosition(mirror, { type: elsewhere, index: 0 })).toBeNull();
    expect(editorPosition(mirror, { type: freshNote().note, index: 0 })).toBeNull();
  });
});
