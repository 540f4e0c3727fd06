// The handle of the end-to-end build: what its browser tests reach of the page.
import type { Pinia } from 'pinia';
import { h } from 'vue';
import { recordComponents } from '@/board/view/recordComponents';
import { useBoardUi } from '@/stores/boardUi';
import { useCanvas } from '@/stores/canvas';
import { useCardIndex } from '@/stores/cardIndex';
import { useCrdtBoard } from '@/stores/crdtBoard';
import { useCrdtSession } from '@/stores/crdtSession';

export function installTestHandle(pinia: Pinia): void {
  Object.defineProperty(window, '__pavletTest', {
    value: {
      session: useCrdtSession(pinia),
      index: useCardIndex(pinia),
      board: useCrdtBoard(pinia),
      canvas: useCanvas(pinia),
      ui: useBoardUi(pinia),
      // the tests register content components of their own, drawn with Vue's h
      recordComponents,
      h,
    },
  });
}
