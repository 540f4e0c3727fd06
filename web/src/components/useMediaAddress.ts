// The address a component loads a stored media URL from, kept up to date with the stored value
// and the host session: null while it is worked out, and for any value that is not one of the
// host's media addresses (`resolveMediaUrl`), so that nothing else is ever loaded.
import { ref, watch, type Ref } from 'vue';
import { resolveMediaUrl } from '@/host/mediaUrls';
import { useHostSession } from '@/stores/hostSession';

export function useMediaAddress(stored: () => string | null | undefined): Ref<string | null> {
  const host = useHostSession();
  const address = ref<string | null>(null);
  let asked = 0;
  watch(
    [stored, () => host.session],
    async ([value, session]) => {
      const mine = ++asked;
      const resolved = await resolveMediaUrl(value, session);
      // a newer value may have been asked for meanwhile
      if (mine === asked) address.value = resolved;
    },
    { immediate: true },
  );
  return address;
}
