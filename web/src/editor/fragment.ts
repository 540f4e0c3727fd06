// A note's XML fragment and the editor's document, each read as the other.
//
// Reading: every element is the node of its tag with the node's attributes (defaults where none
// are stored); runs of XML text are text whose formatting attributes are marks, by mark name
// (an attribute object, or true). What the schema cannot show (an unknown tag, text where blocks
// belong, a structure the node does not allow) becomes a read-only placeholder carrying the
// stored tree, so that nothing stored is lost by showing it.
//
// Writing: the difference between the document the fragment holds and the new one, as few
// writes as the change needs: unchanged nodes are left alone, a changed text block gets the
// inserts, deletes and formats of its changed characters (offsets in UTF-16 units), and only
// new nodes are written whole. Null attributes are never written; a mark is written as its
// attribute object ({} when it has none).
//
// The `Mirror` remembers which stored node stands for which part of the document, for the
// writes and for turning editor positions into engine positions and back.
import type { Mark, MarkType, Node as PMNode, NodeType, Schema } from '@tiptap/pm/model';
import { XmlElement, XmlText, type Attributes, type PlainValue, type SharedType, type XmlFragment, type XmlTree } from '@/engine';
import { HIDDEN_BLOCK, HIDDEN_INLINE, SEARCH_HIT, treeText } from './schema';

type Marks = Record<string, Attributes>;
interface Run {
  text: string;
  marks: Marks;
}
interface TextSegment {
  kind: 'text';
  xml: XmlText;
  runs: Run[];
  length: number;
}
interface InlineSegment {
  kind: 'inline';
  xml: XmlElement;
  node: PMNode;
}
type Segment = TextSegment | InlineSegment;

export interface MirrorNode {
  xml: XmlElement | XmlText;
  kind: 'textblock' | 'container' | 'leaf' | 'hidden';
  children: MirrorNode[];
  segments: Segment[];
}

export interface Mirror {
  fragment: XmlFragment;
  children: MirrorNode[];
  // The document the fragment reads as; an empty fragment reads as one empty paragraph that is
  // not stored (`virtual`) until something is typed.
  doc: PMNode;
  virtual: boolean;
}

// ---- plain values

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));
}
function canonical(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(canonical);
  if (!isObject(v)) return v;
  return Object.fromEntries(
    Object.keys(v)
      .sort()
      .map((k) => [k, canonical(v[k])]),
  );
}

function attrNames(type: NodeType | MarkType): string[] {
  return Object.keys(type.spec.attrs ?? {});
}

// Attribute values a node's rendering can take: a heading level it can draw, a list start that
// is a number; anything else reads as the default.
const kSanitize: Record<string, (value: unknown) => unknown> = {
  level: (v) => (typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 6 ? v : undefined),
  start: (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined),
};

function readAttrs(type: NodeType | MarkType, stored: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const name of attrNames(type)) {
    let value = stored[name];
    const check = kSanitize[name];
    if (check) value = check(value);
    else if (value !== null && typeof value !== 'string' && typeof value !== 'number' && typeof value !== 'boolean') value = undefined;
    if (value !== undefined && value !== null) out[name] = value;
  }
  return out;
}

/** The attributes as they are stored: null and undefined ones left out. */
export function storedAttrs(attrs: Record<string, unknown>): Attributes {
  const out: Attributes = {};
  for (const [k, v] of Object.entries(attrs)) if (v !== null && v !== undefined) out[k] = v as PlainValue;
  return out;
}

function storedMarks(marks: readonly Mark[]): Marks {
  const out: Marks = {};
  for (const m of marks) if (m.type.name !== SEARCH_HIT) out[m.type.name] = storedAttrs(m.attrs);
  return out;
}

// ---- reading

function hidden(schema: Schema, xml: XmlElement | XmlText, inline = false): [PMNode, MirrorNode] {
  const tree = xml.readTree();
  const node = schema.nodes[inline ? HIDDEN_INLINE : HIDDEN_BLOCK]!.create({ tree });
  return [node, { xml, kind: 'hidden', children: [], segments: [] }];
}

const isPlaceholder = (type: NodeType) => type.name === HIDDEN_BLOCK || type.name === HIDDEN_INLINE;

function marksOf(schema: Schema, parent: NodeType, attributes: Attributes | undefined): [Mark[], Marks] {
  const marks: Mark[] = [];
  const stored: Marks = {};
  for (const [name, value] of Object.entries(attributes ?? {})) {
    const type = name === SEARCH_HIT ? undefined : schema.marks[name];
    if (!type || !parent.allowsMarkType(type)) continue;
    if (value === true) marks.push(type.create());
    else if (isObject(value)) marks.push(type.create(readAttrs(type, value)));
    else continue;
    stored[name] = storedAttrs(marks.at(-1)!.attrs);
  }
  return [marks, stored];
}

