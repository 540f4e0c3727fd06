"""Asks the way a plain DNS resolver would (a "legacy" query: not from port 5353) and checks the
unicast reply of the host's responder; the packets are built and read by python3-zeroconf.

    legacy_query.py IFACE ADDRESS FULL_NAME [--off-link OTHER] [--seconds N]

Sends a PTR query for "_pavlet._tcp.local." out of IFACE from ADDRESS and an ephemeral port to
the mDNS group, again every second, until a reply comes back to that port or N seconds (default
30) pass. The reply must echo the query's id and question, name FULL_NAME, carry no TTL above
10 s and no cache-flush bit.

With --off-link, the same query also goes out from OTHER, an address outside the link's subnet,
just before each query from ADDRESS; a responder that drops off-link packets never answers it.
It would have answered that query before the later one, so once ADDRESS has its reply, a reply
to OTHER would have arrived too.

Exits 0 when all holds; otherwise prints why and exits 1.
"""
import argparse
import socket
import struct
import sys
import time

from zeroconf import DNSIncoming, DNSOutgoing, DNSPointer, DNSQuestion

SERVICE = "_pavlet._tcp.local."
GROUP = ("224.0.0.251", 5353)


def query_packet(query_id):
    out = DNSOutgoing(0, multicast=False, id_=query_id)
    out.add_question(DNSQuestion(SERVICE, 12, 1))
    return out.packets()[0]


def sender_socket(iface, address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    # ip_mreqn: the interface by index, whatever interface holds the address.
    mreqn = struct.pack("4s4si", socket.inet_aton("0.0.0.0"), socket.inet_aton(address),
                        socket.if_nametoindex(iface))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, mreqn)
    # Only the other host is asked, not a responder on this one.
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    return s


def problems_of(reply, query_id, full_name):
    answers = reply.answers
    if callable(answers):  # a method in later versions
        answers = answers()
    problems = []
    if reply.id != query_id:
        problems.append("id %d" % reply.id)
    if [(q.name, q.type) for q in reply.questions] != [(SERVICE, 12)]:
        problems.append("questions %r" % reply.questions)
    if not any(isinstance(r, DNSPointer) and r.alias.lower() == full_name.lower()
               for r in answers):
        problems.append("no PTR to %s" % full_name)
    for r in answers:
        if r.ttl > 10 or r.unique:
            problems.append("%s with TTL %d%s" % (r.name, r.ttl,
                                                  " and cache-flush" if r.unique else ""))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("iface")
    parser.add_argument("address")
    parser.add_argument("full_name")
    parser.add_argument("--off-link")
    parser.add_argument("--seconds", type=float, default=30.0)
    args = parser.parse_args()

    on_link = sender_socket(args.iface, args.address)
    on_link.settimeout(1.0)
    off_link = sender_socket(args.iface, args.off_link) if args.off_link else None
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        if off_link:
            off_link.sendto(query_packet(0x0FF), GROUP)
        on_link.sendto(query_packet(0x4242), GROUP)
        try:
            data, sender = on_link.recvfrom(9000)
        except socket.timeout:
            continue
        problems = problems_of(DNSIncoming(data), 0x4242, args.full_name)
        if off_link:
            off_link.setblocking(False)
            try:
                off_link.recvfrom(9000)
                problems.append("the off-link query from %s was answered" % args.off_link)
            except BlockingIOError:
                pass
        if problems:
            print("legacy reply from %s: %s" % (sender[0], "; ".join(problems)))
            sys.exit(1)
        print("legacy reply from %s:%d" % sender)
        return
    print("no reply to the legacy query within %gs" % args.seconds)
    sys.exit(1)


if __name__ == "__main__":
    main()
