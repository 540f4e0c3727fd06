// Relative positions between replicas: a caret published by one client (in its presence
// state, as JSON) resolves in another's document, across the edits both make.
import { beforeAll, describe, expect, it } from 'vitest';

import { Doc, loadEngine, type Engine, type XmlElement, type XmlText } from '@/engine';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

function linked(): [Doc, Doc] {
  const a = new Doc(engine, { clientID: 1 });
  const b = new Doc(engine, { clientID: 2 });
  a.onUpdate((u, o) => o !== 'wire' && b.applyUpdate(u, 'wire'));
  b.onUpdate((u, o) => o !== 'wire' && a.applyUpdate(u, 'wire'));
  return [a, b];
}

describe('relative positions', () => {
  it('resolve in another replica across both replicas\' edits', () => {
    const [a, b] = linked();
    const run = a.transact(() => {
      const t = a.getXmlFragment('note:r1').insertElement(0, 'paragraph').insertText(0);
      t.insert(0, 'Hello world');
      return t;
    })!;
    // a's caret after "Hello", and its selection of "world", sent as JSON.
    const sent = JSON.parse(JSON.stringify({
      anchor: a.relativePosition(run, 6, 0),
      head: a.relativePosition(run, 11, -1),
      caret: a.relativePosition(run, 5, -1),
    }));
    const theirs = (b.getXmlFragment('note:r1').get(0) as XmlElement).get(0) as XmlText;
    theirs.insert(0, '>> ');                // before everything: all move
    run.insert(10, ',');                    // inside the selection: ">> Hello w,orld"
    theirs.insert(theirs.length, '!');      // after the head: it does not move
    expect(theirs.toString()).toBe('>> Hello w,orld!');
    for (const doc of [a, b]) {
      const at = (p: unknown) => doc.resolvePosition(p)!.index;
      expect([at(sent.anchor), at(sent.head), at(sent.caret)]).toEqual([9, 15, 8]);
      expect(doc.resolvePosition(sent.caret)!.type).toBe(doc === a ? run : theirs);
    }
  });

  it('resolve children of a fragment, and nothing once the type is gone', () => {
    const [a, b] = linked();
    const note = a.getXmlFragment('note:r1');
    a.transact(() => {
      for (const tag of ['p', 'q', 'r']) note.insertElement(note.length, tag);
    });
    const beforeQ = a.relativePosition(note, 1, 0);
    const inR = a.relativePosition(note.get(2)!, 0, -1);
    b.getXmlFragment('note:r1').insertElement(0, 'h');
    expect(b.resolvePosition(beforeQ)!.index).toBe(2);
    expect(b.resolvePosition(inR)!.index).toBe(0);
    b.getXmlFragment('note:r1').delete(3, 1);  // the "r" element
    expect(b.resolvePosition(inR)).toBeNull();
    for (const malformed of [null, 7, {}, { type: { root: 'note:r1' }, anchor: null }, { type: { root: 'x' }, anchor: { client: 9, clock: 99 }, assoc: 0 }]) {
      expect(b.resolvePosition(malformed)).toBeNull();
    }
  });
});
