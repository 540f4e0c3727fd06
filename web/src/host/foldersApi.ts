// The office's case files through the host's office API: listed, counted, created (empty, or
// seeded with a whole board), changed and removed. Every call takes the host session it addresses
// (the session store's value) and resolves the base address from it before each request: without
// one the call fails as `apiBaseUrl` fails, and nothing is sent.
//
// A request that fails carries its method, its address and what came back, so that the text the
// user reads says which call went wrong. A GET that got no answer, or one of the answers that
// mean "try again", is sent once more at once; a change never is, since the host may have made it.
import { apiBaseUrl, type HostSession } from './session';

export interface Folder {
  id: string;
  name: string;
  color: string;
  /** Milliseconds since the Unix epoch; 0 when the host gave none. */
  createdAt: number;
  archived: boolean;
  isTemplate: boolean;
}

/** The host's counts of one board, as it sent them (the store normalises them). */
export type FolderStats = Record<string, unknown> & { events?: unknown };

export interface NewFolder {
  name: string;
  color: string;
}

export type FolderChanges = Partial<Pick<Folder, 'name' | 'color' | 'archived'>>;

/** A case file made with its board: the board's document as one update, and what the host is told of it. */
export interface SeededFolderRequest {
  update: Uint8Array;
  id?: string;
  name?: string;
  color?: string;
  media?: string[];
  [field: string]: unknown;
}

export const kFoldersTimeoutMs = 10_000;
export const kSeedingTimeoutMs = 120_000;
// the message a time-out carries in the failure's text, whatever the browser calls it
export const kTimeoutMessage = '[TimeoutError]: The operation was aborted due to timeout';
// answers after which a GET is worth sending again
export const kRepeatedStatuses: ReadonlySet<number> = new Set([408, 409, 425, 429, 500, 502, 503, 504]);

const kReasons: Record<number, string> = {
  400: 'Bad Request',
  401: 'Unauthorized',
  403: 'Forbidden',
  404: 'Not Found',
  405: 'Method Not Allowed',
  408: 'Request Timeout',
  409: 'Conflict',
  410: 'Gone',
  411: 'Length Required',
  413: 'Payload Too Large',
  415: 'Unsupported Media Type',
  422: 'Unprocessable Entity',
  425: 'Too Early',
  429: 'Too Many Requests',
  500: 'Internal Server Error',
  501: 'Not Implemented',
  502: 'Bad Gateway',
  503: 'Service Unavailable',
  504: 'Gateway Timeout',
  507: 'Insufficient Storage',
};

/** A status with its reason phrase ("404 Not Found"); the answer's own phrase for one the table lacks. */
export function statusLine(status: number, statusText = ''): string {
  const reason = kReasons[status] ?? statusText.trim();
  return reason ? `${status} ${reason}` : String(status);
}

/** A failed office API call; `status` is null when no answer came. */
export class OfficeApiError extends Error {
  constructor(
    message: string,
    readonly status: number | null,
  ) {
    super(message);
    this.name = 'OfficeApiError';
  }
}

// A listed entry, read defensively: an entry without an id is left out.
export function readFolder(value: unknown): Folder | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== 'string' || v.id === '') return null;
  return {
    id: v.id,
    name: typeof v.name === 'string' ? v.name : '',
    color: typeof v.color === 'string' ? v.color : '',
    createdAt: typeof v.createdAt === 'number' && Number.isFinite(v.createdAt) ? v.createdAt : 0,
    archived: v.archived === true,
    isTemplate: v.isTemplate === true,
  };
}

function isTimeout(failure: unknown): boolean {
  return typeof failure === 'object' && failure !== null && (failure as { name?: unknown }).name === 'TimeoutError';
}

