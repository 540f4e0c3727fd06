// The shared types of a document: one wrapper object per type (the document hands out the same
// one each time), each naming its type by the handle the engine gave it. Values read from the
// engine come back as plain values or as these wrappers. Offsets in texts count UTF-16 units.
import type { Doc } from './doc';
import type { Engine } from './engine';
import { jsonOf, type PlainValue } from './values';

export type Kind = 'Map' | 'Array' | 'Text' | 'XmlFragment' | 'XmlElement' | 'XmlText';
export const KIND_NUMBER: Record<Kind, number> = {
  Array: 0,
  Map: 1,
  Text: 2,
  XmlElement: 3,
  XmlFragment: 4,
  XmlText: 6,
};

export type Attributes = Record<string, PlainValue>;

// A subdocument found in a document (read only: this client does not load subdocuments).
export interface SubdocumentRef {
  subdocument: string;
}

export type Value = PlainValue | SharedType | SubdocumentRef;

export type DeltaOp =
  | { insert: string | Value | Value[]; attributes?: Attributes }
  | { retain: number; attributes?: Attributes }
  | { delete: number };

export interface KeyChange {
  action: 'add' | 'update' | 'delete';
  oldValue?: Value;
}

export interface TransactionInfo {
  origin: unknown;
  local: boolean;
}

export interface TypeEvent {
  // The type that changed, and the one observed (they differ for deep observers).
  target: SharedType;
  currentTarget: SharedType;
  // Keys and indices from the observed type to the target.
  path: (string | number)[];
  keys: Map<string, KeyChange>;
  delta: DeltaOp[];
  transaction: TransactionInfo;
}

// An element or text of an XML node as a plain tree (crdt/xml_tree.h).
export type XmlTree =
  | { tag: string; attributes?: Attributes; children?: XmlTree[] }
  | { text: ({ insert: string; attributes?: Attributes } | { embed: PlainValue; attributes?: Attributes })[]; attributes?: Attributes };

export abstract class SharedType {
  abstract readonly kind: Kind;

  constructor(
    readonly doc: Doc,
    readonly handle: number,
  ) {}

  protected get engine(): Engine {
    return this.doc.live();
  }

  // Runs fn(event, transaction) after every transaction that changed this type. Answers its
  // unsubscribe.
  observe(fn: (event: TypeEvent, transaction: TransactionInfo) => void): () => void {
    return this.doc.subscribe(this, false, (events, info) => fn(events[0]!, info));
  }

  // Runs fn(events, transaction) after every transaction that changed this type or anything in
  // it, with every event (shallowest first).
  observeDeep(fn: (events: TypeEvent[], transaction: TransactionInfo) => void): () => void {
    return this.doc.subscribe(this, true, fn);
  }

  toJSON(): unknown {
    const e = this.engine;
    if (e.module._crdt_type_to_json(this.doc.handle, this.handle, e.out, e.outLength) !== 0) e.fail();
    return JSON.parse(e.takeText());
  }

  // ---- helpers for the calls every kind makes

  protected status(code: number): void {
    if (code !== 0) this.engine.fail();
  }
  protected made(handle: number): number {
    if (handle === 0) this.engine.fail();
    return handle;
  }
  protected outJson<T>(code: number): T {
    if (code !== 0) this.engine.fail();
    return this.engine.takeJson<T>();
  }
  protected outText(code: number): string {
    if (code !== 0) this.engine.fail();
    return this.engine.takeText();
  }
}

export class SharedMap extends SharedType {
  readonly kind = 'Map';

  get(key: string): Value | undefined {
    const e = this.engine;
    const n = e.putText(key);
    const d = this.outJson<unknown>(e.module._crdt_map_get(this.doc.handle, this.handle, e.scratchPointer, n, e.out, e.outLength));
    return d === null ? undefined : this.doc.valueOf(d);
  }

  set(key: string, value: PlainValue): void {
    const json = jsonOf(value, key);
    const e = this.engine;
    const n = e.putText(key);
    const m = e.putText(json, n);
    this.status(e.module._crdt_map_set(this.doc.handle, this.handle, e.scratchPointer, n, e.scratchPointer + n, m));
  }

