// The board's gestures: every press on a record, a grip, a pin or the cork, and what it becomes
// as the pointer moves (a drag, a resize, a box selection, a pan, a tap that places or clears, a
// long press, a thread drawn in one stroke), and a second finger that cancels them all and
// pinches instead. It works on the stores and coordinate functions it is given, so a test can
// drive it without a page; the view hands its handlers to the records and the container.
import { shallowRef } from 'vue';

import { boxOf, isFlatKind, kindLabels, takesPins } from '@/board/model/registry';
import { boxSelection, dragPositions, kLongPressMs, kTapSlop, kThresholds, pointerKind, resizeSize, type PointerKind, type Start } from '@/board/model/gestureRules';
import { resizeLock, type AspectLock } from '@/board/model/mediaSizing';
import { pinPoint, recordCenter, type Point } from '@/board/model/pins';
import type { BoardRecord } from '@/board/model/schema';
import type { boardCamera } from '@/board/camera/boardCamera';
import { mayTie, type Placed } from '@/board/threads/geometry';
import { boardKindOf } from '@/records/kinds';
import type { useBoardEphemeral } from '@/stores/boardEphemeral';
import type { useBoardUi } from '@/stores/boardUi';
import type { CanvasStore } from '@/stores/canvas';
import type { useCrdtBoard } from '@/stores/crdtBoard';
import type { CrdtSessionStore } from '@/stores/crdtSession';
import { edgeScroller, type AnimationFrames } from './edgeScroll';
import type { PlaceRecord } from './placing';
import { isSyntheticDoubleClick, type RecordEvents } from './recordEvents';
import type { SpawnMenu } from './spawnMenu';

export interface GestureDeps {
  board: ReturnType<typeof useCrdtBoard>;
  canvas: CanvasStore;
  ui: ReturnType<typeof useBoardUi>;
  eph: ReturnType<typeof useBoardEphemeral>;
  // what the gestures publish in presence
  session: Pick<CrdtSessionStore, 'setLocalDrag' | 'setLocalResize' | 'setLocalPointer'>;
  camera: ReturnType<typeof boardCamera>;
  menu: Pick<SpawnMenu, 'open' | 'close' | 'dismiss' | 'isOpen'>;
  place: PlaceRecord;
  /** Puts the media transit that waits to be placed at a board point (its record comes once its file is stored). */
  placeTransit?(id: string, at: Point): void;
  /** A page point as a point of the board container. */
  containerPoint(clientX: number, clientY: number): Point;
  /** A page point as a board (world) point. */
  worldPoint(clientX: number, clientY: number): Point;
  /** The container's box on the page, or null before it is drawn. */
  containerRect(): { left: number; top: number; right: number; bottom: number } | null;
  /** The elements under a page point, topmost first. */
  elementsAt(clientX: number, clientY: number): Element[];
  /** A record as drawn now: its live move or resize included. */
  drawn(id: string): Placed | undefined;
  coarse: boolean;
  /** The edge scroller's animation frames (the page's when not given). */
  frames?: AnimationFrames | null;
}

/** The least a pointer event carries that the gestures read. */
export interface PointerLike {
  pointerId: number;
  pointerType?: string;
  clientX: number;
  clientY: number;
  button: number;
  shiftKey?: boolean;
  target?: EventTarget | null;
  getCoalescedEvents?(): PointerLike[];
}

interface DragGesture {
  kind: 'drag';
  pointerId: number;
  pointer: PointerKind;
  startClient: Point;
  startWorld: Point;
  pressedId: string;
  starts: Start[];
  live: boolean;
  positions: Record<string, Point>;
  selectionBefore: string[];
  longPress: ReturnType<typeof setTimeout> | null;
}
interface ResizeGesture {
  kind: 'resize';
  pointerId: number;
  pointer: PointerKind;
  startClient: Point;
  startWorld: Point;
  id: string;
  w0: number;
  h0: number;
  // the proportions a picture keeps, taken at the press
  lock: AspectLock | null;
  live: boolean;
  size: { width: number; height: number } | null;
}
interface MarqueeGesture {
  kind: 'marquee';
  pointerId: number;
  startWorld: Point;
  current: Point;
}
interface CorkGesture {
  kind: 'cork';
  pointerId: number;
  pointer: PointerKind;
  startClient: Point;
  startWorld: Point;
  moved: boolean;
  // what a short press does on release (touch): clear the selections or place a record
  tap: 'clear' | 'place' | null;
  longPress: ReturnType<typeof setTimeout> | null;
  menuFromLongPress: boolean;
  // a flat record pressed while unselected: selected by a press that did not move past its threshold
  flatId?: string;
  // a finger on the mat of the pin map that drops pins: a pan only once it moved past the tap slop
  mat?: boolean;
}
interface ThreadStroke {
  kind: 'threadStroke';
  pointerId: number;
  startClient: Point;
  moved: boolean;
}
export type Gesture = DragGesture | ResizeGesture | MarqueeGesture | CorkGesture | ThreadStroke;

