// Store "boardEphemeral": moves and resizes that are under way and not yet written, this device's
// and every other participant's (from their presence), merged into one override per record so
// that whatever the board draws follows them live on every screen.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';

import type { Point, Size } from '@/sync/peerState';
import { useCrdtSession } from './crdtSession';

export type Override = Partial<Point & Size>;

export interface RemoteGestures {
  drag: { objects: Record<string, Point> } | null;
  resize: { objects: Record<string, Size> } | null;
}

// Remote drags and resizes in participant order, then the local positions and sizes, field by
// field, later values winning.
export function mergeOverrides(
  remote: readonly RemoteGestures[],
  localPositions: Record<string, Point>,
  localSizes: Record<string, Size>,
): Record<string, Override> {
  const out: Record<string, Override> = {};
  const put = (id: string, value: Override) => {
    out[id] = { ...out[id], ...value };
  };
  for (const peer of remote) {
    for (const [id, p] of Object.entries(peer.drag?.objects ?? {})) put(id, { x: p.x, y: p.y });
    for (const [id, s] of Object.entries(peer.resize?.objects ?? {})) put(id, { width: s.width, height: s.height });
  }
  for (const [id, p] of Object.entries(localPositions)) put(id, { x: p.x, y: p.y });
  for (const [id, s] of Object.entries(localSizes)) put(id, { width: s.width, height: s.height });
  return out;
}

export const useBoardEphemeral = defineStore('boardEphemeral', () => {
  const session = useCrdtSession();
  const localPositions = ref<Record<string, Point>>({});
  const localSizes = ref<Record<string, Size>>({});

  const overridesById = computed(() => mergeOverrides(session.remoteUsers, localPositions.value, localSizes.value));
  const remoteGestureIds = computed(() => {
    const ids = new Set<string>();
    for (const peer of session.remoteUsers) {
      for (const id of Object.keys(peer.drag?.objects ?? {})) ids.add(id);
      for (const id of Object.keys(peer.resize?.objects ?? {})) ids.add(id);
    }
    return ids;
  });

  const setLocalPositions = (positions: Record<string, Point>) => void (localPositions.value = { ...positions });
  const clearLocalPositions = () => void (localPositions.value = {});
  const setLocalSizes = (sizes: Record<string, Size>) => void (localSizes.value = { ...sizes });
  const clearLocalSizes = () => void (localSizes.value = {});

  return {
    localPositions,
    localSizes,
    overridesById,
    remoteGestureIds,
    setLocalPositions,
    clearLocalPositions,
    setLocalSizes,
    clearLocalSizes,
  };
});
