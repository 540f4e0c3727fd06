// The addresses under which other devices in the room reach the host, built from the host
// session. Only addresses these rules build are shown as QR code or copied: a local address that
// is not dotted IPv4 text, or a port that is not a port, never becomes part of one.

import type { NetworkFacts } from '@/host/session';

/** The name the host announces itself under on the LAN, without the final dot. */
export const kMdnsHostName = 'pavlet.local';

const kIpv4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

export function isIpv4(text: string): boolean {
  return kIpv4.test(text);
}

/** 10.x, 192.168.x and 172.16.x to 172.31.x. */
export function isPrivateIpv4(ip: string): boolean {
  if (ip.startsWith('10.') || ip.startsWith('192.168.')) return true;
  const m = /^172\.(\d+)\./.exec(ip);
  if (!m) return false;
  const second = Number(m[1]);
  return second >= 16 && second <= 31;
}

export interface JoinFacts {
  localIps: readonly string[];
  httpPort: unknown;
  /** The host name the page was loaded under ("" when it has none). */
  pageHost: string;
}

function port(value: unknown): number | null {
  const n = typeof value === 'string' && /^\d+$/.test(value) ? Number(value) : value;
  return typeof n === 'number' && Number.isInteger(n) && n > 0 && n < 65536 ? n : null;
}

function usableIps(facts: JoinFacts): string[] {
  return facts.localIps.filter(isIpv4);
}

/** The address the QR code carries, or null when there is none to offer. */
export function qrAddress(facts: JoinFacts): string | null {
  const p = port(facts.httpPort);
  if (p === null) return null;
  const ips = usableIps(facts);
  const best = ips.find(isPrivateIpv4) ?? ips[0];
  if (best !== undefined) return `http://${best}:${p}`;
  if (facts.pageHost !== '' && facts.pageHost !== 'localhost') return `http://${facts.pageHost}:${p}`;
  return null;
}

/** Every address to show, led by the announced name when the host has local addresses. */
export function addressList(facts: JoinFacts): string[] {
  const p = port(facts.httpPort);
  if (p === null) return [];
  const ips = usableIps(facts);
  if (ips.length > 0) return [`http://${kMdnsHostName}:${p}`, ...ips.map((ip) => `http://${ip}:${p}`)];
  return [`http://${facts.pageHost !== '' ? facts.pageHost : 'localhost'}:${p}`];
}

export function networkLine(network: NetworkFacts | null): string {
  if (network?.kind !== 'wifi') return 'Wired LAN';
  return network.ssid ? `Wi-Fi: ${network.ssid}` : 'Wi-Fi';
}
