// The transport of one room: one WebSocket at a time to the host's board-sync server, one
// message per binary frame, keeping a document replica and its presence states in step.
//
// What the host expects of it: on open, sync step 1 and then the own presence; every local
// change as one update; every change of the own presence state (renewals included). What it
// gives: a room counts as synced once the host's first sync step 2 on that socket has been
// handled. Closes other than a refusal (4400-4499) are retried with a back-off that only a sync
// resets, so a room that opens and never syncs settles at the longest wait.
import {
  decodeSyncFrame,
  encodeSyncMessage,
  stateVectorBytes,
  stateVectorRows,
  type Doc,
  type Engine,
  type Presence,
  type PresenceChange,
  type SyncMessage,
} from '@/engine';

/** The part of a browser WebSocket the transport uses (tests hand in their own). */
export interface SocketLike {
  binaryType: string;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: { code: number; reason: string }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  send(data: Uint8Array): void;
  close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string) => SocketLike;

export type TransportStatus = 'disconnected' | 'connecting' | 'connected';

export interface CloseInfo {
  code: number;
  reason: string;
}

export interface TransportEvents {
  status?(status: TransportStatus): void;
  synced?(synced: boolean): void;
  /** A socket's close event (not a close the client made without one). */
  close?(info: CloseInfo): void;
  /** A refusal (4400-4499): no further attempt follows. */
  refused?(info: CloseInfo): void;
}

export interface TransportOptions {
  url: string;
  doc: Doc;
  presence: Presence;
  events?: TransportEvents;
  createSocket?: SocketFactory;
  /** A socket without any message for longer than this is closed and reopened. */
  silenceMs?: number;
  log?: Pick<Console, 'warn' | 'error'>;
}

export const kCheckIntervalMs = 3000;
export const kSilenceMs = 30_000;
export const kBackoffBaseMs = 100;
export const kBackoffMaxMs = 2500;

/** The wait before the next attempt after `failures` closes since the last sync. */
export function backoffDelay(failures: number): number {
  return Math.min(2 ** failures * kBackoffBaseMs, kBackoffMaxMs);
}

export function isRefusal(code: number): boolean {
  return code >= 4400 && code <= 4499;
}

const browserSocket: SocketFactory = (url) => new WebSocket(url) as unknown as SocketLike;

