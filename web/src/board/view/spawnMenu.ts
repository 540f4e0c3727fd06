// The spawn menu's state: where it stands, the board point it places at, the thread it ends
// when it was opened on the free end of one, and what it asks for before it places a kind that
// needs a pick (a case file to link to, from its own list; an index card, from the card picker).
// Opened by a right click or a long press on empty cork, or by a press on the cork while a
// thread is drawn; it closes when placing begins, on Escape or on a press outside it, and closing
// a menu that ends a thread stops that thread. A kind that needs a file asks for it first; the
// menu stays open when the dialog is closed without one.
import { ref } from 'vue';

import { spawnMenuPosition } from '@/board/model/gestureRules';
import type { PickedCard, PickedCaseFile } from '@/board/model/place';
import { kindPicks } from '@/board/model/registry';
import type { RecordKind, ThreadStyle } from '@/board/model/schema';
import type { PendingConnection } from '@/stores/boardUi';
import { fileKindOf, type BeginOptions } from './boardMedia';
import type { PlaceRecord } from './placing';

type Point = { x: number; y: number };

export interface SpawnMenuState {
  // where it stands in the container
  x: number;
  y: number;
  // the board point it places at
  world: Point;
  tie: { sourceObjectId: string; sourcePinId: string; style: ThreadStyle } | null;
  // the pick it asks for before it places: a case file ("folder") or an index card ("contact")
  picking: 'folder' | 'contact' | null;
}

export interface MenuPick {
  caseFile?: PickedCaseFile;
  card?: PickedCard;
}

export interface SpawnMenuDeps {
  ui: {
    readonly pendingConnection: PendingConnection | null;
    readonly lastThreadStyle: ThreadStyle;
    cancelCreateConnection(): void;
  };
  canvas: { readonly container: { width: number; height: number }; snapPosition(x: number, y: number): Point };
  coarse: boolean;
  place: PlaceRecord;
  /** Starts a record that needs a file (`boardMedia.begin`); false when no file was chosen. */
  begin?: (kind: RecordKind, options: BeginOptions) => Promise<boolean>;
}

export function spawnMenu({ ui, canvas, coarse, place, begin }: SpawnMenuDeps) {
  const menu = ref<SpawnMenuState | null>(null);

  function open(at: Point, world: Point, withTie: boolean): void {
    const pending = ui.pendingConnection;
    const p = spawnMenuPosition(at, canvas.container, coarse, false);
    menu.value = {
      x: p.x,
      y: p.y,
      world,
      tie: withTie && pending ? { sourceObjectId: pending.sourceObjectId, sourcePinId: pending.sourcePinId, style: ui.lastThreadStyle } : null,
      picking: null,
    };
  }

  /** Closes it; a menu that ends a thread stops the thread too. */
  function close(): void {
    const shown = menu.value;
    menu.value = null;
    if (shown?.tie) ui.cancelCreateConnection();
  }

  /** Takes it away and leaves the thread being drawn as it is. */
  function dismiss(): void {
    menu.value = null;
  }

  /** Places a record of the kind where the menu opened; a link or a contact card asks first. */
  function spawn(kind: RecordKind, picked: MenuPick = {}): void {
    const shown = menu.value;
    if (!shown) return;
    const pick = kindPicks[kind];
    if ((pick === 'folder' && !picked.caseFile) || (pick === 'contact' && !picked.card)) {
      menu.value = { ...shown, picking: pick };
      return;
    }
    const tie = shown.tie && ui.pendingConnection ? shown.tie : null;
    const p = canvas.snapPosition(shown.world.x, shown.world.y);
    if (fileKindOf(kind) !== null && begin) {
      void begin(kind, {
        at: p,
        tie,
        onStart: () => {
          if (menu.value === shown) menu.value = null;
          if (shown.tie) ui.cancelCreateConnection();
        },
      });
      return;
    }
    menu.value = null;
    place({ type: kind, x: p.x, y: p.y, ...picked }, tie);
    if (shown.tie) ui.cancelCreateConnection();
  }

  const pickCaseFile = (caseFile: PickedCaseFile) => spawn('folderLink', { caseFile });
  const pickCard = (card: PickedCard) => spawn('contactCard', { card });

  return { menu, open, close, dismiss, spawn, pickCaseFile, pickCard, isOpen: () => menu.value !== null };
}

export type SpawnMenu = ReturnType<typeof spawnMenu>;
