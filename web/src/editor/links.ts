// Opening a note's link: in the desktop window through the host (the window itself never
// navigates away), elsewhere in a new tab without the opener. Only safe addresses are links.
import { isDesktop, openUrl } from '@/host/desktop';
import { isSafeHref } from './schema';

/** Handles a click inside a note; answers whether it was a link it opened. */
export function openNoteLink(event: MouseEvent): boolean {
  const target = event.target as Element | null;
  const anchor = target?.closest?.('a[href]');
  if (!anchor) return false;
  const href = anchor.getAttribute('href');
  if (!isSafeHref(href)) {
    event.preventDefault();
    return true;
  }
  if (isDesktop()) {
    event.preventDefault();
    void openUrl(href).catch((failure: unknown) => console.error('Could not open the link:', failure));
  }
  return true;
}