  private setType(key: string, kind: Kind, tag = ''): number {
    const e = this.engine;
    const n = e.putText(key);
    const t = e.putText(tag, n);
    return this.made(e.module._crdt_map_set_type(this.doc.handle, this.handle, e.scratchPointer, n, KIND_NUMBER[kind], e.scratchPointer + n, t));
  }
  setMap(key: string): SharedMap {
    return this.doc.typeOf(this.setType(key, 'Map'), 'Map') as SharedMap;
  }
  setArray(key: string): SharedArray {
    return this.doc.typeOf(this.setType(key, 'Array'), 'Array') as SharedArray;
  }
  setText(key: string): SharedText {
    return this.doc.typeOf(this.setType(key, 'Text'), 'Text') as SharedText;
  }
  setXmlFragment(key: string): XmlFragment {
    return this.doc.typeOf(this.setType(key, 'XmlFragment'), 'XmlFragment') as XmlFragment;
  }
  setXmlElement(key: string, tag: string): XmlElement {
    return this.doc.typeOf(this.setType(key, 'XmlElement', tag), 'XmlElement', tag) as XmlElement;
  }

  delete(key: string): void {
    const e = this.engine;
    const n = e.putText(key);
    this.status(e.module._crdt_map_delete(this.doc.handle, this.handle, e.scratchPointer, n));
  }

  has(key: string): boolean {
    const e = this.engine;
    const n = e.putText(key);
    const answer = e.module._crdt_map_has(this.doc.handle, this.handle, e.scratchPointer, n);
    if (answer < 0) e.fail();
    return answer === 1;
  }

  get size(): number {
    const n = this.engine.module._crdt_map_size(this.doc.handle, this.handle);
    if (n < 0) this.engine.fail();
    return n;
  }

  // [key, value] of every key with a value, in no particular order.
  entries(): [string, Value][] {
    const e = this.engine;
    const list = this.outJson<[string, unknown][]>(e.module._crdt_map_entries(this.doc.handle, this.handle, e.out, e.outLength));
    return list.map(([k, d]) => [k, this.doc.valueOf(d)]);
  }
  // [key, plain view, kind] of every key with a value, in the order of entries(): the plain view
  // is the value as toJSON() gives it, the kind that of the shared type it holds (null for any
  // other value). Two reads of the whole map and no wrapper per entry, for a reader of most of a
  // big map at once.
  plainEntries(): [string, unknown, Kind | null][] {
    const e = this.engine;
    const list = this.outJson<[string, { v?: unknown; t?: string; h?: number; d?: string }][]>(
      e.module._crdt_map_entries(this.doc.handle, this.handle, e.out, e.outLength),
    );
    const plain = this.toJSON();
    return list.map(([k, d]) => {
      const kind = 'v' in d || d.d !== undefined || d.h === undefined || !(d.t! in KIND_NUMBER) ? null : (d.t as Kind);
      return [k, plain[k], kind];
    });
  }
  keys(): string[] {
    return this.entries().map(([k]) => k);
  }
  values(): Value[] {
    return this.entries().map(([, v]) => v);
  }
  forEach(fn: (value: Value, key: string) => void): void {
    for (const [k, v] of this.entries()) fn(v, k);
  }
  override toJSON(): Record<string, unknown> {
    return super.toJSON() as Record<string, unknown>;
  }
}

export class SharedArray extends SharedType {
  readonly kind = 'Array';

  get length(): number {
    const n = this.engine.module._crdt_array_length(this.doc.handle, this.handle);
    if (n < 0) this.engine.fail();
    return n;
  }

  get(index: number): Value | undefined {
    const e = this.engine;
    const d = this.outJson<unknown>(e.module._crdt_array_get(this.doc.handle, this.handle, index, e.out, e.outLength));
    return d === null ? undefined : this.doc.valueOf(d);
  }

  insert(index: number, values: PlainValue[]): void {
    const json = jsonOf(values, 'the values');
    const e = this.engine;
    const n = e.putText(json);
    this.status(e.module._crdt_array_insert(this.doc.handle, this.handle, index, e.scratchPointer, n));
  }

  push(values: PlainValue[]): void {
    const json = jsonOf(values, 'the values');
    const e = this.engine;
    const n = e.putText(json);
    this.status(e.module._crdt_array_push(this.doc.handle, this.handle, e.scratchPointer, n));
  }

