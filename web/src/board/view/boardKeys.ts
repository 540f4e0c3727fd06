// The board's keys. Escape undoes one thing at a time (the spawn menu, the thread being drawn,
// placing, pin dropping, the gesture in progress, then the selections); Ctrl or Cmd with Z undoes
// and with Shift or Y redoes; Backspace and Delete, when the board itself has them, delete the
// selected threads, else the selected records. While a field that edits text has the focus, only
// Escape acts.
import type { useBoardUi } from '@/stores/boardUi';
import type { CanvasStore } from '@/stores/canvas';
import type { useCrdtBoard } from '@/stores/crdtBoard';
import type { BoardGestures } from './useBoardGestures';
import type { SpawnMenu } from './spawnMenu';

export interface KeyDeps {
  board: ReturnType<typeof useCrdtBoard>;
  canvas: CanvasStore;
  ui: ReturnType<typeof useBoardUi>;
  menu: Pick<SpawnMenu, 'isOpen' | 'close'>;
  gestures: Pick<BoardGestures, 'cancel' | 'stopPlacing'>;
  /** The element that has the focus now. */
  focused(): Element | null;
  /** The board's container, which has the keys that are the board's. */
  container(): EventTarget | null;
}

/** Whether an element edits text: a field, a text area, a choice or an editable element. */
export function isEditable(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (el as HTMLElement).isContentEditable;
}

export function boardKeys({ board, canvas, ui, menu, gestures, focused, container }: KeyDeps) {
  function escape(): void {
    if (menu.isOpen()) return menu.close();
    if (ui.mode === 'creatingConnection') return ui.cancelCreateConnection();
    if (ui.mode === 'creatingObject') return gestures.stopPlacing();
    if (ui.pinDropTargetId) return ui.stopPinDrop();
    if (gestures.cancel()) return;
    canvas.clearSelection();
    ui.clearConnectionSelection();
  }

  function deleteSelected(): void {
    if (ui.selectedConnections.length > 0) {
      const ids = [...ui.selectedConnections];
      board.transact(() => ids.forEach((id) => board.deleteConnection(id)));
      ui.clearConnectionSelection();
      return;
    }
    const ids = canvas.selectedObjects.filter((id) => board.objectsById.has(id));
    if (ids.length === 0) return;
    board.deleteObjects(ids);
    canvas.clearSelection();
  }

  function onKeyDown(e: KeyboardEvent): void {
    if (e.key === 'Escape') {
      escape();
      return;
    }
    if (isEditable(focused())) return;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (mod && key === 'z') {
      e.preventDefault();
      if (e.shiftKey) board.redo();
      else board.undo();
    } else if (mod && key === 'y') {
      e.preventDefault();
      board.redo();
    } else if (!mod && (e.key === 'Backspace' || e.key === 'Delete')) {
      // only a key the board itself has: not one typed in a field or an editor, nor one that fell
      // to the page because the editor it was typed in went away
      if (e.target !== container()) return;
      e.preventDefault();
      deleteSelected();
    } else if (!mod && key === 'c' && ui.mode === 'creatingConnection') {
      ui.cancelCreateConnection();
    }
  }

  return { onKeyDown, escape };
}
