// Starting records that need a file: a media kind chosen from the spawn menu (the file dialog
// first, then the copy to the host), and files dropped on the board or pasted into the page. Each
// file becomes a transit that turns into its record once the host stored it; a file chosen
// without a place waits for a click on the cork, its ghost saying "Copying" meanwhile.
import { kindPicks } from '@/board/model/registry';
import type { Tie } from '@/board/model/place';
import type { RecordKind } from '@/board/model/schema';
import { documentRefusal, mediaKindOf, pickedName, type FileKind } from '@/host/mediaFiles';
import type { MediaIngest } from '@/host/mediaIngest';
import type { useBoardUi } from '@/stores/boardUi';
import type { MediaTransitStore, Point } from '@/stores/mediaTransit';
import type { PlaceRecord } from './placing';

export interface BoardMediaDeps {
  boardId(): string;
  transit: MediaTransitStore;
  ui: Pick<ReturnType<typeof useBoardUi>, 'startCreateObject' | 'setPendingTransit'>;
  ingest: MediaIngest;
  place: PlaceRecord;
}

export interface BeginOptions {
  at?: Point | null;
  tie?: Tie | null;
  /** Called once the add really starts (a file was chosen, or none was needed). */
  onStart?: () => void;
}

const kFileKinds: Partial<Record<RecordKind, FileKind>> = { image: 'image', video: 'video', pinMap: 'image', document: 'document' };

/** The file a kind asks for first, or null for a kind placed without one. */
export const fileKindOf = (kind: RecordKind): FileKind | null => kFileKinds[kind] ?? null;

/** The board point of the i-th of several files put down at one point: 24 px apart, down and right. */
export const cascade = (p: Point, i: number): Point => ({ x: p.x + 24 * i, y: p.y + 24 * i });

export function boardMedia({ boardId, transit, ui, ingest, place }: BoardMediaDeps) {
  function copy(kind: RecordKind, name: string, at: Point | null, tie: Tie | null, run: (progress: (f: number) => void) => ReturnType<MediaIngest['ingest']>): void {
    const id = transit.begin(boardId(), kind, name, at, tie);
    if (!at) {
      ui.startCreateObject(kind);
      ui.setPendingTransit(id);
    }
    void run((fraction) => transit.report(id, fraction)).then((outcome) => transit.land(id, outcome));
  }

  /**
   * Starts adding a record of `kind`. A kind that needs a file opens the file dialog first:
   * false when the user closed it without one (whatever asked may stay as it was). A picture or
   * a clip chosen as a document is refused with a transit that fails at once.
   */
  async function begin(kind: RecordKind, options: BeginOptions = {}): Promise<boolean> {
    const at = options.at ?? null;
    const tie = options.tie ?? null;
    const fileKind = fileKindOf(kind);
    if (fileKind === null) {
      if (kindPicks[kind] === 'folder' || kindPicks[kind] === 'contact') return true;
      if (at) place({ type: kind, x: at.x, y: at.y }, tie);
      else ui.startCreateObject(kind);
      options.onStart?.();
      return true;
    }
    const picked = await ingest.pickMedia(fileKind);
    if (!picked) return false;
    options.onStart?.();
    transit.dismissErrors();
    const name = pickedName(picked);
    const refusal = kind === 'document' ? documentRefusal(picked) : null;
    if (refusal) {
      transit.refuse(boardId(), kind, name, at, tie, refusal);
      return true;
    }
    copy(kind, name, at, tie, (progress) => ingest.ingest(boardId(), picked, progress));
    return true;
  }

  /** A dropped or pasted file, put down at a board point: always sent to the host as it is. */
  function carry(file: File, at: Point): void {
    const kind: RecordKind = mediaKindOf(file.name, file.type);
    copy(kind, file.name, at, null, (progress) => ingest.ingestFile(boardId(), file, progress));
  }

  return { begin, carry };
}

export type BoardMedia = ReturnType<typeof boardMedia>;
