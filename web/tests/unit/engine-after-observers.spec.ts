// Changes asked for while a document's observers run: the engine takes no change inside the
// commit that calls them, so the page API keeps each one and makes it in a transaction of its own
// as soon as they return: once, after the change that called them, in the order asked, with its
// own origin (so an undo manager tracks it as if it had been made then). Whatever kind of
// observer asks, and whatever kind of commit called it.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { Doc, UndoManager, loadEngine, type Engine } from '@/engine';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});
afterEach(() => vi.restoreAllMocks());

interface Heard {
  // each transaction's update, as its origin and what the map "m" held after it
  log: { origin: unknown; m: Record<string, unknown> }[];
}

function watched(doc: Doc): Heard {
  const heard: Heard = { log: [] };
  // (a root is looked up before: making one is a change of its own)
  const m = doc.getMap('m');
  doc.onUpdate((_update, origin) => heard.log.push({ origin, m: m.toJSON() as Record<string, unknown> }));
  return heard;
}

const GROWER = { name: 'grower' };
const FITTER = { name: 'fitter' };

// Where the reaction sits, and the change that makes it run: `arm` puts `react` where it is
// called from inside the observers of a commit, and answers what makes that commit.
interface Case {
  name: string;
  arm(doc: Doc, react: () => void): () => void | Promise<void>;
}

// What a peer's one change sends.
function peerUpdate(write: (peer: Doc) => void): Uint8Array {
  const peer = new Doc(engine, { clientID: 900 });
  let update: Uint8Array = new Uint8Array();
  peer.onUpdate((u) => (update = u));
  peer.transact(() => write(peer));
  return update;
}

function applied(doc: Doc, update: Uint8Array): void {
  expect(doc.applyUpdate(update, 'wire')).toEqual({ ok: true });
}

const cases: Case[] = [
  {
    name: "a map's observer, on a local transaction",
    arm(doc, react) {
      doc.getMap('m').observe(react);
      return () => void doc.transact(() => doc.getMap('m').set('trigger', 1), 'user');
    },
  },
  {
    name: "a deep observer, on a peer's update",
    arm(doc, react) {
      doc.getMap('m').observeDeep(react);
      const update = peerUpdate((peer) => peer.getMap('m').setMap('nested').set('trigger', 1));
      return () => applied(doc, update);
    },
  },
  {
    name: "a note fragment's deep observer, on a peer's typing",
    arm(doc, react) {
      doc.getXmlFragment('note:n').observeDeep(react);
      const update = peerUpdate((peer) =>
        peer.getXmlFragment('note:n').insertTrees(0, [{ tag: 'paragraph', children: [{ text: [{ insert: 'hi' }] }] }]),
      );
      return () => applied(doc, update);
    },
  },
  {
    name: "the document's update listener",
    arm(doc, react) {
      doc.onUpdate((_u, origin) => origin === 'user' && react());
      return () => void doc.transact(() => doc.getArray('a').push(['trigger']), 'user');
    },
  },
  {
    name: "an undo manager's listener, as a step is added",
    arm(doc, react) {
      new UndoManager(doc.getArray('a'), { trackedOrigins: ['user'] }).on((event) => event.kind === 'added' && react());
      return () => void doc.transact(() => doc.getArray('a').push(['trigger']), 'user');
    },
  },
  {
    name: "an observer, on an undo's commit",
    arm(doc, react) {
      const undo = new UndoManager(doc.getArray('a'), { trackedOrigins: ['user'] });
      doc.transact(() => doc.getArray('a').push(['trigger']), 'user');
      doc.getArray('a').observe(react);
      return () => void undo.undo();
    },
  },
  {
    name: 'an observer, on a single write outside a transaction',
    arm(doc, react) {
      doc.getArray('a').observe(react);
      // that write commits inside the engine's own call: what it asked for runs before the page
      // does anything else
      return async () => {
        doc.getArray('a').push(['trigger']);
        await Promise.resolve();
      };
    },
  },
];

