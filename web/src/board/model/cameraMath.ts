// The camera's arithmetic, free of any store or page: the reachable area and the zoom limits it
// sets, keeping a view inside it, the wheel and pinch factors, fitting bounds into the view, the
// overlay insets, the edge ticks and edge scrolling, coasting, and the smooth zoom-and-pan path
// of long camera moves. World coordinates are board pixels at zoom 1; a viewport's x and y are
// the offset in screen pixels, so screen = world × zoom − offset.

export interface Viewport {
  x: number;
  y: number;
  zoom: number;
}
export interface Bounds {
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Insets {
  top: number;
  right: number;
  bottom: number;
  left: number;
}
export interface Overscroll {
  top: number;
  right: number;
  bottom: number;
  left: number;
}
export interface Constraint {
  bounds: Bounds;
  padding: { x: number; y: number };
  origin: { x: number; y: number };
  overscroll: Overscroll;
  // Screen pixels at the top of the container that the overlay rows (toolbar, chips) cover: the
  // area's top edge may come down to their foot, so that records at the top of the board are
  // never hidden under the toolbar. 0 when nothing covers the top.
  band: number;
}

export const kMaxZoom = 5;
export const kMinZoom = 0.1;
export const kOverscroll: Overscroll = { top: 0, right: 120, bottom: 120, left: 120 };
export const kNoOverscroll: Overscroll = { top: 0, right: 0, bottom: 0, left: 0 };
export const kGrid = 20;
export const kGrowth = 1000;

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
export const clamp01 = (v: number) => clamp(v, 0, 1);
// Halves upward, as the board rounds everywhere.
export const roundHalfUp = (v: number) => Math.floor(v + 0.5);

// ---- records and areas

export interface Boxed {
  x: number;
  y: number;
  width: number;
  height: number;
  scaleX?: number;
  scaleY?: number;
}

// The smallest bounds holding every record's unrotated box; null for none.
export function boundsOf(records: Iterable<Boxed>): Bounds | null {
  let b: Bounds | null = null;
  for (const r of records) {
    const maxX = r.x + r.width * (r.scaleX || 1);
    const maxY = r.y + r.height * (r.scaleY || 1);
    if (!b) b = { minX: r.x, minY: r.y, maxX, maxY };
    else {
      b.minX = Math.min(b.minX, r.x);
      b.minY = Math.min(b.minY, r.y);
      b.maxX = Math.max(b.maxX, maxX);
      b.maxY = Math.max(b.maxY, maxY);
    }
  }
  return b;
}

export function unionBounds(a: Bounds | null, b: Bounds | null): Bounds | null {
  if (!a) return b ? { ...b } : null;
  if (!b) return { ...a };
  return { minX: Math.min(a.minX, b.minX), minY: Math.min(a.minY, b.minY), maxX: Math.max(a.maxX, b.maxX), maxY: Math.max(a.maxY, b.maxY) };
}

// The reachable area the records give: their bounds with room around them, never above y 0.
export function contentArea(b: Bounds, c: Size): Bounds {
  const mx = Math.max(0.5 * c.width, 400);
  const my = Math.max(0.5 * c.height, 400);
  return { minX: b.minX - mx, maxX: b.maxX + mx, minY: 0, maxY: b.maxY + my };
}

// The area every board has, records or not; none for a container without a size.
export function baseArea(c: Size): Bounds | null {
  if (!(c.width > 0 && c.height > 0)) return null;
  return { minX: -0.75 * c.width, maxX: 1.5 * c.width, minY: 0, maxY: 1.5 * c.height };
}

export function cameraConstraint(c: Size, content: Bounds | null, band = 0): Constraint | null {
  const bounds = unionBounds(baseArea(c), content);
  if (!bounds) return null;
  bounds.minY = Math.max(0, bounds.minY);
  return { bounds, padding: { x: 0, y: 0 }, origin: { x: 0.5, y: 0 }, overscroll: kOverscroll, band: Math.max(0, band) };
}

// The lowest zoom: the one at which the whole area fits the container.
export function minZoomFor(constraint: Constraint | null, c: Size): number {
  if (!constraint || !(c.width > 0 && c.height > 0)) return kMinZoom;
  const w = constraint.bounds.maxX - constraint.bounds.minX;
  const h = constraint.bounds.maxY - constraint.bounds.minY;
  if (!(w > 0 && h > 0)) return kMinZoom;
  return clamp(Math.min(c.width / w, c.height / h), kMinZoom, kMaxZoom);
}

export const clampZoom = (zoom: number, min: number) => clamp(zoom, min, kMaxZoom);

// Keeps a view's offset inside the area at its zoom; a narrower area than the view is placed by
// the origin (centred sideways, stuck to the top).
export function keepInArea(v: Viewport, constraint: Constraint | null, c: Size, overscroll: Overscroll = kNoOverscroll): Viewport {
  if (!constraint) return { ...v, y: Math.max(0, v.y) };
  const { bounds, padding, origin, band } = constraint;
  const axis = (value: number, min: number, max: number, pad: number, side: number, o: number, before: number, after: number, cover = 0) => {
    const lo = min * v.zoom - pad - cover;
    const hi = max * v.zoom + pad - side;
    if (lo <= hi) return clamp(value, lo - before, hi + after);
    const centre = lo + (hi - lo) * o;
    return clamp(value, centre - before, centre + after);
  };
  return {
    zoom: v.zoom,
    x: axis(v.x, bounds.minX, bounds.maxX, padding.x, c.width, origin.x, overscroll.left, overscroll.right),
    y: axis(v.y, bounds.minY, bounds.maxY, padding.y, c.height, origin.y, overscroll.top, overscroll.bottom, band),
  };
}

// ---- wheel and pinch

export interface WheelLike {
  deltaX: number;
  deltaY: number;
  deltaMode: number;
  shiftKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

const kLine = 16;
const kPage = 400;

// Deltas in pixels; Shift turns a vertical wheel sideways.
export function normalizeWheel(e: WheelLike): { dx: number; dy: number } {
  const unit = e.deltaMode === 1 ? kLine : e.deltaMode === 2 ? kPage : 1;
  let dx = e.deltaX * unit;
  let dy = e.deltaY * unit;
  if (e.shiftKey && dx === 0) {
    dx = dy;
    dy = 0;
  }
  return { dx, dy };
}

// A trackpad pinch comes as a wheel with Ctrl (set by the browser), in pixels, in small steps.
export function isTrackpadPinch(e: WheelLike): boolean {
  return e.ctrlKey === true && e.metaKey !== true && e.deltaMode === 0 && Math.abs(e.deltaY) < 50;
}

export function wheelZoomFactor(dy: number, zoom: number, pinch: boolean): number {
  if (pinch) return Math.exp(-clamp(dy, -10, 10) * 0.01);
  return Math.exp(-clamp(dy, -100, 100) * 0.0012 * (1 + Math.log10(Math.max(1, zoom))));
}

// The view at a new zoom that keeps the world point under the container point p where it is.
export function zoomAbout(v: Viewport, p: { x: number; y: number }, zoom: number): Viewport {
  const wx = (p.x + v.x) / v.zoom;
  const wy = (p.y + v.y) / v.zoom;
  return { zoom, x: wx * zoom - p.x, y: wy * zoom - p.y };
}

// ---- fitting

export type FitMode = 'none' | 'scale-down' | 'contain';

export function fitBounds(
  b: Bounds,
  c: Size,
  insets: Insets,
  mode: FitMode,
  currentZoom: number | null,
  maxZoom?: number,
): Viewport | null {
  const freeW = c.width - insets.left - insets.right;
  const freeH = c.height - insets.top - insets.bottom;
  const bw = b.maxX - b.minX;
  const bh = b.maxY - b.minY;
  if (!(freeW > 0 && freeH > 0 && bw > 0 && bh > 0)) return null;
  const fit = Math.min(freeW / bw, freeH / bh);
  let zoom: number;
  if (mode === 'none') zoom = currentZoom ?? 1;
  else if (mode === 'scale-down') zoom = Math.min(fit, maxZoom ?? 1);
  else zoom = Math.min(fit, maxZoom ?? kMaxZoom);
  zoom = clamp(zoom, kMinZoom, kMaxZoom);
  const cx = (b.minX + b.maxX) / 2;
  const cy = (b.minY + b.maxY) / 2;
  const sx = insets.left + freeW / 2;
  const sy = insets.top + freeH / 2;
  return { zoom, x: cx * zoom - sx, y: cy * zoom - sy };
}

// Room for the overlays: the margin on every side, below the overlay rows at the top; each pair
// of opposite insets takes at most a third of its side.
export function overlayInsets(margin: number, overlayBottom: number, c: Size): Insets {
  const insets = { top: margin + Math.max(0, overlayBottom), right: margin, bottom: margin, left: margin };
  const shrink = (a: 'left' | 'top', b: 'right' | 'bottom', side: number) => {
    const sum = insets[a] + insets[b];
    const cap = side / 3;
    if (sum > cap && sum > 0) {
      insets[a] = (insets[a] * cap) / sum;
      insets[b] = (insets[b] * cap) / sum;
    }
  };
  shrink('left', 'right', c.width);
  shrink('top', 'bottom', c.height);
  return insets;
}

// ---- edge ticks and edge scrolling

// Where the tick of one axis goes: from the records' screen extent s0..s1 in a side of length L;
// null when there is nothing out of view on that axis.
export function edgeTick(s0: number, s1: number, L: number): { start: number; length: number } | null {
  const r = s1 - s0;
  if (r <= 0) return null;
  const i = clamp01(-s0 / r);
  const a = clamp01((L - s0) / r);
  if (i <= 0 && a >= 1) return null;
  const length = Math.max(24, (a - i) * L);
  return { start: Math.max(0, Math.min(i * L, L - length)), length };
}

export const kEdgeZone = 56;
export const kEdgeZoneCoarse = 72;
export const kEdgeDwellMs = 160;
export const kEdgeRampMs = 200;
export const kEdgeSpeed = 900;
export const kEdgeFrameMaxMs = 50;

// −1..0 near the start of a side, 0..1 near its end, 0 between and on sides too short for two zones.
export function edgeFactor(p: number, L: number, zone: number): number {
  if (L <= 2 * zone) return 0;
  if (p < zone) return -clamp01((zone - p) / zone);
  if (p > L - zone) return clamp01((p - (L - zone)) / zone);
  return 0;
}

// Pixels per second once the pointer has dwelt `dwell` ms in a zone.
export function edgeSpeed(dwell: number): number {
  if (dwell < kEdgeDwellMs) return 0;
  const c = clamp01((dwell - kEdgeDwellMs) / kEdgeRampMs);
  return kEdgeSpeed * c * c * c;
}

// ---- panning and coasting

export const kCoastHalfLifeMs = 16;
export const kCoastMaxAgeMs = 100;
export const kCoastMinSpeed = 0.1;
export const kCoastMaxSpeed = 3;
export const kCoastStopSpeed = 0.01;
export const kCoastMaxMs = 1500;

// The pan velocity after a sample s (px/ms) taken dt ms after the previous one.
export function sampleVelocity(v: number | null, s: number, dt: number): number {
  if (v === null) return s;
  return v + (s - v) * (1 - Math.pow(0.5, dt / kCoastHalfLifeMs));
}

// One frame of coasting: how far the view moves and the speed left.
export function coastStep(v: number, dt: number, outside: boolean): { step: number; v: number } {
  const f = outside ? 0.5 : 0.92;
  const r = Math.pow(f, dt / 16);
  return { step: ((v * 16) / Math.log(1 / f)) * (1 - r), v: v * r };
}

// ---- easing and long moves

export const easeOutCubic = (t: number) => 1 - Math.pow(1 - t, 3);
export const easeInOutCubic = (t: number) => (t < 0.5 ? 4 * t * t * t : 1 - Math.pow(2 - 2 * t, 3) / 2);

export const kLongMoveRatio = 1.4;
export const kSmoothMinMs = 220;
export const kSmoothMaxMs = 650;

export function isLongMove(a: Viewport, b: Viewport, c: Size): boolean {
  const ratio = Math.max(a.zoom, b.zoom) / Math.min(a.zoom, b.zoom);
  return ratio > kLongMoveRatio || Math.hypot(b.x - a.x, b.y - a.y) > Math.max(c.width, c.height);
}

export interface SmoothPath {
  // Milliseconds the move takes.
  duration: number;
  at(t: number): Viewport;
}

// The smooth zoom-and-pan path between two views (optimal in the sense of van Wijk and Nuij,
// ρ = √2): views as their world centre and world width. Null when it is not finite.
export function smoothPath(from: Viewport, to: Viewport, c: Size): SmoothPath | null {
  const rho = Math.SQRT2;
  const r2 = rho * rho;
  const centre = (v: Viewport) => ({ x: (v.x + c.width / 2) / v.zoom, y: (v.y + c.height / 2) / v.zoom });
  const c0 = centre(from);
  const c1 = centre(to);
  const w0 = c.width / from.zoom;
  const w1 = c.width / to.zoom;
  const u1 = Math.hypot(c1.x - c0.x, c1.y - c0.y);
  const view = (cx: number, cy: number, w: number): Viewport => {
    const zoom = c.width / w;
    return { zoom, x: cx * zoom - c.width / 2, y: cy * zoom - c.height / 2 };
  };
  let S: number;
  let at: (s: number) => Viewport;
  if (u1 < 1e-6) {
    S = Math.abs(Math.log(w1 / w0)) / rho;
    const k = w1 < w0 ? -1 : 1;
    at = (s) => view(c0.x, c0.y, w0 * Math.exp(k * rho * s));
  } else {
    const b = (w: number, sign: number) => (w1 * w1 - w0 * w0 + sign * r2 * r2 * u1 * u1) / (2 * w * r2 * u1);
    const r = (bi: number) => Math.log(-bi + Math.sqrt(bi * bi + 1));
    const r0 = r(b(w0, 1));
    const r1 = r(b(w1, -1));
    S = (r1 - r0) / rho;
    at = (s) => {
      const u = (w0 / r2) * Math.cosh(r0) * Math.tanh(rho * s + r0) - (w0 / r2) * Math.sinh(r0);
      const w = (w0 * Math.cosh(r0)) / Math.cosh(rho * s + r0);
      const f = u / u1;
      return view(c0.x + (c1.x - c0.x) * f, c0.y + (c1.y - c0.y) * f, w);
    };
  }
  if (!Number.isFinite(S) || S < 0) return null;
  const duration = clamp(S * 1000, kSmoothMinMs, kSmoothMaxMs);
  return { duration, at: (t) => (t >= 1 ? { ...to } : at(clamp01(t) * S)) };
}

// ---- snapping

export function snapPosition(x: number, y: number, snap: boolean): { x: number; y: number } {
  const raised = Math.max(0, y);
  if (!snap) return { x, y: raised };
  return { x: roundHalfUp(x / kGrid) * kGrid, y: Math.max(0, roundHalfUp(raised / kGrid) * kGrid) };
}