  private insertType(index: number, kind: Kind, tag = ''): number {
    const e = this.engine;
    const t = e.putText(tag);
    return this.made(e.module._crdt_array_insert_type(this.doc.handle, this.handle, index, KIND_NUMBER[kind], e.scratchPointer, t));
  }
  insertMap(index: number): SharedMap {
    return this.doc.typeOf(this.insertType(index, 'Map'), 'Map') as SharedMap;
  }
  insertArray(index: number): SharedArray {
    return this.doc.typeOf(this.insertType(index, 'Array'), 'Array') as SharedArray;
  }
  insertText(index: number): SharedText {
    return this.doc.typeOf(this.insertType(index, 'Text'), 'Text') as SharedText;
  }

  delete(index: number, length = 1): void {
    this.status(this.engine.module._crdt_array_delete(this.doc.handle, this.handle, index, length));
  }

  toArray(): Value[] {
    const e = this.engine;
    return this.outJson<unknown[]>(e.module._crdt_array_values(this.doc.handle, this.handle, e.out, e.outLength)).map((d) =>
      this.doc.valueOf(d),
    );
  }
  override toJSON(): unknown[] {
    return super.toJSON() as unknown[];
  }
}

export class SharedText extends SharedType {
  readonly kind: Kind = 'Text';

  get length(): number {
    const n = this.engine.module._crdt_text_length(this.doc.handle, this.handle);
    if (n < 0) this.engine.fail();
    return n;
  }

  // Without attributes the text takes the formatting where it lands; with them (also {})
  // exactly those.
  insert(index: number, text: string, attributes?: Attributes): void {
    const e = this.engine;
    const n = e.putText(text);
    let a = 0;
    if (attributes !== undefined) a = e.putText(jsonOf(attributes, 'the attributes'), n);
    const code = e.module._crdt_text_insert(this.doc.handle, this.handle, index, e.scratchPointer, n, a === 0 ? 0 : e.scratchPointer + n, a);
    if (code !== 0) e.fail();
  }

  insertEmbed(index: number, embed: PlainValue, attributes?: Attributes): void {
    const e = this.engine;
    const n = e.putText(jsonOf(embed, 'the embed'));
    let a = 0;
    if (attributes !== undefined) a = e.putText(jsonOf(attributes, 'the attributes'), n);
    this.status(e.module._crdt_text_insert_embed(this.doc.handle, this.handle, index, e.scratchPointer, n, a === 0 ? 0 : e.scratchPointer + n, a));
  }

  delete(index: number, length: number): void {
    const e = this.engine;
    if (e.module._crdt_text_delete(this.doc.handle, this.handle, index, length) !== 0) e.fail();
  }

  // A null attribute value removes the attribute.
  format(index: number, length: number, attributes: Attributes): void {
    const e = this.engine;
    const n = e.putText(jsonOf(attributes, 'the attributes'));
    this.status(e.module._crdt_text_format(this.doc.handle, this.handle, index, length, e.scratchPointer, n));
  }

  applyDelta(delta: DeltaOp[]): void {
    const e = this.engine;
    const n = e.putText(jsonOf(delta, 'the delta'));
    this.status(e.module._crdt_text_apply_delta(this.doc.handle, this.handle, e.scratchPointer, n));
  }

  toDelta(): { insert: string | Value; attributes?: Attributes }[] {
    const e = this.engine;
    const chunks = this.outJson<{ insert: unknown; attributes?: Attributes }[]>(
      e.module._crdt_text_to_delta(this.doc.handle, this.handle, e.out, e.outLength),
    );
    return chunks.map((c) => {
      const insert = typeof c.insert === 'string' ? c.insert : this.doc.valueOf(c.insert);
      return c.attributes ? { insert, attributes: c.attributes } : { insert };
    });
  }

  override toString(): string {
    const e = this.engine;
    return this.outText(e.module._crdt_text_to_string(this.doc.handle, this.handle, e.out, e.outLength));
  }
  override toJSON(): string {
    return this.toString();
  }
}

function xmlString(doc: Doc, handle: number): string {
  const e = doc.live();
  if (e.module._crdt_xml_to_string(doc.handle, handle, e.out, e.outLength) !== 0) e.fail();
  return e.takeText();
}
function readTree(doc: Doc, handle: number): unknown {
  const e = doc.live();
  if (e.module._crdt_xml_tree(doc.handle, handle, e.out, e.outLength) !== 0) e.fail();
  return e.takeJson();
}

