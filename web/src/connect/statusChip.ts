// The board's runtime status chip, decided from its three inputs. The first condition that holds
// wins: trouble the user must act on outranks the start and the connection's state.

export type RuntimeStatus = 'idle' | 'starting' | 'ready' | 'error';
export type RoomStatus = 'disconnected' | 'connecting' | 'connected';

export interface RoomFacts {
  status: RoomStatus;
  synced: boolean;
  boardOpenFailed: boolean;
}

export type ChipState = 'error' | 'starting' | 'board-error' | 'degraded' | 'connecting' | 'offline' | 'synced' | 'connected';

export interface ChipView {
  state: ChipState;
  label: string;
  title: string;
  lamp: string;
}

const kLabels: Record<ChipState, string> = {
  error: 'Error',
  starting: 'Starting…',
  'board-error': 'Board could not be opened',
  degraded: 'Not saving to disk',
  connecting: 'Connecting…',
  offline: 'Offline',
  synced: 'Synced',
  connected: 'Connected',
};

export const kLampColours: Record<ChipState, string> = {
  error: '#fecaca',
  starting: '#fcd34d',
  'board-error': '#fecaca',
  degraded: '#fecaca',
  connecting: '#fcd34d',
  offline: '#9ca3af',
  synced: '#86efac',
  connected: '#93c5fd',
};

const kDegradedTitle =
  'The host cannot write to its disk. Edits stay live in memory; if the host stops before the disk is writable again, they go with it. Free space on the host. Manual 9.7.';
const kBoardErrorTitle =
  "The host cannot open this board's database. Usually another copy of Pavlet holds it. Close every other copy on the host; the board retries on its own. Manual 9.6.";

// A board that cannot be opened never finishes starting: its error outranks "starting", or it
// could never show.
export function chipState(runtime: RuntimeStatus, room: RoomFacts, persistenceDegraded: boolean): ChipState {
  if (runtime === 'error') return 'error';
  if (room.boardOpenFailed) return 'board-error';
  if (runtime === 'idle' || runtime === 'starting') return 'starting';
  if (persistenceDegraded) return 'degraded';
  if (room.status === 'connecting') return 'connecting';
  if (room.status === 'disconnected') return 'offline';
  if (room.synced) return 'synced';
  return 'connected';
}

export function chipView(
  runtime: RuntimeStatus,
  runtimeError: string | null,
  room: RoomFacts,
  persistenceDegraded: boolean,
): ChipView {
  const state = chipState(runtime, room, persistenceDegraded);
  const label = kLabels[state];
  let title = label;
  if (state === 'error') title = runtimeError || 'Error';
  else if (state === 'degraded') title = kDegradedTitle;
  else if (state === 'board-error') title = kBoardErrorTitle;
  return { state, label, title, lamp: kLampColours[state] };
}
