// Pages of the end-to-end build only: record components on a board room without the board
// view, for the browser tests of note editing.
import type { RouteRecordRaw } from 'vue-router';

export const harnessRoutes: RouteRecordRaw[] = [
  { name: 'e2e-note', path: '/e2e/note/:folderId/:noteId', component: () => import('./NoteHarness.vue') },
];
