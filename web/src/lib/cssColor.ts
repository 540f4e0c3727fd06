// Colours that come from shared documents (a pin's colour, a case file's) are drawn only when they
// are plain colours: a hex value, rgb(), hsl() or a colour name, which the page's style engine
// also takes. Anything else (a variable, a keyword that inherits, text meant to break out of a
// style) is drawn in the fallback; the stored value itself is left as it is.
const kForms = [/^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i, /^(?:rgba?|hsla?)\([0-9.,%\s/+-]*(?:deg|rad|turn|grad)?[0-9.,%\s/+-]*\)$/i, /^[a-z]+$/i];
const kNotColours = new Set(['inherit', 'initial', 'unset', 'revert', 'currentcolor', 'transparent', 'none']);

export function isCssColor(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  const v = value.trim();
  if (v === '' || v.length > 64 || kNotColours.has(v.toLowerCase()) || !kForms.some((form) => form.test(v))) return false;
  const css = (globalThis as { CSS?: { supports?(property: string, value: string): boolean } }).CSS;
  // without a style engine (unit tests) the form alone decides
  return typeof css?.supports === 'function' ? css.supports('color', v) : true;
}

/** The value when it is a colour, else the fallback. */
export function cssColorOr(value: unknown, fallback: string): string {
  return isCssColor(value) ? value.trim() : fallback;
}