export interface Marquee {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface Ghost extends Marquee {
  label: string;
}

const isLive = (g: Gesture | null) => !!g && ((g.kind === 'drag' && g.live) || (g.kind === 'resize' && g.live) || g.kind === 'marquee');

export function useBoardGestures(deps: GestureDeps) {
  const { board, canvas, ui, eph, session, camera, menu, containerPoint, worldPoint } = deps;

  const gesture = shallowRef<Gesture | null>(null);
  const marquee = shallowRef<Marquee | null>(null);
  const ghost = shallowRef<Ghost | null>(null);
  const pointers = new Map<number, Point>();
  let lastPointer: { clientX: number; clientY: number; kind: PointerKind } | null = null;

  const edges = edgeScroller({
    canvas,
    camera,
    coarse: deps.coarse,
    containerPoint,
    live: () => isLive(gesture.value),
    pointer: () => lastPointer,
    replay: (x, y) => feed(x, y),
    frames: deps.frames,
  });

  function clearTimer(g: Gesture | null): void {
    if (g && (g.kind === 'drag' || g.kind === 'cork') && g.longPress !== null) {
      clearTimeout(g.longPress);
      g.longPress = null;
    }
  }

  // Ends the gesture in progress without writing anything.
  function cancel(): boolean {
    const g = gesture.value;
    if (!g) return false;
    clearTimer(g);
    gesture.value = null;
    if (g.kind === 'drag') {
      eph.clearLocalPositions();
      session.setLocalDrag(null);
      if (g.live) canvas.holdGesture('drag', false);
    } else if (g.kind === 'resize') {
      eph.clearLocalSizes();
      session.setLocalResize(null);
      if (g.live) canvas.holdGesture('resize', false);
    } else if (g.kind === 'marquee') {
      marquee.value = null;
      canvas.holdGesture('marquee', false);
    } else if (g.kind === 'cork') {
      camera.endPan(false);
      ghost.value = null;
    }
    edges.stop();
    return true;
  }

  // A pointer position into the gesture in progress (also replayed after the camera moved).
  function feed(clientX: number, clientY: number): void {
    const g = gesture.value;
    if (!g) return;
    if (isLive(g)) edges.start();
    const world = worldPoint(clientX, clientY);
    if (g.kind === 'drag') {
      if (!g.live) {
        if (Math.hypot(clientX - g.startClient.x, clientY - g.startClient.y) <= kThresholds.drag[g.pointer]) return;
        clearTimer(g);
        g.live = true;
        canvas.holdGesture('drag', true);
        board.bringObjectToFront(g.pressedId);
        edges.start();
      }
      g.positions = dragPositions(g.starts, g.pressedId, world.x - g.startWorld.x, world.y - g.startWorld.y, canvas.snapToGrid);
      eph.setLocalPositions(g.positions);
      session.setLocalDrag({ objects: g.positions });
    } else if (g.kind === 'resize') {
      if (!g.live) {
        if (Math.hypot(clientX - g.startClient.x, clientY - g.startClient.y) <= kThresholds.resize[g.pointer]) return;
        g.live = true;
        canvas.holdGesture('resize', true);
        edges.start();
      }
      g.size = resizeSize(g.w0, g.h0, world.x - g.startWorld.x, world.y - g.startWorld.y, canvas.snapToGrid, g.lock);
      eph.setLocalSizes({ [g.id]: g.size });
      session.setLocalResize({ objects: { [g.id]: g.size } });
    } else if (g.kind === 'marquee') {
      g.current = world;
      marquee.value = {
        x: Math.min(g.startWorld.x, world.x),
        y: Math.min(g.startWorld.y, world.y),
        width: Math.abs(world.x - g.startWorld.x),
        height: Math.abs(world.y - g.startWorld.y),
      };
    } else if (g.kind === 'cork') {
      const slop = g.flatId ? kThresholds.flat[g.pointer] : kTapSlop;
      if (!g.moved && Math.hypot(clientX - g.startClient.x, clientY - g.startClient.y) > slop) {
        g.moved = true;
        clearTimer(g);
        ghost.value = null;
        if (g.menuFromLongPress) {
          // a long press opened the menu; moving on closes it and selects with a box instead
          menu.dismiss();
          camera.endPan(false);
          startMarquee(g.pointerId, g.startWorld);
          feed(clientX, clientY);
          return;
        }
      }
      if (!g.mat || g.moved) camera.updatePan(clientX, clientY);
    } else if (g.kind === 'threadStroke') {
      if (Math.hypot(clientX - g.startClient.x, clientY - g.startClient.y) > kTapSlop) g.moved = true;
    }
  }

  // The pointer of the gesture lifts: what it did is written (once, in one step).
  function release(e: PointerLike): void {
    const g = gesture.value;
    if (!g || g.pointerId !== e.pointerId) return;
    clearTimer(g);
    gesture.value = null;
    edges.stop();
    if (g.kind === 'drag') {
      if (g.live) {
        const changes = Object.entries(g.positions).map(([id, p]) => [id, { x: p.x, y: p.y }] as const);
        if (changes.length > 0) board.updateObjects(changes);
        canvas.holdGesture('drag', false);
      }
      eph.clearLocalPositions();
      session.setLocalDrag(null);
    } else if (g.kind === 'resize') {
      if (g.live && g.size) board.updateObject(g.id, g.size);
      if (g.live) canvas.holdGesture('resize', false);
      eph.clearLocalSizes();
      session.setLocalResize(null);
    } else if (g.kind === 'marquee') {
      canvas.selectMany(boxSelection(board.objects, g.startWorld, g.current));
      marquee.value = null;
      canvas.holdGesture('marquee', false);
    } else if (g.kind === 'cork') {
      camera.endPan(g.pointer === 'touch');
      ghost.value = null;
      if (!g.moved && g.tap === 'clear' && !g.menuFromLongPress) clearSelections();
      if (!g.moved && g.tap === 'place') placeAt(worldPoint(e.clientX, e.clientY));
      if (!g.moved && g.flatId && board.objectsById.has(g.flatId)) {
        canvas.selectObject(g.flatId);
        ui.clearConnectionSelection();
        board.bringObjectToFront(g.flatId);
      }
    } else if (g.kind === 'threadStroke') {
      if (g.moved) tieAtPoint(e.clientX, e.clientY);
    }
  }

  function clearSelections(): void {
    canvas.clearSelection();
    ui.clearConnectionSelection();
    ui.stopPinDrop();
  }

  function startMarquee(pointerId: number, at: Point): void {
    gesture.value = { kind: 'marquee', pointerId, startWorld: at, current: at };
    marquee.value = { x: at.x, y: at.y, width: 0, height: 0 };
    canvas.holdGesture('marquee', true);
    edges.start();
  }

  // ---- placing

  function showGhost(world: Point): void {
    const p = canvas.snapPosition(world.x, world.y);
    const box = boxOf(ui.pendingObjectType);
    const v = canvas.viewport;
    ghost.value = { x: p.x * v.zoom - v.x, y: p.y * v.zoom - v.y, width: box.width * v.zoom, height: box.height * v.zoom, label: kindLabels[ui.pendingObjectType] };
  }

  function placeAt(world: Point): void {
    const q = canvas.snapPosition(world.x, world.y);
    const transit = ui.pendingTransitId;
    if (transit) deps.placeTransit?.(transit, q);
    else deps.place({ type: ui.pendingObjectType, x: q.x, y: q.y }, null);
    ui.cancelCreateObject();
    ghost.value = null;
  }

  /** Leaves placing mode without placing anything. */
  function stopPlacing(): void {
    ui.cancelCreateObject();
    ghost.value = null;
  }

  // ---- presses from records

  function dragStart(id: string, e: PointerLike): void {
    if (pointers.size > 1 || ui.mode === 'creatingObject' || gesture.value) return;
    menu.dismiss();
    if (e.shiftKey) {
      canvas.selectObject(id, true);
      return;
    }
    const record = board.objectsById.get(id);
    if (!record) return;
    if (ui.pinDropTargetId && ui.pinDropTargetId !== id) ui.stopPinDrop();
    const selected = canvas.selectedObjects.includes(id);
    if (isFlatKind(record.type) && !selected) {
      // an unselected flat record is not dragged: the press pans, and a short one selects it
      camera.startPan(e.clientX, e.clientY);
      gesture.value = {
        kind: 'cork',
        pointerId: e.pointerId,
        pointer: pointerKind(e),
        startClient: { x: e.clientX, y: e.clientY },
        startWorld: worldPoint(e.clientX, e.clientY),
        moved: false,
        tap: null,
        longPress: null,
        menuFromLongPress: false,
        flatId: id,
      };
      return;
    }
    const selectionBefore = [...canvas.selectedObjects];
    if (!selected) canvas.selectObject(id);
    const set = (canvas.selectedObjects.includes(id) ? canvas.selectedObjects : [id])
      .map((s) => board.objectsById.get(s))
      .filter((r): r is BoardRecord => !!r && boardKindOf(r.type).draggable);
    if (set.length === 0) return;
    const pointer = pointerKind(e);
    const g: DragGesture = {
      kind: 'drag',
      pointerId: e.pointerId,
      pointer,
      startClient: { x: e.clientX, y: e.clientY },
      startWorld: worldPoint(e.clientX, e.clientY),
      pressedId: id,
      starts: set.map((r) => ({ id: r.id, x: r.x, y: r.y })),
      live: false,
      positions: {},
      selectionBefore,
      longPress: null,
    };
    if (pointer === 'touch') {
      g.longPress = setTimeout(() => {
        if (gesture.value !== g || g.live) return;
        g.longPress = null;
        gesture.value = null;
        // a long press toggles the record in the selection as it was before the press
        canvas.selectedObjects = selectionBefore;
        canvas.selectObject(id, true);
        ui.clearConnectionSelection();
      }, kLongPressMs);
    }
    gesture.value = g;
  }

  function resizeStart(id: string, e: PointerLike): void {
    if (pointers.size > 1 || ui.mode === 'creatingObject' || gesture.value) return;
    const record = board.objectsById.get(id);
    if (!record) return;
    if (!canvas.selectedObjects.includes(id)) canvas.selectObject(id);
    gesture.value = {
      kind: 'resize',
      pointerId: e.pointerId,
      pointer: pointerKind(e),
      startClient: { x: e.clientX, y: e.clientY },
      startWorld: worldPoint(e.clientX, e.clientY),
      id,
      w0: record.width,
      h0: record.height,
      lock: resizeLock(record),
      live: false,
      size: null,
    };
  }

  function pinClick(recordId: string, pinId: string, e?: PointerLike): void {
    menu.dismiss();
    if (ui.mode !== 'creatingConnection') {
      const record = deps.drawn(recordId);
      if (!record) return;
      ui.startCreateConnection(pinId, recordId);
      const at = pinPoint(record, pinId) ?? recordCenter(record);
      const lower = lastPointer && lastPointer.kind !== 'mouse' ? 48 / canvas.viewport.zoom : 0;
      ui.updateTempConnection(at.x, at.y + lower);
      if (e && pointerKind(e) === 'touch') {
        gesture.value = { kind: 'threadStroke', pointerId: e.pointerId, startClient: { x: e.clientX, y: e.clientY }, moved: false };
      }
      return;
    }
    ui.clearTempConnection();
    tie(recordId, pinId);
  }

  function tie(recordId: string, pinId: string): void {
    const pending = ui.pendingConnection;
    const target = board.objectsById.get(recordId);
    // a pin map takes a thread only at one of its own pins
    const mapPinMissing = !!target && takesPins(target.type) && !target.pins?.[pinId];
    const ok =
      !!target &&
      !mapPinMissing &&
      mayTie({
        source: pending ? { objectId: pending.sourceObjectId, pinId: pending.sourcePinId } : null,
        targetObjectId: recordId,
        targetPinId: pinId,
        targetIsPinMap: takesPins(target.type),
        existing: board.connections,
      }) &&
      board.objectsById.has(pending!.sourceObjectId);
    if (ok && pending) {
      board.createConnection({
        sourceObjectId: pending.sourceObjectId,
        sourcePinId: pending.sourcePinId,
        targetObjectId: recordId,
        targetPinId: pinId,
        style: ui.lastThreadStyle,
      });
    }
    ui.cancelCreateConnection();
  }

  // The end of a one-stroke thread on touch: the record under the lifting point, if any.
  function tieAtPoint(clientX: number, clientY: number): void {
    if (ui.mode !== 'creatingConnection' || !ui.pendingConnection) return;
    const rect = deps.containerRect();
    if (!rect || clientX < rect.left || clientX > rect.right || clientY < rect.top || clientY > rect.bottom) {
      ui.cancelCreateConnection();
      return;
    }
    for (const el of deps.elementsAt(clientX, clientY)) {
      const shell = el.closest<HTMLElement>('[data-record-id]');
      if (!shell) continue;
      const id = shell.dataset.recordId!;
      const pin = el.closest<HTMLElement>('[data-pin]')?.dataset.pin;
      if (pin) return tie(id, pin);
      const record = deps.drawn(id);
      const source = deps.drawn(ui.pendingConnection.sourceObjectId);
      // released over a pin map outside its pins: no thread
      if (!record || !source || takesPins(record.type)) return ui.cancelCreateConnection();
      const from = pinPoint(source, ui.pendingConnection.sourcePinId) ?? recordCenter(source);
      const left = pinPoint(record, `${id}-pin-top-left`)!;
      const right = pinPoint(record, `${id}-pin-top-right`)!;
      const side = Math.hypot(left.x - from.x, left.y - from.y) <= Math.hypot(right.x - from.x, right.y - from.y) ? 'left' : 'right';
      return tie(id, `${id}-pin-top-${side}`);
    }
    const world = worldPoint(clientX, clientY);
    ui.updateTempConnection(world.x, world.y);
    menu.open(containerPoint(clientX, clientY), world, true);
  }

  const recordEvents: RecordEvents = { dragStart, resizeStart, pinClick };

  // ---- presses on the cork

  function isOnSomething(target: EventTarget | null | undefined): boolean {
    return target instanceof Element && !!target.closest('[data-record-id], [data-pin], [data-grip], [data-thread], [data-overlay]');
  }

  function twoFingers(): { mid: Point; distance: number } {
    const [a, b] = [...pointers.values()] as [Point, Point];
    return { mid: containerPoint((a.x + b.x) / 2, (a.y + b.y) / 2), distance: Math.hypot(a.x - b.x, a.y - b.y) };
  }

  // Sees every press first, the records' own included.
  function onPointerDownCapture(e: PointerLike): void {
    pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    lastPointer = { clientX: e.clientX, clientY: e.clientY, kind: pointerKind(e) };
    if (pointers.size === 2) {
      // a second finger: every running gesture stops without writing, and a pinch begins
      cancel();
      camera.endPan(false);
      const { mid, distance } = twoFingers();
      camera.startPinch(mid, distance);
    }
  }

  // A finger on the mat of the pin map that drops pins: a tap is the map's (a pin), a longer move
  // pans the board from the press point.
  function onDropMat(target: EventTarget | null | undefined): boolean {
    if (!(target instanceof Element) || !ui.pinDropTargetId) return false;
    const mat = target.closest<HTMLElement>('[data-pin-mat]');
    return !!mat && mat.dataset.pinMat === ui.pinDropTargetId && !target.closest('[data-map-pin]');
  }

  // A press that no record, pin, grip, thread or overlay took.
  function onPointerDown(e: PointerLike): void {
    if (pointers.size > 1 || e.button !== 0 || gesture.value) return;
    const pointer = pointerKind(e);
    const world = worldPoint(e.clientX, e.clientY);
    if (pointer === 'touch' && ui.mode === 'idle' && !menu.isOpen() && onDropMat(e.target)) {
      camera.startPan(e.clientX, e.clientY);
      gesture.value = {
        kind: 'cork',
        pointerId: e.pointerId,
        pointer,
        startClient: { x: e.clientX, y: e.clientY },
        startWorld: world,
        moved: false,
        tap: null,
        longPress: null,
        menuFromLongPress: false,
        mat: true,
      };
      return;
    }
    if (isOnSomething(e.target)) return;
    if (menu.isOpen()) {
      menu.close();
      return;
    }
    const cork = (tap: CorkGesture['tap']): CorkGesture => ({
      kind: 'cork',
      pointerId: e.pointerId,
      pointer,
      startClient: { x: e.clientX, y: e.clientY },
      startWorld: world,
      moved: false,
      tap,
      longPress: null,
      menuFromLongPress: false,
    });
    if (ui.mode === 'creatingObject') {
      if (pointer === 'mouse') {
        placeAt(world);
        return;
      }
      camera.startPan(e.clientX, e.clientY);
      gesture.value = cork('place');
      showGhost(world);
      return;
    }
    if (ui.mode === 'creatingConnection') {
      ui.updateTempConnection(world.x, world.y);
      menu.open(containerPoint(e.clientX, e.clientY), world, true);
      return;
    }
    if (e.shiftKey) {
      startMarquee(e.pointerId, world);
      return;
    }
    if (pointer === 'touch') {
      camera.startPan(e.clientX, e.clientY);
      const g = cork('clear');
      g.longPress = setTimeout(() => {
        if (gesture.value !== g || g.moved) return;
        g.longPress = null;
        g.menuFromLongPress = true;
        menu.open(containerPoint(g.startClient.x, g.startClient.y), g.startWorld, false);
      }, kLongPressMs);
      gesture.value = g;
      return;
    }
    clearSelections();
    camera.startPan(e.clientX, e.clientY);
    gesture.value = cork(null);
  }

  function onPointerMove(e: PointerLike): void {
    const coalesced = typeof e.getCoalescedEvents === 'function' ? e.getCoalescedEvents() : [];
    const last = coalesced.length > 0 ? coalesced[coalesced.length - 1]! : e;
    if (pointers.has(e.pointerId)) pointers.set(e.pointerId, { x: last.clientX, y: last.clientY });
    lastPointer = { clientX: last.clientX, clientY: last.clientY, kind: pointerKind(e) };
    if (camera.isPinching && pointers.size >= 2) {
      const { mid, distance } = twoFingers();
      camera.movePinch(mid, distance);
      return;
    }
    const g = gesture.value;
    if (g && g.pointerId === e.pointerId) feed(last.clientX, last.clientY);
    const world = worldPoint(last.clientX, last.clientY);
    if (ui.mode === 'creatingConnection' && !menu.isOpen()) ui.updateTempConnection(world.x, world.y);
    if (ui.mode === 'creatingObject' && (!g || g.kind !== 'cork' || !g.moved)) showGhost(world);
  }

  function onPointerUp(e: PointerLike): void {
    pointers.delete(e.pointerId);
    if (camera.isPinching) {
      camera.endPinch();
      return;
    }
    release(e);
    if (pointerKind(e) === 'touch') session.setLocalPointer(null);
  }

  function onPointerCancel(e: PointerLike): void {
    pointers.delete(e.pointerId);
    if (camera.isPinching) camera.endPinch();
    const g = gesture.value;
    if (g && g.pointerId === e.pointerId) cancel();
    session.setLocalPointer(null);
  }

  // A right click on empty cork while idle opens the spawn menu; the browser's own never shows.
  function onContextMenu(e: MouseEvent): void {
    e.preventDefault();
    if (isOnSomething(e.target) || ui.mode !== 'idle' || menu.isOpen()) return;
    menu.open(containerPoint(e.clientX, e.clientY), worldPoint(e.clientX, e.clientY), false);
  }

  // Only double clicks made from taps reach records on touch screens.
  function onDoubleClickCapture(e: MouseEvent): void {
    if (lastPointer && lastPointer.kind !== 'mouse' && !isSyntheticDoubleClick(e)) {
      e.stopPropagation();
      e.preventDefault();
    }
  }

  /** Everything in progress stops without writing, and the pressed pointers are forgotten. */
  function dispose(): void {
    cancel();
    pointers.clear();
  }

  return {
    gesture,
    marquee,
    ghost,
    recordEvents,
    cancel,
    stopPlacing,
    stopEdgeScroll: edges.stop,
    dispose,
    onPointerDownCapture,
    onPointerDown,
    onPointerMove,
    onPointerUp,
    onPointerCancel,
    onContextMenu,
    onDoubleClickCapture,
  };
}

export type BoardGestures = ReturnType<typeof useBoardGestures>;
