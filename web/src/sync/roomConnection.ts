// One room's document replica, its presence states and the transport that keeps them in step,
// with the network state the pages watch. A connection owns its document and presence states
// and destroys them with itself.
import { reactive } from 'vue';
import { Doc, Presence, type Engine } from '@/engine';
import { roomAddress } from './rooms';
import { RoomTransport, type SocketFactory } from './transport';

import { initialNetworkState, kBoardOpenFailed, kOfficeClosed, type RoomNetworkState } from './networkState';

export { initialNetworkState, kBoardOpenFailed, kOfficeClosed, type RoomNetworkState } from './networkState';

export interface RoomConnectionOptions {
  createSocket?: SocketFactory;
  silenceMs?: number;
}

export interface RoomConnection {
  readonly name: string;
  readonly doc: Doc;
  /** The room's presence states; null when the connection was made without them. */
  readonly awareness: Presence | null;
  readonly network: RoomNetworkState;
  connect(base: string): void;
  whenSynced(): Promise<void>;
  disconnect(): void;
  destroy(): void;
}

export function roomConnection(
  engine: Engine,
  name: string,
  withPresence: boolean,
  options: RoomConnectionOptions = {},
): RoomConnection {
  const doc = new Doc(engine, { guid: name });
  // Without presence asked for, the transport still publishes an empty state and renews it.
  const presence = new Presence(doc);
  const network = reactive<RoomNetworkState>(initialNetworkState());
  let transport: RoomTransport | null = null;
  // Bumped whenever the transport is let go: events of an earlier one are not followed.
  let generation = 0;
  let waiting: (() => void)[] = [];
  let destroyed = false;

  const resolveWaiting = () => {
    for (const done of waiting.splice(0)) done();
  };

  function stopTransport(): void {
    const held = transport;
    transport = null;
    generation++;
    held?.destroy();
  }

  function connect(base: string): void {
    if (destroyed) throw new Error(`the room ${name} was destroyed`);
    stopTransport();
    Object.assign(network, initialNetworkState(), { status: 'connecting', url: base });
    const mine = generation;
    const followed = () => mine === generation;
    transport = new RoomTransport({
      url: roomAddress(base, name),
      doc,
      presence,
      createSocket: options.createSocket,
      silenceMs: options.silenceMs,
      events: {
        status(status) {
          if (!followed()) return;
          network.status = status;
          if (status !== 'connected') network.synced = false;
        },
        synced(synced) {
          if (!followed()) return;
          network.synced = synced;
          if (synced) {
            network.boardOpenFailed = false;
            resolveWaiting();
          }
        },
        close(info) {
          if (!followed()) return;
          network.boardOpenFailed = info.reason === kBoardOpenFailed;
        },
        refused(info) {
          if (!followed()) return;
          if (info.reason === kOfficeClosed) {
            network.officeClosed = true;
            network.boardOpenFailed = false;
            resolveWaiting();
          }
        },
      },
    });
  }

  function whenSynced(): Promise<void> {
    if (network.synced || transport === null || network.officeClosed || destroyed) return Promise.resolve();
    return new Promise((done) => waiting.push(done));
  }

  function disconnect(): void {
    stopTransport();
    Object.assign(network, initialNetworkState());
  }

  function destroy(): void {
    if (destroyed) return;
    disconnect();
    destroyed = true;
    resolveWaiting();
    waiting = [];
    presence.destroy();
    doc.destroy();
  }

  return {
    name,
    doc,
    awareness: withPresence ? presence : null,
    network,
    connect,
    whenSynced,
    disconnect,
    destroy,
  };
}
