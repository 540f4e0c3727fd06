import { describe, expect, it } from 'vitest';
import { createPinia, defineStore, setActivePinia } from 'pinia';

describe('the toolchain', () => {
  it('runs a store under node', () => {
    setActivePinia(createPinia());
    const useCounter = defineStore('counter', { state: () => ({ n: 1 }) });
    const store = useCounter();
    store.n += 1;
    expect(store.n).toBe(2);
  });
});
