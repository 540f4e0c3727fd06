// The addresses of stored media: the forms the host serves ("/media/folders/{folder}/{kind}/{id}"
// for a case file's files, "/media/index/{kind}/{id}" for the index's), how records keep them, and
// the address a page loads one under.
//
// A stored address comes from a shared document, which anyone on the network can write. A page
// therefore loads only addresses of the host's own media routes in their strict form: never
// another site, a data or file address, a local path or a path that climbs out of the media
// routes. Anything else loads nothing, and the record shows its empty look.
import { isDesktop } from './desktop';
import { apiBaseUrl, type HostSession } from './session';

export const MEDIA_KINDS = ['images', 'videos', 'files'] as const;
export type MediaKind = (typeof MEDIA_KINDS)[number];

const kSegment = /^[0-9a-z]{1,64}$/;
export const isSegmentId = (text: string): boolean => kSegment.test(text);
export const isMediaKind = (text: string): text is MediaKind => (MEDIA_KINDS as readonly string[]).includes(text);

export function folderMediaUrl(folderId: string, kind: MediaKind, id: string): string {
  return `/media/folders/${encodeURIComponent(folderId)}/${encodeURIComponent(kind)}/${encodeURIComponent(id)}`;
}

export function indexMediaUrl(kind: MediaKind, id: string): string {
  return `/media/index/${encodeURIComponent(kind)}/${encodeURIComponent(id)}`;
}

export interface SplitMediaUrl {
  folderId: string;
  kind: MediaKind;
  id: string;
  /** What followed the path, with its "?" or "#"; empty when nothing did. */
  query: string;
}

/** The path of an address and what follows its first "?" or "#". */
function pathAndSuffix(url: string): [string, string] {
  const at = url.search(/[?#]/);
  return at < 0 ? [url, ''] : [url.slice(0, at), url.slice(at)];
}

/** The parts of a case file's media URL, or null for anything else. */
export function splitMediaUrl(url: string): SplitMediaUrl | null {
  const [path, query] = pathAndSuffix(url);
  const parts = path.split('/');
  if (parts.length !== 6 || parts[0] !== '' || parts[1] !== 'media' || parts[2] !== 'folders') return null;
  const [, , , folderId, kind, id] = parts as [string, string, string, string, string, string];
  if (!isSegmentId(folderId) || !isMediaKind(kind) || !isSegmentId(id)) return null;
  return { folderId, kind, id, query };
}

/** The parts of an index media URL, or null for anything else. */
export function splitIndexMediaUrl(url: string): Omit<SplitMediaUrl, 'folderId'> | null {
  const [path, query] = pathAndSuffix(url);
  const parts = path.split('/');
  if (parts.length !== 5 || parts[0] !== '' || parts[1] !== 'media' || parts[2] !== 'index') return null;
  const [, , , kind, id] = parts as [string, string, string, string, string];
  if (!isMediaKind(kind) || !isSegmentId(id)) return null;
  return { kind, id, query };
}

/** Whether a stored value is an address of the host's media routes, in their strict form. */
export function isStoredMediaUrl(value: string): boolean {
  return splitMediaUrl(value) !== null || splitIndexMediaUrl(value) !== null;
}

/**
 * The address under which the page loads a stored media address, or null when it loads nothing:
 * in a browser the address itself (page and media come from the same host), in the desktop
 * window the address on the host's HTTP server. Anything but a media address in its strict form
 * is refused.
 */
export async function resolveMediaUrl(value: string | null | undefined, session: HostSession | null): Promise<string | null> {
  if (typeof value !== 'string' || !isStoredMediaUrl(value)) return null;
  if (!isDesktop()) return value;
  try {
    return `${apiBaseUrl(session)}${value}`;
  } catch {
    // the host's HTTP server is not known yet: nothing to load from
    return null;
  }
}

/**
 * The address of a stored file as it was uploaded (never the board copy), announced for download
 * under its file name: the media URL with "original=1" and, when there is a name, "name".
 */
export function originalMediaPath(mediaUrl: string, fileName: string): string | null {
  if (!mediaUrl || !isStoredMediaUrl(mediaUrl)) return null;
  const [path, suffix] = pathAndSuffix(mediaUrl);
  const hash = suffix.indexOf('#');
  const query = hash < 0 ? suffix : suffix.slice(0, hash);
  const params = new URLSearchParams(query.startsWith('?') ? query.slice(1) : '');
  params.set('original', '1');
  if (fileName) params.set('name', fileName);
  return `${path}?${params.toString()}`;
}

/** `originalMediaPath` resolved as the page loads it; null without a usable media URL. */
export async function originalMediaUrl(mediaUrl: string, fileName: string, session: HostSession | null): Promise<string | null> {
  return resolveMediaUrl(originalMediaPath(mediaUrl, fileName), session);
}
