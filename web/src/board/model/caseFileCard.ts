// The board's own case-file card: at a fixed place and size, carrying the case file's id, name
// and colour. Every opening of a board puts it right; that is the client's own doing, not a
// user's action here, so it goes outside the undo steps.
import { kindTallies } from './registry';
import { caseFileCardId, RECORD_KINDS, type BoardRecord } from './schema';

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

// ---- what the case-file card says of its board

// The board's records other than case-file cards, counted by kind in the registry's order:
// "3 notes · 1 poll"; "empty folder" when there is none.
export function boardSummary(records: readonly Pick<BoardRecord, 'type'>[]): string {
  const counts = new Map<string, number>();
  for (const r of records) if (r.type !== 'folder') counts.set(r.type, (counts.get(r.type) ?? 0) + 1);
  const parts: string[] = [];
  for (const kind of RECORD_KINDS) {
    const n = counts.get(kind);
    const tally = kindTallies[kind];
    if (n && tally) parts.push(`${n} ${n === 1 ? tally[0] : tally[1]}`);
  }
  return parts.length > 0 ? parts.join(' · ') : 'empty folder';
}

export const threadsText = (n: number) => (n === 1 ? '1 thread' : `${n} threads`);

// When the board's records (but its case-file cards) last changed; null for none.
export function lastTouched(records: readonly Pick<BoardRecord, 'type' | 'updatedAt'>[]): Date | null {
  let latest: Date | null = null;
  for (const r of records) if (r.type !== 'folder' && (!latest || r.updatedAt > latest)) latest = r.updatedAt;
  return latest;
}
