// The binding between one note's XML fragment and an editor view: the fragment is the truth.
// Local steps become writes of what changed, in one transaction with the binding's origin;
// changes that came from elsewhere (a peer, an undo) are read back into the editor with the
// selection kept through relative positions; undo is an engine undo manager over the fragment
// that takes only this binding's writes, and gives back the selection of the step; the caret is
// published in presence as "cursor" {anchor, head}, and the other participants' carets that lie
// in this note are drawn as named, coloured marks.
import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, TextSelection, type EditorState, type Selection, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet, type EditorView } from '@tiptap/pm/view';
import type { Node as PMNode, Schema } from '@tiptap/pm/model';
import { UndoManager, type Presence, type RelativePosition, type XmlFragment } from '@/engine';
import { normalizeColor } from '@/identity/colors';
import { normalizePeerState } from '@/sync/peerState';
import { editorPosition, enginePlace, readAfterWrite, readFragment, writeChanges, type Mirror } from './fragment';
import { noteSchema } from './schema';

export const UNDO_CAPTURE_MS = 500;

interface SelectionPlaces {
  anchor: RelativePosition;
  head: RelativePosition;
}

export interface RemoteCaret {
  clientId: number;
  name: string;
  color: string;
  anchor: number;
  head: number;
}

export interface BindingOptions {
  // Editable binding: writes, undo and the own caret. A viewer only reads.
  editable: boolean;
  // The room's presence: the own caret goes there, and the others' carets come from there.
  presence?: Presence | null;
  // The clock of the undo steps (tests set it).
  now?: () => number;
}

const bindingKey = new PluginKey<DecorationSet>('pavletNoteBinding');
const kRemote = 'pavletFromEngine';

export class NoteBinding {
  // Marks this binding's own writes (the undo manager takes only these).
  readonly origin = { name: 'note binding' };
  // Marks the empty paragraph (with its empty text) written before the first text of an empty
  // note: outside the undo steps, so that undoing that text never takes the paragraph, and what
  // others typed into it with it.
  private readonly shellOrigin = { name: 'note binding, first paragraph' };
  readonly undoManager: UndoManager | null;
  private mirror: Mirror;
  private view: EditorView | null = null;
  private places: SelectionPlaces | null = null;
  // The selection before the write that is being made: the meta of a new undo step.
  private placesBefore: SelectionPlaces | null | undefined = undefined;
  private restore: SelectionPlaces | null = null;
  private readonly stops: (() => void)[] = [];
  private carets: RemoteCaret[] = [];
  private drawnFor: EditorView | null = null;
  private focused = false;

  // The editor's own schema once it is attached (its nodes compare by their schema's types).
  private schema: Schema = noteSchema();

  constructor(
    readonly fragment: XmlFragment,
    readonly options: BindingOptions,
  ) {
    this.mirror = readFragment(this.schema, fragment);
    this.stops.push(
      fragment.observeDeep((_events, transaction) => {
        if (transaction.origin === this.origin || transaction.origin === this.shellOrigin) return;
        this.pull();
      }),
    );
    if (options.editable) {
      const undo = new UndoManager(fragment, {
        trackedOrigins: [this.origin],
        captureTimeout: UNDO_CAPTURE_MS,
        // one person's undo never takes what another typed, also in a paragraph the step made
        keepTypesHoldingOthers: true,
        ...(options.now ? { now: options.now } : {}),
      });
      this.stops.push(
        undo.on((event) => {
          // a step's selection is the one before its first change (later changes join it)
          if (event.kind === 'added' && event.stack === 'undo' && this.placesBefore !== undefined && event.meta === null) {
            undo.setMeta(event.step, this.placesBefore);
          } else if (event.kind === 'undone' || event.kind === 'redone') {
            this.restore = isPlaces(event.meta) ? event.meta : null;
          }
        }),
      );
      this.undoManager = undo;
    } else this.undoManager = null;
    const presence = options.presence;
    if (presence) {
      this.stops.push(
        presence.on('change', (change) => {
          // the own caret moving changes nothing drawn here
          const ids = [...change.added, ...change.updated, ...change.removed];
          if (ids.some((id) => id !== presence.clientID)) this.refreshCarets();
        }),
      );
    }
  }

  /** The content the editor starts with (JSON: the editor reads it in its own schema). */
  content(): Record<string, unknown> {
    return this.mirror.doc.toJSON() as Record<string, unknown>;
  }

  /** The extension that joins an editor to this binding. */
  extension(): Extension {
    const binding = this;
    return Extension.create({
      name: 'pavletNoteBinding',
      priority: 1000,
      addKeyboardShortcuts() {
        if (!binding.options.editable) return {} as Record<string, () => boolean>;
        return {
          'Mod-z': () => binding.undo(),
          'Mod-y': () => binding.redo(),
          'Shift-Mod-z': () => binding.redo(),
        };
      },
      addProseMirrorPlugins() {
        return [binding.plugin()];
      },
    });
  }

