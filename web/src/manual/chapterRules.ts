// The rules a chapter page follows for the clicks and keys it takes over.

import type { ManualPage } from './types';

/** The route's slug: its first value when there are several, the empty text when absent. */
export function chapterSlug(param: string | string[] | undefined): string {
  if (Array.isArray(param)) return param[0] ?? '';
  return param ?? '';
}

/** A chapter with six sections or more shows a list of them. */
export function showsSectionList(page: Pick<ManualPage, 'sections'>): boolean {
  return page.sections.length >= 6;
}

/** Whether keys typed at this element are the element's own (a field, a list, edited text). */
export function isEditableTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).closest !== 'function') return false;
  const element = target as HTMLElement;
  if (element.isContentEditable) return true;
  return element.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]') !== null;
}

export type LinkAction =
  | { kind: 'none' }
  /** a "/manual" address: the client goes there itself */
  | { kind: 'navigate'; href: string }
  /** a "#" address on this chapter */
  | { kind: 'fragment'; href: string }
  /** an outside address in the desktop window, which opens it in the system's browser */
  | { kind: 'outside'; href: string };

/**
 * What a click does: clicks already handled, other buttons, clicks with Command or Control held,
 * and links with a download attribute keep the browser's own behaviour.
 */
export function manualLinkAction(event: MouseEvent, desktop: boolean): LinkAction {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey) return { kind: 'none' };
  const target = event.target as Element | null;
  const link = target && typeof target.closest === 'function' ? target.closest('a') : null;
  if (!link || link.hasAttribute('download')) return { kind: 'none' };
  const href = link.getAttribute('href') ?? '';
  if (href.startsWith('#')) return { kind: 'fragment', href };
  if (href === '/manual' || href.startsWith('/manual/') || href.startsWith('/manual#')) return { kind: 'navigate', href };
  if (desktop && /^(https?:|mailto:)/i.test(href)) return { kind: 'outside', href };
  return { kind: 'none' };
}
