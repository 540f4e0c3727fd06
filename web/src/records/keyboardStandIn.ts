// A double tap becomes a synthetic double click after the tap itself, when the device no longer
// counts it as the user's gesture: an editor that appears then cannot raise the on-screen
// keyboard. An invisible one-pixel field, focused inside the gesture at the tap point, raises it;
// the real editor takes the focus from it when it appears.
export const kStandInLifetimeMs = 1500;

export function keyboardStandIn(point: { x: number; y: number }): () => void {
  const field = document.createElement('input');
  field.type = 'text';
  field.setAttribute('data-keyboard-stand-in', '');
  field.setAttribute('aria-hidden', 'true');
  field.tabIndex = -1;
  Object.assign(field.style, {
    position: 'fixed',
    left: `${point.x}px`,
    top: `${point.y}px`,
    width: '1px',
    height: '1px',
    padding: '0',
    border: '0',
    opacity: '0',
    // below 16 px some browsers zoom the page to the field
    fontSize: '16px',
    pointerEvents: 'none',
  });
  let removed = false;
  const remove = () => {
    if (removed) return;
    removed = true;
    clearTimeout(timer);
    field.removeEventListener('blur', remove);
    field.remove();
  };
  const timer = setTimeout(remove, kStandInLifetimeMs);
  document.body.append(field);
  field.focus({ preventScroll: true });
  field.addEventListener('blur', remove);
  return remove;
}

/** Whether a double click was made by the board from two taps (not by the browser). */
export const isSyntheticDoubleClick = (event: MouseEvent) => !event.isTrusted;