function readBlock(schema: Schema, xml: XmlElement | XmlText): [PMNode, MirrorNode] {
  if (xml instanceof XmlText) return hidden(schema, xml);
  const type = schema.nodes[xml.tag];
  if (!type || type.isInline || type === schema.topNodeType || isPlaceholder(type)) return hidden(schema, xml);
  const attrs = readAttrs(type, xml.getAttributes());
  try {
    if (type.isTextblock) {
      const inline: PMNode[] = [];
      const segments: Segment[] = [];
      for (const child of xml.children()) {
        if (child instanceof XmlText) {
          const runs: Run[] = [];
          let length = 0;
          for (const chunk of child.toDelta()) {
            // an embedded value inside text: the whole block is shown as stored, not edited
            if (typeof chunk.insert !== 'string') return hidden(schema, xml);
            if (chunk.insert === '') continue;
            const [marks, stored] = marksOf(schema, type, chunk.attributes);
            inline.push(schema.text(chunk.insert, marks));
            runs.push({ text: chunk.insert, marks: stored });
            length += chunk.insert.length;
          }
          segments.push({ kind: 'text', xml: child, runs, length });
        } else if (child instanceof XmlElement) {
          const t = schema.nodes[child.tag];
          const node =
            t && t.isInline && t.isLeaf && !t.isText && !isPlaceholder(t)
              ? t.create(readAttrs(t, child.getAttributes()))
              : hidden(schema, child, true)[0];
          inline.push(node);
          segments.push({ kind: 'inline', xml: child, node });
        }
      }
      return [type.createChecked(attrs, inline), { xml, kind: 'textblock', children: [], segments }];
    }
    if (type.isLeaf) return [type.create(attrs), { xml, kind: 'leaf', children: [], segments: [] }];
    const nodes: PMNode[] = [];
    const children: MirrorNode[] = [];
    for (const child of xml.children()) {
      const [node, mirror] = readBlock(schema, child);
      nodes.push(node);
      children.push(mirror);
    }
    return [type.createChecked(attrs, nodes), { xml, kind: 'container', children, segments: [] }];
  } catch {
    // a structure the node does not allow
    return hidden(schema, xml);
  }
}

/**
 * How much of a note a box shows: `lines` lines of at most `perLine` characters. Both are
 * generous (narrow characters, short lines), so that what is read is never less than what shows.
 */
export interface ShownLines {
  lines: number;
  perLine: number;
}

/** What a box of that size shows at that font size. */
export function shownLines(box: { width: number; height: number; fontSize: number }): ShownLines {
  const size = Math.max(1, box.fontSize);
  return { lines: Math.ceil((2 * Math.max(0, box.height)) / size) + 1, perLine: Math.max(1, Math.ceil(Math.max(0, box.width) / (0.3 * size))) };
}

/**
 * The fragment as the editor's document, with the map between the two. With `shown`, only the
 * leading blocks that fill those lines are read (for a view that shows no more of the note).
 */
export function readFragment(schema: Schema, fragment: XmlFragment, shown?: ShownLines): Mirror {
  const nodes: PMNode[] = [];
  const children: MirrorNode[] = [];
  let lines = 0;
  for (const child of fragment.children()) {
    let [node, mirror] = readBlock(schema, child);
    if (!node.type.isInGroup('block')) [node, mirror] = hidden(schema, child);
    nodes.push(node);
    children.push(mirror);
    if (shown) {
      lines += Math.max(1, Math.ceil(node.textContent.length / shown.perLine));
      if (lines > shown.lines) break;
    }
  }
  if (nodes.length === 0) return { fragment, children, doc: schema.topNodeType.createAndFill()!, virtual: true };
  return { fragment, children, doc: schema.topNodeType.create(null, nodes), virtual: false };
}

/** Whether the fragment holds no text but white space (read up to its first text). */
export function isBlank(fragment: XmlFragment): boolean {
  for (const child of fragment.children()) if (treeText(child.readTree()).trim() !== '') return false;
  return true;
}

// ---- writing

/** A node as the plain tree it is stored as. */
export function treeOf(node: PMNode): XmlTree {
  if (isPlaceholder(node.type)) return node.attrs.tree as XmlTree;
  const attributes = storedAttrs(node.attrs);
  const tree: XmlTree = Object.keys(attributes).length > 0 ? { tag: node.type.name, attributes } : { tag: node.type.name };
  if (node.isLeaf) return tree;
  return { ...tree, children: node.isTextblock ? inlineTrees(node) : childNodes(node).map(treeOf) };
}

