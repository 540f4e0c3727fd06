// Who acts on this device in the board's room: the identity "crdtSession" holds. Votes go under
// the user id ("anonymous" without an identity); ticks and claims carry the name only when it is
// a name of the person's own, not a default one.
import { computed } from 'vue';

import { isDefaultUserName } from '@/identity/identity';
import { useCrdtSession } from '@/stores/crdtSession';

export function useParticipant() {
  const session = useCrdtSession();
  return computed(() => {
    const who = session.identity;
    const name = who?.userName ?? '';
    return {
      userId: who?.userId ?? 'anonymous',
      // null for a default name or none
      name: isDefaultUserName(name) ? null : name,
      contactId: who?.contactId ?? null,
      // the id written as a claim's "by": empty without an identity
      by: who?.userId ?? '',
    };
  });
}