describe('a change asked for while the observers run', () => {
  it.each(cases)('from $name: is made once, after, in order, each with its origin', async ({ arm }) => {
    const doc = new Doc(engine, { clientID: 1 });
    const m = doc.getMap('m');
    let calls = 0;
    const answers: unknown[] = [];
    let seenInside: unknown = 'not called';
    const trigger = arm(doc, () => {
      if (calls++ > 0) return;
      // two reactions, as a grower and a fitter would make them: neither is refused
      answers.push(doc.transact(() => m.set('height', 200), GROWER));
      answers.push(doc.transact(() => m.set('fitted', true), FITTER));
      seenInside = m.toJSON();
    });
    const heard = watched(doc);
    await trigger();

    expect(calls).toBeGreaterThan(0);
    // inside the observers nothing had changed yet, and the transact calls answered "later"
    expect(seenInside).not.toHaveProperty('height');
    expect(answers).toEqual([undefined, undefined]);
    const mine = heard.log.filter((h) => h.origin === GROWER || h.origin === FITTER);
    // once each, in the order asked, each in a transaction of its own that sees the one before
    expect(mine.map((h) => h.origin)).toEqual([GROWER, FITTER]);
    expect(mine[0]!.m).toMatchObject({ height: 200 });
    expect(mine[0]!.m).not.toHaveProperty('fitted');
    expect(mine[1]!.m).toMatchObject({ height: 200, fitted: true });
    // after the change whose observers asked for them
    const first = heard.log.findIndex((h) => h.origin === GROWER);
    expect(first).toBeGreaterThan(0);
    expect(m.toJSON()).toMatchObject({ height: 200, fitted: true });
  });
});

describe('what waits for the observers', () => {
  it('runs before the call that committed returns, and what it asks for in turn runs after it', () => {
    const doc = new Doc(engine);
    const m = doc.getMap('m');
    const order: string[] = [];
    m.observe((event) => {
      for (const key of event.keys.keys()) {
        order.push(`saw ${key}`);
        // each change asks for the next one, as a grower reacting to its own growth would
        if (key === 'a') doc.transact(() => m.set('b', 1));
        if (key === 'b') doc.transact(() => m.set('c', 1));
      }
    });
    doc.transact(() => m.set('a', 1));
    order.push('returned');
    expect(order).toEqual(['saw a', 'saw b', 'saw c', 'returned']);
  });

  it("is tracked by an undo manager by its origin, as if made then", () => {
    const doc = new Doc(engine);
    const m = doc.getMap('m');
    const undo = new UndoManager(m, { trackedOrigins: [GROWER] });
    const peer = new Doc(engine);
    doc.getXmlFragment('note:n').observeDeep(() => doc.transact(() => m.set('height', 300), GROWER));
    peer.onUpdate((u) => doc.applyUpdate(u, 'wire'));
    peer.getXmlFragment('note:n').insertTrees(0, [{ tag: 'paragraph', children: [{ text: [{ insert: 'tall' }] }] }]);
    expect(m.get('height')).toBe(300);
    expect(undo.canUndo()).toBe(true);
    undo.undo();
    expect(m.has('height')).toBe(false);
    // the peer's text is not the grower's to undo
    expect(doc.getXmlFragment('note:n').toString()).toBe('<paragraph>tall</paragraph>');
  });

  it('a failing change is told and does not stop the ones after it', () => {
    const doc = new Doc(engine);
    const m = doc.getMap('m');
    const told = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    m.observe((event) => {
      if (!event.keys.has('go')) return;
      doc.transact(() => {
        m.set('half', 1);
        throw new Error('the reaction broke');
      });
      doc.transact(() => m.set('after', 1));
    });
    expect(() => m.set('go', 1)).not.toThrow();
    return Promise.resolve().then(() => {
      // what the failing one did before it threw is kept, as any transaction's is
      expect(m.toJSON()).toEqual({ go: 1, half: 1, after: 1 });
      expect(told).toHaveBeenCalledWith(expect.stringContaining("observers ran failed"), expect.any(Error));
    });
  });

  it('afterObservers runs a step that writes and reads back at once outside the observers, after them inside', () => {
    const doc = new Doc(engine);
    const m = doc.getMap('m');
    const read: unknown[] = [];
    const step = () => {
      doc.transact(() => m.set('written', ((m.get('written') as number) ?? 0) + 1));
      read.push(m.get('written'));
    };
    doc.afterObservers(step);
    expect(read).toEqual([1]);
    let inside: unknown = 'not run';
    m.observe((event) => {
      if (!event.keys.has('trigger')) return;
      doc.afterObservers(step);
      inside = read.length;
    });
    m.set('trigger', 1);
    return Promise.resolve().then(() => {
      expect(inside).toBe(1);
      expect(read).toEqual([1, 2]);
    });
  });

  it('an observer of one document changes another at once', () => {
    const a = new Doc(engine);
    const b = new Doc(engine);
    a.getMap('m').observe(() => {
      b.transact(() => b.getMap('m').set('copied', 1));
      expect(b.getMap('m').get('copied')).toBe(1);
    });
    a.getMap('m').set('x', 1);
    expect(b.getMap('m').get('copied')).toBe(1);
  });
});

