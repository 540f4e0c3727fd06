// How tall a record's content needs its record to be, in board units: the distance from the top
// of the record's root to the bottom of an element inside it, read from the layout's offsets
// (which the board's zoom and the record's scale do not touch).
export function bottomWithin(root: HTMLElement, element: HTMLElement): number {
  let top = 0;
  let at: HTMLElement | null = element;
  while (at && at !== root) {
    top += at.offsetTop;
    const parent = at.offsetParent as HTMLElement | null;
    // an offset parent outside the root: measure from the root's own offset
    if (parent && !root.contains(parent)) {
      top -= root.offsetTop;
      break;
    }
    at = parent;
  }
  return top + element.offsetHeight;
}

/** The padding at the bottom of an element, in pixels. */
export function bottomPadding(element: Element): number {
  return parseFloat(getComputedStyle(element).paddingBottom) || 0;
}
