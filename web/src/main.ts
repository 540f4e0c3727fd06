import { createPinia } from 'pinia';
import { createApp } from 'vue';
import { reportAppError } from './lib/appError';
import { installRandomUuidFallback } from './lib/uuid';
import { registerOfflineWorker } from './offline/registerOfflineWorker';
import Root from './Root.vue';
import { createAppRouter, routes } from './router';
import { useHostSession } from './stores/hostSession';
import './styles/base.css';

// Start-up, before the first page is shown; each step is awaited in turn.
async function start(): Promise<void> {
  installRandomUuidFallback();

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
