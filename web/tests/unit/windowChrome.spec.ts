import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { kWindowResizedEvent } from '@/host/desktopImpl';
import { useWindowChrome } from '@/stores/windowChrome';
import { installBridge } from './support/fakes';

beforeEach(() => setActivePinia(createPinia()));
afterEach(() => vi.unstubAllGlobals());

function desktop(agent: string, state: { full: boolean; max: boolean }) {
  vi.stubGlobal('navigator', { userAgent: agent });
  return installBridge((command) => {
    if (command === 'plugin:window|is_fullscreen') return JSON.stringify(state.full);
    if (command === 'plugin:window|is_maximized') return JSON.stringify(state.max);
    return 'null';
  });
}

describe('windowChrome', () => {
  it.each<[string, string, boolean, string | null]>([
    ['Linux draws its own bar', 'X11; Linux x86_64', false, 'linux'],
    ['macOS draws the drag strip', 'Intel Mac OS X 10_15', false, 'macos'],
    ['full screen draws none', 'X11; Linux x86_64', true, null],
    ['Windows draws none', 'Windows NT 10.0', false, null],
  ])('%s', async (_name, agent, full, mode) => {
    desktop(agent, { full, max: false });
    const chrome = useWindowChrome();
    await chrome.start();
    expect(chrome.mode).toBe(mode);
  });

  it('draws nothing in a browser and asks no window', async () => {
    const chrome = useWindowChrome();
    await chrome.start();
    expect(chrome.started).toBe(true);
    expect(chrome.platform).toBeNull();
    expect(chrome.mode).toBeNull();
  });

  it('reads the window again on every resize, and starts once', async () => {
    const state = { full: false, max: false };
    const bridge = desktop('X11; Linux x86_64', state);
    const chrome = useWindowChrome();
    await chrome.start();
    await chrome.start();
    expect(bridge.calls).toHaveLength(2);
    state.full = true;
    state.max = true;
    bridge.emit(kWindowResizedEvent, null);
    await vi.waitFor(() => expect(chrome.mode).toBeNull());
    expect(chrome.maximized).toBe(true);
    state.full = false;
    bridge.emit(kWindowResizedEvent, null);
    await vi.waitFor(() => expect(chrome.mode).toBe('linux'));
  });
});
