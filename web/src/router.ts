// The route table. Each page is a module of its own, loaded the first time its route is entered.
// The client always resolves its route from the address it was loaded at, so a board address
// loaded through any start document shows the board.

import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router';
import { reportAppError } from './lib/appError';

declare module 'vue-router' {
  interface RouteMeta {
    /** What the live region announces when the page is shown. */
    title?: string;
  }
}

export const routes: RouteRecordRaw[] = [
  { name: 'index', path: '/', component: () => import('./pages/IndexPage.vue') },
  { name: 'folders', path: '/folders', component: () => import('./pages/FoldersPage.vue'), meta: { title: 'Cabinet' } },
  {
    name: 'board-folderId',
    path: '/board/:folderId',
    component: () => import('./pages/BoardPage.vue'),
    meta: { title: 'Board' },
  },
  { name: 'cards', path: '/cards', component: () => import('./pages/CardsPage.vue'), meta: { title: 'The index' } },
  { name: 'offices', path: '/offices', component: () => import('./pages/OfficesPage.vue'), meta: { title: 'Offices' } },
  { name: 'manual', path: '/manual', component: () => import('./pages/ManualPage.vue'), meta: { title: 'Field manual' } },
  {
    name: 'manual-print',
    path: '/manual/print',
    component: () => import('./pages/ManualPrintPage.vue'),
    meta: { title: 'Field manual, print copy' },
  },
  {
    name: 'manual-slug',
    path: '/manual/:slug',
    component: () => import('./pages/ManualChapterPage.vue'),
    meta: { title: 'Field manual' },
  },
  {
    name: 'not-found',
    path: '/:pathMatch(.*)*',
    component: { render: () => null },
    beforeEnter: (to) => {
      reportAppError({ statusCode: 404, message: `No page at ${to.fullPath}` });
      return true;
    },
  },
];

export function createAppRouter() {
  const router = createRouter({ history: createWebHistory(), routes });
  // a page module that fails to load shows the error page instead of a blank screen
  router.onError((failure) => reportAppError({ statusCode: 500, message: String(failure) }));
  return router;
}