function childNodes(node: PMNode): PMNode[] {
  const out: PMNode[] = [];
  node.forEach((child) => out.push(child));
  return out;
}

type NewSegment = { kind: 'text'; runs: Run[] } | { kind: 'inline'; node: PMNode };

function segmentsOf(node: PMNode): NewSegment[] {
  const out: NewSegment[] = [];
  node.forEach((child) => {
    if (child.isText) {
      const last = out.at(-1);
      const run = { text: child.text!, marks: storedMarks(child.marks) };
      if (last?.kind === 'text') last.runs.push(run);
      else out.push({ kind: 'text', runs: [run] });
    } else out.push({ kind: 'inline', node: child });
  });
  return out;
}

function segmentTree(segment: NewSegment): XmlTree {
  if (segment.kind === 'inline') return treeOf(segment.node);
  return {
    text: segment.runs.map((r) => (Object.keys(r.marks).length > 0 ? { insert: r.text, attributes: r.marks } : { insert: r.text })),
  };
}

function inlineTrees(node: PMNode): XmlTree[] {
  return segmentsOf(node).map(segmentTree);
}

// One UTF-16 unit of text with its marks (`key` compares them).
interface Unit {
  c: string;
  key: string;
  marks: Marks;
}
function units(runs: Run[]): Unit[] {
  const out: Unit[] = [];
  for (const run of runs) {
    const key = JSON.stringify(canonical(run.marks));
    for (let i = 0; i < run.text.length; i++) out.push({ c: run.text[i]!, key, marks: run.marks });
  }
  return out;
}
const sameUnit = (a: Unit, b: Unit) => a.c === b.c && a.key === b.key;
const isHigh = (c: string | undefined) => c !== undefined && c.charCodeAt(0) >= 0xd800 && c.charCodeAt(0) <= 0xdbff;
const isLow = (c: string | undefined) => c !== undefined && c.charCodeAt(0) >= 0xdc00 && c.charCodeAt(0) <= 0xdfff;

// What turns `old` marks into `next`: the marks set or changed, null for those taken off.
function markChange(old: Marks, next: Marks): Attributes {
  const out: Attributes = {};
  for (const [k, v] of Object.entries(next)) if (!(k in old) || !sameJson(old[k], v)) out[k] = v;
  for (const k of Object.keys(old)) if (!(k in next)) out[k] = null;
  return out;
}

function syncText(xml: XmlText, oldRuns: Run[], newRuns: Run[]): void {
  const a = units(oldRuns);
  const b = units(newRuns);
  let p = 0;
  while (p < a.length && p < b.length && sameUnit(a[p]!, b[p]!)) p++;
  // never split a surrogate pair: the engine takes whole characters
  if (p > 0 && isHigh(a[p - 1]!.c)) p--;
  let s = 0;
  while (s < a.length - p && s < b.length - p && sameUnit(a[a.length - 1 - s]!, b[b.length - 1 - s]!)) s++;
  if (s > 0 && isLow(a[a.length - s]!.c)) s--;
  const oldMid = a.slice(p, a.length - s);
  const newMid = b.slice(p, b.length - s);
  if (oldMid.length === 0 && newMid.length === 0) return;
  if (oldMid.length === newMid.length && oldMid.every((u, i) => u.c === newMid[i]!.c)) {
    // the same characters: only their marks changed
    for (let i = 0; i < newMid.length; ) {
      let j = i + 1;
      while (j < newMid.length && oldMid[j]!.key === oldMid[i]!.key && newMid[j]!.key === newMid[i]!.key) j++;
      const change = markChange(oldMid[i]!.marks, newMid[i]!.marks);
      if (Object.keys(change).length > 0) xml.format(p + i, j - i, change);
      i = j;
    }
    return;
  }
  if (oldMid.length > 0) xml.delete(p, oldMid.length);
  let at = p;
  for (let i = 0; i < newMid.length; ) {
    let j = i + 1;
    while (j < newMid.length && newMid[j]!.key === newMid[i]!.key) j++;
    const text = newMid
      .slice(i, j)
      .map((u) => u.c)
      .join('');
    // exactly these marks: typed text does not take a neighbour's formatting by itself
    xml.insert(at, text, newMid[i]!.marks);
    at += text.length;
    i = j;
  }
}

