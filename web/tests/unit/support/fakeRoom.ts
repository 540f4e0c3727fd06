// A WebSocket stand-in and a small room host for the transport tests: the host keeps a document
// of its own and speaks the protocol as the board server does (its sync step 1 and the known
// presence on open; step 2 for a step 1; updates applied and relayed to the other sockets).
import { Doc, Presence, decodeSyncFrame, encodeSyncMessage, stateVectorBytes, stateVectorRows, type Engine, type SyncMessage } from '@/engine';
import type { SocketLike } from '@/sync/transport';

export class FakeSocket implements SocketLike {
  binaryType = 'blob';
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onclose: SocketLike['onclose'] = null;
  onerror: SocketLike['onerror'] = null;
  readonly sent: SyncMessage[] = [];
  closedByClient = false;
  host: FakeHost | null = null;

  constructor(
    readonly engine: Engine,
    readonly url: string,
  ) {}

  send(data: Uint8Array): void {
    const message = decodeSyncFrame(this.engine, data).messages[0]!;
    this.sent.push(message);
    this.host?.receive(this, message);
  }
  close(): void {
    this.closedByClient = true;
    this.host?.drop(this);
  }

  // ---- what the other end does
  open(): void {
    this.onopen?.({});
  }
  deliver(message: SyncMessage): void {
    this.onmessage?.({ data: encodeSyncMessage(this.engine, message).buffer });
  }
  serverClose(code = 1006, reason = ''): void {
    this.host?.drop(this);
    this.onclose?.({ code, reason });
  }
}

/** Every socket the transport asked for, in order; `host` answers them when set. */
export class SocketLog {
  readonly sockets: FakeSocket[] = [];
  host: FakeHost | null = null;
  /** Sockets fail before they open, as with a host that cannot be reached. */
  unreachable = false;
  constructor(readonly engine: Engine) {}
  readonly create = (url: string): FakeSocket => {
    const socket = new FakeSocket(this.engine, url);
    this.sockets.push(socket);
    if (this.unreachable) queueMicrotask(() => socket.serverClose(1006, ''));
    else if (this.host) this.host.accept(socket);
    return socket;
  };
  get last(): FakeSocket {
    const socket = this.sockets.at(-1);
    if (!socket) throw new Error('no socket was opened');
    return socket;
  }
}

export class FakeHost {
  readonly doc: Doc;
  // the host's view of the room's presence (no timers: it never renews or expires)
  readonly presence: Presence;
  private readonly peers = new Set<FakeSocket>();
  /** When set, sockets are accepted but never opened (a host that does not answer). */
  refuse: { code: number; reason: string } | null = null;

  constructor(readonly engine: Engine) {
    this.doc = new Doc(engine, { guid: 'host' });
    this.presence = new Presence(this.doc, { timers: null, initial: null });
  }

  accept(socket: FakeSocket): void {
    socket.host = this;
    // the socket opens on the next turn, as a browser's does
    queueMicrotask(() => {
      if (this.refuse) {
        socket.open();
        socket.serverClose(this.refuse.code, this.refuse.reason);
        return;
      }
      this.peers.add(socket);
      socket.open();
      this.send(socket, { type: 'syncStep1', stateVector: stateVectorRows(this.doc.encodeStateVector()) });
      const states = this.presence.entries(this.presence.getStates().keys());
      if (states.length > 0) this.send(socket, { type: 'awareness', states });
    });
  }

  // What the host sends arrives a turn later, as over a network, and not on a socket gone since.
  private send(socket: FakeSocket, message: SyncMessage): void {
    queueMicrotask(() => {
      if (this.peers.has(socket)) socket.deliver(message);
    });
  }

  drop(socket: FakeSocket): void {
    this.peers.delete(socket);
  }

  /** Cuts every socket as a failing network does (close code 1006). */
  cutAll(): void {
    for (const socket of [...this.peers]) socket.serverClose(1006, '');
  }

  receive(from: FakeSocket, message: SyncMessage): void {
    if (!this.peers.has(from)) return;
    switch (message.type) {
      case 'syncStep1':
        this.send(from, { type: 'syncStep2', update: this.doc.encodeStateAsUpdate(stateVectorBytes(message.stateVector)) });
        return;
      case 'syncStep2':
      case 'update':
        this.doc.applyUpdate(message.update);
        for (const peer of this.peers) if (peer !== from) this.send(peer, { type: 'update', update: message.update });
        return;
      case 'awareness':
        this.presence.applyEntries(message.states);
        for (const peer of this.peers) this.send(peer, message);
        return;
      default:
        return;
    }
  }
}
