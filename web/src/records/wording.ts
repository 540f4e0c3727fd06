// The words of double clicks: taps on devices whose main pointer is a finger, chosen once.
import { isCoarsePointer } from '@/lib/media';

export interface ClickWording {
  doubleClick: string; // "Double-click"
  doubleClickLower: string; // "double-click"
  click: string; // "Click"
}

let chosen: ClickWording | null = null;

export function clickWording(): ClickWording {
  chosen ??= isCoarsePointer()
    ? { doubleClick: 'Double-tap', doubleClickLower: 'double-tap', click: 'Tap' }
    : { doubleClick: 'Double-click', doubleClickLower: 'double-click', click: 'Click' };
  return chosen;
}
