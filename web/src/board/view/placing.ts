// Placing a new record from the board view (the spawn menu, a press while placing): the record
// store places it and ties a pending thread to it; the view then selects it alone, and a kind
// that takes pins starts pin dropping on it.
import { placeRecord as placeInStore, type PickedCard, type PickedCaseFile, type PickedFile, type PlacingStore, type Tie } from '@/board/model/place';
import { takesPins } from '@/board/model/registry';
import type { RecordKind } from '@/board/model/schema';
import type { PendingContact, PendingFolderLink } from '@/stores/boardUi';

export interface PlacingDeps {
  board: PlacingStore;
  canvas: { selectObject(id: string): void };
  ui: { readonly pendingFolderLink: PendingFolderLink | null; readonly pendingContact: PendingContact | null; startPinDrop(id: string): void };
}

// What is placed: the kind at a snapped point, with what was picked for it (a case file or a
// card by the spawn menu, else what the board waits to place; a stored file's media URL and facts).
export interface PlaceValues {
  type: RecordKind;
  x: number;
  y: number;
  content?: string;
  file?: PickedFile;
  caseFile?: PickedCaseFile;
  card?: PickedCard;
}

export type PlaceRecord = (values: PlaceValues, tie: Tie | null) => string;

export function boardPlacing({ board, canvas, ui }: PlacingDeps): PlaceRecord {
  return (values, tie) => {
    const link = ui.pendingFolderLink;
    const contact = ui.pendingContact;
    const caseFile = values.caseFile ?? (link ? { id: link.folderId, name: link.name, color: link.color } : undefined);
    const card = values.card ?? (contact ? { id: contact.contactId, name: contact.name, role: contact.role, photoPath: contact.photoPath } : undefined);
    const id = placeInStore(board, { ...values, caseFile, card }, tie);
    canvas.selectObject(id);
    if (takesPins(values.type)) ui.startPinDrop(id);
    return id;
  };
}
