// Transaction origins cross into the engine as numbers: any JS value, compared by identity
// (primitives such as strings by value). null and undefined are no origin (NaN in the engine).
// An object's number is forgotten once the object is collected.
class Held {
  constructor(readonly ref: WeakRef<object>) {}
}

export class Origins {
  private readonly primitives = new Map<unknown, number>();
  private readonly objects = new WeakMap<object, number>();
  private readonly values = new Map<number, unknown>();
  private readonly collected = new FinalizationRegistry<number>((n) => this.values.delete(n));
  private next = 1;

  number(origin: unknown): number {
    if (origin === null || origin === undefined) return NaN;
    if (typeof origin === 'object' || typeof origin === 'function') {
      const known = this.objects.get(origin);
      if (known !== undefined) return known;
      const n = this.next++;
      this.objects.set(origin, n);
      this.values.set(n, new Held(new WeakRef(origin)));
      this.collected.register(origin, n);
      return n;
    }
    const known = this.primitives.get(origin);
    if (known !== undefined) return known;
    const n = this.next++;
    this.primitives.set(origin, n);
    this.values.set(n, origin);
    return n;
  }

  value(n: number): unknown {
    if (Number.isNaN(n)) return null;
    const v = this.values.get(n);
    return v instanceof Held ? (v.ref.deref() ?? null) : (v ?? null);
  }
}
