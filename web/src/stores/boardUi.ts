// Store "boardUi": what the next press on the cork does on this device (the mode and what it
// waits to place), the thread being drawn and the thread selection, and the records that have
// just appeared.
import { defineStore } from 'pinia';
import { ref } from 'vue';

import type { RecordKind, ThreadStyle } from '@/board/model/schema';

export type BoardMode = 'idle' | 'creatingObject' | 'creatingConnection';
export interface PendingFolderLink {
  folderId: string;
  name: string;
  color: string;
}
export interface PendingContact {
  contactId: string;
  name: string;
  role: string;
  photoPath: string;
}
export interface PendingConnection {
  sourcePinId: string;
  sourceObjectId: string;
}
export type TempConnection = PendingConnection & { currentX: number; currentY: number };

export const kJustPlacedMs = 150;
export const kFirstMapPinColour = '#c5d4be';

export const useBoardUi = defineStore('boardUi', () => {
  const mode = ref<BoardMode>('idle');
  const pendingObjectType = ref<RecordKind>('text');
  const pendingFolderLink = ref<PendingFolderLink | null>(null);
  const pendingContact = ref<PendingContact | null>(null);
  const pendingTransitId = ref<string | null>(null);
  const pendingConnection = ref<PendingConnection | null>(null);
  const tempConnection = ref<TempConnection | null>(null);
  const selectedConnections = ref<string[]>([]);
  const lastThreadStyle = ref<ThreadStyle>('red');
  const pinDropTargetId = ref<string | null>(null);
  const pinDropColor = ref(kFirstMapPinColour);
  const justPlacedIds = ref<string[]>([]);

  function clearPending(): void {
    pendingFolderLink.value = null;
    pendingContact.value = null;
    pendingTransitId.value = null;
  }

  function startCreateObject(kind: RecordKind): void {
    mode.value = 'creatingObject';
    pendingObjectType.value = kind;
    clearPending();
    pendingConnection.value = null;
    tempConnection.value = null;
  }
  function startCreateFolderLink(link: PendingFolderLink): void {
    startCreateObject('folderLink');
    pendingFolderLink.value = { ...link };
  }
  function startCreateContactCard(card: PendingContact): void {
    startCreateObject('contactCard');
    pendingContact.value = { ...card };
  }
  function cancelCreateObject(): void {
    if (mode.value !== 'creatingObject') return;
    mode.value = 'idle';
    pendingObjectType.value = 'text';
    clearPending();
  }
  const setPendingTransit = (id: string) => void (pendingTransitId.value = id);
  const dropPendingTransit = () => void (pendingTransitId.value = null);

  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  function markJustPlaced(id: string): void {
    if (justPlacedIds.value.includes(id)) return;
    justPlacedIds.value = [...justPlacedIds.value, id];
    timers.set(
      id,
      setTimeout(() => {
        timers.delete(id);
        justPlacedIds.value = justPlacedIds.value.filter((j) => j !== id);
      }, kJustPlacedMs),
    );
  }
  const isJustPlaced = (id: string) => justPlacedIds.value.includes(id);

  // ---- threads
  function startCreateConnection(sourcePinId: string, sourceObjectId: string): void {
    mode.value = 'creatingConnection';
    pinDropTargetId.value = null;
    pendingConnection.value = { sourcePinId, sourceObjectId };
    tempConnection.value = null;
  }
  function cancelCreateConnection(): void {
    if (mode.value === 'creatingConnection') mode.value = 'idle';
    pendingConnection.value = null;
    tempConnection.value = null;
  }
  function updateTempConnection(x: number, y: number): void {
    if (mode.value !== 'creatingConnection' || !pendingConnection.value) return;
    tempConnection.value = { ...pendingConnection.value, currentX: x, currentY: y };
  }
  const clearTempConnection = () => void (tempConnection.value = null);
  function selectConnection(id: string, additive = false): void {
    if (!additive) {
      selectedConnections.value = [id];
      return;
    }
    const has = selectedConnections.value.includes(id);
    selectedConnections.value = has ? selectedConnections.value.filter((c) => c !== id) : [...selectedConnections.value, id];
  }
  function clearConnectionSelection(): void {
    if (selectedConnections.value.length > 0) selectedConnections.value = [];
  }
  const setLastThreadStyle = (style: ThreadStyle) => void (lastThreadStyle.value = style);

  // ---- pin maps
  const startPinDrop = (id: string) => void (pinDropTargetId.value = id);
  function stopPinDrop(id?: string): void {
    if (id === undefined || pinDropTargetId.value === id) pinDropTargetId.value = null;
  }
  const setPinDropColor = (colour: string) => void (pinDropColor.value = colour);

  function reset(): void {
    for (const t of timers.values()) clearTimeout(t);
    timers.clear();
    mode.value = 'idle';
    pendingObjectType.value = 'text';
    clearPending();
    pendingConnection.value = null;
    tempConnection.value = null;
    selectedConnections.value = [];
    pinDropTargetId.value = null;
    justPlacedIds.value = [];
  }

  return {
    mode,
    pendingObjectType,
    pendingFolderLink,
    pendingContact,
    pendingTransitId,
    pendingConnection,
    tempConnection,
    selectedConnections,
    lastThreadStyle,
    pinDropTargetId,
    pinDropColor,
    justPlacedIds,
    startCreateObject,
    startCreateFolderLink,
    startCreateContactCard,
    cancelCreateObject,
    setPendingTransit,
    dropPendingTransit,
    markJustPlaced,
    isJustPlaced,
    startCreateConnection,
    cancelCreateConnection,
    updateTempConnection,
    clearTempConnection,
    selectConnection,
    clearConnectionSelection,
    setLastThreadStyle,
    startPinDrop,
    stopPinDrop,
    setPinDropColor,
    reset,
  };
});