function frameBytes(data: unknown): Uint8Array | null {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

// The highest own clock sent for each set of presence states, over every transport that served
// it: a connection that is connected anew gets a new transport for the same states.
const ownClocksSent = new WeakMap<Presence, number>();

export class RoomTransport {
  readonly url: string;
  private readonly doc: Doc;
  private readonly engine: Engine;
  private readonly presence: Presence;
  private readonly events: TransportEvents;
  private readonly createSocket: SocketFactory;
  private readonly silenceMs: number;
  private readonly log: Pick<Console, 'warn' | 'error'>;

  private socket: SocketLike | null = null;
  private connected = false;
  private synced = false;
  private stopped = false;
  private failures = 0;
  private lastMessage = 0;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private readonly checker: ReturnType<typeof setInterval>;
  private readonly unsubscribe: (() => void)[] = [];

  constructor(options: TransportOptions) {
    this.url = options.url;
    this.doc = options.doc;
    this.engine = options.doc.engine;
    this.presence = options.presence;
    this.events = options.events ?? {};
    this.createSocket = options.createSocket ?? browserSocket;
    this.silenceMs = options.silenceMs ?? kSilenceMs;
    this.log = options.log ?? console;
    this.unsubscribe.push(
      // only the changes made here go out (the host relays every peer's own)
      this.doc.onUpdate(
        (update, origin) => {
          if (origin !== this) this.send({ type: 'update', update });
        },
        { localOnly: true },
      ),
      this.presence.on('update', (change) => this.presenceChanged(change)),
    );
    this.checker = setInterval(() => this.checkSilence(), kCheckIntervalMs);
    this.attempt();
  }

  get isConnected(): boolean {
    return this.connected;
  }
  get isSynced(): boolean {
    return this.synced;
  }

  private setStatus(status: TransportStatus): void {
    this.events.status?.(status);
  }

  private setSynced(synced: boolean): void {
    if (this.synced === synced) return;
    this.synced = synced;
    if (synced) this.failures = 0;
    this.events.synced?.(synced);
  }

  private attempt(): void {
    this.retry = null;
    if (this.stopped || this.socket) return;
    this.connected = false;
    this.setSynced(false);
    this.setStatus('connecting');
    let socket: SocketLike;
    try {
      socket = this.createSocket(this.url);
    } catch (error) {
      // an address the browser refuses outright: retried like a socket that failed to open
      this.log.warn(`Cannot open ${this.url}:`, error);
      this.failures++;
      this.schedule();
      return;
    }
    this.socket = socket;
    this.lastMessage = Date.now();
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      if (this.socket === socket) this.opened();
    };
    socket.onmessage = (event) => {
      if (this.socket !== socket) return;
      this.lastMessage = Date.now();
      const bytes = frameBytes(event.data);
      if (bytes) this.receive(bytes);
    };
    socket.onclose = (event) => {
      if (this.socket === socket) this.closeSocket({ code: event.code, reason: event.reason });
    };
    socket.onerror = () => {
      // the close event follows and decides
    };
  }

  private opened(): void {
    this.lastMessage = Date.now();
    this.connected = true;
    this.setStatus('connected');
    this.send({ type: 'syncStep1', stateVector: stateVectorRows(this.doc.encodeStateVector()) });
    if (this.presence.getLocalState() !== null) {
      // The host marked what the last socket announced as removed one clock later: the first
      // announcement here goes past that, or peers would refuse it until a later renewal.
      const sent = ownClocksSent.get(this.presence);
      if (sent !== undefined) this.presence.raiseLocalClock(sent + 2);
      this.sendOwnPresence();
    }
  }

  private sendOwnPresence(): void {
    const rows = this.presence.entries([this.presence.clientID]);
    if (rows.length === 0 || !this.send({ type: 'awareness', states: rows })) return;
    ownClocksSent.set(this.presence, Math.max(ownClocksSent.get(this.presence) ?? -1, rows[0]![1]));
  }

  // Only the own state goes out: the host relays every peer's state itself, and a peer's state
  // sent on by this client would make the host take that id as this connection's, so that the
  // peer's own announcements were refused when it came back.
  private presenceChanged(change: PresenceChange): void {
    const own = this.presence.clientID;
    if (change.added.includes(own) || change.updated.includes(own) || change.removed.includes(own)) {
      this.sendOwnPresence();
    }
  }

  /** Sends one message while the socket is open; answers whether it went. */
  private send(message: SyncMessage): boolean {
    const socket = this.socket;
    if (!socket || !this.connected) return false;
    try {
      socket.send(encodeSyncMessage(this.engine, message));
      return true;
    } catch (error) {
      this.log.warn(`Cannot send to ${this.url}:`, error);
      return false;
    }
  }

  private receive(frame: Uint8Array): void {
    let decoded;
    try {
      decoded = decodeSyncFrame(this.engine, frame);
    } catch (error) {
      this.log.warn(`Unreadable frame from ${this.url}:`, error);
      return;
    }
    const message = decoded.messages[0];
    if (!message) {
      this.log.warn(`Unreadable frame from ${this.url}: ${decoded.error ?? 'no message'}`);
      return;
    }
    switch (message.type) {
      case 'syncStep1': {
        const update = this.doc.encodeStateAsUpdate(stateVectorBytes(message.stateVector));
        this.send({ type: 'syncStep2', update });
        return;
      }
      case 'syncStep2':
      case 'update': {
        const applied = this.doc.applyUpdate(message.update, this);
        if (!applied.ok) this.log.error(`Cannot apply an update from ${this.url}: ${applied.error}`);
        if (message.type === 'syncStep2' && !this.synced) this.setSynced(true);
        return;
      }
      case 'awareness': {
        const applied = this.presence.applyEntries(message.states, this);
        if (!applied.ok) this.log.warn(`Cannot apply presence from ${this.url}: ${applied.error}`);
        return;
      }
      case 'awarenessQuery':
        this.send({ type: 'awareness', states: this.presence.entries(this.presence.getStates().keys()) });
        return;
      case 'auth':
        if (message.reason !== null) this.log.warn(`Permission denied to access ${this.url}: ${message.reason}`);
        return;
      default:
        this.log.warn(`Unknown message from ${this.url}: kind ${message.tag}`);
    }
  }

  // lastMessage also counts from the start of an attempt: a socket that never opens (a host
  // that takes no connection and refuses none) is given up as a silent one is.
  private checkSilence(): void {
    if (this.socket && Date.now() - this.lastMessage > this.silenceMs) {
      this.log.warn(`Nothing from ${this.url} for ${this.silenceMs} ms; reconnecting`);
      this.closeSocket(null);
    }
  }

  // Ends the current socket: its close event (info), the silence rule or disconnect (null).
  private closeSocket(info: CloseInfo | null): void {
    const socket = this.socket;
    if (socket) {
      this.socket = null;
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      try {
        socket.close();
      } catch {
        // already closed
      }
    }
    if (this.connected) {
      this.connected = false;
      this.setSynced(false);
      const others = [...this.presence.getStates().keys()].filter((c) => c !== this.presence.clientID);
      this.presence.removeStates(others, this);
      this.setStatus('disconnected');
    }
    if (info) this.events.close?.(info);
    this.failures++;
    if (info && isRefusal(info.code)) {
      this.stopped = true;
      this.events.refused?.(info);
      return;
    }
    this.schedule();
  }

  private schedule(): void {
    if (this.stopped || this.retry !== null) return;
    this.retry = setTimeout(() => this.attempt(), backoffDelay(this.failures));
  }

  /** Leaves the room: no further attempt; peers hear the own state removed (same clock). */
  disconnect(): void {
    this.stopped = true;
    if (this.retry !== null) {
      clearTimeout(this.retry);
      this.retry = null;
    }
    if (this.connected) {
      const rows = this.presence.entries([this.presence.clientID]);
      if (rows.length > 0) this.send({ type: 'awareness', states: [[rows[0]![0], rows[0]![1], 'null']] });
    }
    if (this.socket) this.closeSocket(null);
  }

  destroy(): void {
    this.disconnect();
    clearInterval(this.checker);
    for (const stop of this.unsubscribe.splice(0)) stop();
  }
}