function syncAttrs(xml: XmlElement, old: PMNode, next: PMNode): void {
  for (const name of attrNames(next.type)) {
    const a = old.attrs[name] as unknown;
    const b = next.attrs[name] as unknown;
    if (sameJson(a ?? null, b ?? null)) continue;
    if (b === null || b === undefined) xml.removeAttribute(name);
    else xml.setAttribute(name, b as PlainValue);
  }
}

function sameSegment(old: Segment, next: NewSegment): boolean {
  if (old.kind === 'inline') return next.kind === 'inline' && old.node.eq(next.node);
  if (next.kind !== 'text') return false;
  const a = units(old.runs);
  const b = units(next.runs);
  return a.length === b.length && a.every((u, i) => sameUnit(u, b[i]!));
}

function syncInline(mirror: MirrorNode, next: PMNode): void {
  const xml = mirror.xml as XmlElement;
  const old = mirror.segments;
  const fresh = segmentsOf(next);
  let p = 0;
  while (p < old.length && p < fresh.length && sameSegment(old[p]!, fresh[p]!)) p++;
  let s = 0;
  while (s < old.length - p && s < fresh.length - p && sameSegment(old[old.length - 1 - s]!, fresh[fresh.length - 1 - s]!)) s++;
  const oldMid = old.slice(p, old.length - s);
  const newMid = fresh.slice(p, fresh.length - s);
  const [o, n] = [oldMid[0], newMid[0]];
  if (oldMid.length === 1 && newMid.length === 1 && o?.kind === 'text' && n?.kind === 'text') {
    syncText(o.xml, o.runs, n.runs);
    return;
  }
  // empty stored texts that the document does not show stay as they are
  if (newMid.length === 0 && oldMid.every((seg) => seg.kind === 'text' && seg.length === 0)) return;
  if (oldMid.length > 0) xml.delete(p, oldMid.length);
  if (newMid.length > 0) xml.insertTrees(p, newMid.map(segmentTree));
}

function syncNode(mirror: MirrorNode, old: PMNode, next: PMNode): boolean {
  if (mirror.kind === 'hidden' || old.type !== next.type || isPlaceholder(next.type)) return false;
  const xml = mirror.xml as XmlElement;
  syncAttrs(xml, old, next);
  if (mirror.kind === 'textblock') syncInline(mirror, next);
  else if (mirror.kind === 'container') syncChildren(xml, mirror.children, childNodes(old), childNodes(next));
  return true;
}

function syncChildren(parent: XmlFragment, mirrors: MirrorNode[], old: PMNode[], next: PMNode[]): void {
  let p = 0;
  while (p < old.length && p < next.length && old[p]!.eq(next[p]!)) p++;
  let s = 0;
  while (s < old.length - p && s < next.length - p && old[old.length - 1 - s]!.eq(next[next.length - 1 - s]!)) s++;
  const oldEnd = old.length - s;
  const newEnd = next.length - s;
  const pairs = Math.min(oldEnd - p, newEnd - p);
  for (let k = p; k < p + pairs; k++) {
    if (old[k]!.eq(next[k]!)) continue;
    if (syncNode(mirrors[k]!, old[k]!, next[k]!)) continue;
    parent.delete(k, 1);
    parent.insertTrees(k, [treeOf(next[k]!)]);
  }
  if (oldEnd - p > pairs) parent.delete(p + pairs, oldEnd - p - pairs);
  else if (newEnd - p > pairs) parent.insertTrees(p + pairs, next.slice(p + pairs, newEnd).map(treeOf));
}

/**
 * The mirror after `writeChanges(mirror, next)`: the blocks before and after the changed ones
 * are the same stored blocks as before, so only the changed ones are read again (typing reads
 * one block, a paste the blocks it added), not the whole note. When the fragment does not hold
 * as many blocks as `next`, it is read whole.
 */
export function readAfterWrite(schema: Schema, mirror: Mirror, next: PMNode): Mirror {
  const fragment = mirror.fragment;
  if (mirror.virtual) return readFragment(schema, fragment);
  const old = childNodes(mirror.doc);
  const fresh = childNodes(next);
  if (fragment.length !== fresh.length) return readFragment(schema, fragment);
  let p = 0;
  while (p < old.length && p < fresh.length && old[p]!.eq(fresh[p]!)) p++;
  let s = 0;
  while (s < old.length - p && s < fresh.length - p && old[old.length - 1 - s]!.eq(fresh[fresh.length - 1 - s]!)) s++;
  const nodes = fresh.slice(0, p);
  const children = mirror.children.slice(0, p);
  if (fresh.length - s > p) {
    const stored = fragment.children();
    for (let k = p; k < fresh.length - s; k++) {
      const child = stored[k]!;
      let [node, read] = readBlock(schema, child);
      if (!node.type.isInGroup('block')) [node, read] = hidden(schema, child);
      nodes.push(node);
      children.push(read);
    }
  }
  nodes.push(...fresh.slice(fresh.length - s));
  children.push(...mirror.children.slice(old.length - s));
  if (nodes.length === 0) return { fragment, children, doc: schema.topNodeType.createAndFill()!, virtual: true };
  return { fragment, children, doc: schema.topNodeType.create(null, nodes), virtual: false };
}

