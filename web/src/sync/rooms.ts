// Room names and addresses. A room name is also its document's identifier. Rooms belong to the
// office the page shows; without a known office the bare name goes out, and the host refuses it
// like a room of another office.
import { officeScope } from '@/host/scopedStorage';

export function officeRoomName(suffix: string): string {
  const scope = officeScope();
  return scope === null ? suffix : `office:${scope}/${suffix}`;
}

/** Whether an id can name a case file at all (the host opens no other board room). */
export function isCaseFileId(id: string): boolean {
  return /^[a-z0-9]{1,64}$/.test(id);
}

export function boardRoomName(caseFileId: string): string {
  return officeRoomName(`board:${caseFileId}`);
}

export function indexRoomName(): string {
  return officeRoomName('index');
}

/** The base address without its trailing slashes. */
export function trimBaseUrl(base: string): string {
  return base.replace(/\/+$/, '');
}

/** Where a room's socket goes: the base address, one "/", the room name; no query. */
export function roomAddress(base: string, room: string): string {
  return `${trimBaseUrl(base)}/${room}`;
}