// The attributes of XML elements and texts, and their plain trees: one set of methods for both.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type TypeClass = abstract new (...args: any[]) => SharedType;
function withAttributes<Base extends TypeClass>(base: Base) {
  abstract class Attributed extends base {
    setAttribute(name: string, value: PlainValue): void {
      const json = jsonOf(value, name);
      const e = this.doc.live();
      const n = e.putText(name);
      const m = e.putText(json, n);
      if (e.module._crdt_xml_set_attribute(this.doc.handle, this.handle, e.scratchPointer, n, e.scratchPointer + n, m) !== 0) e.fail();
    }
    getAttribute(name: string): PlainValue | undefined {
      const e = this.doc.live();
      const n = e.putText(name);
      if (e.module._crdt_xml_get_attribute(this.doc.handle, this.handle, e.scratchPointer, n, e.out, e.outLength) !== 0) e.fail();
      const value = e.takeJson<PlainValue>();
      return value === null ? undefined : value;
    }
    removeAttribute(name: string): void {
      const e = this.doc.live();
      const n = e.putText(name);
      if (e.module._crdt_xml_remove_attribute(this.doc.handle, this.handle, e.scratchPointer, n) !== 0) e.fail();
    }
    getAttributes(): Attributes {
      const e = this.doc.live();
      if (e.module._crdt_xml_attributes(this.doc.handle, this.handle, e.out, e.outLength) !== 0) e.fail();
      return e.takeJson<Attributes>();
    }
    // The text form, marks and attributes as tags.
    override toString(): string {
      return xmlString(this.doc, this.handle);
    }
    override toJSON(): string {
      return this.toString();
    }
  }
  return Attributed;
}

export class XmlFragment extends SharedType {
  readonly kind: Kind = 'XmlFragment';

  get length(): number {
    const n = this.engine.module._crdt_xml_length(this.doc.handle, this.handle);
    if (n < 0) this.engine.fail();
    return n;
  }

  children(): (XmlElement | XmlText)[] {
    const e = this.engine;
    return this.outJson<unknown[]>(e.module._crdt_xml_children(this.doc.handle, this.handle, e.out, e.outLength)).map(
      (d) => this.doc.valueOf(d) as XmlElement | XmlText,
    );
  }
  get(index: number): XmlElement | XmlText | undefined {
    return this.children()[index];
  }

  insertElement(index: number, tag: string): XmlElement {
    const e = this.engine;
    const n = e.putText(tag);
    const h = this.made(e.module._crdt_xml_insert_element(this.doc.handle, this.handle, index, e.scratchPointer, n));
    return this.doc.typeOf(h, 'XmlElement', tag) as XmlElement;
  }

  insertText(index: number): XmlText {
    const h = this.made(this.engine.module._crdt_xml_insert_text(this.doc.handle, this.handle, index));
    return this.doc.typeOf(h, 'XmlText') as XmlText;
  }

  delete(index: number, length = 1): void {
    this.status(this.engine.module._crdt_xml_delete(this.doc.handle, this.handle, index, length));
  }

  // The children as plain trees (deep copies), and trees written in as children: how a note
  // body moves into another document.
  readTree(): { children: XmlTree[] } {
    return readTree(this.doc, this.handle) as { children: XmlTree[] };
  }
  insertTrees(index: number, trees: XmlTree[]): void {
    const e = this.engine;
    const n = e.putText(jsonOf(trees, 'the trees'));
    this.status(e.module._crdt_xml_insert_trees(this.doc.handle, this.handle, index, e.scratchPointer, n));
  }

  override toString(): string {
    return xmlString(this.doc, this.handle);
  }
  override toJSON(): string {
    return this.toString();
  }
}

export class XmlElement extends withAttributes(XmlFragment) {
  override readonly kind: Kind = 'XmlElement';

  constructor(
    doc: Doc,
    handle: number,
    readonly tag: string,
  ) {
    super(doc, handle);
  }

  override readTree(): { tag: string; attributes?: Attributes; children: XmlTree[] } {
    return readTree(this.doc, this.handle) as { tag: string; children: XmlTree[] };
  }
}

export class XmlText extends withAttributes(SharedText) {
  override readonly kind: Kind = 'XmlText';

  readTree(): XmlTree {
    return readTree(this.doc, this.handle) as XmlTree;
  }
}