  plugin(): Plugin<DecorationSet> {
    return new Plugin<DecorationSet>({
      key: bindingKey,
      state: {
        init: () => DecorationSet.empty,
        apply: (tr: Transaction, set: DecorationSet, _old: EditorState, state: EditorState) => {
          const carets = tr.getMeta(bindingKey) as RemoteCaret[] | undefined;
          if (carets) return caretDecorations(state.doc, carets);
          return set.map(tr.mapping, tr.doc);
        },
      },
      props: {
        decorations: (state) => bindingKey.getState(state),
        handleDOMEvents: {
          focus: () => {
            this.focused = true;
            this.publish();
            return false;
          },
          blur: () => {
            this.focused = false;
            this.options.presence?.setLocalField('cursor', null);
            return false;
          },
        },
      },
      view: (view) => {
        this.attach(view);
        return {
          update: (v, previous) => this.update(v, previous),
          destroy: () => this.detach(view),
        };
      },
    });
  }

  private attach(view: EditorView): void {
    this.view = view;
    this.schema = view.state.schema;
    this.mirror = readFragment(this.schema, this.fragment);
    // the editor may have been made before the fragment's latest state: show that
    if (!view.state.doc.eq(this.mirror.doc)) this.show(this.mirror.doc, null);
    this.track();
    this.refreshCarets();
  }

  private detach(view: EditorView): void {
    if (this.view !== view) return;
    if (this.focused) this.options.presence?.setLocalField('cursor', null);
    this.view = null;
  }

  private update(view: EditorView, previous: EditorState): void {
    if (view !== this.view) return;
    // The editor changes while a peer's change is shown too (a plugin's own step after it), and
    // then the note's observers are running: what the editor holds is written once they return.
    if (!view.state.doc.eq(this.mirror.doc)) this.fragment.doc.afterObservers(() => this.write());
    if (!previous.selection.eq(view.state.selection) || !previous.doc.eq(view.state.doc)) this.track();
  }

  // Writes what the editor holds now and the fragment does not.
  private write(): void {
    const view = this.view;
    if (!view || view.state.doc.eq(this.mirror.doc)) return;
    try {
      if (this.options.editable) this.push(view.state.doc);
      else this.show(this.mirror.doc, null);
    } catch (failure) {
      // the editor goes back to what the note holds rather than show text that is not there
      console.error('The note could not be written:', failure);
      this.mirror = readFragment(this.schema, this.fragment);
      this.show(this.mirror.doc, null);
    }
  }

  // ---- local changes to the fragment

  private push(next: PMNode): void {
    const doc = this.fragment.doc;
    if (this.mirror.virtual) {
      doc.transact(() => this.fragment.insertTrees(0, [{ tag: 'paragraph', children: [{ text: [] }] }]), this.shellOrigin);
      this.mirror = readFragment(this.schema, this.fragment);
    }
    this.placesBefore = this.places;
    const before = this.mirror;
    try {
      doc.transact(() => writeChanges(before, next), this.origin);
    } finally {
      this.placesBefore = undefined;
    }
    // only what was written is read again: a keystroke in a long note costs a block, not the note
    this.mirror = readAfterWrite(this.schema, before, next);
    // what the fragment holds is what the editor shows
    if (!this.mirror.doc.eq(next)) this.show(this.mirror.doc, null);
  }

  // ---- changes from elsewhere to the editor

  private pull(): void {
    this.mirror = readFragment(this.schema, this.fragment);
    if (this.view) this.show(this.mirror.doc, this.places);
  }

  // Replaces what differs of the editor's document by `doc`, keeping the selection at `places`
  // (or mapped through the change when there are none).
  private show(doc: PMNode, places: SelectionPlaces | null): void {
    const view = this.view;
    if (!view) return;
    const state = view.state;
    let tr = state.tr;
    const start = state.doc.content.findDiffStart(doc.content);
    if (start !== null) {
      let { a: endA, b: endB } = state.doc.content.findDiffEnd(doc.content)!;
      const overlap = start - Math.min(endA, endB);
      if (overlap > 0) {
        endA += overlap;
        endB += overlap;
      }
      tr.replace(start, endA, doc.slice(start, endB));
      if (!tr.doc.eq(doc)) tr = state.tr.replaceWith(0, state.doc.content.size, doc.content);
    }
    const selection = places ? this.selectionAt(tr.doc, places) : null;
    if (selection) tr.setSelection(selection);
    tr.setMeta(kRemote, true).setMeta('addToHistory', false);
    view.dispatch(tr);
  }

  private selectionAt(doc: PMNode, places: SelectionPlaces): Selection | null {
    const anchor = this.resolve(places.anchor);
    const head = this.resolve(places.head);
    if (anchor === null || head === null) return null;
    const size = doc.content.size;
    const clamp = (n: number) => Math.max(0, Math.min(size, n));
    try {
      return TextSelection.between(doc.resolve(clamp(anchor)), doc.resolve(clamp(head)));
    } catch {
      return null;
    }
  }

