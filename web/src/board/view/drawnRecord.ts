// What the board view gives each record it draws: the record merged with any live move or
// resize, and its marks.
import type { BoardRecord } from '@/board/model/schema';

export interface PeerMark {
  clientId: number;
  name: string;
  color: string;
}

export interface DrawnRecordProps {
  record: BoardRecord;
  selected: boolean;
  highlighted: boolean;
  remotePicked: boolean;
  justPlaced: boolean;
  peers: readonly PeerMark[];
}