function noAnswerMessage(failure: unknown): string {
  if (isTimeout(failure)) return kTimeoutMessage;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

export interface FoldersClientOptions {
  /** The time-out of every call but seeding (tests shorten it). */
  timeoutMs?: number;
  seedingTimeoutMs?: number;
}

interface Call {
  method: 'GET' | 'POST' | 'PATCH' | 'DELETE';
  path: string;
  json?: unknown;
  form?: FormData;
  timeoutMs: number;
  read: boolean;
}

export function foldersClient(options: FoldersClientOptions = {}) {
  const timeoutMs = options.timeoutMs ?? kFoldersTimeoutMs;
  const seedingTimeoutMs = options.seedingTimeoutMs ?? kSeedingTimeoutMs;

  async function once(url: string, call: Call): Promise<unknown> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    let body: BodyInit | undefined;
    if (call.json !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(call.json);
    } else if (call.form) {
      body = call.form;
    }
    let reply: Response;
    try {
      reply = await fetch(url, { method: call.method, headers, body, signal: AbortSignal.timeout(call.timeoutMs) });
    } catch (failure) {
      throw new OfficeApiError(`[${call.method}] "${url}": <no response> ${noAnswerMessage(failure)}`, null);
    }
    if (reply.status >= 400 && reply.status <= 599) {
      // the body is not wanted, but left unread it would hold the connection
      void reply.body?.cancel().catch(() => undefined);
      throw new OfficeApiError(`[${call.method}] "${url}": ${statusLine(reply.status, reply.statusText)}`, reply.status);
    }
    if (!call.read) {
      void reply.body?.cancel().catch(() => undefined);
      return undefined;
    }
    try {
      const type = reply.headers.get('content-type') ?? '';
      return type.includes('json') ? await reply.json() : await reply.text();
    } catch (failure) {
      throw new OfficeApiError(`[${call.method}] "${url}": <no response> ${noAnswerMessage(failure)}`, null);
    }
  }

  async function request(session: HostSession | null, call: Call): Promise<unknown> {
    // a session without a host address fails here, before anything is sent
    const url = `${apiBaseUrl(session)}${call.path}`;
    try {
      return await once(url, call);
    } catch (failure) {
      const status = failure instanceof OfficeApiError ? failure.status : null;
      if (call.method !== 'GET' || (status !== null && !kRepeatedStatuses.has(status))) throw failure;
      return once(url, call);
    }
  }

  function folderOf(answer: unknown, method: string, path: string): Folder {
    const folder = readFolder(answer);
    if (!folder) throw new OfficeApiError(`[${method}] "${path}": the host answered without a case file`, null);
    return folder;
  }

  return {
    async getAll(session: HostSession | null): Promise<Folder[]> {
      const list = await request(session, { method: 'GET', path: '/api/folders', timeoutMs, read: true });
      if (!Array.isArray(list)) throw new OfficeApiError('[GET] "/api/folders": the host answered without a list', null);
      return list.map(readFolder).filter((f): f is Folder => f !== null);
    },

    async getStats(session: HostSession | null): Promise<Record<string, FolderStats>> {
      const stats = await request(session, { method: 'GET', path: '/api/folders/stats', timeoutMs, read: true });
      if (typeof stats !== 'object' || stats === null || Array.isArray(stats)) return {};
      return stats as Record<string, FolderStats>;
    },

    async create(session: HostSession | null, folder: NewFolder): Promise<Folder> {
      const answer = await request(session, {
        method: 'POST',
        path: '/api/folders',
        json: { name: folder.name, color: folder.color },
        timeoutMs,
        read: true,
      });
      return folderOf(answer, 'POST', '/api/folders');
    },

    async createSeeded(session: HostSession | null, seed: SeededFolderRequest): Promise<Folder> {
      const { update, ...meta } = seed;
      const form = new FormData();
      form.append('meta', JSON.stringify(meta));
      form.append('update', new Blob([update as BlobPart], { type: 'application/octet-stream' }), 'update');
      const answer = await request(session, { method: 'POST', path: '/api/folders/seeded', form, timeoutMs: seedingTimeoutMs, read: true });
      return folderOf(answer, 'POST', '/api/folders/seeded');
    },

    async update(session: HostSession | null, id: string, changes: FolderChanges): Promise<Folder> {
      const body: Record<string, unknown> = { id };
      for (const key of ['name', 'color', 'archived'] as const) if (changes[key] !== undefined) body[key] = changes[key];
      const answer = await request(session, { method: 'PATCH', path: '/api/folders', json: body, timeoutMs, read: true });
      return folderOf(answer, 'PATCH', '/api/folders');
    },

    async remove(session: HostSession | null, id: string): Promise<void> {
      await request(session, { method: 'DELETE', path: '/api/folders', json: { id }, timeoutMs, read: false });
    },

    async getById(session: HostSession | null, id: string): Promise<Folder | null> {
      return (await this.getAll(session)).find((f) => f.id === id) ?? null;
    },
  };
}

export type FoldersApi = ReturnType<typeof foldersClient>;

export const foldersApi: FoldersApi = foldersClient();