/**
 * Writes what changed from the mirror's document to `next` into the fragment (the caller holds
 * the transaction). A new document that is the unstored empty paragraph writes nothing.
 */
export function writeChanges(mirror: Mirror, next: PMNode): void {
  const old = mirror.virtual ? [] : childNodes(mirror.doc);
  const fresh = childNodes(next);
  if (mirror.virtual && next.eq(mirror.doc)) return;
  syncChildren(mirror.fragment, mirror.children, old, fresh);
}

// ---- positions

export interface EnginePlace {
  type: SharedType;
  index: number;
}

/** The engine's place for an editor position of the mirror's document. */
export function enginePlace(mirror: Mirror, pos: number): EnginePlace {
  if (mirror.virtual) return { type: mirror.fragment, index: 0 };
  return inContainer(mirror.fragment, mirror.children, mirror.doc, 0, pos);
}

function inContainer(xml: XmlFragment, mirrors: MirrorNode[], node: PMNode, start: number, pos: number): EnginePlace {
  let offset = start;
  for (let i = 0; i < node.childCount; i++) {
    if (pos <= offset) return { type: xml, index: i };
    const child = node.child(i);
    const end = offset + child.nodeSize;
    if (pos < end) {
      const m = mirrors[i]!;
      if (m.kind === 'textblock') return inTextblock(m, offset + 1, pos);
      if (m.kind === 'container') return inContainer(m.xml as XmlElement, m.children, child, offset + 1, pos);
      return { type: xml, index: i };
    }
    offset = end;
  }
  return { type: xml, index: node.childCount };
}

function inTextblock(m: MirrorNode, start: number, pos: number): EnginePlace {
  const rel = pos - start;
  let at = 0;
  for (let k = 0; k < m.segments.length; k++) {
    const seg = m.segments[k]!;
    if (seg.kind === 'text') {
      if (rel >= at && rel <= at + seg.length) return { type: seg.xml, index: rel - at };
      at += seg.length;
    } else {
      if (rel <= at) return { type: m.xml, index: k };
      at += 1;
    }
  }
  return { type: m.xml, index: m.segments.length };
}

/** The editor position of an engine place, or null when the place is not in this note. */
export function editorPosition(mirror: Mirror, place: EnginePlace): number | null {
  if (place.type.doc !== mirror.fragment.doc) return null;
  if (place.type.handle === mirror.fragment.handle) {
    if (mirror.virtual) return 1;
    return childStart(mirror.doc, 0, place.index);
  }
  if (mirror.virtual) return null;
  return findIn(mirror.children, mirror.doc, 0, place);
}

function childStart(node: PMNode, start: number, index: number): number {
  let offset = start;
  for (let i = 0; i < Math.min(index, node.childCount); i++) offset += node.child(i).nodeSize;
  return offset;
}

function findIn(mirrors: MirrorNode[], node: PMNode, start: number, place: EnginePlace): number | null {
  let offset = start;
  for (let i = 0; i < node.childCount; i++) {
    const child = node.child(i);
    const m = mirrors[i]!;
    if (m.xml.handle === place.type.handle) {
      if (m.kind === 'textblock') {
        let at = 0;
        for (let k = 0; k < Math.min(place.index, m.segments.length); k++) {
          const seg = m.segments[k]!;
          at += seg.kind === 'text' ? seg.length : 1;
        }
        return offset + 1 + at;
      }
      if (m.kind === 'container') return childStart(child, offset + 1, place.index);
      return offset;
    }
    if (m.kind === 'textblock') {
      let at = 0;
      for (const seg of m.segments) {
        if (seg.kind === 'text' && seg.xml.handle === place.type.handle) return offset + 1 + at + Math.min(place.index, seg.length);
        at += seg.kind === 'text' ? seg.length : 1;
      }
    } else if (m.kind === 'container') {
      const found = findIn(m.children, child, offset + 1, place);
      if (found !== null) return found;
    }
    offset += child.nodeSize;
  }
  return null;
}
