// Stand-ins for what the browser or the desktop window gives the page, installed on the global
// object for one test and removed after it.

import { vi } from 'vitest';
import { kPageBridgeGlobal, type PageBridge } from '@/host/pageBridge';

type Handler = (command: string, args: Record<string, unknown>) => unknown;

export interface FakeBridge extends PageBridge {
  calls: { command: string; args: Record<string, unknown> }[];
  emit(event: string, payload: unknown): void;
}

/** A desktop page interface whose calls are answered by `handler` (a thrown failure rejects). */
export function installBridge(handler: Handler): FakeBridge {
  const listeners = new Map<string, Set<(payload: string) => void>>();
  const bridge: FakeBridge = {
    calls: [],
    window: 'main',
    version: '1.6.5',
    async invoke(command, argsJson) {
      const args = JSON.parse(argsJson) as Record<string, unknown>;
      bridge.calls.push({ command, args });
      return handler(command, args);
    },
    listen(event, listener) {
      const set = listeners.get(event) ?? new Set();
      set.add(listener);
      listeners.set(event, set);
      return () => set.delete(listener);
    },
    emit(event, payload) {
      for (const listener of listeners.get(event) ?? []) listener(JSON.stringify(payload));
    },
  };
  vi.stubGlobal(kPageBridgeGlobal, bridge);
  return bridge;
}

/** A local storage held in a map; `failing` makes every operation throw. */
export function installStorage(failing = false): Map<string, string> {
  const map = new Map<string, string>();
  const guard = () => {
    if (failing) throw new Error('QuotaExceededError');
  };
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => (guard(), map.get(k) ?? null),
    setItem: (k: string, v: string) => (guard(), map.set(k, v), undefined),
    removeItem: (k: string) => (guard(), map.delete(k), undefined),
  });
  return map;
}

/** Cache storage that records which caches were deleted. */
export function installCaches(): string[] {
  const deleted: string[] = [];
  vi.stubGlobal('caches', {
    delete: async (name: string) => {
      deleted.push(name);
      return true;
    },
  });
  return deleted;
}

/** The page's address. */
export function installLocation(href: string): void {
  const url = new URL(href);
  vi.stubGlobal('location', { href, protocol: url.protocol, hostname: url.hostname, host: url.host });
}

/** A fetch answering "/api/session" with the given replies in turn (the last one repeats). */
export function installSessionFetch(...replies: (Record<string, unknown> | number)[]) {
  const fetch = vi.fn(async (_url: string) => {
    const reply = replies.length > 1 ? replies.shift()! : replies[0]!;
    if (typeof reply === 'number') return new Response('', { status: reply });
    return new Response(JSON.stringify(reply), { status: 200, headers: { 'content-type': 'application/json' } });
  });
  vi.stubGlobal('fetch', fetch);
  return fetch;
}

export function session(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    wsUrl: 'ws://host.example:8080',
    wsPort: 8080,
    httpPort: 3883,
    persistenceDegraded: false,
    network: { kind: 'lan', ssid: null },
    localIps: ['192.168.1.20'],
    officeId: 'k3x9q2m7p0',
    officeName: 'North office',
    officeShade: null,
    officeCabinet: null,
    ...over,
  };
}
