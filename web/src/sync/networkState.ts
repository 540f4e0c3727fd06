// A room connection's network state as the pages watch it. Apart from the connection itself, so
// that a page can show a room's state before the engine is loaded.

export interface RoomNetworkState {
  status: 'disconnected' | 'connecting' | 'connected';
  synced: boolean;
  url: string | null;
  boardOpenFailed: boolean;
  officeClosed: boolean;
}

export const kBoardOpenFailed = 'board-open-failed';
export const kOfficeClosed = 'office-closed';

export function initialNetworkState(): RoomNetworkState {
  return { status: 'disconnected', synced: false, url: null, boardOpenFailed: false, officeClosed: false };
}
