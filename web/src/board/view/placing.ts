// Placing a new record from the board view (the spawn menu, a press while placing): the record
// store places it and ties a pending thread to it; the view then selects it alone, and a kind
// that takes pins starts pin dropping on it.
import { placeRecord as placeInStore, type PickedFile, type PlacingStore, type Tie } from '@/board/model/place';
import { takesPins } from '@/board/model/registry';
import type { RecordKind } from '@/board/model/schema';
import type { PendingFolderLink } from '@/stores/boardUi';

export interface PlacingDeps {
  board: PlacingStore;
  canvas: { selectObject(id: string): void };
  ui: { readonly pendingFolderLink: PendingFolderLink | null; startPinDrop(id: string): void };
}

export interface PlaceValues {
  type: RecordKind;
  x: number;
  y: number;
  // a stored file's media URL and facts
  content?: string;
  file?: PickedFile;
}

export type PlaceRecord = (values: PlaceValues, tie: Tie | null) => string;

export function boardPlacing({ board, canvas, ui }: PlacingDeps): PlaceRecord {
  return (values, tie) => {
    const link = ui.pendingFolderLink;
    const id = placeInStore(board, { ...values, caseFile: link ? { id: link.folderId, name: link.name, color: link.color } : undefined }, tie);
    canvas.selectObject(id);
    if (takesPins(values.type)) ui.startPinDrop(id);
    return id;
  };
}
