// A listener of a component on something outside its template (the window, the document, the
// visible viewport, or one of its elements): added when the component is mounted, removed when
// its scope ends, so that no listener outlives the page that added it.
import { onMounted, onScopeDispose, toValue, type MaybeRefOrGetter } from 'vue';

export function useEventListener<E extends Event = Event>(
  target: MaybeRefOrGetter<EventTarget | null | undefined>,
  type: string,
  handler: (event: E) => void,
): void {
  const listener = handler as (event: Event) => void;
  let added: EventTarget | null = null;
  onMounted(() => {
    added = toValue(target) ?? null;
    added?.addEventListener(type, listener);
  });
  onScopeDispose(() => {
    added?.removeEventListener(type, listener);
    added = null;
  });
}
