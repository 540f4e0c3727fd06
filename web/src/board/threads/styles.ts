// The four thread looks: stroke, widths at rest, on hover and when selected, and the extras of
// each (chalk glows, dashed threads have gaps).
import type { ThreadStyle } from '@/board/model/schema';
import { THREAD_STYLES } from '@/board/model/schema';

export interface ThreadLook {
  stroke: string;
  hoverStroke: string;
  selectedStroke: string;
  width: number;
  hoverWidth: number;
  selectedWidth: number;
  dash: string | null;
  glow: string | null;
  vignette: string;
}

const red = '#7f1d1d';
export const threadLooks: Record<ThreadStyle, ThreadLook> = {
  red: { stroke: red, hoverStroke: '#991b1b', selectedStroke: '#b91c1c', width: 2.5, hoverWidth: 3.5, selectedWidth: 3, dash: null, glow: null, vignette: '#00000038' },
  twine: { stroke: '#a8895c', hoverStroke: '#a8895c', selectedStroke: '#a8895c', width: 3, hoverWidth: 4, selectedWidth: 3.5, dash: null, glow: null, vignette: '#00000038' },
  chalk: { stroke: '#ffffffb3', hoverStroke: '#ffffffb3', selectedStroke: '#ffffffb3', width: 2.5, hoverWidth: 3.5, selectedWidth: 3, dash: null, glow: '#ffffff4d', vignette: '#00000059' },
  dashed: { stroke: red, hoverStroke: red, selectedStroke: red, width: 2.5, hoverWidth: 3.5, selectedWidth: 3, dash: '7 5', glow: null, vignette: '#00000038' },
};

export const readStyle = (v: unknown): ThreadStyle => ((THREAD_STYLES as readonly unknown[]).includes(v) ? (v as ThreadStyle) : 'red');
export const kShadowStroke = '#00000040';
export const kHitWidth = 16;
export const kHitWidthCoarse = 44;
export const kSwatchPath = 'M 2 4 Q 13 11 24 4';
