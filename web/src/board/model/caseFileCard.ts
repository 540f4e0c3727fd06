// The board's own case-file card: at a fixed place and size, carrying the case file's id, name
// and colour. Every opening of a board puts it right; that is the client's own doing, not a
// user's action here, so it goes outside the undo steps.
import { caseFileCardId, type BoardRecord } from './schema';

export interface CaseFile {
  id: string;
  name: string;
  color: string;
}

export const CASE_FILE_CARD_BOX = { x: 120, y: 360, width: 280, height: 190 } as const;

export function caseFileCard(folder: CaseFile) {
  return {
    id: caseFileCardId(folder.id),
    type: 'folder' as const,
    ...CASE_FILE_CARD_BOX,
    content: '',
    folderId: folder.id,
    name: folder.name,
    color: folder.color,
  };
}

export interface CardStore {
  objectsById: ReadonlyMap<string, BoardRecord>;
  createObject(values: ReturnType<typeof caseFileCard>): string;
  updateObject(id: string, changes: Record<string, unknown>): void;
  untracked<T>(fn: () => T): T | undefined;
}

// Creates the card when it is missing; otherwise writes only what differs from the case file.
export function refreshCaseFileCard(store: CardStore, folder: CaseFile): void {
  const card = caseFileCard(folder);
  store.untracked(() => {
    if (!store.objectsById.has(card.id)) {
      store.createObject(card);
      return;
    }
    const { x, y, width, height, folderId, name, color } = card;
    store.updateObject(card.id, { x, y, width, height, folderId, name, color });
  });
}
