// The address a card's photograph loads from: only the host's index media in their strict form
// (resolveMediaUrl), else none, and the card shows its drawn silhouette.
import { ref, watch, type Ref } from 'vue';

import { resolveMediaUrl } from '@/host/mediaUrls';
import { useHostSession } from '@/stores/hostSession';

export function usePortraitUrl(photoPath: () => string | null | undefined): Ref<string | null> {
  const host = useHostSession();
  const url = ref<string | null>(null);
  let asked = 0;
  watch(
    [photoPath, () => host.session],
    async ([path, session]) => {
      const mine = ++asked;
      const resolved = path ? await resolveMediaUrl(path, session) : null;
      if (mine === asked) url.value = resolved;
    },
    { immediate: true },
  );
  return url;
}
