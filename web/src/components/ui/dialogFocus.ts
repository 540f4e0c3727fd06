// Focus rules of the shared dialog, apart from the component so that they read as rules.

const kFocusable = [
  'input:not([type="hidden"])',
  'textarea',
  'select',
  'button',
  'a[href]',
  'area[href]',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

/** The focusable elements inside `panel`, in document order, less the disabled ones. */
export function focusables(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(kFocusable)).filter(
    (el) => !(el as HTMLButtonElement).disabled && !el.matches('[tabindex="-1"]'),
  );
}

/** The first text field (input, text area, selection list) among the focusable elements. */
export function firstTextField(panel: HTMLElement): HTMLElement | null {
  const kinds = new Set(['INPUT', 'TEXTAREA', 'SELECT']);
  return focusables(panel).find((el) => kinds.has(el.tagName)) ?? null;
}

/**
 * Where Tab (or Shift+Tab) moves the focus inside a modal panel: around the ends, null to leave
 * it to the browser, and the panel itself where nothing can take the focus (Tab does nothing).
 */
export function tabTarget(panel: HTMLElement, active: Element | null, backwards: boolean): HTMLElement | null {
  const items = focusables(panel);
  if (items.length === 0) return panel;
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const inside = active !== null && panel.contains(active);
  if (!inside) return backwards ? last : first;
  if (backwards && (active === first || active === panel)) return last;
  if (!backwards && active === last) return first;
  return null;
}
