// The host session: what a client needs to join the host, as the host answers it ("/api/session"
// in a browser, the `get_host_session` command in the desktop window), with the fields the client
// relies on normalised, and the addresses of the host's servers that a session gives.
import { isDesktop } from './desktop';

export interface NetworkFacts {
  kind: string;
  ssid: string | null;
}

export interface HostSession {
  wsUrl: string;
  wsPort: number;
  httpPort: number;
  /** True only when the host said exactly true. */
  persistenceDegraded: boolean;
  network: NetworkFacts | null;
  localIps: string[];
  /** Empty when no office is open. */
  officeId: string;
  officeName: string;
  officeShade: string | null;
  officeCabinet: string | null;
  officePath?: string;
}

export const kUnreadableSession = 'The host answered the session with something unreadable.';

export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

/** The network object as the host sent it, null when missing; its ssid null unless a text. */
function network(value: unknown): NetworkFacts | null {
  if (!isRecord(value)) return null;
  return { kind: typeof value.kind === 'string' ? value.kind : '', ssid: textOrNull(value.ssid) };
}

/**
 * The session as the client keeps it. The host's record passes as it is, but
 * "persistenceDegraded" is true only when exactly true, "network", "officeShade" and
 * "officeCabinet" are null when missing, and "localIps" keeps only its texts. Anything but a JSON
 * object is not a session.
 */
export function normaliseSession(raw: unknown): HostSession {
  if (!isRecord(raw)) throw new Error(kUnreadableSession);
  return {
    ...(raw as object),
    persistenceDegraded: raw.persistenceDegraded === true,
    network: network(raw.network),
    localIps: Array.isArray(raw.localIps) ? raw.localIps.filter((ip): ip is string => typeof ip === 'string') : [],
    officeShade: textOrNull(raw.officeShade),
    officeCabinet: textOrNull(raw.officeCabinet),
  } as HostSession;
}

/** The office id an answer names: empty, missing or not a text count as none. */
export function answeredOfficeId(raw: unknown): string | null {
  if (!isRecord(raw)) return null;
  return typeof raw.officeId === 'string' && raw.officeId !== '' ? raw.officeId : null;
}

/**
 * Base address of the office API for a session. A browser uses the page's own host name with the
 * session's port; the desktop window, whose pages come from the program, the loopback address.
 */
export function apiBaseUrl(session: HostSession | null): string {
  const port = session?.httpPort as unknown;
  if (port === undefined || port === null || port === '') throw new Error('Host HTTP server not ready');
  if (isDesktop()) return `http://127.0.0.1:${port}`;
  return `${location.protocol}//${location.hostname}:${port}`;
}

/** The board-sync base address of a session, or null when there is none. */
export function wsUrlOrNull(session: HostSession | null): string | null {
  const url = session?.wsUrl;
  return typeof url === 'string' && url !== '' ? url : null;
}
