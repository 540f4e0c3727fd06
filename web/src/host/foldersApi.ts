// The office's case files as the host lists them (GET "/api/folders"). Only what the board needs
// to start is read here: each case file's id, name, colour and whether it is archived. The calls
// take the host session they address (the session store's value), resolved before each request.
import { apiBaseUrl, type HostSession } from './session';

export interface Folder {
  id: string;
  name: string;
  color: string;
  archived: boolean;
}

export const kFoldersTimeoutMs = 10_000;

// A listed entry, read defensively: an entry without an id is left out.
export function readFolder(value: unknown): Folder | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== 'string' || v.id === '') return null;
  return {
    id: v.id,
    name: typeof v.name === 'string' ? v.name : '',
    color: typeof v.color === 'string' ? v.color : '',
    archived: v.archived === true,
  };
}

export const foldersApi = {
  async getAll(session: HostSession | null): Promise<Folder[]> {
    const url = `${apiBaseUrl(session)}/api/folders`;
    const reply = await fetch(url, { signal: AbortSignal.timeout(kFoldersTimeoutMs) });
    if (!reply.ok) throw new Error(`GET "${url}" failed (${reply.status})`);
    const list = (await reply.json()) as unknown;
    if (!Array.isArray(list)) throw new Error(`GET "${url}" gave no list`);
    return list.map(readFolder).filter((f): f is Folder => f !== null);
  },
};
