// Registers the offline worker ("/sw.js") in a browser that can have one: never in the desktop
// window, and only where service workers exist and the page is a secure context (the loopback
// address on the host machine, or HTTPS; a LAN address over plain HTTP is not one). Nothing waits
// for it, and a failure is dropped: the client then works online only.
//
// The root element's "data-offline-worker" tells what became of it: "off" (not here), "registered"
// or "failed".

import { isDesktop } from '@/host/desktop';

export type OfflineWorkerState = 'off' | 'registered' | 'failed';

interface Setting {
  desktop: boolean;
  serviceWorkers: boolean;
  secure: boolean;
}

export function offlineWorkerWanted(setting: Setting): boolean {
  return !setting.desktop && setting.serviceWorkers && setting.secure;
}

function mark(state: OfflineWorkerState): void {
  document.documentElement.dataset.offlineWorker = state;
}

export function registerOfflineWorker(): void {
  if (typeof window === 'undefined' || typeof navigator === 'undefined') return;
  const wanted = offlineWorkerWanted({
    desktop: isDesktop(),
    serviceWorkers: 'serviceWorker' in navigator,
    secure: window.isSecureContext,
  });
  if (!wanted) {
    mark('off');
    return;
  }
  // a page that an older worker served reloads when a newer one takes over
  const servedByWorker = navigator.serviceWorker.controller !== null;
  void import('workbox-window')
    .then(async ({ Workbox }) => {
      const workbox = new Workbox('/sw.js', { scope: '/', type: 'classic' });
      workbox.addEventListener('controlling', () => {
        if (servedByWorker) window.location.reload();
      });
      await workbox.register({ immediate: true });
      mark('registered');
    })
    .catch(() => mark('failed'));
}
