// Plain values as they go into the engine: JSON, checked first, so that nothing is changed on
// the way (JSON.stringify would write NaN as null and drop undefined and functions silently).

export type PlainValue = null | boolean | number | string | PlainValue[] | { [key: string]: PlainValue };

function check(value: unknown, path: string): void {
  switch (typeof value) {
    case 'string':
    case 'boolean':
      return;
    case 'number':
      if (!Number.isFinite(value)) throw new TypeError(`${path} is ${value}: not a JSON number`);
      return;
    case 'object': {
      if (value === null) return;
      if (Array.isArray(value)) {
        value.forEach((item, i) => check(item, `${path}[${i}]`));
        return;
      }
      const proto = Object.getPrototypeOf(value);
      if (proto !== Object.prototype && proto !== null) {
        throw new TypeError(`${path} is a ${proto?.constructor?.name ?? 'object'}: not a plain object`);
      }
      for (const [key, item] of Object.entries(value)) check(item, `${path}.${key}`);
      return;
    }
    default:
      throw new TypeError(`${path} is ${typeof value}: not a plain value`);
  }
}

// The JSON text of a plain value; throws a TypeError naming what is not one.
export function jsonOf(value: unknown, what = 'the value'): string {
  check(value, what);
  return JSON.stringify(value);
}
