// Placing a new record on the board: its values (position, tilt, content and what was picked
// for it) and, when a thread was being drawn, the thread tied to its pin nearest the source (not
// to a new pin map, whose threads end at its own pins).
// Selecting it and starting pin dropping are the board view's.
import { pinPoint, recordCenter, nearestSide, rotationJitter, sidePinId } from './pins';
import { kindPicks, readRecord, rigidKinds, seedRecord, takesPins } from './registry';
import type { BoardRecord, RecordKind, Stored } from './schema';

// The writes a placing needs of the record store.
export interface PlacingStore {
  objectsById: ReadonlyMap<string, BoardRecord>;
  createObject(values: { type: RecordKind; id?: string } & Record<string, unknown>): string;
  createConnection(values: { sourceObjectId: string; sourcePinId: string; targetObjectId: string; targetPinId: string; style?: string }): string;
  transact<T>(fn: () => T): T | undefined;
}

// What was picked before placing: a case file, an index card, or a stored file.
export interface PickedCaseFile {
  id: string;
  name: string;
  color: string;
}
export interface PickedCard {
  id: string;
  name: string;
  role: string;
  photoPath: string;
}
export interface PickedFile {
  fileName: string;
  mime: string;
  size: number;
}

export interface Placing {
  type: RecordKind;
  // Already snapped to the board's grid by the view.
  x: number;
  y: number;
  id?: string;
  content?: string;
  caseFile?: PickedCaseFile;
  card?: PickedCard;
  file?: PickedFile;
}

// A thread being drawn from a pin, to be tied to the new record.
export interface Tie {
  sourceObjectId: string;
  sourcePinId: string;
  style?: string;
}

// The values of the new record, by the kind's pick.
export function placingValues(p: Placing): { type: RecordKind; id: string } & Record<string, unknown> {
  const id = p.id ?? crypto.randomUUID();
  const values: { type: RecordKind; id: string } & Record<string, unknown> = {
    id,
    type: p.type,
    x: p.x,
    y: p.y,
    rotation: rigidKinds.has(p.type) ? 0 : rotationJitter(id),
    content: p.content ?? '',
  };
  const pick = kindPicks[p.type];
  if (pick === 'folder' && p.caseFile) Object.assign(values, { folderId: p.caseFile.id, name: p.caseFile.name, color: p.caseFile.color });
  if (pick === 'contact' && p.card) {
    Object.assign(values, { contactId: p.card.id, name: p.card.name, role: p.card.role, photoPath: p.card.photoPath });
  }
  if (p.file) Object.assign(values, { fileName: p.file.fileName, mime: p.file.mime, size: p.file.size });
  return values;
}

// Creates the record and ties a pending thread to it, in one transaction; answers its id.
export function placeRecord(store: PlacingStore, p: Placing, tie?: Tie | null): string {
  const values = placingValues(p);
  // the id is the values' own, so that it is known whenever the write is made
  const { id } = values;
  store.transact(() => {
    store.createObject(values);
    const source = tie ? store.objectsById.get(tie.sourceObjectId) : undefined;
    // a thread to a pin map ends at one of its pins, and a new map has none: it is placed alone
    if (tie && source && !takesPins(p.type)) {
      // The new record as it will read, to find its pin nearest the source's.
      const seeded = Object.fromEntries(seedRecord(values, 0)) as Stored;
      const placed = readRecord(id, seeded, 0);
      const from = pinPoint(source, tie.sourcePinId) ?? recordCenter(source);
      store.createConnection({
        sourceObjectId: tie.sourceObjectId,
        sourcePinId: tie.sourcePinId,
        targetObjectId: id,
        targetPinId: sidePinId(id, nearestSide(placed, from)),
        style: tie.style,
      });
    }
  });
  return id;
}
