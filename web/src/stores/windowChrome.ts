// Store "windowChrome": whether the client draws its own title bar. The desktop window has no
// title bar of the desktop's (it is undecorated), so on macOS and Linux the client draws one,
// except in full screen.

import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { currentWindow, desktopPlatform, type DesktopPlatform, type DesktopWindow } from '@/host/desktop';

export const useWindowChrome = defineStore('windowChrome', () => {
  const platform = ref<DesktopPlatform | null>(null);
  const fullscreen = ref(false);
  const maximized = ref(false);
  const started = ref(false);
  let win: DesktopWindow | null = null;

  /** "macos" or "linux" while the client draws its own title bar; null otherwise. */
  const mode = computed<'macos' | 'linux' | null>(() => {
    if (fullscreen.value) return null;
    return platform.value === 'macos' || platform.value === 'linux' ? platform.value : null;
  });

  async function readState(w: DesktopWindow): Promise<void> {
    try {
      const [full, max] = await Promise.all([w.isFullscreen(), w.isMaximized()]);
      fullscreen.value = full;
      maximized.value = max;
    } catch {
      // the window answers again at its next resize
    }
  }

  async function start(): Promise<void> {
    if (started.value) return;
    started.value = true;
    platform.value = desktopPlatform();
    if (platform.value !== 'macos' && platform.value !== 'linux') return;
    try {
      win = await currentWindow();
    } catch {
      return;
    }
    const w = win;
    await readState(w);
    w.onResized(() => void readState(w));
  }

  async function startDragging(): Promise<void> {
    await win?.startDragging().catch(() => undefined);
  }

  async function minimize(): Promise<void> {
    await win?.minimize().catch(() => undefined);
  }

  async function toggleMaximize(): Promise<void> {
    if (!win) return;
    try {
      await win.toggleMaximize();
      maximized.value = await win.isMaximized();
    } catch {
      // the state is read again at the next resize
    }
  }

  async function close(): Promise<void> {
    await win?.close().catch(() => undefined);
  }

  return { platform, fullscreen, maximized, started, mode, start, startDragging, minimize, toggleMaximize, close };
});
