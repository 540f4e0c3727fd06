// The handle of the end-to-end build: what its browser tests reach of the page.
import type { Pinia } from 'pinia';
import { h } from 'vue';
import { registerBoardKind } from '@/records/kinds';
import { useBoardUi } from '@/stores/boardUi';
import { useCanvas } from '@/stores/canvas';
import { useCardIndex } from '@/stores/cardIndex';
import { useCrdtBoard } from '@/stores/crdtBoard';
import { useCrdtSession } from '@/stores/crdtSession';
import { useFolders } from '@/stores/folders';

export function installTestHandle(pinia: Pinia): void {
  Object.defineProperty(window, '__pavletTest', {
    value: {
      session: useCrdtSession(pinia),
      index: useCardIndex(pinia),
      board: useCrdtBoard(pinia),
      canvas: useCanvas(pinia),
      ui: useBoardUi(pinia),
      folders: useFolders(pinia),
      // the tests give kinds content components of their own, through the board's table of
      // kinds, drawn with Vue's h
      registerBoardKind,
      h,
    },
  });
}