  private resolve(position: unknown): number | null {
    const place = this.fragment.doc.resolvePosition(position);
    return place ? editorPosition(this.mirror, place) : null;
  }

  // ---- selection, presence

  // `assoc` -1 keeps the place after what precedes it (text typed there by others goes after).
  private relative(pos: number, assoc: number): RelativePosition {
    const place = enginePlace(this.mirror, pos);
    return this.fragment.doc.relativePosition(place.type, place.index, assoc);
  }

  // Remembers where the selection is, in the engine's terms, and publishes it.
  private track(): void {
    const view = this.view;
    if (!view || !this.options.editable) return;
    const { anchor, head } = view.state.selection;
    // a range keeps its own text: its start sticks to what follows, its end to what precedes
    const assoc = (pos: number) => (anchor !== head && pos === Math.min(anchor, head) ? 0 : -1);
    this.places = { anchor: this.relative(anchor, assoc(anchor)), head: this.relative(head, assoc(head)) };
    this.publish();
  }

  private publish(): void {
    if (!this.focused || !this.places) return;
    this.options.presence?.setLocalField('cursor', { anchor: this.places.anchor, head: this.places.head });
  }

  /** The other participants' carets that lie in this note, in editor positions. */
  remoteCarets(): RemoteCaret[] {
    return this.carets;
  }

  private refreshCarets(): void {
    const presence = this.options.presence;
    const list: RemoteCaret[] = [];
    if (presence) {
      for (const [clientId, state] of presence.getStates()) {
        if (clientId === presence.clientID) continue;
        const peer = normalizePeerState(state);
        if (!peer.cursor) continue;
        const anchor = this.resolve(peer.cursor.anchor);
        const head = this.resolve(peer.cursor.head);
        if (anchor === null || head === null) continue;
        list.push({
          clientId,
          name: peer.user?.name || 'Someone',
          color: normalizeColor(peer.user?.color),
          anchor,
          head,
        });
      }
    }
    // others' pointers and selections change presence many times a second: redraw only when a
    // caret here moved
    if (JSON.stringify(list) === JSON.stringify(this.carets) && this.drawnFor === this.view) return;
    this.carets = list;
    this.drawnFor = this.view;
    const view = this.view;
    if (view) view.dispatch(view.state.tr.setMeta(bindingKey, list).setMeta(kRemote, true).setMeta('addToHistory', false));
  }

  // ---- undo

  undo(): boolean {
    return this.step(false);
  }
  redo(): boolean {
    return this.step(true);
  }
  private step(redo: boolean): boolean {
    const undo = this.undoManager;
    if (!undo) return false;
    this.restore = null;
    const changed = redo ? undo.redo() : undo.undo();
    const places = this.restore;
    this.restore = null;
    if (changed && places && this.view) {
      const selection = this.selectionAt(this.view.state.doc, places);
      if (selection) this.view.dispatch(this.view.state.tr.setSelection(selection).setMeta(kRemote, true).scrollIntoView());
    }
    // a stroke with nothing to undo is still the note's, never the board's
    return true;
  }

  destroy(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.undoManager?.destroy();
    if (this.focused) this.options.presence?.setLocalField('cursor', null);
    this.view = null;
  }
}

function isPlaces(value: unknown): value is SelectionPlaces {
  return typeof value === 'object' && value !== null && 'anchor' in value && 'head' in value;
}

function caretDecorations(doc: PMNode, carets: RemoteCaret[]): DecorationSet {
  const size = doc.content.size;
  const decorations: Decoration[] = [];
  for (const caret of carets) {
    const anchor = Math.min(size, Math.max(0, caret.anchor));
    const head = Math.min(size, Math.max(0, caret.head));
    if (anchor !== head) {
      decorations.push(
        Decoration.inline(Math.min(anchor, head), Math.max(anchor, head), {
          class: 'pavlet-remote-selection',
          // a colour checked to be "#" and six hex digits, and nothing else
          style: `background-color: ${caret.color}33`,
        }),
      );
    }
    decorations.push(
      Decoration.widget(head, () => caretElement(caret), {
        key: `caret-${caret.clientId}-${caret.name}-${caret.color}`,
        side: 10,
      }),
    );
  }
  return DecorationSet.create(doc, decorations);
}

function caretElement(caret: RemoteCaret): HTMLElement {
  const mark = document.createElement('span');
  mark.className = 'pavlet-remote-caret';
  mark.setAttribute('data-remote-caret', caret.name);
  mark.style.borderColor = caret.color;
  const label = document.createElement('span');
  label.className = 'pavlet-remote-caret__name';
  label.style.backgroundColor = caret.color;
  // drawn from the attribute by the style sheet: the name is no text of the note (never
  // selected, copied or counted with it)
  label.setAttribute('data-name', caret.name);
  mark.append(label);
  return mark;
}
