import { createPinia } from 'pinia';
import { createApp } from 'vue';
import { reportAppError } from './lib/appError';
import { installRandomUuidFallback } from './lib/uuid';
import { registerOfflineWorker } from './offline/registerOfflineWorker';
import Root from './Root.vue';
import { createAppRouter, routes } from './router';
import { useHostSession } from './stores/hostSession';
import './styles/base.css';

// A board opened by its address needs its page's code and the document engine: both are fetched
// and compiled while the session is read, not one after the other once the page is shown. The
// page awaits the same loads (a failure shows there, as before).
function preloadBoard(path: string): void {
  if (!path.startsWith('/board/')) return;
  void import('./engine/engine').then(({ loadEngine }) => loadEngine()).catch(() => undefined);
  void import('./pages/BoardPage.vue').catch(() => undefined);
}

// Start-up, before the first page is shown; each step is awaited in turn.
async function start(): Promise<void> {
  installRandomUuidFallback();
  preloadBoard(window.location.pathname);

  const pinia = createPinia();
  const app = createApp(Root);
  app.use(pinia);

  // a failed session read does not stop the client: pages see the store's "error" state
  await useHostSession(pinia)
    .load()
    .catch(() => undefined);

  // in a browser that can have it; nothing waits for it
  registerOfflineWorker();

  // The browser tests drive the room's document through this handle until the board view
  // exists; only a build in the "e2e" mode has it (the bundler drops the branch otherwise).
  if (import.meta.env.MODE === 'e2e') {
    const { installTestHandle } = await import('./testHandle');
    installTestHandle(pinia);
    // pages that show record components without the board view, ahead of the catch-all
    const { harnessRoutes } = await import('./records/harness/routes');
    routes.splice(routes.length - 1, 0, ...harnessRoutes);
  }

  const router = createAppRouter();
  app.use(router);
  app.config.errorHandler = (failure) => {
    console.error(failure);
    reportAppError({ statusCode: 500, message: String(failure) });
  };
  app.mount('#app');
}

void start();
