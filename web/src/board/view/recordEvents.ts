// What the board view hands every record it draws: presses that start a drag or a resize, and
// presses on a pin. A record drawn anywhere else has nothing to report to and fails at once.
import { inject, type InjectionKey } from 'vue';

export interface RecordEvents {
  dragStart(recordId: string, event: PointerEvent): void;
  resizeStart(recordId: string, event: PointerEvent): void;
  pinClick(recordId: string, pinId: string, event?: PointerEvent): void;
}

export const RECORD_EVENTS: InjectionKey<RecordEvents> = Symbol('RECORD_EVENTS');
export const kOutsideBoardView = 'A record renders only inside BoardView, which provides RECORD_EVENTS.';

export function useRecordEvents(): RecordEvents {
  const events = inject(RECORD_EVENTS, null);
  if (!events) throw new Error(kOutsideBoardView);
  return events;
}

// Double clicks the shell makes from two taps; the board lets only these through on touch.
const synthetic = new WeakSet<Event>();
export function makeSyntheticDoubleClick(target: Element, clientX: number, clientY: number): MouseEvent {
  const event = new MouseEvent('dblclick', { bubbles: true, cancelable: true, composed: true, clientX, clientY, detail: 2 });
  synthetic.add(event);
  target.dispatchEvent(event);
  return event;
}
export const isSyntheticDoubleClick = (event: Event) => synthetic.has(event);
