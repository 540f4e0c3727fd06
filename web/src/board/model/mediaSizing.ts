// How media records keep the proportions of their pictures: the frame around a picture (by frame
// style), the pin map's border, the ratio a record knows once a device has seen its picture, and
// the height for a width (and the width for a height) that keeps that ratio. The record views and
// the resize gesture both size by these rules, so that a resize never distorts a picture.
import { roundHalfUp } from './cameraMath';

export interface FrameInsets {
  top: number;
  right: number;
  bottom: number;
  left: number;
  /** Whether the caption sits inside the frame's bottom strip (else below the record). */
  captionInside: boolean;
}

export const mediaFrameInsets: Readonly<Record<string, FrameInsets>> = {
  none: { top: 28, right: 8, bottom: 8, left: 8, captionInside: false },
  screen: { top: 28, right: 8, bottom: 8, left: 8, captionInside: false },
  evidence: { top: 30, right: 10, bottom: 10, left: 10, captionInside: false },
  polaroid: { top: 28, right: 8, bottom: 32, left: 8, captionInside: true },
};

/** A pin map's border, as a share of its width, on every side of its picture. */
export const kPinMapBorder = 0.018;
const kSmallestRatio = 0.01;

/** The kinds whose box follows their picture's proportions. */
export const keepsAspect = (type: string): boolean => type === 'image' || type === 'video' || type === 'pinMap';

interface Sized {
  type: string;
  width: number;
  height: number;
  frameStyle?: string;
  originalWidth?: number;
  originalHeight?: number;
}

/** The insets of a record's frame; a style the record kind does not know reads as its default. */
export function insetsOf(r: Pick<Sized, 'type' | 'frameStyle'>): FrameInsets {
  const fallback = r.type === 'video' ? 'screen' : 'polaroid';
  return mediaFrameInsets[r.frameStyle ?? fallback] ?? mediaFrameInsets[fallback]!;
}

/** The picture's ratio as recorded, or null before any device has seen the picture. */
export function knownRatio(r: Pick<Sized, 'originalWidth' | 'originalHeight'>): number | null {
  const w = r.originalWidth ?? 0;
  const h = r.originalHeight ?? 0;
  return w > 0 && h > 0 ? w / h : null;
}

/** The ratio of the space the picture has inside the record's box as it stands. */
export function innerRatio(r: Sized): number {
  let ratio: number;
  if (r.type === 'pinMap') {
    const b = kPinMapBorder * r.width;
    ratio = (r.width - 2 * b) / (r.height - 2 * b);
  } else {
    const i = insetsOf(r);
    ratio = (r.width - i.left - i.right) / (r.height - i.top - i.bottom);
  }
  return Number.isFinite(ratio) && ratio > kSmallestRatio ? ratio : kSmallestRatio;
}

export interface AspectLock {
  heightFor(width: number): number;
  widthFor(height: number): number;
}

/** The sizes that keep the ratio `ratio` for a record of this kind and frame. */
export function aspectLock(r: Pick<Sized, 'type' | 'frameStyle'>, ratio: number): AspectLock {
  if (r.type === 'pinMap') {
    const b = kPinMapBorder;
    return {
      heightFor: (w) => roundHalfUp((w - 2 * b * w) / ratio + 2 * b * w),
      widthFor: (h) => roundHalfUp(h / ((1 - 2 * b) / ratio + 2 * b)),
    };
  }
  const i = insetsOf(r);
  return {
    heightFor: (w) => roundHalfUp((w - i.left - i.right) / ratio + i.top + i.bottom),
    widthFor: (h) => roundHalfUp((h - i.top - i.bottom) * ratio + i.left + i.right),
  };
}

/** The lock a resize of this record takes at its press: its picture's ratio, else its box's. */
export function resizeLock(r: Sized): AspectLock | null {
  if (!keepsAspect(r.type)) return null;
  return aspectLock(r, knownRatio(r) ?? innerRatio(r));
}

/**
 * What a record writes when a device first sees its picture's natural size: the size, its ratio
 * and the height that keeps it at the current width. Nothing when the ratio is known already or
 * the picture has no size.
 */
export function naturalSizePatch(r: Sized, naturalWidth: number, naturalHeight: number): Record<string, number> | null {
  if (knownRatio(r) !== null || !(naturalWidth > 0) || !(naturalHeight > 0)) return null;
  const ratio = naturalWidth / naturalHeight;
  return {
    originalWidth: naturalWidth,
    originalHeight: naturalHeight,
    aspectRatio: ratio,
    height: aspectLock(r, ratio).heightFor(r.width),
  };
}
