// The identity of this device in an office: nobody logs in; a random user id, a name the person
// may change, a colour, and optionally the index card that stands for them.
import { readScoped, writeScoped } from '@/host/scopedStorage';
import { normalizeColor, randomParticipantColor } from './colors';

export interface Identity {
  userId: string;
  userName: string;
  color: string;
  contactId?: string;
}

export const kIdentityKey = 'pavlet.identity';
export const kLastUserNameKey = 'pavlet.lastUserName';

const kDefaultName = /^User_[0-9a-z]{2,8}$/i;

export function isDefaultUserName(name: string | null | undefined): boolean {
  return !name || kDefaultName.test(name);
}

export function readLastUserName(): string {
  try {
    return globalThis.localStorage?.getItem(kLastUserNameKey) ?? '';
  } catch {
    return '';
  }
}

export function rememberUserName(name: string): void {
  if (isDefaultUserName(name)) return;
  try {
    globalThis.localStorage?.setItem(kLastUserNameKey, name);
  } catch {
    // the name is offered again only while the page lives
  }
}

function storedIdentity(): Identity | null {
  const text = readScoped(kIdentityKey);
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as Record<string, unknown> | null;
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
    if (typeof value.userId !== 'string' || !value.userId || typeof value.color !== 'string') return null;
    const identity: Identity = {
      userId: value.userId,
      userName: typeof value.userName === 'string' ? value.userName : '',
      color: value.color,
    };
    if (typeof value.contactId === 'string' && value.contactId) identity.contactId = value.contactId;
    return identity;
  } catch {
    return null;
  }
}

function defaultUserName(random: () => number): string {
  return `User_${random().toString(36).slice(2, 6)}`;
}

/**
 * The identity of the office in scope after storing it: the stored one with the given name and
 * card (a null card removes it), else a new one.
 */
export function ensureIdentity(name?: string, contactId?: string | null, random: () => number = Math.random): Identity {
  const stored = storedIdentity();
  let identity: Identity;
  if (stored) {
    identity = { userId: stored.userId, userName: name || stored.userName || 'Anonymous', color: normalizeColor(stored.color) };
    const card = contactId === undefined ? stored.contactId : contactId === null ? undefined : contactId;
    if (card) identity.contactId = card;
  } else {
    identity = { userId: crypto.randomUUID(), userName: name || defaultUserName(random), color: randomParticipantColor(random) };
    if (contactId) identity.contactId = contactId;
  }
  writeScoped(kIdentityKey, JSON.stringify(identity));
  rememberUserName(identity.userName);
  return identity;
}
